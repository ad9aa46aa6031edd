// Access control: the records of identities, credentials, sessions, roles
// and bindings, the small checks that the access operations share, and
// Access, the service that keeps identities, credentials, tokens, roles and
// bindings. The actions, rules, Need and Actor are in core/actor.h.
//
// Every change Access makes runs in the envelope (core/envelope.h) with the
// unscoped need "identity:admin" or "role:admin", except the sign-in paths:
// Login and LogoutFrom are system work of the envelope that audit their own
// entry, and Authenticate reads on the read pool without the vault lock and
// writes nothing. Client secrets and tokens are stored only as their
// HashToken; every refusal of a login or an authentication is the one error
// "unauthenticated", whatever the cause.
//
// Authenticate keeps what it read of a token for a few seconds (the token
// cache, keyed by the token's hash). What it keeps is never used after a
// change that could alter it has been committed and answered: core::Tx notes
// every statement that may change what an existing token authenticates as
// (core/access_changes.h), and the envelope advances the store's access
// generation after committing such a transaction, before it answers; on
// PostgreSQL the transaction also writes a new access stamp, which every
// authentication reads, so that a change committed by another server counts
// at the next request too. So a feature that writes identities, credentials,
// tokens, bindings or roles needs nothing for the cache, as long as it writes
// through the core::Tx the envelope hands out, never a connection of its own.
// On SQLite, where one server holds the store, rows changed by another
// program writing the file (recover-admin, which only grants) count once
// what was kept of them is dropped, a few seconds later.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/error.h"
#include "common/time.h"
#include "json/json.h"
#include "vault/core/actor.h"
#include "vault/core/rules.h"  // glob, anyGlob, covers, ipAllowed

namespace cv::db {
class Executor;
}  // namespace cv::db

namespace cv::vault {

namespace core {
class Envelope;
class Store;
}  // namespace core

// Names the server writes into the audit log's actor field for itself.
inline constexpr std::array<std::string_view, 5> kReservedNames = {"scim", "sso", "unknown", "operator",
                                                                   "invalid-identity"};

// ---- identities, credentials and sessions --------------------------------

struct Identity {
  std::string id;
  std::string name;
  std::string kind;
  std::string email;
  bool disabled = false;

  static constexpr auto jsonFields = std::make_tuple(
      json::field("id", &Identity::id), json::field("name", &Identity::name), json::field("kind", &Identity::kind),
      json::field("email", &Identity::email, json::omitEmpty), json::field("disabled", &Identity::disabled));
};

struct CredentialOptions {
  Duration tokenTTL{};  // zero means 15 minutes
  Duration lifetime{};  // zero means no expiry
  std::vector<std::string> cidrs;
};

struct Credential {
  std::string clientID;
  std::string clientSecret;
  std::string identity;
  int64_t expiresAt = 0;  // Unix nanoseconds; 0 means never

  static constexpr auto jsonFields = std::make_tuple(
      json::field("client_id", &Credential::clientID), json::field("client_secret", &Credential::clientSecret),
      json::field("identity", &Credential::identity),
      json::field("expires_at", &Credential::expiresAt, json::omitEmpty | json::asTime));
};

// A credential as its listing shows it: never the secret or its hash.
struct CredentialInfo {
  std::string clientID;
  std::string identity;
  std::vector<std::string> cidrs;  // canonical ranges; none means any address
  int64_t tokenTTL = 0;             // nanoseconds
  int64_t createdAt = 0;            // Unix nanoseconds
  int64_t expiresAt = 0;            // 0 means never
  int64_t lastUsedAt = 0;           // the last login with it; 0 means none recorded
  bool revoked = false;

  static constexpr auto jsonFields = std::make_tuple(
      json::field("client_id", &CredentialInfo::clientID), json::field("identity", &CredentialInfo::identity),
      json::field("cidrs", &CredentialInfo::cidrs, json::omitEmpty),
      json::field("token_ttl", &CredentialInfo::tokenTTL, json::asDuration),
      json::field("created_at", &CredentialInfo::createdAt, json::asTime),
      json::field("expires_at", &CredentialInfo::expiresAt, json::omitEmpty | json::asTime),
      json::field("last_used_at", &CredentialInfo::lastUsedAt, json::omitEmpty | json::asTime),
      json::field("revoked", &CredentialInfo::revoked));
};

struct Session {
  std::string token;
  int64_t expiresAt = 0;  // Unix nanoseconds
  std::string identity;

