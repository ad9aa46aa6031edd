// A fresh vault for each test, on a temporary SQLite file and on the test
// PostgreSQL server (one schema per test, so tests may run side by side).
// Suites derive from VaultTest and instantiate with CV_VAULT_STORES(Suite).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/function_ref.h"
#include "db/database.h"
#include "vault/core/ids.h"
#include "vault/vault.h"

namespace cv::vault::test {

// A location for a new vault on `store` ("sqlite" or "postgres"), and how to
// remove it afterwards. When the PostgreSQL server is not configured or
// refuses, the test fails fatally (or, with CINDERVALE_TEST_PG=skip, is to be
// skipped), so a fixture's SetUp stops and the test body never runs.
class Store {
 public:
  explicit Store(std::string kind) : kind_(std::move(kind)) {}
  ~Store() { drop(); }

  // Empty when the test must stop: it has failed fatally, or it is to be
  // skipped when it has not.
  std::string location();
  void drop();
  const std::string& kind() const { return kind_; }

  // The DSN of the test server; empty when it is not configured (the test
  // has then failed fatally, unless CINDERVALE_TEST_PG=skip asks to skip it).
  static std::string postgresDSN();

 private:
  std::string kind_;
  std::filesystem::path dir_;
  std::string schema_;
};

class VaultTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Reopens the vault from its location with options_ (as a restarted
  // server would).
  void reopen();
  // An actor holding exactly these rules.
  Actor actorWith(std::vector<Rule> rules, std::string name = "tester") const;
  // Moves the vault's clock: from now on it reads the system time plus
  // `offset`.
  void shiftClock(int64_t offsetNanos);
  // The vault's clock now, and the newest instant it has handed out, in
  // Unix nanoseconds.
  int64_t now() const;
  int64_t lastTS();
  // A connection of the test's own to the vault's store, for looking at and
  // changing rows behind the vault's back.
  db::Database& direct();
  // Holds the vault lock while `meanwhile` runs: operations queue behind it.
  void whileLocked(FunctionRef<void()> meanwhile);

  Store store_{GetParam()};
  std::string location_;
  Bootstrap boot_;
  // What reopen() opens the vault with; its clock is the fixture's own.
  Options options_;
  std::unique_ptr<Vault> vault_;
  Actor admin_;
  std::shared_ptr<std::atomic<int64_t>> clockOffset_ = std::make_shared<std::atomic<int64_t>>(0);

 private:
  std::unique_ptr<db::Database> direct_;
  std::string directLocation_;  // where direct_ is connected
};

std::string storeName(const ::testing::TestParamInfo<std::string>& info);

// An as-of time of Unix nanoseconds as the vault takes it.
inline std::optional<Instant> asInstant(std::optional<int64_t> unixNanos) {
  if (!unixNanos) return std::nullopt;
  return fromUnixNanos(*unixNanos);
}

}  // namespace cv::vault::test

#define CV_VAULT_STORES(Suite) \
  INSTANTIATE_TEST_SUITE_P(Stores, Suite, ::testing::Values("sqlite", "postgres"), ::cv::vault::test::storeName)
