#include "vault/forward/entry_queue.h"

#include <utility>

namespace cv::vault::forward {

void EntryQueue::push(std::span<const Entry> entries) {
  {
    std::lock_guard lock(mu_);
    for (const Entry& e : entries) {
      if (entries_.size() < capacity_) {
        entries_.push_back(e);
        continue;
      }
      // Entries come in sequence order: the first left out is the lowest.
      if (leftOut_.count++ == 0) leftOut_.first = e.seq;
      leftOut_.last = e.seq;
    }
  }
  ready_.notify_one();
}

void EntryQueue::wait(std::size_t enough, std::chrono::milliseconds most, std::stop_token stop) {
  std::unique_lock lock(mu_);
  ready_.wait_for(lock, stop, most, [&] { return entries_.size() >= enough; });
}

void EntryQueue::dropThrough(int64_t position) {
  std::lock_guard lock(mu_);
  while (!entries_.empty() && entries_.front().seq <= position) entries_.pop_front();
}

void EntryQueue::clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
  leftOut_ = LeftOut{};
}

std::vector<Entry> EntryQueue::take(int64_t position, std::size_t most) {
  dropThrough(position);
  std::lock_guard lock(mu_);
  std::vector<Entry> out;
  int64_t next = position + 1;
  while (!entries_.empty() && out.size() < most && entries_.front().seq == next) {
    out.push_back(std::move(entries_.front()));
    entries_.pop_front();
    ++next;
  }
  return out;
}

EntryQueue::LeftOut EntryQueue::leftOut() {
  std::lock_guard lock(mu_);
  return std::exchange(leftOut_, LeftOut{});
}

}  // namespace cv::vault::forward
