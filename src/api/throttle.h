// The in-memory throttle of failed or counted attempts per client address:
// a map from key ("<kind> <address part>") to the instants of the attempts
// of the last 60 seconds, bounded at 20,000 keys. Each operation holds the
// throttle's own mutex for its whole run and never calls out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace cv::api {

// The kind, one blank and the address part: an IPv6 address that is not
// IPv4-mapped gives its /64 network (zone dropped), anything else (IPv4, a
// mapped address, a text that is no address) is used unchanged.
std::string throttleKey(std::string_view kind, std::string_view address);

class Throttle {
 public:
  static constexpr int64_t kWindow = 60'000'000'000;  // nanoseconds
  static constexpr std::size_t kMaxKeys = 20'000;

  // Monotonic nanoseconds.
  using Clock = std::function<int64_t()>;
  static int64_t monotonicNow();

  explicit Throttle(Clock clock = monotonicNow) : now_(std::move(clock)) {}

  // The number of attempts of the last 60 seconds; never creates the key.
  std::size_t count(std::string_view kind, std::string_view address);
  // Records one attempt now.
  void record(std::string_view kind, std::string_view address);
  // Records one attempt and returns true when fewer than `limit` were
  // recent; else records nothing and returns false.
  bool allow(std::string_view kind, std::string_view address, std::size_t limit);

  // For tests: replaces the clock (before any concurrent use) and reports
  // how many keys the map holds.
  void setClock(Clock clock);
  std::size_t keys() const;

 private:
  // The key's instants after now minus the window, stored back; an emptied
  // key is removed and an absent one stays absent.
  std::size_t recent(const std::string& key, int64_t now);
  void add(const std::string& key, int64_t now);
  void sweep(int64_t now, bool forced);

  Clock now_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::vector<int64_t>> hits_;
  std::optional<int64_t> lastSweep_;
};

}  // namespace cv::api
