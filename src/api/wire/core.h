// The bodies of the API's requests and answers that are not vault records:
// logins, sessions, access administration, the audit key and the answers
// every route shares. The routes decode and write them, the command line
// writes and decodes them, so a key has one spelling on both sides of the
// wire; each record's jsonFields is its whole description.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/bytes.h"
#include "json/json.h"
#include "vault/core/access.h"  // vault::Rule

namespace cv::wire {

// ---- answers every route may give ----

// The answer of a route with nothing else to return.
struct Ok {
  bool ok = true;
  static constexpr auto jsonFields = std::make_tuple(json::field("ok", &Ok::ok));
};

// A refusal: the reason, and "needs_approval" as the code of a change that
// waits for approvals. The keys are declared in byte order, the order the
// answer has always had.
struct ErrorAnswer {
  std::string code;
  std::string error;
  static constexpr auto jsonFields = std::make_tuple(json::field("code", &ErrorAnswer::code, json::omitEmpty),
                                                     json::field("error", &ErrorAnswer::error));
};

// ---- logins and sessions ----

// POST /v1/auth/login and /v1/auth/session; the answer is a vault::Session.
struct LoginBody {
  std::string clientID;
  std::string clientSecret;
  static constexpr auto jsonFields = std::make_tuple(json::field("client_id", &LoginBody::clientID),
                                                     json::field("client_secret", &LoginBody::clientSecret));
  ~LoginBody() { wipe(clientSecret.data(), clientSecret.size()); }
};

// The answer of POST /v1/auth/session: the session without its token, which
// only the cookie carries.
struct SessionInfo {
  int64_t expiresAt = 0;
  std::string identity;
  static constexpr auto jsonFields = std::make_tuple(json::field("expires_at", &SessionInfo::expiresAt, json::asTime),
                                                     json::field("identity", &SessionInfo::identity));
};

// GET /v1/whoami.
struct WhoAmI {
  std::string identity;
  std::string kind;
  static constexpr auto jsonFields =
      std::make_tuple(json::field("identity", &WhoAmI::identity), json::field("kind", &WhoAmI::kind));
};

// ---- identities, credentials, roles and bindings ----

// POST /v1/identities; an empty kind is "machine".
struct IdentityBody {
  std::string name;
  std::string kind;
  static constexpr auto jsonFields =
      std::make_tuple(json::field("name", &IdentityBody::name), json::field("kind", &IdentityBody::kind));
};

// POST /v1/identities/{name}/credentials: durations as text ("" for the
// defaults), no ranges (null) for any address.
struct CredentialBody {
  std::string tokenTTL;
  std::string lifetime;
  std::optional<std::vector<std::string>> cidrs;
  static constexpr auto jsonFields =
      std::make_tuple(json::field("token_ttl", &CredentialBody::tokenTTL),
                      json::field("lifetime", &CredentialBody::lifetime), json::field("cidrs", &CredentialBody::cidrs));
};

// PUT /v1/roles/{name}.
struct RoleBody {
  std::vector<vault::Rule> rules;
  static constexpr auto jsonFields = std::make_tuple(json::field("rules", &RoleBody::rules));
};

// POST /v1/bindings; an empty ttl binds for good.
struct BindingBody {
  std::string identity;
  std::string role;
  std::string ttl;
  static constexpr auto jsonFields =
      std::make_tuple(json::field("identity", &BindingBody::identity), json::field("role", &BindingBody::role),
                      json::field("ttl", &BindingBody::ttl));
};

// ---- the audit log ----

// The algorithm of the audit signer's key.
inline constexpr std::string_view kAuditKeyAlgorithm = "Ed25519+ML-DSA-65";

// GET /v1/audit/public-key, which audit public-key prints and audit
// verify-offline reads back from a file.
struct AuditPublicKey {
  std::string algorithm;
  std::string publicKey;  // base64
  static constexpr auto jsonFields = std::make_tuple(json::field("algorithm", &AuditPublicKey::algorithm),
                                                     json::field("public_key", &AuditPublicKey::publicKey));
};

}  // namespace cv::wire
