#include "vault/core/activity.h"

#include <optional>
#include <string>
#include <string_view>

#include "db/database.h"

namespace cv::vault {

namespace {

constexpr int64_t kHour = 3'600'000'000'000;
constexpr int64_t kDay = 24 * kHour;

int64_t floorDiv(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0) ? 1 : 0); }

// The buckets of one series, empty, from `first` (counted in `width`s since
// the Unix epoch) on.
std::vector<ActivityBucket> emptySeries(int64_t first, int64_t count, int64_t width) {
  std::vector<ActivityBucket> series;
  series.reserve(static_cast<std::size_t>(count));
  for (int64_t i = 0; i < count; ++i) series.push_back(ActivityBucket{.start = (first + i) * width});
  return series;
}

void add(ActivityBucket& bucket, std::string_view outcome, int64_t count) {
  if (outcome == "ok") bucket.ok += count;
  else if (outcome == "denied") bucket.denied += count;
  else if (outcome == "error") bucket.error += count;
}

Result<std::optional<int64_t>> edgeSeq(db::Executor& q, std::string_view order) {
  auto row = q.queryRow("SELECT seq FROM audit ORDER BY seq " + std::string(order) + " LIMIT 1");
  if (!row) return fail(row.error());
  if (!*row) return std::optional<int64_t>();
  return std::optional<int64_t>((*row)->integer(0));
}

// The smallest sequence number from which on every entry is stamped at or
// after `since`. Entry times grow with their sequence numbers (the vault's
// clock never goes below the newest stored time), so a search over the
// primary key finds it in about log2(entries) one-row reads, where a filter
// on the time column alone, which has no index, would scan the whole log.
Result<int64_t> firstSeqSince(db::Executor& q, int64_t since) {
  auto first = edgeSeq(q, "ASC");
  if (!first) return fail(first.error());
  auto last = edgeSeq(q, "DESC");
  if (!last) return fail(last.error());
  if (!*first || !*last) return 0;
  int64_t lo = **first, hi = **last + 1;
  while (lo < hi) {
    const int64_t mid = lo + (hi - lo) / 2;
    auto row = q.queryRow("SELECT seq, ts FROM audit WHERE seq>=? ORDER BY seq LIMIT 1", {mid});
    if (!row) return fail(row.error());
    if (!*row || (*row)->integer(1) >= since) {
      hi = mid;
    } else {
      lo = (*row)->integer(0) + 1;
    }
  }
  return lo;
}

}  // namespace

int64_t activitySince(int64_t now) { return (floorDiv(now, kDay) - (kActivityDays - 1)) * kDay; }

Result<Activity> countActivity(db::Executor& q, int64_t now) {
  const int64_t hourNow = floorDiv(now, kHour);
  const int64_t firstHour = hourNow - (kActivityHours - 1);
  const int64_t firstDay = floorDiv(now, kDay) - (kActivityDays - 1);
  const int64_t since = activitySince(now);
  const int64_t until = (hourNow + 1) * kHour;
  auto from = firstSeqSince(q, since);
  if (!from) return fail(from.error());
  // Counted by hour over the whole window: the days are sums of their 24
  // hours, so one pass serves both series.
  auto rows = q.query(
      "SELECT ts / 3600000000000, outcome, COUNT(*) FROM audit WHERE seq>=? AND ts>=? AND ts<?"
      " GROUP BY ts / 3600000000000, outcome",
      {*from, since, until});
  if (!rows) return fail(rows.error());
  Activity activity{.hours = emptySeries(firstHour, kActivityHours, kHour),
                    .days = emptySeries(firstDay, kActivityDays, kDay)};
  for (const db::Row& row : *rows) {
    const int64_t hour = row.integer(0);
    const std::string outcome = row.text(1);
    const int64_t count = row.integer(2);
    if (hour >= firstHour && hour <= hourNow) add(activity.hours[static_cast<std::size_t>(hour - firstHour)], outcome, count);
    const int64_t day = floorDiv(hour, 24) - firstDay;
    if (day >= 0 && day < kActivityDays) add(activity.days[static_cast<std::size_t>(day)], outcome, count);
  }
  return activity;
}

}  // namespace cv::vault
