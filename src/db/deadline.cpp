#include "db/deadline.h"

#include <algorithm>

#include "common/log.h"

namespace cv::db {
namespace {

thread_local std::optional<Clock::time_point> threadDeadline;

}  // namespace

Deadline::Deadline(Clock::time_point at) : outer_(threadDeadline) {
  threadDeadline = outer_ ? std::min(*outer_, at) : at;
}

Deadline::~Deadline() { threadDeadline = outer_; }

std::optional<Clock::time_point> Deadline::current() { return threadDeadline; }

Error notAnswering(std::string_view detail) { return Error::of(ErrorKind::Unavailable, detail); }

// ---- StoreHealth ----

StoreHealth::StoreHealth(std::chrono::milliseconds limit) : limit_(limit) {}

StoreHealth::Waiting::Waiting(StoreHealth* health) : health_(health) {
  if (health_ == nullptr) return;
  std::lock_guard lock(health_->mu_);
  id_ = ++health_->nextWait_;
  health_->waits_.emplace(id_, Clock::now());
}

StoreHealth::Waiting::~Waiting() {
  if (health_ == nullptr) return;
  std::lock_guard lock(health_->mu_);
  health_->waits_.erase(id_);
}

void StoreHealth::noAnswer() {
  std::lock_guard lock(mu_);
  troubled("storage is not answering: a wait for it gave up at its deadline");
}

void StoreHealth::fault(std::string_view why) {
  std::lock_guard lock(mu_);
  troubled("storage is failing: " + std::string(why));
}

void StoreHealth::troubled(std::string why) {
  if (!trouble_) logTimestamped("cindervale: " + why + "; health answers 503 until a write succeeds again");
  trouble_ = std::move(why);
}

void StoreHealth::wrote() {
  std::lock_guard lock(mu_);
  if (!trouble_) return;
  trouble_.reset();
  logTimestamped("cindervale: storage is answering again and a write succeeded; health answers 200");
}

std::optional<std::string> StoreHealth::trouble() const {
  std::lock_guard lock(mu_);
  if (trouble_) return trouble_;
  // Ids grow with time: the first wait is the oldest.
  if (!waits_.empty() && Clock::now() - waits_.begin()->second > limit_)
    return "a store operation has been waiting for longer than " + std::to_string(limit_.count()) + " ms";
  return std::nullopt;
}

bool StoreHealth::needsProbe() const {
  std::lock_guard lock(mu_);
  return trouble_.has_value();
}

// ---- StoreMutex ----

void StoreMutex::lock() {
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
  const auto own = Clock::now() + limit_;
  if (!mu_.try_lock_until(at)) return false;
  held_.emplace(own);
  return true;
}

void StoreMutex::unlock() {
  held_.reset();
  mu_.unlock();
}

}  // namespace cv::db
