/*
 * Stores trusts that let an outside OIDC issuer's tokens stand for a vault identity, and trades
 * such a token for a session. A login passes values down a chain of free functions: the parsed
 * token yields an issuer, the issuer selects trusts and keys, the verified claims select one
 * trust, and signIn turns that trust into a session row. The steps up to signIn hold no vault
 * lock, so signIn repeats the trust lookup inside its transaction. The two halves meet in the
 * database: tokens.credential_id carries the trust's id, which is how removing a trust finds the
 * sessions it granted.
 */
#include "vault/identity/trusts.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <optional>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "common/text.h"
#include "crypto/crypto.h"
#include "db/database.h"
#include "jose/jose.h"
#include "vault/core/envelope.h"
#include "vault/core/ids.h"
#include "vault/core/store.h"
#include "vault/identity/claims.h"
#include "vault/identity/issuers.h"

namespace cv::vault {
namespace {

namespace bj = boost::json;

constexpr Duration kDefaultTrustTTL = minutes(15);
// Both bounds are inclusive in AddTrust: exactly 1m and exactly 1h pass, 59s does not.
constexpr Duration kShortestTrustTTL = minutes(1);
constexpr Duration kLongestTrustTTL = hours(1);
// A token that claims to live longer than this is refused.
constexpr Duration kLongestToken = hours(24);

// trustsOf reads these columns by position, so their order must match its indexes. Callers append
// their own clauses, which must begin with a space.
constexpr std::string_view kTrustColumns =
    "SELECT t.id, i.name, t.issuer, t.audience, t.claims, t.token_ttl FROM oidc_trusts t"
    " JOIN identities i ON i.id=t.identity_id";

// Whether the text holds a Unicode letter or decimal digit.
bool hasLetterOrDigit(std::string_view text) {
  // Created once and kept for the life of the process. Naming the locale keeps the result
  // independent of the process's own locale; if it can't be created the handle is null and just
  // ASCII letters and digits count.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  while (!text.empty()) {
    const Rune r = decodeRune(text);
    text.remove_prefix(r.size);
    if (r.value < 0x80) {
      const char c = static_cast<char>(r.value);
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
      continue;
    }
    // U+FFFD is the replacement character, so it does not make a pattern specific.
    if (r.value == 0xFFFD || utf8 == static_cast<locale_t>(nullptr)) continue;
    if (iswalpha_l(static_cast<wint_t>(r.value), utf8) || iswdigit_l(static_cast<wint_t>(r.value), utf8)) return true;
  }
  return false;
}

// A cut of at most `limit` bytes that does not split a UTF-8 sequence.
std::string_view cutUTF8(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return s;
  // With limit 128 and a two-byte character at bytes 127 and 128, s[128] is a continuation byte,
  // so end steps back to 127 and the character is dropped whole. s[end] is in range because s is
  // longer than the limit.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

// A login refusal: the audit detail, answered as "unauthenticated".
Error refused(std::string_view detail) { return Error{ErrorKind::Unauthenticated, std::string(detail)}; }

// Expects rows selected with kTrustColumns. One row whose claims do not decode fails the whole
// list instead of being left out.
Result<std::vector<Trust>> trustsOf(const std::vector<db::Row>& rows) {
  std::vector<Trust> out;
  out.reserve(rows.size());
  for (const db::Row& row : rows) {
    auto claims = json::decode<std::map<std::string, std::string>>(row.text(4));
    if (!claims) return fail(claims.error());
    // The lifetime is stored in whole seconds: 900 comes out as 15m0s.
    out.push_back(Trust{row.text(0), row.text(1), row.text(2), row.text(3), std::move(*claims),
                        formatDuration(nanos(fromSeconds(row.integer(5))))});
  }
  // Identity names in byte order whatever the store's collation; creation order within.
  std::stable_sort(out.begin(), out.end(), [](const Trust& a, const Trust& b) { return a.identity < b.identity; });
  return out;
}

// ---- the steps of a login ----

// A token as presented: its form, and the issuer it names (not yet trusted).
struct Presented {
  // Kept whole because verifyToken still needs its kid to choose keys and its payload to read the
  // claims again.
  jose::JWS jws;
  // Normalised by issuerURL, the same function AddTrust applies before storing, so the SQL
  // comparison with t.issuer can be exact.
  std::string issuer;
};

// A token whose signature verified: its claims, and when it expires.
struct Verified {
  bj::object claims;
  // The exp claim itself, without leeway; signIn adds the leeway when it records the token.
  Instant expires;
};

// The claims parsed here have no verified signature behind them, so nothing but the issuer name
// leaves this function.
Result<Presented> readToken(std::string_view token) {
  std::optional<jose::JWS> jws = jose::parseCompact(token);
  if (!jws) return fail(refused("token is not a JWT signed with an accepted algorithm"));
  const std::optional<bj::object> unverified = parseClaims(jws->payload);
  if (!unverified) return fail(refused("token has no issuer"));
  const std::string issuer = textClaim(*unverified, "iss");
  if (issuer.empty()) return fail(refused("token has no issuer"));
  return Presented{std::move(*jws), issuerURL(issuer)};
}

// The trusts of this identity and issuer, read on a read connection
// without the vault's lock.
Result<std::vector<Trust>> trustsFor(core::Store& store, std::string_view identity, std::string_view issuer) {
  std::vector<Trust> trusts;
  auto found = store.read([&](db::Executor& q) -> Result<void> {
    // A disabled identity drops out of the join and is refused exactly like one that has no trust.
    auto rows = q.query(std::string(kTrustColumns) +
                            " WHERE i.name=? AND t.issuer=? AND i.disabled=0 ORDER BY i.name, t.created_at",
                        {identity, issuer});
    if (!rows) return fail(rows.error());
    auto read = trustsOf(*rows);
    if (!read) return fail(read.error());
    trusts = std::move(*read);
    return {};
  });
  if (!found) return fail(found.error());
  if (trusts.empty()) return fail(refused("no trust for this identity and issuer"));
  return trusts;
}

// The issuer's keys and the signature, without any vault lock; then the
// verified claims.
Result<bj::object> verifyToken(Issuers& issuers, const Presented& token) {
  Result<std::shared_ptr<const IssuerDoc>> doc = issuers.keySet(token.issuer, token.jws.kid);
  if (!doc) return fail(refused("could not fetch the issuer's keys"));
  // The signature comes before the claims are parsed for use; the later steps rely on this order.
  if (!signedBy((*doc)->set, token.jws)) return fail(refused("signature does not verify against the issuer's keys"));
  std::optional<bj::object> claims = parseClaims(token.jws.payload);
  if (!claims) return fail(refused("token payload is not JSON"));
  return std::move(*claims);
}

// The time claims at `now`, with the leeway: the token's expiry.
Result<Instant> checkTimes(const bj::object& claims, Instant now) {
  // The result has two layers: the outer one fails when the claim is not a number, the inner one
  // is empty when the claim is absent. exp must be present, while nbf and iat may be missing.
  const auto exp = timeClaim(claims, "exp");
  if (!exp || !*exp || now > **exp + kClaimLeeway) return fail(refused("token is expired or has no expiry"));
  const auto nbf = timeClaim(claims, "nbf");
  if (!nbf) return fail(refused("token's nbf claim is not a number"));
  if (*nbf && now < **nbf - kClaimLeeway) return fail(refused("token is not valid yet"));
  const auto iat = timeClaim(claims, "iat");
  if (!iat) return fail(refused("token's iat claim is not a number"));
  if (*iat && now < **iat - kClaimLeeway) return fail(refused("token is issued in the future"));
  // Measured from now, not from iat, so a token without iat is bounded too. It also limits how
  // long the token's oidc_seen row has to be kept.
  if (**exp - now > kLongestToken) return fail(refused("token lifetime is implausibly long"));
  return **exp;
}

// The first trust whose audience and claim patterns the token meets.
Result<const Trust*> matchingTrust(const std::vector<Trust>& trusts, const bj::object& claims) {
  // The rows share one identity, so they arrive oldest first, and the oldest matching trust
  // decides the session's lifetime.
  for (const Trust& trust : trusts) {
    if (!audienceContains(claims.if_contains("aud"), trust.audience)) continue;
    // all_of is true for an empty map; AddTrust refuses a trust without patterns, so a stored
    // trust has something to match.
    const bool all = std::all_of(trust.claims.begin(), trust.claims.end(), [&](const auto& pair) {
      const bj::value* v = claims.if_contains(pair.first);
      if (v == nullptr) return false;
      const std::optional<std::string> text = claimString(*v);
      return text && glob(pair.second, *text);
    });
    // Points into the caller's vector, which must outlive the use of the result.
    if (all) return &trust;
  }
  return fail(refused("token claims match no trust"));
}

// The replay key: the issuer and "jti", or the claims that make the token unique.
std::string replayKey(std::string_view issuer, const bj::object& claims) {
  std::string jti = textClaim(claims, "jti");
  if (jti.empty()) {
    // Each claim keeps its place in the array, with null for a missing one, so a token with only
    // iat and one with only exp give different text.
    bj::array raw;
    for (const std::string_view name : {"iss", "sub", "aud", "iat", "exp", "nbf"}) {
      const bj::value* v = claims.if_contains(name);
      raw.push_back(v ? *v : bj::value(nullptr));
    }
    // The length is spelled out because the literal starts with a zero byte and would otherwise be
    // read as empty: one zero, six letters, one zero make 8.
    jti = std::string("\0claims\0", 8) + bj::serialize(raw);
  }
  std::string input(issuer);
  // The zero byte marks where the issuer ends; without it issuer "ab" with id "c" and issuer "a"
  // with id "bc" would hash alike.
  input.push_back('\0');
  input.append(jti);
  const auto hash = crypto::HashToken(input);
  return jose::base64urlEncode(std::string_view(reinterpret_cast<const char*>(hash.data()), hash.size()));
}

// Under the vault's lock, in one transaction: the token recorded against
// replay, the trust read once more, the session and the entry.
Result<Session> signIn(core::Envelope& envelope, Entry& entry, const Trust& trust, std::string_view issuer,
                       const Verified& token, std::string_view identity) {
  const std::string seenKey = replayKey(issuer, token.claims);
  const std::string sub = textClaim(token.claims, "sub");
  // The expiry stays 0 until the transaction has read the trust's lifetime.
  Session session{newBearer("cvt_"), 0, std::string(identity)};
  auto signedIn = envelope.system([&](core::Tx& tx) -> Result<void> {
    // One instant serves the purge, the expiry and the creation time, so they agree with each
    // other.
    const Instant t = tx.tick();
    if (auto r = tx.exec("DELETE FROM oidc_seen WHERE expires_at < ?", {t}); !r) return fail(r.error());
    // The insert is itself the replay test: a uniqueness error means the key is already there.
    // Asking first and inserting later would add a step without deciding anything more. The row
    // lasts to the expiry plus the leeway, the same limit checkTimes applies to exp.
    if (auto r = tx.exec("INSERT INTO oidc_seen (jti, expires_at) VALUES (?,?)", {seenKey, token.expires + kClaimLeeway});
        !r) {
      if (isUnique(r.error())) return fail(refused("token was already used"));
      return fail(r.error());
    }
    // Fetching keys may have taken a while since trustsFor ran, so the trust may be gone or the
    // identity disabled by now. The lifetime is taken from this row as well.
    auto again = tx.queryRow(
        "SELECT t.identity_id, t.token_ttl FROM oidc_trusts t JOIN identities i ON i.id=t.identity_id"
        " WHERE t.id=? AND i.disabled=0",
        {trust.id});
    if (!again) return fail(again.error());
    if (!*again) return fail(refused("trust was removed"));
    // The session's end depends on the trust and not on the token's own expiry: with 900 seconds
    // it lasts 15 minutes even if the token has one minute left.
    session.expiresAt = unixNanos(t + fromSeconds((*again)->integer(1)));
    const auto tokenHash = crypto::HashToken(session.token);
    // The table gets the hash of the bearer token, while the plain token goes back to the caller.
    // credential_id must be the trust's id, or RemoveTrust would not find this session.
    if (auto r = tx.exec("INSERT INTO tokens (hash, identity_id, credential_id, cidrs, expires_at, created_at)"
                         " VALUES (?,?,?,'',?,?)",
                         {ByteView(tokenHash), (*again)->text(0), trust.id, session.expiresAt, t});
        !r)
      return fail(r.error());
    entry.outcome = "ok";
    // The subject is text chosen by the issuer, so it is cut to 128 bytes and quoted before it
    // enters the entry.
    entry.detail = fmt::format("trust={} sub={}", trust.id, quoteGo(cutUTF8(sub, 128)));
    return tx.append(entry);
  });
  if (!signedIn) {
    // The callback may have filled in the success detail before failing, for example in append;
    // LoginOIDC passes this same entry on to refuse.
    entry.detail.clear();
    return fail(signedIn.error());
  }
  return session;
}

}  // namespace

// ---- trusts -----------------------------------------------------------------------

Result<Trust> WorkloadTrusts::AddTrust(const Actor& actor, std::string_view identity, std::string_view issuerText,
                                       std::string_view audience, const std::map<std::string, std::string>& claims,
                                       Duration tokenTTL) {
  const std::string issuer = issuerURL(issuerText);
  if (auto r = issuers_.checkIssuer(issuer); !r) return fail(r.error());
  if (audience.empty()) return fail(ErrorKind::InvalidRequest, "audience is required");
  if (claims.empty())
    return fail(ErrorKind::InvalidRequest, "at least one claim pattern is required, for example sub or repository");
  // A pattern such as * or *-* is refused, while repo:* passes because it holds a letter.
  for (const auto& [name, pattern] : claims)
    if (name.empty() || !hasLetterOrDigit(pattern))
      return fail(ErrorKind::InvalidRequest, "claim " + quoteGo(name) + " needs a pattern more specific than *");
  const Duration ttl = tokenTTL == Duration::zero() ? kDefaultTrustTTL : tokenTTL;
  if (ttl < kShortestTrustTTL || ttl > kLongestTrustTTL)
    return fail(ErrorKind::InvalidRequest, "token lifetime for federated login must be between 1m and 1h");

  // The id is made before the transaction because the resource name handed to run contains it.
  Trust trust{newID("trust"), std::string(identity), issuer, std::string(audience), claims, formatDuration(nanos(ttl))};
  const std::string claimsJSON = json::encode(claims);
  auto r = envelope_.run(actor, "identity/" + trust.identity + "/trust/" + trust.id, Need::unscoped("identity:admin"),
                         [&](core::Tx& tx) -> Result<std::string> {
                           auto found = tx.queryRow("SELECT id FROM identities WHERE name=?", {trust.identity});
                           if (!found) return fail(found.error());
                           if (!*found) return fail(ErrorKind::NotFound, "identity " + trust.identity);
                           auto inserted = tx.exec(
                               "INSERT INTO oidc_trusts (id, identity_id, issuer, audience, claims, token_ttl,"
                               " created_at) VALUES (?,?,?,?,?,?,?)",
                               {trust.id, (*found)->text(0), trust.issuer, trust.audience, claimsJSON,
                                wholeSeconds(ttl), tx.tick()});
                           if (!inserted) return fail(inserted.error());
                           return fmt::format("add issuer={} audience={} claims={}", trust.issuer, trust.audience,
                                              claimsJSON);
                         });
  if (!r) return fail(r.error());
  return trust;
}

Result<std::vector<Trust>> WorkloadTrusts::ListTrusts(const Actor& actor) {
  std::vector<Trust> out;
  auto r = envelope_.run(actor, "trust", Need::unscoped("identity:admin"), [&](core::Tx& tx) -> Result<std::string> {
    auto rows = tx.query(std::string(kTrustColumns) + " ORDER BY i.name, t.created_at");
    if (!rows) return fail(rows.error());
    auto trusts = trustsOf(*rows);
    if (!trusts) return fail(trusts.error());
    // Filled inside the callback but returned only when run as a whole succeeds.
    out = std::move(*trusts);
    return std::string("list");
  });
  if (!r) return fail(r.error());
  return out;
}

Result<void> WorkloadTrusts::RemoveTrust(const Actor& actor, std::string_view id) {
  return envelope_.run(actor, "trust/" + std::string(id), Need::unscoped("identity:admin"),
                       [&](core::Tx& tx) -> Result<std::string> {
                         // A login that already chose this trust finds it missing when signIn
                         // reads it again, so it cannot create a session after the removal.
                         auto removed = tx.exec("DELETE FROM oidc_trusts WHERE id=?", {id});
                         if (!removed) return fail(removed.error());
                         if (*removed == 0) return fail(ErrorKind::NotFound, "trust " + std::string(id));
                         // Every session the trust granted ends with it.
                         if (auto ended = tx.exec("DELETE FROM tokens WHERE credential_id=?", {id}); !ended)
                           return fail(ended.error());
                         return std::string("remove");
                       });
}

// ---- token login ------------------------------------------------------------------

Result<Session> WorkloadTrusts::LoginOIDC(std::string_view identity, std::string_view token,
                                          std::string_view address) {
  Entry entry;
  // A name that fails validation is replaced by a fixed word, so the caller's raw text does not
  // become the actor or the resource.
  entry.actor = validName("identity", identity) ? std::string(identity) : std::string("invalid-identity");
  entry.action = "auth:oidc";
  entry.resource = "identity/" + entry.actor;
  entry.ip = address;

  // The steps sit in a lambda so that each early return reaches the single refuse call below.
  auto attempt = [&]() -> Result<Session> {
    Result<Presented> presented = readToken(token);
    if (!presented) return fail(presented.error());
    // Looking up trusts before keys means a token naming an issuer this identity has no trust for
    // is refused without a key lookup.
    Result<std::vector<Trust>> trusts = trustsFor(store_, identity, presented->issuer);
    if (!trusts) return fail(trusts.error());
    Result<bj::object> claims = verifyToken(issuers_, *presented);
    if (!claims) return fail(claims.error());
    // The clock is read after the keys were obtained, so time spent waiting for the issuer counts
    // against the token.
    Result<Instant> expires = checkTimes(*claims, store_.clock().now());
    if (!expires) return fail(expires.error());
    Result<const Trust*> chosen = matchingTrust(*trusts, *claims);
    if (!chosen) return fail(chosen.error());
    return signIn(envelope_, entry, **chosen, presented->issuer, Verified{std::move(*claims), *expires}, identity);
  };

  Result<Session> session = attempt();
  // signIn has already appended the success entry in its transaction; only failures go through
  // refuse.
  if (session) return session;
  return fail(envelope_.refuse(entry, session.error()));
}

}  // namespace cv::vault
