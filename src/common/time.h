// Instants and durations: std::chrono with nanosecond ticks. What is stored
// and written stays as it was (signed 64-bit Unix nanoseconds with 0 for
// none, whole seconds in the _ttl and interval_s columns, RFC 3339 in JSON);
// the helpers below convert at those edges and nowhere else.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>

namespace cv {

using Duration = std::chrono::nanoseconds;
using Instant = std::chrono::sys_time<Duration>;

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// The stored and written form of an instant: Unix nanoseconds. The epoch,
// Instant{}, is the "none" of a stored 0.
constexpr int64_t unixNanos(Instant t) { return t.time_since_epoch().count(); }
constexpr Instant fromUnixNanos(int64_t nanos) { return Instant(Duration(nanos)); }
constexpr int64_t nanos(Duration d) { return d.count(); }

// The largest instant, for "no limit in time".
constexpr Instant kEndOfTime = Instant(Duration(std::numeric_limits<int64_t>::max()));

// t + d, held at the largest instant instead of overflowing (d >= 0).
constexpr Instant saturatingAdd(Instant t, Duration d) {
  if (d.count() > 0 && unixNanos(t) > std::numeric_limits<int64_t>::max() - d.count()) return kEndOfTime;
  return t + d;
}

// Whole seconds as a duration, held at the largest one instead of
// overflowing; and a duration in whole seconds, truncated.
constexpr Duration fromSeconds(int64_t s) {
  constexpr int64_t limit = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  return s > limit ? Duration::max() : std::chrono::duration_cast<Duration>(seconds(s));
}
constexpr int64_t wholeSeconds(Duration d) { return std::chrono::duration_cast<seconds>(d).count(); }

// The system clock with nanosecond ticks.
inline Instant systemNow() { return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()); }

}  // namespace cv
