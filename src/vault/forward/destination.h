// A destination of forwarded audit entries, and what it promises once it
// has taken a batch of them.
//
// deliver() is given consecutive entries of the log in sequence order and
// succeeds only once the destination holds every one of them, so that the
// forwarder may count the batch as accepted: a syslog collector once it has
// read the whole batch and closed the connection after the sender closed
// its own (forward/collector.h), a file once the lines are written and
// synced, standard output once the lines are written. A failed delivery
// may have left part of the batch with the destination, which then sees
// those entries again when the batch is sent again (a file is cut back to
// its size before the batch instead).
//
// Every wait of a delivery is bounded by its Limit, which a stop shortens
// to a grace period: a delivery in flight when the server stops may still
// finish within it.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <stop_token>
#include <string>

#include "common/error.h"
#include "vault/core/entry.h"
#include "vault/forward/target.h"

namespace cv::vault::forward {

class Limit {
 public:
  using Clock = std::chrono::steady_clock;

  Limit(Clock::duration budget, std::stop_token stop, Clock::duration grace)
      : end_(Clock::now() + budget), stop_(std::move(stop)), grace_(grace) {}

  // Milliseconds left (0 once over), shortened to the grace once a stop is
  // requested.
  int remainingMillis();
  bool over() { return remainingMillis() == 0; }

 private:
  Clock::time_point end_;
  std::stop_token stop_;
  Clock::duration grace_;
  bool stopSeen_ = false;
};

class Destination {
 public:
  virtual ~Destination() = default;
  virtual Result<void> deliver(std::span<const Entry> entries, Limit& limit) = 0;
};

struct DestinationOptions {
  // A PEM file of certificate authorities trusted beside the system's roots
  // for a syslog+tls collector; empty for the system's alone.
  std::string caFile;
};

// The destination of `target`; for TLS, its client context (a CA file that
// cannot be read fails here).
Result<std::unique_ptr<Destination>> openDestination(const Target& target, const DestinationOptions& options);

}  // namespace cv::vault::forward
