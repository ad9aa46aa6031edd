// The envelope under a store that does not answer: another connection
// keeps the SQLite write lock, and every caller is answered "storage is not
// answering" within the store limit, the members of a batch together rather
// than one after another; health recovers by itself once the lock is free.
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "db/database.h"
#include "vault/fixture.h"
#include "vault/secrets/secrets.h"
#include "vault/core/core.h"

namespace cv::vault::test {
namespace {

using std::chrono::milliseconds;

class StoreLimit : public ::testing::Test {
 protected:
  void SetUp() override {
    location_ = store_.location();
    ASSERT_FALSE(location_.empty());
    auto boot = Vault::Init(location_);
    ASSERT_TRUE(boot) << boot.error().message;
    auto opened = Vault::Open(location_, boot->unsealKey, Options{.storeLimit = kLimit});
    ASSERT_TRUE(opened) << opened.error().message;
    vault_ = std::move(*opened);
    ASSERT_TRUE(vault_->secrets().CreateProject(admin_, "app", {"dev"}));
  }
  void TearDown() override {
    vault_.reset();
    store_.drop();
  }

  static constexpr milliseconds kLimit{1000};
  Store store_{"sqlite"};
  std::string location_;
  std::unique_ptr<Vault> vault_;
  const Actor admin_{.id = "id_admin", .name = "admin", .kind = "user", .ip = "127.0.0.1",
                     .rules = {Rule{{"*"}, {"*"}, {"*"}, {"*"}}}};
};

TEST_F(StoreLimit, CallersOfAStoreThatKeepsItsWriteLockAreAnsweredWithinTheLimit) {
  auto holder = db::openSqlite(location_, false);
  ASSERT_TRUE(holder) << holder.error().message;
  auto held = (*holder)->begin();
  ASSERT_TRUE(held) << held.error().message;

  constexpr std::size_t kCallers = 16;
  std::vector<Result<int64_t>> results(kCallers, fail(Error::internal("not run")));
  std::vector<milliseconds> took(kCallers);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::jthread> callers;
  // Queued behind the vault lock, so that they are taken as one batch.
  vault_->core().envelope().whileHeld([&] {
    for (std::size_t i = 0; i < kCallers; ++i)
      callers.emplace_back([&, i] {
        const auto begun = std::chrono::steady_clock::now();
        results[i] = vault_->secrets().SetSecret(admin_, Ref{"app", "dev", "/", "K" + std::to_string(i)}, "v");
        took[i] = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - begun);
      });
    while (vault_->core().envelope().queuedOperations() < kCallers) std::this_thread::yield();
  });
  callers.clear();  // each answered
  const auto total = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
  for (std::size_t i = 0; i < kCallers; ++i) {
    SCOPED_TRACE(i);
    ASSERT_FALSE(results[i]);
    EXPECT_EQ(results[i].error().kind, ErrorKind::Unavailable) << results[i].error().message;
    EXPECT_LT(took[i], kLimit + milliseconds(2000));
  }
  EXPECT_LT(total, kLimit + milliseconds(3000));
  EXPECT_FALSE(vault_->store().CheckHealth());

  // Once the lock is free, the vault's own probe finds the store answering.
  ASSERT_TRUE(held->commit());
  const auto freed = std::chrono::steady_clock::now();
  while (!vault_->store().CheckHealth() && std::chrono::steady_clock::now() - freed < std::chrono::seconds(10))
    std::this_thread::sleep_for(milliseconds(50));
  EXPECT_TRUE(vault_->store().CheckHealth());
  EXPECT_TRUE(vault_->secrets().SetSecret(admin_, Ref{"app", "dev", "/", "K0"}, "v"));
}

}  // namespace
}  // namespace cv::vault::test
