// The server behind a real PgBouncer. In session pooling it serves writes
// and reads, sweeps under its lock, and comes back by itself when the
// pooler restarts under load, with no acknowledged write lost and the chain
// intact. In transaction pooling it refuses to start and says why.
#include <fmt/format.h>

#include <cstdio>
#include <iostream>
#include <random>
#include <sstream>

#include "db/database.h"
#include "db/pg_scratch.h"
#include "replication/drill.h"

namespace cv::test {
namespace {

using namespace std::chrono_literals;

// A database of its own on the test server (the pooler passes no search
// path, so a schema of its own would not do), dropped afterwards.
class ScratchDatabase {
 public:
  // The name joins the process id with a random number in hex, for example cvp_4711_9f3a0c12, so
  // that runs side by side do not collide. dsn_ is filled in only once CREATE DATABASE has
  // succeeded; an empty dsn() therefore tells the tests to stop and the destructor that there is
  // nothing to drop.
  explicit ScratchDatabase(const std::string& serverDsn)
      : server_(serverDsn), name_(fmt::format("cvp_{}_{:x}", ::getpid(), std::random_device{}())) {
    auto admin = db::openPostgres(server_);
    if (!admin || !(*admin)->execScript("CREATE DATABASE " + name_)) {
      ADD_FAILURE() << "cannot create the database " << name_;
      return;
    }
    // Expects a URL: everything after the last slash is replaced, so .../postgres becomes
    // .../cvp_4711_9f3a0c12, and a query string there is dropped with the old name.
    const auto slash = server_.rfind('/');
    dsn_ = server_.substr(0, slash + 1) + name_;
  }
  ~ScratchDatabase() {
    if (dsn_.empty()) return;
    // PostgreSQL refuses to drop a database that still has sessions; FORCE ends those first.
    if (auto admin = db::openPostgres(server_)) (void)(*admin)->execScript("DROP DATABASE " + name_ + " WITH (FORCE)");
  }
  const std::string& dsn() const { return dsn_; }

 private:
  std::string server_, name_, dsn_;
};

// scripts/test-pgbouncer in front of `serverDsn`.
class Pooler {
 public:
  Pooler(const std::string& mode, const std::string& serverDsn) {
    std::string out;
    // When the start fails both strings stay empty, which ok() reports and which keeps the
    // destructor from stopping anything.
    if (!script("CINDERVALE_TEST_PG_DSN='" + serverDsn + "' ", "start " + mode, &out)) return;
    std::istringstream lines(out);
    // The script prints shell export lines. The rest of a matching line is taken as it stands,
    // with no unquoting, and other lines are passed over.
    for (std::string line; std::getline(lines, line);)
      for (auto [key, into] : {std::pair<std::string, std::string*>{"export CINDERVALE_TEST_PGBOUNCER_DSN=", &dsn_},
                               {"export CINDERVALE_TEST_PGBOUNCER_DIR=", &dir_}})
        if (line.starts_with(key)) *into = line.substr(key.size());
  }
  ~Pooler() {
    if (!dir_.empty()) script("", "stop '" + dir_ + "'");
  }
  bool ok() const { return !dsn_.empty() && !dir_.empty(); }
  const std::string& dsn() const { return dsn_; }
  bool restart() { return script("", "restart '" + dir_ + "'"); }

 private:
  // `env` is a shell assignment put before the command, so it holds for this one run only. The
  // output is read to its end before pclose, since a script still writing to a closed pipe would
  // be killed.
  static bool script(const std::string& env, const std::string& args, std::string* out = nullptr) {
    const std::string cmd = env + "bash '" CINDERVALE_SOURCE_DIR "/scripts/test-pgbouncer' " + args;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return false;
    char buf[512];
    std::string text;
    while (std::fgets(buf, sizeof buf, p) != nullptr) text += buf;
    const int status = ::pclose(p);
    if (out != nullptr) *out = text;
    if (status != 0) ADD_FAILURE() << "scripts/test-pgbouncer " << args << " failed";
    return status == 0;
  }
  std::string dir_, dsn_;
};

// The locals are destroyed in reverse: first the writers and the server, then the pooler, and the
// database last, when nothing needs it.
TEST(Pooler, SessionPoolingServesAndSurvivesARestartOfThePooler) {
  CV_REQUIRE_POSTGRES(server_dsn);
  ScratchDatabase database(server_dsn);
  ASSERT_FALSE(database.dsn().empty());
  Pooler pooler("session", database.dsn());
  ASSERT_TRUE(pooler.ok());
  DrillServer server;
  // The first DSN goes straight to PostgreSQL, the second through the pooler.
  ASSERT_NO_FATAL_FAILURE(server.start(database.dsn(), pooler.dsn()));

  Writers writers(server, 8);
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(eventually([&] { return writers.ackCount() >= 200; })) << server.log();
  const std::size_t before = writers.ackCount();
  ASSERT_TRUE(pooler.restart());
  // Taken once the script has returned, so the five seconds below do not include the restart
  // itself.
  const auto cut = Clock::now();
  // Waits longer than the 5 s allowed, so that a slow return fails with its measured time and not
  // just a timeout.
  ASSERT_TRUE(eventually([&] { return writers.firstAckAfter(cut).has_value(); }, 15s)) << server.log();
  const auto back = *writers.firstAckAfter(cut) - cut;
  EXPECT_LE(back, 5s) << "first write acknowledged " << std::chrono::duration<double>(back).count()
                      << " s after the pooler restarted";
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(eventually([&] { return writers.ackCount() >= before + 200; })) << server.log();
  writers.stop();

  const auto acks = writers.acks();
  for (const Ack& a : missingWrites(server, acks))
    ADD_FAILURE() << "acknowledged write lost: " << a.name << " version " << a.version;
  std::cout << fmt::format("[ drill    ] pooler restart: {} writes acknowledged, {} refused meanwhile, served again "
                           "{:.2f} s after the restart",
                           acks.size(), writers.failures(), std::chrono::duration<double>(back).count())
            << std::endl;
  ASSERT_NO_FATAL_FAILURE(expectChainIntact(server));
  // The lock is looked for over the direct DSN, not through the pooler.
  ASSERT_NO_FATAL_FAILURE(expectSweepLockOn(server, database.dsn()));
}

TEST(Pooler, TransactionPoolingIsRefusedWithTheReason) {
  CV_REQUIRE_POSTGRES(server_dsn);
  ScratchDatabase database(server_dsn);
  ASSERT_FALSE(database.dsn().empty());
  Pooler pooler("transaction", database.dsn());
  ASSERT_TRUE(pooler.ok());
  DrillServer server;
  ASSERT_NO_FATAL_FAILURE(server.init(database.dsn()));
  const auto ended = server.tryServe(pooler.dsn(), 20s);
  ASSERT_TRUE(ended) << "the server started behind a pooler in transaction pooling";
  EXPECT_EQ(ended->status, 1);
  // Fragments rather than the whole message, so that its other wording may change.
  for (const char* words : {"does not keep a server session of its own", "pool_mode = session", "advisory lock",
                            "prepared statements"})
    EXPECT_NE(ended->err.find(words), std::string::npos) << ended->err;
}

}  // namespace
}  // namespace cv::test
