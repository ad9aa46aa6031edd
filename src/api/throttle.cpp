/*
 * Keeps a sliding window of attempt times per key and decides whether one more fits. The counting
 * calls build the key, then take the lock, read the clock once and pass that instant to private
 * helpers, which rely on the lock being held. Instants are appended in clock order, so each list
 * ascends and trimming cuts a prefix.
 */
#include "api/throttle.h"

#include <algorithm>
#include <chrono>

#include "api/address.h"

namespace cv::api {

std::string throttleKey(std::string_view kind, std::string_view address) {
  std::string key(kind);
  key += ' ';
  const std::optional<Addr> addr = parseAddr(address);
  if (addr && !addr->v4 && !addr->mapped()) {
    key += addr->network64();
  } else {
    key += address;
  }
  return key;
}

int64_t Throttle::monotonicNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void Throttle::setClock(Clock clock) {
  std::lock_guard lock(mu_);
  now_ = std::move(clock);
}

std::size_t Throttle::keys() const {
  std::lock_guard lock(mu_);
  return hits_.size();
}

std::size_t Throttle::count(std::string_view kind, std::string_view address) {
  const std::string key = throttleKey(kind, address);
  std::lock_guard lock(mu_);
  const int64_t now = now_();
  sweep(now, false);
  return recent(key, now);
}

void Throttle::record(std::string_view kind, std::string_view address) {
  const std::string key = throttleKey(kind, address);
  std::lock_guard lock(mu_);
  add(key, now_());
}

bool Throttle::allow(std::string_view kind, std::string_view address, std::size_t limit) {
  const std::string key = throttleKey(kind, address);
  std::lock_guard lock(mu_);
  const int64_t now = now_();
  // With a limit of 3 and attempts at 0, 10 and 20 s, a call at 59 s is refused; at 60 s the first
  // has expired and the call is admitted.
  if (recent(key, now) >= limit) return false;
  add(key, now);
  return true;
}

namespace {

// Drops the instants at or before now minus the window (they are ascending).
void trim(std::vector<int64_t>& instants, int64_t now) {
  const int64_t cutoff = now - Throttle::kWindow;
  instants.erase(instants.begin(),
                 std::find_if(instants.begin(), instants.end(), [cutoff](int64_t t) { return t > cutoff; }));
}

}  // namespace

std::size_t Throttle::recent(const std::string& key, int64_t now) {
  const auto it = hits_.find(key);
  if (it == hits_.end()) return 0;
  trim(it->second, now);
  if (it->second.empty()) {
    hits_.erase(it);
    return 0;
  }
  return it->second.size();
}

void Throttle::add(const std::string& key, int64_t now) {
  // Only a new key can grow the map, so room is made before inserting it.
  if (!hits_.contains(key)) sweep(now, true);
  hits_[key].push_back(now);
}

void Throttle::sweep(int64_t now, bool forced) {
  const bool due = !lastSweep_ || now - *lastSweep_ >= kWindow || (forced && hits_.size() >= kMaxKeys);
  if (due) {
    lastSweep_ = now;
    for (auto it = hits_.begin(); it != hits_.end();) {
      trim(it->second, now);
      it = it->second.empty() ? hits_.erase(it) : std::next(it);
    }
  }
  if (forced && hits_.size() >= kMaxKeys) {
    // Still full after the sweep, so the key idle longest gives way. The sweep has just removed
    // emptied lists, which is what makes back() valid here.
    auto oldest = hits_.begin();
    for (auto it = hits_.begin(); it != hits_.end(); ++it)
      if (it->second.back() < oldest->second.back()) oldest = it;
    hits_.erase(oldest);
  }
}

}  // namespace cv::api
