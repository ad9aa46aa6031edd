// GET /v1/audit/activity on both stores: entries written at chosen times
// (around the edges of hours, days and the window) are counted in the
// right bucket by outcome, every bucket is answered, and the read is
// audited without counting itself.
#include <gtest/gtest.h>

#include <array>

#include "api/fixture.h"
#include "db/database.h"
#include "support/time.h"
#include "vault/core/activity.h"
#include "vault/core/core.h"

namespace cv::api {
namespace {

using test::parseBody;
using test::str;

using ::cv::test::kDay;
using ::cv::test::kHour;
using ::cv::test::kSecond;
// 2030-01-01T00:00:00Z: later than any real clock that wrote the vault's
// first entries, since the vault's clock never goes back.
constexpr int64_t kJan1 = 1'893'456'000 * kSecond;
// 2030-01-30T13:30:00Z, the thirtieth day of the window.
constexpr int64_t kNow = kJan1 + 29 * kDay + 13 * kHour + 30 * 60 * kSecond;

// (ok, denied, error)
using Counts = std::array<int64_t, 3>;

class Activity : public test::ApiTest, public ::testing::WithParamInterface<std::string> {
 protected:
  Activity() { store_ = vault::test::Store(GetParam()); }
  void SetUp() override {
    if (GetParam() == "postgres" && vault::test::Store::postgresDSN().empty()) {
      if (!HasFailure()) GTEST_SKIP() << "PostgreSQL tests skipped: CINDERVALE_TEST_PG=skip";
      return;
    }
    options_.now = [this] { return fromUnixNanos(now_); };
    ApiTest::SetUp();
  }

  // One audit entry at `time` (the vault's clock moves only forward: each
  // call is later than the one before) with the outcome asked for.
  void entry(int64_t time, std::string_view outcome) {
    now_ = time;
    vault::Actor who{.id = "id_test", .name = "tester", .kind = "user", .ip = "127.0.0.1", .rules = {}};
    if (outcome != "denied") who.rules.push_back(vault::Rule{{"*"}, {}, {}, {}});
    (void)vault_->core().envelope().run(who, "test", vault::Need::unscoped("audit:read"), [&](vault::core::Tx&) -> Result<std::string> {
      if (outcome == "error") return fail(ErrorKind::NotFound, "thing");
      return std::string("x");
    });
  }

  boost::json::object activity() {
    const http::Response res = call("GET", "/v1/audit/activity");
    EXPECT_EQ(res.result_int(), 200u) << res.body();
    const auto body = parseBody(res);
    return body.is_object() ? body.as_object() : boost::json::object();
  }

