// Activity over time: the audit entries of the last 24 hours counted by
// hour and of the last 30 days counted by day, each by outcome. The store
// counts them in one GROUP BY over the entries' times that passes over the
// window once for both series; no entry reaches the caller.
//
// Buckets are whole hours and whole days in UTC. The last hour and the last
// day are those that hold `now`; entries stamped after that hour (by a
// server whose clock is ahead) are left out. Every bucket of the window is
// answered, empty ones with zeros, oldest first. An entry whose outcome is
// none of "ok", "denied" and "error" is in no count.
#pragma once

#include <cstdint>
#include <tuple>
#include <vector>

#include "common/error.h"
#include "json/json.h"

namespace cv::db {
class Executor;
}

namespace cv::vault {

inline constexpr int64_t kActivityHours = 24;
inline constexpr int64_t kActivityDays = 30;

struct ActivityBucket {
  int64_t start = 0;  // Unix nanoseconds: the first of the hour or the day
  int64_t ok = 0;
  int64_t denied = 0;
  int64_t error = 0;

  static constexpr auto jsonFields = std::make_tuple(
      json::field("start", &ActivityBucket::start, json::asTime), json::field("ok", &ActivityBucket::ok),
      json::field("denied", &ActivityBucket::denied), json::field("error", &ActivityBucket::error));
};

struct Activity {
  std::vector<ActivityBucket> hours;  // kActivityHours of them
  std::vector<ActivityBucket> days;   // kActivityDays of them

  static constexpr auto jsonFields =
      std::make_tuple(json::field("hours", &Activity::hours), json::field("days", &Activity::days));
};

// The first time the window ending at `now` counts: the start of the
// oldest day.
int64_t activitySince(int64_t now);

// Counts the entries of the window ending at `now`, read through `q` (best
// a snapshot, so that both series agree).
Result<Activity> countActivity(db::Executor& q, int64_t now);

}  // namespace cv::vault
