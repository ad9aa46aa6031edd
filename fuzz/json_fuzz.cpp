// cv::json's strict decoder on any text, into a record with every kind of
// member it supports:
// - a refusal is an Internal error whose message begins with "json: ";
// - what decodes encodes to a text that decodes again to the same encoding
//   (the encoding is a fixed point), also after lenient decoding;
// - lenient decoding accepts whatever strict decoding does, with the same
//   result.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "json/json.h"

namespace {

namespace json = cv::json;

struct Inner {
  std::string name;
  int64_t when = 0;
  std::optional<std::vector<int64_t>> waits;

  static constexpr auto jsonFields =
      std::make_tuple(json::field("name", &Inner::name), json::field("when", &Inner::when, json::asTime),
                      json::field("waits", &Inner::waits, json::asDuration | json::omitEmpty));
};

struct Sample {
  std::string text;
  bool flag = false;
  int32_t small = 0;
  uint64_t big = 0;
  double real = 0;
  float single = 0;
  std::vector<std::string> list;
  std::vector<std::string> nullList;
  std::map<std::string, int64_t> counts;
  std::optional<std::string> maybe;
  std::optional<std::vector<int>> maybeList;
  Inner inner;
  std::vector<Inner> inners;
  boost::json::value raw;
  int64_t every = 0;

  static constexpr auto jsonFields = std::make_tuple(
      json::field("text", &Sample::text, json::omitEmpty), json::field("flag", &Sample::flag),
      json::field("small", &Sample::small), json::field("big", &Sample::big), json::field("real", &Sample::real),
      json::field("single", &Sample::single), json::field("list", &Sample::list),
      json::field("null_list", &Sample::nullList, json::nullWhenEmpty), json::field("counts", &Sample::counts),
      json::field("maybe", &Sample::maybe), json::field("maybe_list", &Sample::maybeList),
      json::field("inner", &Sample::inner), json::field("inners", &Sample::inners, json::omitEmpty),
      json::field("raw", &Sample::raw), json::field("every", &Sample::every, json::asDuration));
};

void check(bool ok) {
  if (!ok) std::abort();
}

template <class T>
void checkRefusal(const cv::Result<T>& r) {
  if (r) return;
  check(r.error().is(cv::ErrorKind::Internal));
  check(r.error().message.starts_with("json: "));
}

// The encoding of a decoded value is its own fixed point.
template <class T>
std::string fixedEncoding(const T& value) {
  const std::string once = json::encode(value);
  const cv::Result<T> again = json::decode<T>(once);
  check(again.has_value());
  check(json::encode(*again) == once);
  return once;
}

template <class T>
void checkType(std::string_view text) {
  const cv::Result<T> strict = json::decode<T>(text);
  checkRefusal(strict);
  const cv::Result<T> lenient = json::decode<T>(text, {.allowUnknownKeys = true, .allowTrailingData = true});
  checkRefusal(lenient);
  if (strict) {
    check(lenient.has_value());
    check(fixedEncoding(*strict) == json::encode(*lenient));
  }
  if (lenient) (void)fixedEncoding(*lenient);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkType<Sample>(text);
  checkType<std::vector<Inner>>(text);
  checkType<std::map<std::string, std::optional<double>>>(text);
  const cv::Result<boost::json::value> parsed = json::parse(text);
  checkRefusal(parsed);
  if (parsed) check(json::parse(json::encodeValue(*parsed)).has_value());
  return 0;
}
