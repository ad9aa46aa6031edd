// The claims of an ID token, as token login and single sign-on read them:
// the payload as a JSON object, texts, times and the audience, and whether
// one of an issuer's keys verifies the token's signature. Pure functions:
// no store, no network.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "common/error.h"
#include "common/time.h"
#include "jose/jose.h"

namespace cv::vault {

// The clock skew allowed on a token's time claims (exp, nbf, iat).
inline constexpr Duration kClaimLeeway = seconds(60);

// The payload as a JSON object, or nullopt.
std::optional<boost::json::object> parseClaims(std::string_view payload);

// The claim's text; empty when it is absent or not a text.
std::string textClaim(const boost::json::object& claims, std::string_view name);

// A time claim in whole seconds (truncated), held within a range that
// leaves room for clock skew: nullopt when absent, an error when present
// but not a JSON number.
Result<std::optional<Instant>> timeClaim(const boost::json::object& claims, std::string_view name);

// A claim's value as the text its pattern is matched against: texts as they
// are, true and false, numbers in their shortest form (plain digits for
// decimal exponents -4 to 5, else 1e+06 style); nullopt for null, arrays
// and objects.
std::optional<std::string> claimString(const boost::json::value& value);

// Whether "aud" (null when absent) is the audience, or an array holding it
// as one of its texts. Exact comparison.
bool audienceContains(const boost::json::value* aud, std::string_view audience);

// Whether a key of the set with the token's key ID verifies its signature.
bool signedBy(const jose::KeySet& keys, const jose::JWS& jws);

}  // namespace cv::vault
