// The bodies of the API's requests and answers for workload trusts, single
// sign-on and provisioning that are not vault records (see wire/core.h).
#pragma once

#include <map>
#include <string>
#include <tuple>

#include "common/bytes.h"
#include "json/json.h"

namespace cv::wire {

// POST /v1/auth/oidc: an ID token to log in with as the identity; the
// answer is a vault::Session.
struct OIDCLoginBody {
  std::string identity;
  std::string token;
  static constexpr auto jsonFields =
      std::make_tuple(json::field("identity", &OIDCLoginBody::identity), json::field("token", &OIDCLoginBody::token));
};

// POST /v1/identities/{name}/trusts: claims map names to patterns.
struct TrustBody {
  std::string issuer;
  std::string audience;
  std::map<std::string, std::string> claims;
  std::string tokenTTL;
  static constexpr auto jsonFields =
      std::make_tuple(json::field("issuer", &TrustBody::issuer), json::field("audience", &TrustBody::audience),
                      json::field("claims", &TrustBody::claims), json::field("token_ttl", &TrustBody::tokenTTL));
};

// GET /v1/sso/enabled.
struct SSOEnabled {
  bool enabled = false;
  static constexpr auto jsonFields = std::make_tuple(json::field("enabled", &SSOEnabled::enabled));
};

// POST /v1/sso/exchange: the one-time code with the PKCE verifier; the
// answer is a vault::Session.
struct ExchangeBody {
  std::string code;
  std::string verifier;
  static constexpr auto jsonFields =
      std::make_tuple(json::field("code", &ExchangeBody::code), json::field("verifier", &ExchangeBody::verifier));
};

// PUT /v1/identities/{name}/email; "" unlinks the identity.
struct EmailBody {
  std::string email;
  static constexpr auto jsonFields = std::make_tuple(json::field("email", &EmailBody::email));
};

// The answer of POST /v1/scim/token: the new provisioning token, shown once.
struct SCIMToken {
  std::string token;
  static constexpr auto jsonFields = std::make_tuple(json::field("token", &SCIMToken::token));
  ~SCIMToken() { wipe(token.data(), token.size()); }
};

}  // namespace cv::wire
