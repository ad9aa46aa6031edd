// readDuration on any text. Texts made of whole numbers and units are checked
// against an exact sum in 128-bit arithmetic; any text that does not have the
// shape sign? (digits? (. digits?)? unit)+ must be refused; and every accepted
// value must read back from its formatDuration text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/duration.h"

namespace {

using u128 = unsigned __int128;
constexpr u128 kLimit = u128{1} << 63;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

uint64_t unitOf(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xc2\xb5s" || u == "\xce\xbcs") return 1'000;
  if (u == "ms") return 1'000'000;
  if (u == "s") return 1'000'000'000;
  if (u == "m") return 60'000'000'000;
  if (u == "h") return 3'600'000'000'000;
  return 0;
}

struct Expected {
  bool wellFormed = false;  // has the shape of a duration
  bool exact = false;       // no fractions: the value below is exact
  bool fits = false;        // (exact only) within the int64 range
  int64_t value = 0;
};

Expected expect(std::string_view s) {
  Expected e;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return {true, true, true, 0};
  if (s.empty()) return e;
  u128 total = 0;
  bool overflow = false, fraction = false;
  while (!s.empty()) {
    std::size_t i = 0;
    u128 v = 0;
    while (i < s.size() && isDigit(s[i])) {
      if (v <= kLimit) v = v * 10 + static_cast<unsigned>(s[i] - '0');
      ++i;
    }
    const std::size_t whole = i;
    std::size_t frac = 0;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && isDigit(s[i])) ++i, ++frac;
      fraction = true;
    }
    if (whole == 0 && frac == 0) return e;
    std::size_t j = i;
    while (j < s.size() && !isDigit(s[j]) && s[j] != '.') ++j;
    const uint64_t unit = unitOf(s.substr(i, j - i));
    if (unit == 0) return e;
    if (v > kLimit) overflow = true;
    if (!overflow) total += v * unit;
    if (total > kLimit) overflow = true;
    s.remove_prefix(j);
  }
  e.wellFormed = true;
  e.exact = !fraction;
  e.fits = !overflow && total <= (negative ? kLimit : kLimit - 1);
  if (e.exact && e.fits) e.value = negative ? static_cast<int64_t>(-total) : static_cast<int64_t>(total);
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const cv::DurationText got = cv::readDuration(in);
  const bool accepted = got.fault == cv::DurationText::Fault::None;
  const Expected want = expect(in);

  if (accepted && !want.wellFormed) std::abort();
  if (want.exact && want.wellFormed) {
    if (accepted != want.fits) std::abort();
    if (accepted && got.nanoseconds != want.value) std::abort();
  }
  if (accepted) {
    const std::string text = cv::formatDuration(got.nanoseconds);
    const cv::DurationText back = cv::readDuration(text);
    if (back.fault != cv::DurationText::Fault::None || back.nanoseconds != got.nanoseconds) std::abort();
  }
  return 0;
}