  static constexpr auto jsonFields = std::make_tuple(json::field("token", &Session::token),
                                                     json::field("expires_at", &Session::expiresAt, json::asTime),
                                                     json::field("identity", &Session::identity));
};

struct Role {
  std::string name;
  bool builtin = false;
  std::vector<Rule> rules;

  static constexpr auto jsonFields = std::make_tuple(
      json::field("name", &Role::name), json::field("builtin", &Role::builtin), json::field("rules", &Role::rules));
};

struct Binding {
  std::string id;
  std::string identity;
  std::string role;
  int64_t expiresAt = 0;  // Unix nanoseconds; 0 means never

  static constexpr auto jsonFields = std::make_tuple(
      json::field("id", &Binding::id), json::field("identity", &Binding::identity), json::field("role", &Binding::role),
      json::field("expires_at", &Binding::expiresAt, json::omitEmpty | json::asTime));
};

Result<void> validName(std::string_view what, std::string_view name);
bool isReservedName(std::string_view name);
// Canonical comma-separated CIDR list (host bits cleared), or an error
// naming the first element that is not a CIDR range.
Result<std::string> parseCIDRs(const std::vector<std::string>& cidrs);
// The client id when it has the client-id form, else "invalid-client-id".
std::string auditClientID(std::string_view clientID);
bool isUnique(const Error& err);

// How long Authenticate may keep what it read of a token, and of how many
// tokens at most. A time of zero keeps nothing.
struct TokenCacheLimits {
  Duration keep = seconds(5);
  std::size_t tokens = 4096;
};


class Access {
 public:
  Access(core::Envelope& envelope, core::Store& store, TokenCacheLimits limits = {});
  ~Access();
  Access(const Access&) = delete;
  Access& operator=(const Access&) = delete;

  // ---- identities and credentials ----
  Result<Identity> CreateIdentity(const Actor& actor, std::string_view name, std::string_view kind);
  Result<std::vector<Identity>> ListIdentities(const Actor& actor);
  Result<void> SetIdentityDisabled(const Actor& actor, std::string_view name, bool disabled);
  Result<Credential> CreateCredential(const Actor& actor, std::string_view identity,
                                      const CredentialOptions& options);
  Result<void> RevokeCredential(const Actor& actor, std::string_view clientID);
  // The credentials of an identity, oldest first, revoked ones included;
  // never a secret or its hash.
  Result<std::vector<CredentialInfo>> ListCredentials(const Actor& actor, std::string_view identity);

  // ---- sessions ----
  Result<Session> Login(std::string_view clientID, std::string_view clientSecret, std::string_view address);
  Result<Actor> Authenticate(std::string_view token, std::string_view address);
  // How many tokens the token cache holds now (for tests).
  std::size_t cachedTokens() const;
  Result<void> Logout(std::string_view token) { return LogoutFrom(token, ""); }
  Result<void> LogoutFrom(std::string_view token, std::string_view address);

  // ---- roles and bindings ----
  Result<void> PutRole(const Actor& actor, std::string_view name, const std::vector<Rule>& rules);
  Result<std::vector<Role>> ListRoles(const Actor& actor);
  // A binding for `ttl` (zero: without expiry).
  Result<Binding> Bind(const Actor& actor, std::string_view identity, std::string_view role, Duration ttl);
  Result<void> Unbind(const Actor& actor, std::string_view id);
  Result<std::vector<Binding>> ListBindings(const Actor& actor);

  // ---- for other services, inside their transactions ----
  // The rules of an identity's live bindings at `now`.
  static Result<std::vector<Rule>> liveRules(db::Executor& q, std::string_view identityID, Instant now);
  // The identity called `name` as an actor with those rules, for work done
  // later on its behalf; none when there is no such identity or it is
  // disabled.
  static Result<std::optional<Actor>> enabledActor(db::Executor& q, std::string_view name, Instant now);

 private:
  class TokenCache;
  struct Kept;
  using TokenHash = std::array<uint8_t, 32>;
  // What the cache kept of a token, checked again: the actor, none when it
  // must be read from the store again, or unauthenticated.
  Result<std::optional<Actor>> fromCache(const TokenHash& hash, const Kept& kept, std::string_view address);
  // Authenticate from the store; what it read is kept in the cache under
  // `generation`, the store's access generation read before.
  Result<Actor> fromStore(const TokenHash& hash, std::string_view address, uint64_t generation);

  core::Envelope& envelope_;
  core::Store& store_;
  std::unique_ptr<TokenCache> cache_;
};

}  // namespace cv::vault
