/*
 * Keeps a per-thread deadline for store work, a shared record of how the store is doing, and a
 * mutex that ties the two together. Connections mark the start of each wait in a slot; trouble()
 * compares those marks with the limit and also reports a failure noted earlier, which stays until
 * wrote() clears it. Atomics let the healthy path run without a lock, while mu_ guards the text
 * and the slot bookkeeping. StoreMutex installs a Deadline for its holder, so work done under the
 * lock sees it through Deadline::current().
 */
#include "db/deadline.h"

#include <algorithm>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

#include "common/log.h"

namespace cv::db {
namespace {

thread_local std::optional<Clock::time_point> threadDeadline;

}  // namespace

// Saves the previous deadline for the destructor to put back, and installs the earlier of the two:
// with 5 s left outside, asking for 10 s keeps 5 s.
Deadline::Deadline(Clock::time_point at) : outer_(threadDeadline) {
  threadDeadline = outer_ ? std::min(*outer_, at) : at;
}

Deadline::~Deadline() { threadDeadline = outer_; }

std::optional<Clock::time_point> Deadline::current() { return threadDeadline; }

Error notAnswering(std::string_view detail) { return Error::of(ErrorKind::Unavailable, detail); }

// ---- StoreHealth ----

StoreHealth::StoreHealth(std::chrono::milliseconds limit) : limit_(limit) {}

// Takes the first free place. With all 32 taken, since_ stays on own_ and the slot is listed in
// beyond_, where trouble() finds it.
StoreHealth::Slot::Slot(StoreHealth& health) : health_(health), since_(&own_) {
  std::lock_guard lock(health_.mu_);
  const auto free = std::find(health_.taken_.begin(), health_.taken_.end(), false);
  if (free == health_.taken_.end()) {
    health_.beyond_.push_back(this);
    health_.anyBeyond_.store(true);
    return;
  }
  *free = true;
  index_ = static_cast<int>(free - health_.taken_.begin());
  since_ = &health_.waits_[static_cast<std::size_t>(index_)].since;
}

StoreHealth::Slot::~Slot() {
  std::lock_guard lock(health_.mu_);
  if (index_ < 0) {
    std::erase(health_.beyond_, this);
    health_.anyBeyond_.store(!health_.beyond_.empty());
    return;
  }
  // Cleared before the place is freed, so its next owner doesn't inherit an old start time.
  since_->store(0, std::memory_order_relaxed);
  health_.taken_[static_cast<std::size_t>(index_)] = false;
}

StoreHealth::Waiting::Waiting(Slot& slot) : slot_(slot) {
  // Never 0, which means idle.
  slot_.since_->store(std::max<int64_t>(1, Clock::now().time_since_epoch().count()), std::memory_order_relaxed);
}

StoreHealth::Waiting::~Waiting() { slot_.since_->store(0, std::memory_order_relaxed); }

void StoreHealth::noAnswer() {
  std::lock_guard lock(mu_);
  troubled("storage is not answering: a wait for it gave up at its deadline");
}

void StoreHealth::fault(std::string_view why) {
  std::lock_guard lock(mu_);
  troubled("storage is failing: " + std::string(why));
}

void StoreHealth::troubled(std::string why) {
  // Logs only the change from healthy; later failures just replace the text.
  if (!trouble_) logTimestamped("cindervale: " + why + "; health answers 503 until a write succeeds again");
  trouble_ = std::move(why);
  troubled_.store(true);
}

void StoreHealth::wrote() {
  if (!troubled_.load()) return;
  std::lock_guard lock(mu_);
  // Checked again under the lock, since another thread may have cleared the trouble after the
  // first check.
  if (!trouble_) return;
  trouble_.reset();
  troubled_.store(false);
  logTimestamped("cindervale: storage is answering again and a write succeeded; health answers 200");
}

// Without a lock while the store is healthy, which is nearly always.
std::optional<std::string> StoreHealth::trouble() const {
  if (troubled_.load()) {
    std::lock_guard lock(mu_);
    if (trouble_) return trouble_;
  }
  const int64_t now = Clock::now().time_since_epoch().count();
  const int64_t limit = std::chrono::duration_cast<Clock::duration>(limit_).count();
  auto tooLong = [&](const std::atomic<int64_t>& wait) {
    const int64_t since = wait.load(std::memory_order_relaxed);
    // A wait that began after `now` was read gives a negative difference and doesn't count as too
    // long.
    return since != 0 && now - since > limit;
  };
  bool waiting = std::any_of(waits_.begin(), waits_.end(), [&](const Place& p) { return tooLong(p.since); });
  if (!waiting && anyBeyond_.load()) {
    std::lock_guard lock(mu_);
    waiting = std::any_of(beyond_.begin(), beyond_.end(), [&](const Slot* s) { return tooLong(*s->since_); });
  }
  if (waiting) return "a store operation has been waiting for longer than " + std::to_string(limit_.count()) + " ms";
  return std::nullopt;
}

// Stays false for a wait that is merely overdue, which trouble() does report.
bool StoreHealth::needsProbe() const { return troubled_.load(); }

// ---- StoreMutex ----

void StoreMutex::lock() {
  // Read before blocking: with a 10 s limit, 4 s spent waiting leaves the holder 6 s.
  const auto at = Clock::now() + limit_;
  mu_.lock();
  held_.emplace(at);
}

bool StoreMutex::try_lock() {
  if (!mu_.try_lock()) return false;
  held_.emplace(Clock::now() + limit_);
  return true;
}

bool StoreMutex::try_lock_until(Clock::time_point at) {
  // `at` bounds only the wait for the lock; the holder's deadline comes from the limit.
  const auto own = Clock::now() + limit_;
  if (!lockedBy(at)) return false;
  held_.emplace(own);
  return true;
}

// A wait on a steady clock locks through pthread_mutex_clocklock, which
// GCC 12's ThreadSanitizer does not intercept: without this annotation it
// would miss the lock, then report the unlock and everything guarded.
bool StoreMutex::lockedBy(Clock::time_point at) {
#if defined(__SANITIZE_THREAD__)
  __tsan_mutex_pre_lock(mu_.native_handle(), __tsan_mutex_try_lock);
  const bool locked = mu_.try_lock_until(at);
  __tsan_mutex_post_lock(mu_.native_handle(), locked ? __tsan_mutex_try_lock : __tsan_mutex_try_lock_failed, 0);
  return locked;
#else
  return mu_.try_lock_until(at);
#endif
}

void StoreMutex::unlock() {
  // Must come before the unlock, as the next holder writes held_ too, and on the locking thread,
  // whose deadline it restores.
  held_.reset();
  mu_.unlock();
}

}  // namespace cv::db
