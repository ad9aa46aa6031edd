// Single sign-on for people through an OpenID Connect provider: the
// settings, the e-mail link of identities, the steps of a sign-in, and the
// derived values that bind each step to the browser that started it.
//
// A sign-in is a chain of single-use rows, each deleted by the step that
// reads it: a started sign-in (10 minutes), for the command line a
// confirmation awaiting the person (5 minutes), then a one-time code
// awaiting the program's exchange (2 minutes). Every random value is 32
// bytes in unpadded base64url; states, confirmations and codes are stored
// only as their HashToken, and the settings and codes sealed under the root
// key.
//
// The settings and the e-mail link run in the envelope with
// "identity:admin". The sign-in steps are system work of the envelope: each
// stored step is deleted-and-returned in one statement under the lock, and
// the provider (its token endpoint and keys, through Issuers) is reached
// between two system() calls, never under the lock. The callback and the
// confirmation audit their own "auth:sso" entry with the precise reason of a
// refusal; every refusal is answered as the bare "unauthenticated".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/time.h"
#include "json/json.h"
#include "vault/core/access.h"

namespace cv::db {
class Executor;
}  // namespace cv::db

namespace cv::vault {

class Issuers;
struct Entry;

namespace core {
class Envelope;
class Keys;
class Store;
}  // namespace core

struct SSOConfig {
  std::string issuer;
  std::string clientID;
  std::string clientSecret;  // never returned by GetSSO
  std::string publicURL;
  std::vector<std::string> allowedDomains;
  bool autoProvision = false;
  std::string defaultRole;
  std::string sessionTTL;  // duration text; empty or unreadable means 8h

  static constexpr auto jsonFields = std::make_tuple(
      json::field("issuer", &SSOConfig::issuer), json::field("client_id", &SSOConfig::clientID),
      json::field("client_secret", &SSOConfig::clientSecret, json::omitEmpty),
      json::field("public_url", &SSOConfig::publicURL), json::field("allowed_domains", &SSOConfig::allowedDomains),
      json::field("auto_provision", &SSOConfig::autoProvision),
      json::field("default_role", &SSOConfig::defaultRole, json::omitEmpty),
      json::field("session_ttl", &SSOConfig::sessionTTL, json::omitEmpty));
};

// The lifetime of a signed-in person's session: the settings' session_ttl,
// or 8 hours when it is empty, unreadable or not positive.
Duration sessionTTL(const SSOConfig& config);

// A command-line sign-in awaiting the person's confirmation in the browser.
struct SSOConfirm {
  std::string token;
  std::string identity;
  std::string port;  // of the program's loopback redirect address
};

// A browser sign-in ends with a session; a command-line one with a confirmation.
struct SSOResult {
  std::optional<Session> session;
  std::optional<SSOConfirm> confirm;
};

// Base64url of SHA-256 of the text (PKCE S256).
std::string s256(std::string_view text);
// Lowercase hex of SHA-256 over "cindervale/sso-browser/v1", 0 and the secret.
std::string browserHash(std::string_view secret);
// False when either is empty; else compares browserHash(secret) with the
// stored hash in constant time.
bool sameBrowser(std::string_view secret, std::string_view hash);
// Lowercase hex of SHA-256 over the issuer, 0 and the provider's "sub".
std::string ssoSubject(std::string_view issuer, std::string_view sub);
// http://127.0.0.1:PORT/callback with PORT 1024-65535 written canonically,
// nothing else (no query, fragment or user information).
bool validCLIRedirect(std::string_view url);

class SingleSignOn {
 public:
  SingleSignOn(core::Envelope& envelope, core::Keys& keys, core::Store& store, Issuers& issuers)
      : envelope_(envelope), keys_(keys), store_(store), issuers_(issuers) {}
  SingleSignOn(const SingleSignOn&) = delete;
  SingleSignOn& operator=(const SingleSignOn&) = delete;

  // ---- the settings and the e-mail link ----
  // The client secret may be left out to keep the stored one.
  Result<void> SetSSO(const Actor& actor, SSOConfig config);
  Result<SSOConfig> GetSSO(const Actor& actor);  // without the client secret
  Result<void> DisableSSO(const Actor& actor);
  // Links an identity to the person with that address (empty clears it);
  // the provider account link is reset, and sessions end when it changed.
  Result<void> SetIdentityEmail(const Actor& actor, std::string_view name, std::string_view email);
  // The settings, or none (inside the caller's transaction or read).
  Result<std::optional<SSOConfig>> loadSSO(db::Executor& q);

  // ---- the steps of a sign-in ----
  // Whether settings are stored (on the read pool).
  bool SSOEnabled();
  // (the provider's authorization URL, the browser secret for the cookie)
  Result<std::pair<std::string, std::string>> SSOStart(std::string_view cliRedirect, std::string_view cliChallenge);
  Result<SSOResult> SSOCallback(std::string_view state, std::string_view code, std::string_view browserSecret,
                                std::string_view address);
  // The loopback URL, with the one-time code, to send the browser to.
  Result<std::string> SSOConfirmCLI(std::string_view token, std::string_view browserSecret, std::string_view address);
  // The session a one-time code stands for; the code is used up whether or
  // not the verifier matches.
  Result<Session> SSOExchange(std::string_view code, std::string_view verifier);

 private:
  struct Started;
  struct Verified;
  struct Person;

  // The stored settings, read in a transaction of their own.
  Result<std::optional<SSOConfig>> settings();
  // The started sign-in of `state`, used up whatever happens next, when it
  // is this browser's.
  Result<Started> takeState(std::string_view state, std::string_view browserSecret);
  // The provider's ID token for the code.
  Result<std::string> exchangeCode(const SSOConfig& config, std::string_view code, const Started& started);
  // The ID token's signature by one of the provider's keys, and its claims.
  Result<Verified> verifyToken(const SSOConfig& config, std::string_view idToken);
  // The person the token names, once its claims pass.
  Result<Person> checkClaims(const SSOConfig& config, const Verified& token, const Started& started);
  // The identity of the person under the lock: a session for a browser, a
  // confirmation awaiting the person for the command line.
  Result<SSOResult> signIn(Entry& entry, const SSOConfig& config, const Person& person, const Started& started);
  Result<Session> newSession(db::Executor& tx, const SSOConfig& config, std::string_view identityID,
                             std::string_view name, Instant now);

  core::Envelope& envelope_;
  core::Keys& keys_;
  core::Store& store_;
  Issuers& issuers_;
};

}  // namespace cv::vault
