// What bounds a piece of outside work, and what a pass of automatic work
// did: the vocabulary shared by the statements sent to outside databases,
// rotations and leases.
#pragma once

#include <chrono>
#include <stop_token>

namespace cv::vault {

// A stop request and a deadline. The default never stops and has no
// deadline.
struct Context {
  std::stop_token stop;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();

  bool done() const { return stop.stop_requested() || std::chrono::steady_clock::now() >= deadline; }
  // The same stop request, with the deadline at most `limit` from now.
  Context within(std::chrono::milliseconds limit) const {
    Context c = *this;
    const auto now = std::chrono::steady_clock::now();
    if (deadline - now > limit) c.deadline = now + limit;
    return c;
  }
  // Time left before the deadline (zero when passed), at most `cap`.
  std::chrono::milliseconds remaining(std::chrono::milliseconds cap) const {
    const auto now = std::chrono::steady_clock::now();
    if (deadline <= now) return std::chrono::milliseconds(0);
    if (deadline - now > cap) return cap;
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
  }
};

// What one pass of automatic work did.
struct RunCounts {
  int succeeded = 0;
  int failed = 0;
  bool operator==(const RunCounts&) const = default;
};

}  // namespace cv::vault
