// The vault's writing connection cut between two batches of writes, as a
// failover, a pooler restart or pg_terminate_backend cuts it, while another
// server goes on writing with a clock of its own: the next writes continue
// the chain from the head the store holds, with times after the newest
// stored one, and no write is lost.
#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "vault/core/audit_log.h"
#include "vault/core/core.h"
#include "vault/fixture.h"
#include "vault/secrets/secrets.h"

namespace cv::vault::test {
namespace {

using namespace std::chrono_literals;

class Reconnect : public VaultTest {};
INSTANTIATE_TEST_SUITE_P(Stores, Reconnect, ::testing::Values("postgres"), storeName);

constexpr int kSecrets = 8;

// Every thread writes its own secret `each` times; returns the failed calls.
int writeBatch(Vault& v, const Actor& admin, int each) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kSecrets; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < each; ++i)
        if (!v.secrets().SetSecret(admin, Ref{"web", "dev", "/", fmt::format("S{}", t)}, fmt::format("value {}", i)))
          ++failures;
    });
  for (auto& th : threads) th.join();
  return failures;
}

// Ends the server session behind `v`'s writing connection from a connection
// of its own, and waits until the server has let it go.
void cutWriter(Vault& v, const std::string& location) {
  int64_t writer = 0;
  auto asked = v.core().envelope().system([&](core::Tx& tx) -> Result<void> {
    auto pid = tx.queryRow("SELECT pg_backend_pid()");
    if (!pid) return fail(pid.error());
    if (*pid) writer = (**pid).integer(0);
    return {};
  });
  ASSERT_TRUE(asked && writer != 0) << (asked ? "no row" : asked.error().message);
  auto admin = db::openPostgres(location);
  ASSERT_TRUE(admin) << admin.error().message;
  auto cut = (*admin)->queryRow("SELECT pg_terminate_backend(?)", {writer});
  ASSERT_TRUE(cut && *cut && (**cut).integer(0) == 1);
  for (int i = 0; i < 100; ++i) {
    auto left = (*admin)->queryRow("SELECT count(*) FROM pg_stat_activity WHERE pid=?", {writer});
    ASSERT_TRUE(left && *left);
    if ((**left).integer(0) == 0) return;
    std::this_thread::sleep_for(20ms);
  }
  FAIL() << "the terminated session is still there";
}

TEST_P(Reconnect, CutBetweenBatchesKeepsTheChainInOrder) {
  ASSERT_TRUE(vault_->secrets().CreateProject(admin_, "web", {"dev"}));
  // The other server's clock runs an hour ahead: whatever this one writes
  // after it must still come later in time.
  auto other = Vault::Open(location_, boot_.unsealKey, Options{.now = [] {
                             return Instant(std::chrono::duration_cast<Duration>(
                                 (std::chrono::system_clock::now() + 1h).time_since_epoch()));
                           }});
  ASSERT_TRUE(other) << other.error().message;

  EXPECT_EQ(writeBatch(*vault_, admin_, 5), 0);
  EXPECT_EQ(writeBatch(**other, admin_, 3), 0);
  ASSERT_NO_FATAL_FAILURE(cutWriter(*vault_, location_));
  EXPECT_EQ(writeBatch(*vault_, admin_, 5), 0);

  // Every write is stored, each secret's versions without a gap.
  for (int t = 0; t < kSecrets; ++t) {
    auto history = vault_->secrets().History(admin_, Ref{"web", "dev", "/", fmt::format("S{}", t)});
    ASSERT_TRUE(history) << history.error().message;
    ASSERT_EQ(history->size(), 13u);
    EXPECT_EQ(history->front().version, 13);
  }
  // One chain, its times rising with its sequence numbers, and each
  // secret's versions recorded in the order they were written.
  auto report = vault_->audit().VerifyAudit(admin_);
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_TRUE(report->ok) << report->problem;
  auto rows = direct().query("SELECT seq, ts, action, resource, detail FROM audit ORDER BY seq");
  ASSERT_TRUE(rows) << rows.error().message;
  std::map<std::string, int64_t> lastVersion;
  int64_t previousTime = 0;
  for (const auto& row : *rows) {
    EXPECT_GT(row.integer(1), previousTime) << "entry " << row.integer(0) << " is earlier than the one before it";
    previousTime = row.integer(1);
    if (row.text(2) != "secrets:write") continue;
    const std::string detail = row.text(4);
    ASSERT_TRUE(detail.starts_with("version=")) << detail;
    const int64_t version = std::stoll(detail.substr(8));
    EXPECT_EQ(version, lastVersion[row.text(3)] + 1) << "entry " << row.integer(0) << " on " << row.text(3);
    lastVersion[row.text(3)] = version;
  }
  EXPECT_EQ(lastVersion.size(), static_cast<std::size_t>(kSecrets));
}

}  // namespace
}  // namespace cv::vault::test
