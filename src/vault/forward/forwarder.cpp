#include "vault/forward/forwarder.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "common/bytes.h"
#include "common/log.h"
#include "crypto/keccak.h"
#include "db/database.h"
#include "metrics/metrics.h"
#include "vault/core/envelope.h"
#include "vault/core/store.h"

namespace cv::vault::forward {
namespace {

using Clock = std::chrono::steady_clock;

// Within a round the position is saved at most this often.
constexpr auto kSaveEvery = std::chrono::seconds(1);

// The session lock of a destination: 64 bits of a hash of its name.
int64_t lockKeyOf(std::string_view url) {
  const std::string input = "cindervale/audit-forward/" + std::string(url);
  std::array<uint8_t, 32> digest{};
  crypto::sha3_256(view(input), digest);
  uint64_t key = 0;
  for (int i = 0; i < 8; ++i) key = key << 8 | digest[i];
  return static_cast<int64_t>(key);
}

Result<int64_t> readHead(core::Store& store) {
  int64_t head = 0;
  auto r = store.read([&](db::Executor& q) -> Result<void> {
    auto row = q.queryRow("SELECT MAX(seq) FROM audit");
    if (!row) return fail(row.error());
    head = *row ? (*row)->integer(0) : 0;
    return {};
  });
  if (!r) return fail(r.error());
  return head;
}

// The entries after `after` in sequence order, at most `limit`.
Result<std::vector<Entry>> readAfter(core::Store& store, int64_t after, std::size_t limit) {
  std::vector<Entry> entries;
  auto r = store.read([&](db::Executor& q) -> Result<void> {
    auto rows = q.query(fmt::format("SELECT {} FROM audit WHERE seq>? ORDER BY seq LIMIT ?", kEntryColumns),
                        {after, static_cast<int64_t>(limit)});
    if (!rows) return fail(rows.error());
    entries.clear();
    entries.reserve(rows->size());
    for (const auto& row : *rows) entries.push_back(entryOf(row));
    return {};
  });
  if (!r) return fail(r.error());
  return entries;
}

}  // namespace

struct Forwarder::Round {
  int64_t head = 0;
  int64_t position = 0;  // the last entry the destination accepted
  int64_t saved = 0;     // the position as stored
  Clock::time_point began = Clock::now();
  Clock::time_point savedAt = Clock::now();
};

Forwarder::Forwarder(core::Envelope& envelope, core::Store& store, Target target,
                     std::unique_ptr<Destination> destination, ForwarderOptions options)
    : envelope_(envelope),
      store_(store),
      positions_(envelope, store),
      queue_(options.queue),
      target_(std::move(target)),
      destination_(std::move(destination)),
      options_(options),
      lockKey_(lockKeyOf(target_.url)) {
  listener_ = envelope_.listen([this](std::span<const Entry> entries) { queue_.push(entries); });
}

Forwarder::~Forwarder() {
  stop();
  envelope_.unlisten(listener_);
}

void Forwarder::start() {
  if (thread_.joinable()) return;
  logLine("cindervale: forwarding the audit log to " + target_.url);
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void Forwarder::stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

void Forwarder::run(std::stop_token stop) {
  // Signals are for the threads of the program; a collector that goes away
  // fails a write with EPIPE here rather than raising SIGPIPE.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  std::mutex mu;
  std::condition_variable_any wake;
  const auto sleep = [&](std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    wake.wait_for(lock, stop, d, [] { return false; });
  };
  std::chrono::milliseconds retry = options_.retryFirst;
  while (!stop.stop_requested()) {
    switch (round(stop)) {
      case Outcome::more: retry = options_.retryFirst; break;
      case Outcome::caughtUp:
        retry = options_.retryFirst;
        queue_.wait(options_.batch, options_.poll, stop);
        break;
      case Outcome::elsewhere: sleep(options_.poll); break;
      case Outcome::failed:
        sleep(retry);
        retry = std::min(retry * 2, options_.retryMost);
        break;
    }
  }
}

Forwarder::Outcome Forwarder::round(std::stop_token stop) {
  auto head = readHead(store_);
  auto stored = head ? positions_.load(target_.url) : fail(head.error());
  if (!stored) {
    noteFailure(stored.error());
    return Outcome::failed;
  }
  setBehind(*head, *stored);
  // What the destination has (from another server, or sent before a
  // restart) leaves the queue, so that it cannot wake the thread again.
  queue_.dropThrough(*stored);
  if (*head == *stored) return Outcome::caughtUp;

  // Not bound to the stop: the lock is let go during shutdown too.
  auto held = store_.trySessionLock(lockKey_);
  if (!held) {
    // The server that holds it sends them; should it stop, this one reads
    // them from the store.
    queue_.clear();
    return Outcome::elsewhere;
  }
  // Under the lock no other server moves the position: both are read again.
  Round r;
  head = readHead(store_);
  stored = head ? positions_.load(target_.url) : fail(head.error());
  if (!stored) {
    noteFailure(stored.error());
    return Outcome::failed;
  }
  r.head = *head;
  r.position = r.saved = *stored;
  if (r.position > r.head) {
    logTimestamped(fmt::format(
        "cindervale: audit forwarding to {}: the audit log ends at entry {}, before entry {} that was forwarded "
        "already; forwarding goes on after entry {}",
        target_.url, r.head, r.position, r.head));
    r.position = r.head;
  }
  const Outcome outcome = forward(r, stop);
  if (r.position != r.saved)
    if (auto saved = positions_.save(target_.url, r.position); !saved) noteFailure(saved.error());
  held->release();
  return outcome;
}

Forwarder::Outcome Forwarder::forward(Round& r, std::stop_token stop) {
  while (!stop.stop_requested()) {
    if (Clock::now() - r.began >= options_.roundMost) return Outcome::more;
    auto entries = next(r.position);
    if (!entries) {
      noteFailure(entries.error());
      return Outcome::failed;
    }
    if (entries->empty()) return Outcome::caughtUp;
    int64_t expected = r.position + 1;
    for (const Entry& e : *entries) {
      if (e.seq > expected) noteGap(expected, e.seq - 1);
      expected = e.seq + 1;
    }
    Limit limit(options_.deliveryLimit, stop, options_.stopGrace);
    if (auto delivered = destination_->deliver(*entries, limit); !delivered) {
      metrics::registry().auditForwardFailures.inc({target_.url});
      noteFailure(delivered.error());
      return Outcome::failed;
    }
    if (failing_) {
      logTimestamped(fmt::format("cindervale: audit forwarding to {} goes on from entry {}", target_.url,
                                 entries->front().seq));
      failing_ = false;
    }
    r.position = entries->back().seq;
    r.head = std::max(r.head, r.position);
    metrics::registry().auditForwarded.inc({target_.url}, entries->size());
    setBehind(r.head, r.position);
    if (Clock::now() - r.savedAt >= kSaveEvery) {
      if (auto saved = positions_.save(target_.url, r.position); !saved) {
        noteFailure(saved.error());
      } else {
        r.saved = r.position;
      }
      r.savedAt = Clock::now();
    }
  }
  return Outcome::more;
}

Result<std::vector<Entry>> Forwarder::next(int64_t position) {
  noteLeftOut();
  std::vector<Entry> queued = queue_.take(position, options_.batch);
  if (!queued.empty()) return queued;
  return readAfter(store_, position, options_.batch);
}

void Forwarder::noteLeftOut() {
  const EntryQueue::LeftOut left = queue_.leftOut();
  if (left.count == 0) return;
  metrics::registry().auditForwardQueueOverflow.inc({target_.url}, left.count);
  logTimestamped(fmt::format("cindervale: audit forwarding to {}: the queue was full; {} entries between {} and {} "
                             "are read back from the store",
                             target_.url, left.count, left.first, left.last));
}

void Forwarder::noteGap(int64_t from, int64_t to) {
  metrics::registry().auditForwardGaps.inc({target_.url}, static_cast<uint64_t>(to - from + 1));
  logTimestamped(from == to ? fmt::format("cindervale: audit forwarding to {}: entry {} is missing from the audit log",
                                          target_.url, from)
                            : fmt::format("cindervale: audit forwarding to {}: entries {} to {} are missing from the "
                                          "audit log",
                                          target_.url, from, to));
}

void Forwarder::noteFailure(const Error& err) {
  failing_ = true;
  logTimestamped(fmt::format("cindervale: audit forwarding to {}: {} (trying again)", target_.url, err.message));
}

void Forwarder::setBehind(int64_t head, int64_t position) {
  metrics::registry().auditForwardBehind.set({target_.url}, std::max<int64_t>(0, head - position));
}

}  // namespace cv::vault::forward
