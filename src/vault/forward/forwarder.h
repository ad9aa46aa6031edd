// The forwarder of one destination: a thread of its own that follows the
// audit log in the store and hands each committed entry to the destination
// once, in sequence order, with its sequence number and hash.
//
// It never slows the envelope down. The envelope tells it of each committed
// transaction's entries, which it keeps in a bounded queue
// (forward/entry_queue.h) and sends from there; whatever the queue does not
// hold where the destination stands (entries that found it full, entries
// committed by other servers of the same vault, those from before the
// start) it reads back from the store on the read pool, by sequence number,
// so nothing is lost. Entries left out of a full queue are logged and
// counted. While there is nothing to send it looks at the store every poll
// period, and a full batch in the queue wakes it at once. Its only writes
// are its position (forward/positions.h), at most once a second while it
// forwards and once when a round ends, each a short transaction of its own.
//
// A round runs while the log holds entries past the stored position. It
// takes the destination's PostgreSQL session lock (always had on SQLite),
// so that with several servers one forwards a destination at a time; reads
// the position again under it; and delivers batches of consecutive entries
// until the log's end or the round's time is up, then saves the position
// and lets go of the lock. A delivery that fails ends the round; it is
// logged, counted, and tried again after a wait that doubles from
// `retryFirst` to `retryMost`. Sequence numbers missing from the log are
// logged and counted as a gap, and forwarding goes on after them (the
// destination sees the gap too). A stored position past the log's end (the
// log lost entries) is logged, and forwarding goes on from the log's end.
//
// stop() lets a delivery in flight finish within the grace, saves the
// position and ends the thread; the envelope and the store must outlive it.
// Metrics, labelled with the destination: cindervale_audit_forwarded_total,
// cindervale_audit_forward_failures_total, cindervale_audit_forward_gaps_total,
// cindervale_audit_forward_queue_overflow_total and
// cindervale_audit_forward_behind_entries.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "vault/forward/destination.h"
#include "vault/forward/entry_queue.h"
#include "vault/forward/positions.h"

namespace cv::vault::core {
class Envelope;
class Store;
}  // namespace cv::vault::core

namespace cv::vault::forward {

struct ForwarderOptions {
  // How often the log is looked at while there is nothing to forward.
  std::chrono::milliseconds poll{200};
  // The most entries one delivery carries.
  std::size_t batch = 256;
  // The most committed entries held for sending; past it they are read
  // back from the store.
  std::size_t queue = 4096;
  // The longest one delivery may take, and how much of it is left to a
  // delivery in flight once the forwarder is stopped.
  std::chrono::milliseconds deliveryLimit{30'000};
  std::chrono::milliseconds stopGrace{3'000};
  // The wait after a failure: from the first, doubled after each further
  // failure, up to the most.
  std::chrono::milliseconds retryFirst{250};
  std::chrono::milliseconds retryMost{15'000};
  // A round ends after this long, so that the lock changes hands and the
  // position is saved on a steady stream of entries too.
  std::chrono::milliseconds roundMost{5'000};
};

class Forwarder {
 public:
  Forwarder(core::Envelope& envelope, core::Store& store, Target target, std::unique_ptr<Destination> destination,
            ForwarderOptions options = {});
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  void start();
  void stop();

  const Target& target() const { return target_; }

 private:
  enum class Outcome { caughtUp, more, failed, elsewhere };
  struct Round;

  void run(std::stop_token stop);
  Outcome round(std::stop_token stop);
  Outcome forward(Round& round, std::stop_token stop);
  // The next entries after the position: from the queue when its front
  // follows on, else from the store.
  Result<std::vector<Entry>> next(int64_t position);
  void noteLeftOut();
  void noteGap(int64_t from, int64_t to);
  void noteFailure(const Error& err);
  void setBehind(int64_t head, int64_t position);

  core::Envelope& envelope_;
  core::Store& store_;
  Positions positions_;
  EntryQueue queue_;
  int listener_ = -1;  // the queue's, in the envelope
  const Target target_;
  const std::unique_ptr<Destination> destination_;
  const ForwarderOptions options_;
  const int64_t lockKey_;
  // Used by the thread alone.
  bool failing_ = false;
  std::jthread thread_;
};

}  // namespace cv::vault::forward
