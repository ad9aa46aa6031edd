// The sweep: its summary, its steps, and its lock across processes that
// share one PostgreSQL vault.
#include <thread>

#include "sync/sync_fixture.h"
#include "vault/syncs/sweep.h"

namespace cv::vault::test {
namespace {

// The sweep's session lock (vault/syncs/sweep.cpp).
constexpr int64_t kSweepLockKey = 1668677634;

// The sweep lock is one per PostgreSQL database, and tests running side by
// side keep their vaults in schemas of one database, so another test may
// hold it for a while: these wait for it, within bounds.
class SweepTest : public SyncTest {
 protected:
  std::pair<std::string, bool> sweep(Vault& v) {
    for (int i = 0; i < 600; ++i) {
      auto r = v.sweep().Sweep({});
      if (r.second) return r;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return {"", false};
  }
  // The sweep's lock on this vault's store, once it can be had.
  std::optional<core::Store::SessionLock> lock() {
    for (int i = 0; i < 600; ++i) {
      auto r = vault_->store().trySessionLock(kSweepLockKey);
      if (r) return r;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::nullopt;
  }
};

TEST_P(SweepTest, SummaryNamesOnlyTheStepsThatDidSomething) {
  auto [nothing, ran] = sweep(*vault_);
  EXPECT_TRUE(ran);
  EXPECT_EQ(nothing, "");

  set("/", "A", "1");
  addGitHub();
  EXPECT_EQ(sweep(*vault_), (std::pair<std::string, bool>{"syncs: 1 pushed, 0 failed", true}));
  EXPECT_EQ(sweep(*vault_), (std::pair<std::string, bool>{"", true}));

  std::vector<std::string> order;
  options_.sweepRotations = [&](std::stop_token) {
    order.push_back("rotations");
    return std::pair<int64_t, int64_t>{1, 0};
  };
  options_.sweepLeases = [&](std::stop_token) {
    order.push_back("leases");
    return std::pair<int64_t, int64_t>{2, 0};
  };
  reopen();
  EXPECT_EQ(sweep(*vault_).first, "rotations: 1 done, 0 failed; expired leases: 2 revoked, 0 failed");
  EXPECT_EQ(order, (std::vector<std::string>{"rotations", "leases"}));
}

TEST_P(SweepTest, OnlyOneProcessSweepsAPostgresVault) {
  if (GetParam() != "postgres") GTEST_SKIP() << "SQLite has one server and no sweep lock";
  auto other = Vault::Open(location_, boot_.unsealKey, options_);
  ASSERT_TRUE(other) << other.error().message;
  set("/", "A", "1");
  addGitHub();

  auto held = lock();
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ((*other)->sweep().Sweep({}), (std::pair<std::string, bool>{"", false}));
  EXPECT_TRUE(platform_->log().empty());
  held->release();

  EXPECT_EQ(sweep(**other), (std::pair<std::string, bool>{"syncs: 1 pushed, 0 failed", true}));
  // Released again: this one gets it now.
  auto again = lock();
  EXPECT_TRUE(again.has_value());
  if (again) again->release();
}

CV_VAULT_STORES(SweepTest);

}  // namespace
}  // namespace cv::vault::test
