// Concurrent operations committed together: each stays atomic with its audit
// entry, a failing one is rolled back alone and audited in the same batch,
// and the chain follows the batch order.
#include <algorithm>
#include <functional>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "db/database.h"
#include "vault/fixture.h"
#include "vault/secrets/secrets.h"
#include "vault/core/audit_log.h"
#include "vault/core/core.h"

namespace cv::vault::test {
namespace {

class GroupCommit : public VaultTest {};
CV_VAULT_STORES(GroupCommit);

// Holds the vault lock until `count` operations are queued behind it, so that
// they are all taken into one batch once it is released.
void queueBehindLock(Vault& v, std::size_t count, const std::function<void(std::size_t)>& run) {
  std::vector<std::thread> threads;
  v.core().envelope().whileHeld([&] {
    for (std::size_t i = 0; i < count; ++i) threads.emplace_back(run, i);
    while (v.core().envelope().queuedOperations() < count) std::this_thread::yield();
  });
  for (auto& t : threads) t.join();
}

struct FailingCase {
  std::string name;
  // Runs the failing member; returns its error.
  std::function<Error(Vault&, const Actor& admin)> run;
  std::string outcome;
  std::string detail;
};

TEST_P(GroupCommit, OneFailingMemberFailsAlone) {
  const std::vector<FailingCase> cases = {
      {"missing project",
       [](Vault& v, const Actor& admin) {
         return v.secrets().SetSecret(admin, Ref{"nope", "dev", "/", "K"}, "x").error();
       },
       "error", "not found: project nope"},
      {"refused by the rules",
       [](Vault& v, const Actor&) {
         const Actor reader{.id = "id_reader", .name = "reader", .kind = "user", .ip = "10.0.0.9",
                            .rules = {Rule{{"secrets:read"}, {"*"}, {"*"}, {"*"}}}};
         return v.secrets().SetSecret(reader, Ref{"web", "dev", "/", "K"}, "x").error();
       },
       "denied", "permission denied"},
      {"database error after a write",
       [](Vault& v, const Actor& admin) {
         return v
             .core().envelope().run(admin, "web/dev//BROKEN", Need::unscoped("secrets:write"),
                  [&](db::Executor& tx) -> Result<std::string> {
                    if (auto r = tx.exec("INSERT INTO identities (id,name,kind,created_at) VALUES ('id_x','x','user',1)");
                        !r)
                      return fail(r.error());
                    if (auto r = tx.exec("INSERT INTO no_such_table VALUES (1)"); !r) return fail(r.error());
                    return std::string("unreachable");
                  })
             .error();
       },
       "error", "internal error"},
      {"database error in a queued statement",
       [](Vault& v, const Actor& admin) {
         return v
             .core().envelope().run(admin, "web/dev//QUEUED", Need::unscoped("secrets:write"),
                  [&](db::Executor& tx) -> Result<std::string> {
                    if (auto r = tx.queue("INSERT INTO identities (id,name,kind,created_at) VALUES ('id_x','x','user',1)");
                        !r)
                      return fail(r.error());
                    if (auto r = tx.queue("INSERT INTO no_such_table VALUES (1)"); !r) return fail(r.error());
                    return std::string("queued");
                  })
             .error();
       },
       "error", "internal error"},
  };
  ASSERT_TRUE(vault_->secrets().CreateProject(admin_, "web", {"dev"}));
  constexpr std::size_t kMembers = 8;
  for (std::size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE(cases[c].name);
    auto before = vault_->audit().VerifyAudit(admin_);
    ASSERT_TRUE(before && before->ok);
    const std::size_t failing = kMembers / 2;
    std::vector<Result<int64_t>> written(kMembers, fail(Error::internal("not run")));
    std::optional<Error> failure;
    queueBehindLock(*vault_, kMembers, [&](std::size_t i) {
      if (i == failing) {
        failure = cases[c].run(*vault_, admin_);
      } else {
        written[i] = vault_->secrets().SetSecret(admin_, Ref{"web", "dev", "/", fmt::format("C{}_{}", c, i)}, "v");
      }
    });
    ASSERT_TRUE(failure);
    for (std::size_t i = 0; i < kMembers; ++i) {
      if (i == failing) continue;
      ASSERT_TRUE(written[i]) << written[i].error().message;
      auto s =
          vault_->secrets().GetSecret(admin_, Ref{"web", "dev", "/", fmt::format("C{}_{}", c, i)}, 0, std::nullopt);
      ASSERT_TRUE(s) << s.error().message;
      EXPECT_EQ(s->value, "v");
    }
    // Nothing of the failed member stayed, not even what it wrote first.
    auto stray = direct().queryRow("SELECT COUNT(*) FROM identities WHERE id='id_x'");
    ASSERT_TRUE(stray && *stray);
    EXPECT_EQ((*stray)->integer(0), 0);

    // The batch's entries follow the verification entry of `before`: seven
    // successes and the failure, then this test's reads.
    auto entries = vault_->audit().Audit(admin_, before->headSeq + 1, 1000);
    ASSERT_TRUE(entries);
    ASSERT_GE(entries->size(), kMembers);
    int ok = 0, failed = 0;
    for (std::size_t i = 0; i < kMembers; ++i) {
      const Entry& e = (*entries)[i];
      EXPECT_EQ(e.seq, before->headSeq + 2 + static_cast<int64_t>(i));
      if (e.outcome == "ok" && e.action == "secrets:write") {
        ++ok;
      } else {
        ++failed;
        EXPECT_EQ(e.outcome, cases[c].outcome);
        EXPECT_EQ(e.detail, cases[c].detail);
        EXPECT_EQ(publicError(*failure), cases[c].detail);
      }
    }
    EXPECT_EQ(ok, static_cast<int>(kMembers) - 1);
    EXPECT_EQ(failed, 1);
    auto after = vault_->audit().VerifyAudit(admin_);
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->ok) << after->problem;
  }
}

// Alone, an operation's queued statement that fails is reported by the
// commit: nothing of it is stored, and its failure is audited.
TEST_P(GroupCommit, AQueuedFailureOfALoneOperationFailsIt) {
  ASSERT_TRUE(vault_->secrets().CreateProject(admin_, "web", {"dev"}));  // a log that verifies holds an entry
  auto before = vault_->audit().VerifyAudit(admin_);
  ASSERT_TRUE(before && before->ok);
  auto r = vault_->core().envelope().run(admin_, "web/dev//QUEUED", Need::unscoped("secrets:write"),
                       [&](db::Executor& tx) -> Result<std::string> {
                         if (auto q = tx.queue("INSERT INTO identities (id,name,kind,created_at) VALUES ('id_y','y','user',1)");
                             !q)
                           return fail(q.error());
                         if (auto q = tx.queue("INSERT INTO no_such_table VALUES (1)"); !q) return fail(q.error());
                         return std::string("queued");
                       });
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("no_such_table"), std::string::npos) << r.error().message;
  auto stray = direct().queryRow("SELECT COUNT(*) FROM identities WHERE id='id_y'");
  ASSERT_TRUE(stray && *stray);
  EXPECT_EQ((*stray)->integer(0), 0);
  auto entries = vault_->audit().Audit(admin_, before->headSeq + 1, 10);
  ASSERT_TRUE(entries);
  ASSERT_FALSE(entries->empty());
  EXPECT_EQ(entries->front().resource, "web/dev//QUEUED");
  EXPECT_EQ(entries->front().outcome, "error");
  EXPECT_EQ(entries->front().detail, "internal error");
  auto after = vault_->audit().VerifyAudit(admin_);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->ok) << after->problem;
}

