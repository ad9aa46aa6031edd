// Single sign-on for people through an OpenID Connect provider: the
// settings, the results of a sign-in, and the derived values that bind
// each step to the browser that started it. The operations are members of
// Vault (vault.h).
//
// A sign-in is a chain of single-use rows, each deleted by the step that
// reads it: a started sign-in (10 minutes), for the command line a
// confirmation awaiting the person (5 minutes), then a one-time code
// awaiting the program's exchange (2 minutes). Every random value is 32
// bytes in unpadded base64url; states, confirmations and codes are stored
// only as their HashToken.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/json.h"
#include "vault/core/access.h"

namespace cv::vault {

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

// The lifetime of a signed-in person's session, in nanoseconds.
int64_t sessionTTL(const SSOConfig& config);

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

}  // namespace cv::vault
