/*
 * Reads single claims from a token's JSON payload and checks the token's signature against a key
 * set. parseClaims yields the object that the readers take values from, and a missing or mistyped
 * claim gives an empty text, nullopt, false or an error, depending on the reader. Parsing does not
 * look at the signature, so the claims prove nothing until signedBy has returned true for the same
 * token.
 */
#include "vault/identity/claims.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <boost/json.hpp>

namespace cv::vault {

namespace bj = boost::json;

std::optional<bj::object> parseClaims(std::string_view payload) {
  boost::system::error_code ec;
  bj::value v = bj::parse(bj::string_view(payload.data(), payload.size()), ec);
  // A top-level array, text or number is valid JSON but holds no claims.
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.as_object());
}

std::string textClaim(const bj::object& claims, std::string_view name) {
  const bj::value* v = claims.if_contains(name);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

Result<std::optional<Instant>> timeClaim(const bj::object& claims, std::string_view name) {
  const bj::value* v = claims.if_contains(name);
  if (v == nullptr) return std::optional<Instant>();
  // Two minutes short of the range, so that a leeway added or taken stays in it.
  constexpr int64_t limit = wholeSeconds(Duration::max()) - wholeSeconds(minutes(2));
  // The branches below bring s within the limit first, because converting seconds beyond
  // Duration's range would overflow.
  auto at = [](int64_t s) { return std::optional<Instant>(Instant(std::chrono::duration_cast<Duration>(seconds(s)))); };
  if (v->is_int64()) return at(std::clamp<int64_t>(v->as_int64(), -limit, limit));
  // Compared while still unsigned: a cast to int64_t first could turn a huge value negative.
  if (v->is_uint64()) return at(static_cast<int64_t>(std::min<uint64_t>(v->as_uint64(), static_cast<uint64_t>(limit))));
  if (v->is_double()) {
    const double d = std::trunc(v->as_double());
    // The range is checked before the cast, since casting a double that int64_t cannot hold is
    // undefined. So 1e300 becomes the limit, and 1700000000.9 becomes 1700000000.
    if (d >= static_cast<double>(limit)) return at(limit);
    if (d <= -static_cast<double>(limit)) return at(-limit);
    return at(static_cast<int64_t>(d));
  }
  return fail(Error::internal(std::string(name) + " is not a number"));
}

std::optional<std::string> claimString(const bj::value& value) {
  if (value.is_string()) return std::string(value.as_string());
  if (value.is_bool()) return std::string(value.as_bool() ? "true" : "false");
  if (!value.is_number()) return std::nullopt;
  const double d = value.to_number<double>();
  char buf[64];
  // The shortest digits that read back to the same double, and their exponent.
  auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view s(buf, static_cast<std::size_t>(sci.ptr - buf));
  const std::size_t e = s.find('e');
  int exponent = 0;
  // from_chars accepts a minus sign but no plus, so the plus in 1e+06 is skipped.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exponent);
  // 123456 has exponent 5 and stays plain, while the integer 12345678 becomes 1.2345678e+07, which
  // a pattern has to match in that form.
  if (exponent < -4 || exponent >= 6) return std::string(s);  // 1e+06, 1.5e+06, 1e-05
  auto fixed = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, static_cast<std::size_t>(fixed.ptr - buf));
}

bool audienceContains(const bj::value* aud, std::string_view audience) {
  if (aud == nullptr) return false;
  if (aud->is_string()) return std::string_view(aud->as_string()) == audience;
  if (!aud->is_array()) return false;
  // Elements that are not texts are passed over and do not spoil a match elsewhere in the array.
  return std::any_of(aud->as_array().begin(), aud->as_array().end(), [&](const bj::value& v) {
    return v.is_string() && std::string_view(v.as_string()) == audience;
  });
}

bool signedBy(const jose::KeySet& keys, const jose::JWS& jws) {
  // Several keys may share an ID, and one that verifies is enough; an empty set gives false.
  return std::any_of(keys.keys.begin(), keys.keys.end(),
                     [&](const jose::Key& key) { return key.kid == jws.kid && jose::verify(jws, key); });
}

}  // namespace cv::vault
