// The vault's clock: instants that strictly increase within a process and
// never fall below the newest time stored, even when the system clock steps
// back or another server sharing the store runs ahead of this one.
//
// The last instant handed out (the floor) belongs to the vault lock: tick()
// and raiseFloor() are private, reached only by the store, which raises the
// floor when it opens, and by core::Tx, which exists only inside work the
// envelope runs under the lock. now() and readNow() may be called from any
// thread at any time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "common/time.h"

namespace cv::vault::core {

class Clock {
 public:
  using Source = std::function<Instant()>;

  // `source` gives the current time; the system clock when it is empty.
  explicit Clock(Source source = {}) : source_(std::move(source)) {}
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;

  // The source's time.
  Instant now() const { return source_ ? source_() : systemNow(); }
  // The time for work outside the vault lock: the source's time, or the
  // last instant tick() handed out when that is later.
  Instant readNow() const;

 private:
  friend class Store;
  friend class Core;
  friend class Envelope;
  friend class Tx;

  // Strictly increasing: the source's time when it is past the floor, else
  // the floor plus one nanosecond (the caller holds the vault lock).
  Instant tick();
  // The last instant handed out, or the floor (the caller holds the lock).
  Instant last() const { return last_; }
  // Raises the floor to `newest`, the newest time any server stored, and
  // counts (and now and then logs) a local clock that is more than a second
  // behind it (the caller holds the lock).
  void raiseFloor(Instant newest);
  // Raises the floor without counting a clock that is behind: for a time
  // read again in the transaction that raised the floor with it already.
  void keepAbove(Instant newest) { last_ = std::max(last_, newest); }
  // Makes the floor what readNow() sees (once the store is opened).
  void publish() { lastTick_.store(unixNanos(last_), std::memory_order_relaxed); }

  const Source source_;
  Instant last_{};                                           // under the vault lock
  std::optional<std::chrono::steady_clock::time_point> warned_;  // under the vault lock: the last such log line
  std::atomic<int64_t> lastTick_{0};                         // what tick() last returned, for readNow()
};

}  // namespace cv::vault::core
