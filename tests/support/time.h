// Durations for tests, in the nanoseconds that the vault's clock and
// records count (Unix nanoseconds for instants).
#pragma once

#include <cstdint>

namespace cv::test {

inline constexpr int64_t kMillisecond = 1'000'000;
inline constexpr int64_t kSecond = 1000 * kMillisecond;
inline constexpr int64_t kMinute = 60 * kSecond;
inline constexpr int64_t kHour = 60 * kMinute;
inline constexpr int64_t kDay = 24 * kHour;

}  // namespace cv::test
