// Deadlines of store work: a write lock that another connection keeps, a
// statement that runs long, a commit that waits for a standby that never
// comes; and what the store's health makes of them.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "db/database.h"
#include "db/deadline.h"
#include "db/pg_scratch.h"

namespace cv::db {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

class SqliteDeadline : public testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "cv-deadline.XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    path_ = (dir_ / "vault.db").string();
    auto made = openSqlite(path_, true);
    ASSERT_TRUE(made) << made.error().message;
    ASSERT_TRUE((*made)->execScript("CREATE TABLE t (n INTEGER)"));
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Another connection to the file, holding its write lock from now on.
  std::pair<std::unique_ptr<Database>, std::optional<Transaction>> lockHolder() {
    auto other = openSqlite(path_, false);
    EXPECT_TRUE(other) << other.error().message;
    if (!other) return {};
    auto tx = (*other)->begin();
    EXPECT_TRUE(tx) << tx.error().message;
    if (!tx) return {};
    EXPECT_TRUE(tx->exec("INSERT INTO t VALUES (0)"));
    return {std::move(*other), std::move(*tx)};
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(SqliteDeadline, AWriteLockHeldElsewhereIsAwaitedUntilTheDeadlineOnly) {
  struct Case {
    const char* name;
    milliseconds limit;
    std::optional<milliseconds> threadDeadline;
    milliseconds expected;
  };
  const Case cases[] = {
      {"the store limit", milliseconds(700), std::nullopt, milliseconds(700)},
      {"an earlier deadline of the thread", milliseconds(10'000), milliseconds(300), milliseconds(300)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [holder, held] = lockHolder();
    ASSERT_TRUE(held);
    auto health = std::make_shared<StoreHealth>(c.limit);
    auto opened = openSqlite(path_, false, health);
    ASSERT_TRUE(opened) << opened.error().message;
    Database& db = **opened;

    const auto start = Clock::now();
    std::optional<Deadline> deadline;
    if (c.threadDeadline) deadline.emplace(start + *c.threadDeadline);
    auto tx = db.begin();
    const milliseconds took = since(start);
    deadline.reset();
    ASSERT_FALSE(tx);
    EXPECT_EQ(tx.error().kind, ErrorKind::Unavailable);
    EXPECT_TRUE(tx.error().message.starts_with("storage is not answering: ")) << tx.error().message;
    EXPECT_GE(took, c.expected * 9 / 10);
    EXPECT_LT(took, c.expected + milliseconds(2000));
    EXPECT_TRUE(health->trouble());

    // Once the lock is free a write goes through, and the trouble is over.
    ASSERT_TRUE(held->commit());
    auto again = db.begin();
    ASSERT_TRUE(again) << again.error().message;
    ASSERT_TRUE(again->exec("INSERT INTO t VALUES (1)"));
    ASSERT_TRUE(again->commit());
    EXPECT_FALSE(health->trouble());
  }
}

TEST_F(SqliteDeadline, PastTheDeadlineCallsFailAtOnceAndTheTransactionStillEnds) {
  auto opened = openSqlite(path_, false);
  ASSERT_TRUE(opened);
  Database& db = **opened;
  auto tx = db.begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->exec("INSERT INTO t VALUES (7)"));
  {
    const Deadline passed(Clock::now() - milliseconds(1));
    auto late = tx->exec("INSERT INTO t VALUES (8)");
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind, ErrorKind::Unavailable);
    auto commit = tx->commit();
    ASSERT_FALSE(commit);
    EXPECT_EQ(commit.error().kind, ErrorKind::Unavailable);
  }
  // Rolled back: the write lock is free and nothing was stored.
  auto [holder, held] = lockHolder();
  ASSERT_TRUE(held);
  auto rows = held->query("SELECT COUNT(*) FROM t WHERE n IN (7, 8)");
  ASSERT_TRUE(rows);
  EXPECT_EQ((*rows)[0].integer(0), 0);
}

TEST(StoreHealthTest, AWaitInFlightPastTheLimitIsTrouble) {
  StoreHealth health(milliseconds(50));
  StoreHealth::Slot slot(health);
  {
    StoreHealth::Waiting waiting(slot);
    EXPECT_FALSE(health.trouble());
    std::this_thread::sleep_for(milliseconds(120));
    ASSERT_TRUE(health.trouble());
    EXPECT_FALSE(health.needsProbe());  // nothing a write could tell yet
  }
  EXPECT_FALSE(health.trouble());
}

// A long wait is trouble in whichever connection's slot it is, also among
// more connections than the health keeps in its fixed table.
TEST(StoreHealthTest, ALongWaitInAnySlotIsTrouble) {
  StoreHealth health(milliseconds(30));
  std::vector<std::unique_ptr<StoreHealth::Slot>> slots;
  for (int i = 0; i < 40; ++i) slots.push_back(std::make_unique<StoreHealth::Slot>(health));
  for (const std::size_t waiter : {std::size_t{0}, std::size_t{31}, std::size_t{32}, std::size_t{39}}) {
    {
      StoreHealth::Waiting waiting(*slots[waiter]);
      std::this_thread::sleep_for(milliseconds(80));
      EXPECT_TRUE(health.trouble()) << "slot " << waiter;
    }
    EXPECT_FALSE(health.trouble()) << "slot " << waiter;
  }
  // A connection that closes and one that opens take a place of the table.
  slots[3].reset();
  slots.push_back(std::make_unique<StoreHealth::Slot>(health));
  {
    StoreHealth::Waiting waiting(*slots.back());
    std::this_thread::sleep_for(milliseconds(80));
    EXPECT_TRUE(health.trouble());
  }
  EXPECT_FALSE(health.trouble());
}

// ---- PostgreSQL ----

// Names a synchronous standby (none when empty) on the cluster: commits
// that write then wait for it.
void requireStandby(Database& admin, const std::string& name) {
  ASSERT_TRUE(admin.execScript(name.empty() ? "ALTER SYSTEM RESET synchronous_standby_names"
                                            : "ALTER SYSTEM SET synchronous_standby_names = '" + name + "'"));
  ASSERT_TRUE(admin.query("SELECT pg_reload_conf()"));
  // The checkpointer hands the change to committing sessions.
  std::this_thread::sleep_for(milliseconds(500));
}

TEST(PostgresDeadline, ACommitThatWaitsForAnAbsentStandbyGivesUpWithItsOutcomeUnknown) {
  CV_REQUIRE_POSTGRES(unused);
  test::PrivateCluster cluster;
  ASSERT_TRUE(cluster.ok());
  auto admin = openPostgres(cluster.dsn());
  ASSERT_TRUE(admin) << admin.error().message;
  ASSERT_TRUE((*admin)->execScript("CREATE TABLE t (n INTEGER)"));
  const milliseconds limit(1500);
  auto health = std::make_shared<StoreHealth>(limit);
  auto opened = openPostgres(cluster.dsn(), health);
  ASSERT_TRUE(opened) << opened.error().message;
  Database& db = **opened;

  ASSERT_NO_FATAL_FAILURE(requireStandby(**admin, "absent_standby"));
  testing::internal::CaptureStderr();
  auto attempt = std::async(std::launch::async, [&] {
    const auto start = Clock::now();
    auto tx = db.begin();
    if (!tx) return std::pair<Result<>, milliseconds>(fail(tx.error()), since(start));
    if (auto r = tx->exec("INSERT INTO t VALUES (1)"); !r) return std::pair<Result<>, milliseconds>(fail(r.error()), since(start));
    auto r = tx->commit();
    return std::pair<Result<>, milliseconds>(r, since(start));
  });
  // Without a deadline the commit would wait for ever: the standby is
  // dropped again after a while, which lets it end.
  const bool answered = attempt.wait_for(limit + std::chrono::seconds(6)) == std::future_status::ready;
  if (!answered) requireStandby(**admin, "");
  auto [committed, took] = attempt.get();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(answered) << "the commit waited for the standby";
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().kind, ErrorKind::Unavailable);
  EXPECT_NE(committed.error().message.find("whether the transaction was stored is unknown"), std::string::npos)
      << committed.error().message;
  EXPECT_NE(log.find("whether the transaction was stored is unknown"), std::string::npos) << log;
  EXPECT_LT(took, limit + std::chrono::seconds(3));
  EXPECT_TRUE(health->trouble());

  // Without the standby the next commit goes through and the trouble ends.
  if (answered) {
    ASSERT_NO_FATAL_FAILURE(requireStandby(**admin, ""));
  }
  auto tx = db.begin();
  ASSERT_TRUE(tx) << tx.error().message;
  ASSERT_TRUE(tx->exec("INSERT INTO t VALUES (2)"));
  auto r = tx->commit();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(health->trouble());
}

TEST(PostgresDeadline, AStatementThatRunsPastTheLimitIsEnded) {
  CV_REQUIRE_POSTGRES(server);
  test::ScratchSchema scratch(server);
  ASSERT_FALSE(scratch.dsn().empty());
  const milliseconds limit(800);
  auto health = std::make_shared<StoreHealth>(limit);
  auto opened = openPostgres(scratch.dsn(), health);
  ASSERT_TRUE(opened) << opened.error().message;
  // The server ends it too, beside the URL's own options.
  auto settings = (*opened)->queryRow("SELECT current_setting('statement_timeout'), current_schema()");
  ASSERT_TRUE(settings && *settings);
  EXPECT_EQ((**settings).text(0), "800ms");
  EXPECT_EQ((**settings).text(1), scratch.name());
  const auto start = Clock::now();
  auto slept = (*opened)->query("SELECT pg_sleep(5)");
  const milliseconds took = since(start);
  ASSERT_FALSE(slept);
  EXPECT_EQ(slept.error().kind, ErrorKind::Unavailable);
  EXPECT_LT(took, limit + milliseconds(2000));
  // The connection goes on serving.
  auto after = (*opened)->query("SELECT 1");
  EXPECT_TRUE(after) << after.error().message;

  // A session made anew after the old one was cut has the limit too.
  auto pid = (*opened)->queryRow("SELECT pg_backend_pid()");
  ASSERT_TRUE(pid && *pid);
  auto other = openPostgres(scratch.dsn());
  ASSERT_TRUE(other) << other.error().message;
  ASSERT_TRUE((*other)->query("SELECT pg_terminate_backend(" + std::to_string((**pid).integer(0)) + ")"));
  (void)(*opened)->query("SELECT 1");  // may meet the cut connection
  auto again = (*opened)->queryRow("SELECT current_setting('statement_timeout'), pg_backend_pid()");
  ASSERT_TRUE(again && *again) << (again ? "" : again.error().message);
  EXPECT_NE((**again).integer(1), (**pid).integer(0));
  EXPECT_EQ((**again).text(0), "800ms");
}

}  // namespace
}  // namespace cv::db