  int64_t now_ = 0;
};

std::vector<std::string> starts(const boost::json::value& series) {
  std::vector<std::string> out;
  for (const auto& b : series.as_array()) out.push_back(str(b.at("start")));
  return out;
}

std::vector<Counts> counts(const boost::json::value& series) {
  std::vector<Counts> out;
  for (const auto& b : series.as_array())
    out.push_back({b.at("ok").as_int64(), b.at("denied").as_int64(), b.at("error").as_int64()});
  return out;
}

// Series of `n` empty buckets with the given ones filled in.
std::vector<Counts> series(std::size_t n, std::initializer_list<std::pair<std::size_t, Counts>> filled) {
  std::vector<Counts> out(n, Counts{});
  for (const auto& [i, c] : filled) out[i] = c;
  return out;
}

TEST_P(Activity, CountsEachEntryInItsHourAndDayByOutcome) {
  if (IsSkipped()) return;
  entry(kJan1 - 1, "ok");                               // before the window
  entry(kJan1, "denied");                               // its first moment
  entry(kJan1 + kDay - 1, "error");                     // the last moment of day 1
  entry(kJan1 + kDay, "ok");                            // day 2
  entry(kNow - 23 * kHour - 30 * 60 * kSecond - 1, "ok");  // just before the first of the 24 hours
  entry(kNow - 23 * kHour - 30 * 60 * kSecond, "ok");      // 2030-01-29T14:00:00Z, the first hour
  for (int i = 0; i < 40; ++i) entry(kNow - 4 * kHour - 30 * 60 * kSecond + i * kSecond, "denied");  // a burst at 09:00
  entry(kNow - 30 * 60 * kSecond, "error");             // 13:00, the current hour
  now_ = kNow;                                           // the administrator signs in now (one entry "ok")

  const boost::json::object first = activity();
  ASSERT_TRUE(first.contains("hours") && first.contains("days")) << first;
  const std::vector<std::string> hours = starts(first.at("hours")), days = starts(first.at("days"));
  ASSERT_EQ(hours.size(), 24u);
  ASSERT_EQ(days.size(), 30u);
  EXPECT_EQ(hours.front(), "2030-01-29T14:00:00Z");
  EXPECT_EQ(hours[1], "2030-01-29T15:00:00Z");
  EXPECT_EQ(hours.back(), "2030-01-30T13:00:00Z");
  EXPECT_EQ(days.front(), "2030-01-01T00:00:00Z");
  EXPECT_EQ(days[1], "2030-01-02T00:00:00Z");
  EXPECT_EQ(days.back(), "2030-01-30T00:00:00Z");
  EXPECT_EQ(counts(first.at("hours")), series(24, {{0, {1, 0, 0}}, {19, {0, 40, 0}}, {23, {1, 0, 1}}}));
  EXPECT_EQ(counts(first.at("days")),
            series(30, {{0, {0, 1, 1}}, {1, {1, 0, 0}}, {28, {2, 0, 0}}, {29, {1, 40, 1}}}));

  // The read is audited after it counted, so the next read counts it.
  auto last = *direct().queryRow("SELECT actor, action, resource, outcome, detail FROM audit ORDER BY seq DESC LIMIT 1");
  EXPECT_EQ(last->values(), (std::vector<db::Value>{"admin", "audit:read", "audit/activity", "ok",
                                                     "since=2030-01-01T00:00:00Z"}));
  EXPECT_EQ(counts(activity().at("hours")).back(), (Counts{2, 0, 1}));

  // Seen from earlier in the day the burst is still to come, and entries
  // stamped after the current hour are in no bucket.
  auto earlier = vault::countActivity(direct(), kNow - 5 * kHour);
  ASSERT_TRUE(earlier) << earlier.error().message;
  ASSERT_EQ(earlier->hours.size(), 24u);
  EXPECT_EQ(earlier->hours.front().start, kJan1 + 28 * kDay + 9 * kHour);
  EXPECT_EQ(earlier->hours[4].ok, 1);  // 13:59:59.999999999 and 14:00 fall on either side of the hour
  EXPECT_EQ(earlier->hours[5].ok, 1);
  EXPECT_EQ(earlier->days.back().denied, 0);
  EXPECT_EQ(earlier->days.back().ok + earlier->days.back().error, 0);
}

TEST_P(Activity, AnEmptyWindowHasEveryBucketAtZero) {
  if (IsSkipped()) return;
  now_ = kNow;
  const boost::json::object body = activity();
  EXPECT_EQ(counts(body.at("hours")), series(24, {{23, {1, 0, 0}}}));  // the sign-in
  EXPECT_EQ(counts(body.at("days")), series(30, {{29, {1, 0, 0}}}));
}

TEST_P(Activity, RefusedWithoutAuditRead) {
  if (IsSkipped()) return;
  now_ = kNow;
  const std::string token = newcomer("nosy");
  const http::Response res = sendAs(token, "GET", "/v1/audit/activity");
  EXPECT_EQ(res.result_int(), 403u);
  EXPECT_EQ(res.body(), "{\"error\":\"permission denied\"}\n");
  auto last = *direct().queryRow("SELECT actor, resource, outcome, detail FROM audit ORDER BY seq DESC LIMIT 1");
  EXPECT_EQ(last->values(), (std::vector<db::Value>{"nosy", "audit/activity", "denied", "permission denied"}));
}

INSTANTIATE_TEST_SUITE_P(Stores, Activity, ::testing::Values("sqlite", "postgres"), vault::test::storeName);

}  // namespace
}  // namespace cv::api