// On a store shared with other servers, operations that queue while the
// batch's begin waits for another server's turn at the chain's lock join
// that batch: they take the round trips of one batch, not of two.
TEST_P(GroupCommit, QueuedWhileTheBeginWaitsJoinIt) {
  if (GetParam() != "postgres") GTEST_SKIP() << "servers share the chain's lock on PostgreSQL";
  ASSERT_TRUE(vault_->secrets().CreateProject(admin_, "web", {"dev"}));
  constexpr std::size_t kWrites = 6;
  auto write = [&](std::string_view prefix, std::size_t i) {
    auto r = vault_->secrets().SetSecret(admin_, Ref{"web", "dev", "/", fmt::format("{}{}", prefix, i)}, "v");
    EXPECT_TRUE(r) << r.error().message;
  };
  write("WARM", 0);  // the project's key is read once
  const uint64_t start = vault_->store().roundTrips();
  queueBehindLock(*vault_, kWrites, [&](std::size_t i) { write("ONE", i); });
  const uint64_t oneBatch = vault_->store().roundTrips() - start;

  auto otherServer = db::openDB(location_, false);
  ASSERT_TRUE(otherServer) << otherServer.error().message;
  auto turn = (*otherServer)->begin();  // its turn at the lock
  ASSERT_TRUE(turn) << turn.error().message;
  auto pid = turn->queryRow("SELECT pg_backend_pid()");
  ASSERT_TRUE(pid && *pid);
  auto watcher = db::openDB(location_, false);
  ASSERT_TRUE(watcher) << watcher.error().message;
  auto waitsForTheTurn = [&] {
    auto r = (*watcher)->queryRow("SELECT COUNT(*) FROM pg_stat_activity WHERE ? = ANY(pg_blocking_pids(pid))",
                                  {(*pid)->integer(0)});
    return r && *r && (*r)->integer(0) > 0;
  };
  const uint64_t again = vault_->store().roundTrips();
  std::vector<std::thread> threads;
  threads.emplace_back(write, "WAITED", 0);
  while (!waitsForTheTurn()) std::this_thread::yield();
  for (std::size_t i = 1; i < kWrites; ++i) threads.emplace_back(write, "WAITED", i);
  // All of them queued, the one whose begin waits included.
  const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (vault_->core().envelope().queuedOperations() < kWrites && std::chrono::steady_clock::now() < patience)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(turn->commit());
  for (auto& t : threads) t.join();
  EXPECT_EQ(vault_->store().roundTrips() - again, oneBatch);
}

// More operations than one batch takes, from many threads: every one is
// answered, versions have no gap, and checkpoints fall on every 50th entry.
TEST_P(GroupCommit, ManyWritersOneChain) {
  ASSERT_TRUE(vault_->secrets().CreateProject(admin_, "web", {"dev"}));
  constexpr std::size_t kWriters = 100;  // several batches
  std::vector<Result<int64_t>> versions(kWriters, fail(Error::internal("not run")));
  queueBehindLock(*vault_, kWriters, [&](std::size_t i) {
    versions[i] = vault_->secrets().SetSecret(admin_, Ref{"web", "dev", "/", "SHARED"}, fmt::format("v{}", i));
  });
  std::vector<int64_t> seen;
  for (const auto& v : versions) {
    ASSERT_TRUE(v) << v.error().message;
    seen.push_back(*v);
  }
  std::sort(seen.begin(), seen.end());
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], static_cast<int64_t>(i) + 1);
  auto report = vault_->audit().VerifyAudit(admin_);
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->ok) << report->problem;
  EXPECT_EQ(report->headSeq, 1 + 1 + static_cast<int64_t>(kWriters));  // the vault's creation, the project's
  EXPECT_EQ(report->checkpoints, 2);
  EXPECT_EQ(report->covered, 100);
}

}  // namespace
}  // namespace cv::vault::test
