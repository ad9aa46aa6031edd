// Duration texts, without the error type so that it builds on any standard
// library (the fuzz build among them). text.h offers the same with errors
// as values; use that one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace cv {

// Hours, minutes and seconds with unit letters, leading zero units left out
// and the seconds carrying up to nine fractional digits without trailing
// zeros: 720h0m0s, 15m0s, 1m30s, 1h2m3.5s. Less than a second uses the
// largest of ms, µs (micro sign) and ns that keeps an integer part: 500ms,
// 1.5µs, 7ns. Zero is "0s"; negative values start with "-".
std::string formatDuration(int64_t nanoseconds);

struct DurationText {
  enum class Fault { None, Invalid, MissingUnit, UnknownUnit };
  Fault fault = Fault::None;
  int64_t nanoseconds = 0;  // when fault is None
  std::string_view unit;    // the unknown unit, for UnknownUnit
};

// One or more decimal numbers, each with an optional fraction and a unit
// (ns, us, µs, μs, ms, s, m, h), written together after an optional sign:
// 15m, 1h30m, 2.5h, .5s, 5.s, -1m. "0" alone is allowed. Fractions below a
// nanosecond are truncated; values beyond int64 nanoseconds are Invalid.
DurationText readDuration(std::string_view text);

}  // namespace cv
