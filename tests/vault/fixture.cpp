/*
 * Gives a test its own database location, builds a vault there and removes it all afterwards.
 * SetUp asks the Store for a location, initialises a vault in it and opens that vault through
 * reopen(), using the unseal key kept in boot_. Tests then work through vault_, or beside it
 * through the connection from direct(). TearDown releases both before the Store deletes the
 * directory or schema.
 */
#include "vault/fixture.h"

#include <chrono>
#include <random>
#include <stdexcept>

#include "vault/core/core.h"

#include "support/fatal.h"

namespace cv::vault::test {

std::string storeName(const ::testing::TestParamInfo<std::string>& info) { return info.param; }

std::string Store::postgresDSN() {
  const char* dsn = std::getenv("CINDERVALE_TEST_PG_DSN");
  // A variable that is set but empty counts as unset.
  if (dsn && *dsn) return dsn;
  const char* opt = std::getenv("CINDERVALE_TEST_PG");
  if (!(opt && std::string_view(opt) == "skip")) {
    cv::test::failFatally("CINDERVALE_TEST_PG_DSN is not set: run the tests through `make test`, which starts a "
                          "PostgreSQL server, or set CINDERVALE_TEST_PG=skip to skip the PostgreSQL half");
  }
  return {};
}

std::string Store::location() {
  std::random_device rd;
  const std::string tag = std::to_string(rd()) + std::to_string(rd());
  if (kind_ == "sqlite") {
    dir_ = std::filesystem::temp_directory_path() / ("cv-vault-" + tag);
    std::filesystem::create_directories(dir_);
    return (dir_ / "vault.db").string();
  }
  const std::string dsn = postgresDSN();
  if (dsn.empty()) return {};
  auto admin = db::openPostgres(dsn);
  if (!admin) {
    cv::test::failFatally(admin.error().message);
    return {};
  }
  // The tag is digits only, so the leading letter makes it a valid SQL name without quotes.
  schema_ = "t" + tag;
  if (auto r = (*admin)->exec("CREATE SCHEMA " + schema_); !r) {
    cv::test::failFatally(r.error().message);
    return {};
  }
  (void)(*admin)->close();
  // The schema travels inside the DSN, so connections opened from this location find their tables
  // there. %3D is an encoded "=": a DSN ending in "/db" gains "?options=-csearch_path%3Dt123", one
  // that already has a "?" gains "&options=...".
  return dsn + (dsn.find('?') == std::string::npos ? "?" : "&") + "options=-csearch_path%3D" + schema_;
}

// Runs from TearDown and again from the destructor; clearing each field makes the second call do
// nothing.
void Store::drop() {
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }
  if (!schema_.empty()) {
    if (auto admin = db::openPostgres(postgresDSN()); admin) {
      (void)(*admin)->exec("DROP SCHEMA " + schema_ + " CASCADE");
      (void)(*admin)->close();
    }
    schema_.clear();
  }
}

void VaultTest::SetUp() {
  location_ = store_.location();
  if (location_.empty()) {
    if (!HasFatalFailure()) GTEST_SKIP() << "PostgreSQL tests skipped: CINDERVALE_TEST_PG=skip";
    return;
  }
  auto boot = Vault::Init(location_);
  ASSERT_TRUE(boot) << boot.error().message;
  boot_ = *boot;
  // The lambda holds its own shared_ptr to the offset, so shiftClock() takes effect on a vault
  // that is already open.
  options_.now = [offset = clockOffset_] { return systemNow() + Duration(offset->load()); };
  // A failed ASSERT in reopen() leaves only reopen(), so the lines after this call must not use
  // vault_.
  reopen();
  admin_ = actorWith({Rule{{"*"}, {"*"}, {"*"}, {"*"}}}, "admin");
}

void VaultTest::TearDown() {
  vault_.reset();
  if (direct_) (void)direct_->close();
  direct_.reset();
  store_.drop();
}

void VaultTest::reopen() {
  // The old vault is destroyed before the new one opens, so the two never overlap on one store.
  vault_.reset();
  auto v = Vault::Open(location_, boot_.unsealKey, options_);
  ASSERT_TRUE(v) << v.error().message;
  vault_ = std::move(*v);
}

Actor VaultTest::actorWith(std::vector<Rule> rules, std::string name) const {
  return Actor{.id = "id_test", .name = std::move(name), .kind = "user", .ip = "127.0.0.1", .rules = std::move(rules)};
}

void VaultTest::shiftClock(int64_t offsetNanos) { clockOffset_->store(offsetNanos); }

int64_t VaultTest::now() const { return unixNanos(vault_->store().clock().now()); }

int64_t VaultTest::lastTS() {
  Instant last{};
  auto read = vault_->core().envelope().system([&](core::Tx& tx) -> Result<void> {
    last = tx.last();
    return {};
  });
  EXPECT_TRUE(read) << read.error().message;
  return unixNanos(last);
}

db::Database& VaultTest::direct() {
  // A test that makes a new vault in place of the first has a new location.
  if (!direct_ || directLocation_ != location_) {
    if (direct_) (void)direct_->close();
    auto opened = db::openDB(location_, false);
    if (!opened) throw std::runtime_error("opening the test's own connection: " + opened.error().message);
    direct_ = std::move(*opened);
    directLocation_ = location_;
  }
  return *direct_;
}

void VaultTest::whileLocked(FunctionRef<void()> meanwhile) { vault_->core().envelope().whileHeld(meanwhile); }

}  // namespace cv::vault::test
