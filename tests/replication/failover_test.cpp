// Failover under load: a PostgreSQL primary with a streaming standby on
// loopback, a real server given both hosts (target_session_attrs=
// read-write), writers on it; the primary is stopped at once and the
// standby promoted. The server must serve again by itself within 5 s of the
// promotion, keep one intact audit chain, and take its sweep lock on the new
// primary; its health must answer 503 while writes fail and 200 once one
// succeeds again. With a synchronous standby no acknowledged write may be
// lost; with an asynchronous one the drill tells how many were (the
// trade-off an operator makes).
#include <fmt/format.h>

#include <iostream>
#include <optional>
#include <vector>

#include "db/pg_scratch.h"
#include "replication/drill.h"

namespace cv::test {
namespace {

using namespace std::chrono_literals;

constexpr int kWriters = 8;

struct Drill {
  const char* name;
  bool synchronous;
};

void PrintTo(const Drill& drill, std::ostream* out) { *out << drill.name; }

class Failover : public ::testing::TestWithParam<Drill> {};

INSTANTIATE_TEST_SUITE_P(Replication, Failover,
                         ::testing::Values(Drill{"synchronous", true}, Drill{"asynchronous", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(Failover, PromotedStandbyTakesOverWithoutARestart) {
  bool skipped = false;
  if (!postgresDsn(skipped) && skipped) GTEST_SKIP() << "PostgreSQL tests left out (CINDERVALE_TEST_PG=skip)";
  const Drill drill = GetParam();
  PrivateCluster cluster;
  ASSERT_TRUE(cluster.ok());
  ASSERT_TRUE(cluster.addStandby(drill.synchronous));
  DrillServer server;
  ASSERT_NO_FATAL_FAILURE(server.start(cluster.dsn(), cluster.failoverDsn()));

  HealthWatch health(server);
  Writers writers(server, kWriters);
  // A second of writes before the crash and one after the return, at least.
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(eventually([&] { return writers.ackCount() >= 200; })) << server.log();
  const auto crashed = Clock::now();
  ASSERT_TRUE(cluster.crash());
  const std::size_t beforeCrash = writers.ackCount();
  // The standby is promoted a second later, as a failover manager would
  // after its checks; meanwhile no server takes a write.
  std::this_thread::sleep_for(1s);
  const auto promoting = Clock::now();
  ASSERT_TRUE(cluster.promote());
  const auto promoted = Clock::now();

  // Serving again by itself: a write acknowledged within 5 s of the promotion.
  ASSERT_TRUE(eventually([&] { return writers.firstAckAfter(promoted).has_value(); }, 15s)) << server.log();
  const auto back = *writers.firstAckAfter(promoted) - promoted;
  EXPECT_LE(back, 5s) << "first write acknowledged " << std::chrono::duration<double>(back).count()
                      << " s after the promotion";
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(eventually([&] { return writers.ackCount() >= beforeCrash + 200; })) << server.log();
  writers.stop();
  health.stop();

  const auto acks = writers.acks();
  const auto missing = missingWrites(server, acks);
  // The first write acknowledged on the new primary (none is during the
  // outage, and the promotion takes writes before it returns).
  const auto recovered = *writers.firstAckAfter(promoting);
  const auto answers = health.answers();
  const auto firstSent = [&](long status, Clock::time_point from) -> std::optional<Clock::time_point> {
    for (const auto& a : answers)
      if (a.sent >= from && a.status == status) return a.sent;
    return std::nullopt;
  };
  const auto unhealthy = firstSent(503, crashed);
  const auto healthy = firstSent(200, unhealthy.value_or(crashed));
  const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  std::cout << fmt::format(
                   "[ drill    ] {} standby: {} writes acknowledged ({} before the crash), {} of them lost; "
                   "{} writes refused meanwhile; served again {:.2f} s after the promotion ({:.2f} s after the "
                   "crash); health answered {}: 503 from {:.2f} s after the crash, 200 again {:.2f} s after the "
                   "first write acknowledged on the new primary",
                   drill.name, acks.size(), beforeCrash, missing.size(), writers.failures(), seconds(back),
                   seconds(recovered - crashed), health.summary(), unhealthy ? seconds(*unhealthy - crashed) : -1.0,
                   healthy ? seconds(*healthy - recovered) : -1.0)
            << std::endl;
  // Health: 503 while writes fail, on the lost primary and on the standby
  // that only reads, and 200 once one succeeded on the new primary; each
  // given half a second to show.
  const auto statusesSent = [&](Clock::time_point from, Clock::time_point to) {
    std::vector<long> statuses;
    for (const auto& a : answers)
      if (a.sent >= from && a.sent < to) statuses.push_back(a.status);
    return statuses;
  };
  const auto outage = statusesSent(crashed + 500ms, promoting);
  EXPECT_FALSE(outage.empty());
  for (long status : outage) EXPECT_EQ(status, 503) << "health during the outage";
  const auto after = statusesSent(recovered + 500ms, Clock::time_point::max());
  EXPECT_FALSE(after.empty());
  for (long status : after) EXPECT_EQ(status, 200) << "health after a write succeeded on the new primary";
  if (drill.synchronous)
    for (const Ack& a : missing) ADD_FAILURE() << "acknowledged write lost: " << a.name << " version " << a.version;

  ASSERT_NO_FATAL_FAILURE(expectChainIntact(server));
  ASSERT_NO_FATAL_FAILURE(expectSweepLockOn(server, cluster.standbyDsn()));
}

}  // namespace
}  // namespace cv::test
