// The entries the envelope tells a forwarder of as their transactions
// commit, held for it up to a bound. The envelope never waits for the
// forwarder: an entry that finds the queue full is left out, and the
// forwarder reads it back from the store later (forward/forwarder.h); the
// queue remembers how many it left out, and which, until it is asked.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <stop_token>
#include <vector>

#include "vault/core/entry.h"

namespace cv::vault::forward {

class EntryQueue {
 public:
  explicit EntryQueue(std::size_t capacity) : capacity_(capacity) {}

  // Copies of `entries` at the back, as many as there is room for; called
  // under the vault lock, so it holds the queue's own mutex only to copy.
  void push(std::span<const Entry> entries);

  // Waits until the queue holds `enough` entries, the stop is requested or
  // `most` has passed.
  void wait(std::size_t enough, std::chrono::milliseconds most, std::stop_token stop);

  // Drops the entries up to `position`, then takes up to `most` from the
  // front while they follow on from `position` without a hole; none when
  // the front does not follow on (the store has what lies between).
  std::vector<Entry> take(int64_t position, std::size_t most);

  struct LeftOut {
    uint64_t count = 0;
    int64_t first = 0, last = 0;  // the lowest and highest sequence numbers left out
  };
  // What was left out since the last call.
  LeftOut leftOut();

  // Drops the entries up to `position`.
  void dropThrough(int64_t position);
  // Drops every entry and forgets what was left out: another server sends
  // them.
  void clear();

 private:
  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable_any ready_;
  std::deque<Entry> entries_;  // under mu_, in sequence order
  LeftOut leftOut_;            // under mu_
};

}  // namespace cv::vault::forward
