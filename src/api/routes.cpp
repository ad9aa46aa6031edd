// The core REST routes: projects and secrets, identities and credentials,
// roles, bindings and the audit log. Each takes its values from the path,
// the query and the body, makes its own few checks, and calls one vault
// operation with the authenticated Actor.
#include <sodium.h>

#include <climits>
#include <optional>

#include "api/server.h"
#include "api/wire/core.h"
#include "api/wire/secret_bodies.h"
#include "vault/core/audit_log.h"
#include "vault/secrets/secrets.h"
#include "common/bytes.h"

namespace cv::api {

namespace {

using vault::Actor;

// ---- answers ----

// The answer of a count: {"version": n}, {"changed": n}.
template <class Answer>
Result<std::string> answerCount(const Result<int64_t>& r) {
  // A failed vault call passes through with its own error. Only a success is encoded, so Answer
  // needs a single int64_t member that brace initialisation can fill.
  if (!r) return fail(r.error());
  return json::encode(Answer{*r});
}

// Takes the vector by reference, so the elements themselves are overwritten and not copies of
// them. Call it only after the answer text has been made from them.
void wipeValues(std::vector<vault::Secret>& secrets) {
  for (vault::Secret& s : secrets) wipe(s.value);
}

// ---- parameters ----

// A base-10 integer with an optional sign; nullopt when malformed or out
// of range.
std::optional<int64_t> parseInteger(std::string_view text) {
  // The sign is taken off first and applied at the end, so "+7" gives 7 and "-7" gives -7. A lone
  // "+" or "-" leaves an empty text and is refused like an empty parameter.
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulate negatively so that INT64_MIN fits.
  int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Tests for overflow before the multiplication, as signed overflow is undefined. The division
    // truncates toward zero, which is the exact bound for a negative dividend: at value
    // -922337203685477580 a next digit 8 gives INT64_MIN and passes, while 9 makes the bound
    // -922337203685477579 and is refused.
    if (value < (INT64_MIN + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    // INT64_MIN has no positive counterpart, so "9223372036854775808" without a minus sign is out
    // of range. Negating it would overflow.
    if (value == INT64_MIN) return std::nullopt;
    value = -value;
  }
  return value;
}

// The as_of parameter: nullopt when absent or empty, else its time (the
// Unix epoch being a time like any other).
Result<std::optional<Instant>> asOfParameter(const Call& call) {
  // The two layers of the result mean different things: a failed Result is a time that could not
  // be parsed, and an empty optional inside a good one is no time given. Callers check the Result
  // first and hand the optional on to the vault.
  const std::string text = call.queryValue("as_of");
  if (text.empty()) return std::optional<Instant>();
  const Result<int64_t> time = parseTime(text);
  if (!time) return fail(time.error());
  return std::optional<Instant>(fromUnixNanos(*time));
}

// About the size of the pieces a listing is written in.
constexpr std::size_t kListingPiece = 64 * 1024;

// A listing's JSON text a piece at a time, as listJSON writes a list
// whole: its secrets joined by "," between "[" and "]", or null when it
// has none.
http::BodyPieces listingPieces(vault::Listing listing) {
  struct Walk {
    vault::Listing listing;
    bool first = true;
  };
  // The walk is held by a shared pointer, so its position and the first flag outlive this function
  // and carry over from one call of the returned function to the next. Copies of that function
  // continue the same walk and don't start a new one.
  auto walk = std::make_shared<Walk>(Walk{std::move(listing)});
  return [walk](SecretString& piece) -> Result<bool> {
    // The caller may pass a piece that already holds text, so progress is measured from its
    // starting size. An empty piece gets 80 KiB at once, a quarter more than the target, since the
    // secret that crosses the 64 KiB mark is still written whole.
    const std::size_t start = piece.size();
    if (start == 0) piece.reserve(kListingPiece + kListingPiece / 4);
    while (piece.size() - start < kListingPiece) {
      Result<std::optional<vault::Secret>> next = walk->listing.next();
      if (!next) return fail(next.error());
      // The end of the listing closes the array and returns false, meaning no more pieces. If
      // nothing was written before it, no "[" was opened either, so the whole text is "null". A
      // listing that ends just as a piece fills up gets its "]" in the next call.
      if (!*next) {
        piece += walk->first ? "null" : "]";
        return false;
      }
      // The first secret opens the array and the later ones are set off by commas. The flag lives
      // in the walk and not in the piece, so a second piece starts with "," and not with another
      // "[".
      piece += walk->first ? '[' : ',';
      walk->first = false;
      piece += json::encodeSecret(**next);
      // The value is wiped once its JSON text is in the piece, so at most one decoded secret from
      // this loop is held at a time. Wiping before the encoding would send out an erased value.
      wipe((*next)->value);
    }
    return true;
  };
}

std::string base64(ByteView bytes) {
  // The length macro counts the terminating zero that sodium_bin2base64 writes, so the buffer must
  // have room for it. For 32 bytes that is 44 characters of padded base64 and the zero, 45 in all,
  // and the resize below leaves 44.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

}  // namespace

void Server::addCoreRoutes(Router& router) {
  // Pairs the router with the server's docs_, so each route is registered together with its
  // description. The operations below capture this, so the Server must outlive the routes it adds.
  DocumentedRouter routes{router, docs_};
  auto add = [&](std::string_view method, std::string_view pattern, Doc doc, Operation op) {
    // Each operation of this function is wrapped here, so none of them runs without an Actor from
    // the authentication. A route added to the router directly would skip both this wrapper and
    // the description.
    routes.add(method, pattern, std::move(doc), authenticated(std::move(op)));
  };

  // ---- projects and secrets ----

  add("GET", "/v1/projects", {.summary = "The projects the caller may see", .replies = {okList<vault::Project>()}},
      [this](const Actor& actor, const Call&) { return answerList(secrets_.ListProjects(actor)); });

  add("POST", "/v1/projects",
      {.summary = "Creates a project",
       .body = &schemaFn<wire::ProjectBody>,
       .replies = {ok<vault::Project>("the new project")}},
      [this](const Actor& actor, const Call& call) -> Result<std::string> {
        Result<wire::ProjectBody> body = decode<wire::ProjectBody>(call);
        if (!body) return fail(body.error());
        // A body without environments becomes an empty list, so the vault gets a list either way.
        // The body is not const so that the list can be moved out of it.
        std::vector<std::string> environments = std::move(body->environments).value_or(std::vector<std::string>{});
        return answer(secrets_.CreateProject(actor, body->name, std::move(environments)));
      });

  add("POST", "/v1/projects/{project}/environments",
      {.summary = "Adds an environment to a project", .body = &schemaFn<wire::NameBody>, .replies = {okDone()}},
      [this](const Actor& actor, const Call& call) -> Result<std::string> {
        const Result<wire::NameBody> body = decode<wire::NameBody>(call);
        if (!body) return fail(body.error());
        return answerOK(secrets_.AddEnvironment(actor, call.value("project"), body->name));
      });

  add("GET", "/v1/projects/{project}/envs/{env}/secrets",
      {.summary = "The secrets of a folder",
       .query = {kFolderParam, kAsOfParam, {"values", "true: with their values", "boolean"}},
       .replies = {okList<vault::Secret>()}},
      [this](const Actor& actor, const Call& call) -> Result<Answer> {
        const Result<std::optional<Instant>> asOf = asOfParameter(call);
        if (!asOf) return fail(asOf.error());
        // Only the exact text "true" asks for values. "1", "TRUE" or an absent parameter list the
        // secrets without them.
        const bool values = call.queryValue("values") == "true";
        // An error in opening the listing is still an ordinary error answer. Once the listing is
        // handed to listingPieces, the secrets are read while the body is being written, and a
        // later failure comes out of the piece function instead.
        Result<vault::Listing> listing = secrets_.OpenListing(actor, refOf(call), values, *asOf);
        if (!listing) return fail(listing.error());
        return Answer(PiecesAnswer{listingPieces(std::move(*listing))});
      });

  add("GET", "/v1/projects/{project}/envs/{env}/paths",
      {.summary = "The folders of an environment", .query = {kAsOfParam}, .replies = {okList<vault::Folder>()}},
      [this](const Actor& actor, const Call& call) -> Result<std::string> {
        const Result<std::optional<Instant>> asOf = asOfParameter(call);
        if (!asOf) return fail(asOf.error());
        return answerList(secrets_.ListPaths(actor, call.value("project"), call.value("env"), *asOf));
      });

  add("GET", "/v1/projects/{project}/envs/{env}/secrets/{name}",
      {.summary = "One secret with its value",
       .query = {kFolderParam, kAsOfParam, {"version", "a version to read in place of the current one", "integer"}},
       .replies = {ok<vault::Secret>()}},
      [this](const Actor& actor, const Call& call) -> Result<Answer> {
        const Result<std::optional<Instant>> asOf = asOfParameter(call);
        if (!asOf) return fail(asOf.error());
        // Zero means that no version was asked for. That is why a given version must be positive:
        // "0" passed on as it stands would quietly read the current secret.
        int64_t version = 0;
        if (const std::string text = call.queryValue("version"); !text.empty()) {
          const std::optional<int64_t> n = parseInteger(text);
          if (!n || *n <= 0) return fail(invalid("version must be a positive number"));
          version = *n;
        }
        Result<vault::Secret> secret = secrets_.GetSecret(actor, refOf(call), version, *asOf);
        // The answer is encoded before the value is wiped, and the order matters because both use
        // the same object. A failed read has no value to wipe but still goes through secretAnswer,
        // which turns it into the error.
        Result<Answer> out = secretAnswer(secret);
        if (secret) wipe(secret->value);
        return out;
      });

  add("PUT", "/v1/projects/{project}/envs/{env}/secrets/{name}",
      {.summary = "Writes a new version of a secret",
       .query = {kFolderParam},
       .body = &schemaFn<wire::SecretBody>,
       .replies = {ok<wire::VersionAnswer>("the version written")}},
      [this](const Actor& actor, const Call& call) -> Result<std::string> {
        const Result<wire::SecretBody> body = decode<wire::SecretBody>(call);
        if (!body) return fail(body.error());
        // Tests whether the field was given at all, so a body that leaves the value out does not
        // write a version.
        if (!body->value) return fail(invalid("value is required"));
        return answerCount<wire::VersionAnswer>(secrets_.SetSecret(actor, refOf(call), *body->value));
      });

  add("DELETE", "/v1/projects/{project}/envs/{env}/secrets/{name}",
      {.summary = "Deletes a secret (its history stays)", .query = {kFolderParam}, .replies = {okDone()}},
      [this](const Actor& actor, const Call& call) { return answerOK(secrets_.DeleteSecret(actor, refOf(call))); });

  add("GET", "/v1/projects/{project}/envs/{env}/secrets/{name}/history",
      {.summary = "Every version of a secret, without values",
       .query = {kFolderParam},
       .replies = {okList<vault::Secret>()}},
      [this](const Actor& actor, const Call& call) {
        Result<std::vector<vault::Secret>> list = secrets_.History(actor, refOf(call));
        // The text is made first and the list wiped after it, as answerList reads the same vector.
        Result<std::string> out = answerList(list);
        if (list) wipeValues(*list);
        return out;
      });

  add("POST", "/v1/projects/{project}/envs/{env}/rollback",
      {.summary = "Restores an environment to a past moment",
       .body = &schemaFn<wire::RollbackBody>,
       .replies = {ok<wire::ChangedAnswer>("how many secrets changed")}},
      [this](const Actor& actor, const Call& call) -> Result<std::string> {
        const Result<wire::RollbackBody> body = decode<wire::RollbackBody>(call);
        if (!body) return fail(body.error());
        // Unlike as_of, the time is required here: an empty text goes to parseTime like any other
        // and is not taken as "now".
        const Result<int64_t> to = parseTime(body->to);
        if (!to) return fail(to.error());
        return answerCount<wire::ChangedAnswer>(
            secrets_.Rollback(actor, call.value("project"), call.value("env"), fromUnixNanos(*to)));
      });

  // ---- identities and credentials ----

  add("GET", "/v1/identities", {.summary = "Every identity", .replies = {okList<vault::Identity>()}},
      [this](const Actor& actor, const Call&) { return answerList(access_.ListIdentities(actor)); });

  add("POST", "/v1/identities",
      {.summary = "Creates an identity",
       .body = &schemaFn<wire::IdentityBody>,
       .replies = {ok<vault::Identity>("the new identity")}},
      [this](const Actor& actor, const Call& call) -> Result<std::string> {
        const Result<wire::IdentityBody> body = decode<wire::IdentityBody>(call);
        if (!body) return fail(body.error());
        // An absent or empty kind means a machine identity. Any other text is passed on as given,
        // without a check here.
        const std::string kind = body->kind.empty() ? "machine" : body->kind;
        return answer(access_.CreateIdentity(actor, body->name, kind));
      });

  add("POST", "/v1/identities/{name}/disable",
      {.summary = "Disables an identity and ends its sessions", .replies = {okDone()}},
      [this](const Actor& actor, const Call& call) {
        return answerOK(access_.SetIdentityDisabled(actor, call.value("name"), true));
      });

  add("POST", "/v1/identities/{name}/enable", {.summary = "Enables an identity again", .replies = {okDone()}},
      [this](const Actor& actor, const Call& call) {
        return answerOK(access_.SetIdentityDisabled(actor, call.value("name"), false));
      });

  add("POST", "/v1/identities/{name}/credentials",
      {.summary = "Makes a client credential (its secret shown once)",
       .body = &schemaFn<wire::CredentialBody>,
       .replies = {ok<vault::Credential>("the new credential")}},
      [this](const Actor& actor, const Call& call) -> Result<Answer> {
        Result<wire::CredentialBody> body = decode<wire::CredentialBody>(call);
        if (!body) return fail(body.error());
        // Both durations are parsed before the vault is called, so a malformed one creates no
        // credential.
        const Result<int64_t> tokenTTL = parseDuration(body->tokenTTL);
        if (!tokenTTL) return fail(tokenTTL.error());
        const Result<int64_t> lifetime = parseDuration(body->lifetime);
        if (!lifetime) return fail(lifetime.error());
        std::vector<std::string> cidrs = std::move(body->cidrs).value_or(std::vector<std::string>{});
        // The members are filled by position. The token TTL and the lifetime have the same type,
        // so swapping them would still compile.
        const vault::CredentialOptions options{Duration(*tokenTTL), Duration(*lifetime), std::move(cidrs)};
        Result<vault::Credential> credential = access_.CreateCredential(actor, call.value("name"), options);
        Result<Answer> out = secretAnswer(credential);
        // The client secret is wiped only after secretAnswer has encoded it, since this answer is
        // the one that shows it.
        if (credential) wipe(credential->clientSecret);
        return out;
      });

  add("GET", "/v1/identities/{name}/credentials",
      {.summary = "An identity's credentials, without secrets", .replies = {okList<vault::CredentialInfo>()}},
      [this](const Actor& actor, const Call& call) {
        return answerList(access_.ListCredentials(actor, call.value("name")));
      });

  add("DELETE", "/v1/credentials/{id}", {.summary = "Revokes a credential", .replies = {okDone()}},
      [this](const Actor& actor, const Call& call) {
        return answerOK(access_.RevokeCredential(actor, call.value("id")));
      });

  // ---- roles, bindings and audit ----

  add("GET", "/v1/roles", {.summary = "Every role", .replies = {okList<vault::Role>()}},
      [this](const Actor& actor, const Call&) { return answerList(access_.ListRoles(actor)); });

  add("PUT", "/v1/roles/{name}",
      {.summary = "Creates or replaces a role", .body = &schemaFn<wire::RoleBody>, .replies = {okDone()}},
      [this](const Actor& actor, const Call& call) -> Result<std::string> {
        const Result<wire::RoleBody> body = decode<wire::RoleBody>(call);
        if (!body) return fail(body.error());
        // The name comes from the path and the rules from the body. An existing role of that name
        // gets these rules as a whole.
        return answerOK(access_.PutRole(actor, call.value("name"), body->rules));
      });

  add("GET", "/v1/bindings", {.summary = "Every role binding", .replies = {okList<vault::Binding>()}},
      [this](const Actor& actor, const Call&) { return answerList(access_.ListBindings(actor)); });

  add("POST", "/v1/bindings",
      {.summary = "Binds a role to an identity",
       .body = &schemaFn<wire::BindingBody>,
       .replies = {ok<vault::Binding>("the new binding")}},
      [this](const Actor& actor, const Call& call) -> Result<std::string> {
        const Result<wire::BindingBody> body = decode<wire::BindingBody>(call);
        if (!body) return fail(body.error());
        // The ttl goes through parseDuration, so a malformed one is refused before any binding is
        // made.
        const Result<int64_t> ttl = parseDuration(body->ttl);
        if (!ttl) return fail(ttl.error());
        return answer(access_.Bind(actor, body->identity, body->role, Duration(*ttl)));
      });

  add("DELETE", "/v1/bindings/{id}", {.summary = "Removes a binding", .replies = {okDone()}},
      [this](const Actor& actor, const Call& call) { return answerOK(access_.Unbind(actor, call.value("id"))); });

  add("GET", "/v1/audit",
      {.summary = "Audit entries in chain order",
       .query = {{"after", "only entries after this sequence number", "integer"},
                 {"limit", "at most this many entries", "integer"}},
       .replies = {okList<vault::Entry>()}},
      [this](const Actor& actor, const Call& call) {
        // Unlike the version of a secret, a malformed number is not refused here: "abc", an
        // overflow and an absent parameter all become 0. A limit of 3000000000 parses but does not
        // fit an int, so it becomes 0 too and is not cut down to some other number.
        const int64_t after = parseInteger(call.queryValue("after")).value_or(0);
        const int64_t limit = parseInteger(call.queryValue("limit")).value_or(0);
        // A limit beyond int is out of the vault's range either way.
        const int clamped = limit < INT_MIN || limit > INT_MAX ? 0 : static_cast<int>(limit);
        return answerList(audit_.Audit(actor, after, clamped));
      });

  add("POST", "/v1/audit/verify",
      {.summary = "Verifies the audit chain and its signed checkpoints", .replies = {ok<vault::AuditReport>()}},
      [this](const Actor& actor, const Call&) { return answer(audit_.VerifyAudit(actor)); });

  add("GET", "/v1/audit/activity", {.summary = "Counts of audited activity", .replies = {ok<vault::Activity>()}},
      [this](const Actor& actor, const Call&) { return answer(audit_.AuditActivity(actor)); });

  add("GET", "/v1/audit/public-key",
      {.summary = "The audit signer's public key", .replies = {ok<wire::AuditPublicKey>()}},
      [this](const Actor&, const Call&) -> Result<std::string> {
        // The one operation here that passes no Actor on, as the key is public. It is still behind
        // the authentication wrapper.
        return json::encode(wire::AuditPublicKey{std::string(wire::kAuditKeyAlgorithm), base64(audit_.PublicKey())});
      });
}

}  // namespace cv::api
