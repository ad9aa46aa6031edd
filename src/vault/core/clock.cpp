/*
 * Hands out timestamps from a floor, last_, that tick() advances and raiseFloor() lifts to times
 * read from the store; lastTick_ is its atomic copy, so readNow() needs no lock.
 */
#include "vault/core/clock.h"

#include <algorithm>

#include "common/duration.h"
#include "common/log.h"
#include "metrics/metrics.h"

namespace cv::vault::core {
namespace {

// How far the local clock may be behind the newest stored time before it
// is counted and logged.
constexpr Duration kSkewAllowed = seconds(1);

}  // namespace

Instant Clock::readNow() const {
  return std::max(now(), fromUnixNanos(lastTick_.load(std::memory_order_relaxed)));
}

Instant Clock::tick() {
  const Instant current = now();
  // With the floor at 100 ns, a source reading of 90 or 100 gives 101, and a reading of 150 gives
  // 150.
  last_ = current > last_ ? current : last_ + Duration(1);
  lastTick_.store(unixNanos(last_), std::memory_order_relaxed);
  return last_;
}

void Clock::raiseFloor(Instant newest) {
  const Instant current = now();
  if (newest - current > kSkewAllowed) {
    metrics::registry().clockBehind.inc({});
    const auto steady = std::chrono::steady_clock::now();
    if (!warned_ || steady - *warned_ >= minutes(1)) {
      warned_ = steady;
      const auto behind = std::chrono::duration_cast<seconds>(newest - current);
      logTimestamped("cindervale: this server's clock is " + formatDuration(nanos(behind)) +
                     " behind the newest time in the vault's store, so its timestamps stay just above that time"
                     " and writes a second apart are stamped nanoseconds apart: synchronise the clocks of the"
                     " vault's servers");
    }
  }
  // The max keeps an older stored time from lowering the floor. lastTick_ is untouched, so
  // readNow() sees a raised floor only after the next tick() or publish().
  last_ = std::max(last_, newest);
}

}  // namespace cv::vault::core
