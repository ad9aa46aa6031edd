// Several threads on one vault, and two vaults (as two servers would be) on
// one PostgreSQL database: no lost version, one unbroken audit chain.
#include <atomic>
#include <thread>

#include "vault/fixture.h"
#include "vault/secrets/secrets.h"
#include "vault/core/audit_log.h"

namespace cv::vault::test {
namespace {

class Concurrency : public VaultTest {};
CV_VAULT_STORES(Concurrency);

// `writers` call SetSecret on the same secret `each` times; versions must
// come out 1..n without a gap, and the audit log must verify.
void hammer(const std::vector<Vault*>& writers, const Actor& admin, int each) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (std::size_t t = 0; t < writers.size(); ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < each; ++i)
        if (!writers[t]->secrets().SetSecret(admin, Ref{"web", "dev", "/", "SHARED"}, "v" + std::to_string(t)))
          ++failures;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_P(Concurrency, ThreadsOnOneVault) {
  ASSERT_TRUE(vault_->secrets().CreateProject(admin_, "web", {"dev"}));
  hammer(std::vector<Vault*>(8, vault_.get()), admin_, 10);
  auto history = vault_->secrets().History(admin_, Ref{"web", "dev", "/", "SHARED"});
  ASSERT_TRUE(history);
  ASSERT_EQ(history->size(), 80u);
  for (std::size_t i = 0; i < history->size(); ++i) EXPECT_EQ((*history)[i].version, 80 - static_cast<int64_t>(i));
  auto report = vault_->audit().VerifyAudit(admin_);
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->ok) << report->problem;
}

// Two servers share a store only on PostgreSQL.
class SharedStore : public VaultTest {};
INSTANTIATE_TEST_SUITE_P(Stores, SharedStore, ::testing::Values("postgres"), storeName);

TEST_P(SharedStore, TwoVaultsOnOneDatabase) {
  ASSERT_TRUE(vault_->secrets().CreateProject(admin_, "web", {"dev"}));
  auto second = Vault::Open(location_, boot_.unsealKey);
  ASSERT_TRUE(second) << second.error().message;
  // Sixteen writers, eight on each vault, so that each commits in batches.
  std::vector<Vault*> writers;
  for (int i = 0; i < 8; ++i) writers.insert(writers.end(), {vault_.get(), second->get()});
  hammer(writers, admin_, 10);
  auto history = (*second)->secrets().History(admin_, Ref{"web", "dev", "/", "SHARED"});
  ASSERT_TRUE(history);
  ASSERT_EQ(history->size(), 160u);
  for (std::size_t i = 0; i < history->size(); ++i) EXPECT_EQ((*history)[i].version, 160 - static_cast<int64_t>(i));
  auto report = vault_->audit().VerifyAudit(admin_);
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->ok) << report->problem;
  EXPECT_EQ(report->headSeq, 1 + 1 + 160 + 1);  // the vault's creation, the project's, the writes, the history read
}

}  // namespace
}  // namespace cv::vault::test
