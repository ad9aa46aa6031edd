// PostgreSQL for tests: the server that `make test` starts (its URL in
// CINDERVALE_TEST_PG_DSN), a schema of its own for each test, and private
// clusters for tests that restart the server.
#pragma once

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace cv::test {

// The test server's URL, or nullopt. `skipped` tells whether the PostgreSQL
// tests were explicitly left out (CINDERVALE_TEST_PG=skip).
std::optional<std::string> postgresDsn(bool& skipped);

// A fresh schema on the test server, dropped again on destruction; dsn()
// names the same database with the schema as the only search path, so
// tests running side by side never see each other's tables.
class ScratchSchema {
 public:
  explicit ScratchSchema(const std::string& serverDsn);
  ~ScratchSchema();
  ScratchSchema(const ScratchSchema&) = delete;
  ScratchSchema& operator=(const ScratchSchema&) = delete;

  // Empty when the schema could not be made (the test has failed then).
  const std::string& dsn() const { return dsn_; }
  const std::string& name() const { return name_; }

 private:
  std::string server_, name_, dsn_;
};

// A cluster of its own (scripts/test-postgres), for tests that stop or
// restart the server. Removed on destruction.
class PrivateCluster {
 public:
  PrivateCluster();
  ~PrivateCluster();
  PrivateCluster(const PrivateCluster&) = delete;
  PrivateCluster& operator=(const PrivateCluster&) = delete;

  bool ok() const { return !dsn_.empty(); }
  const std::string& dsn() const { return dsn_; }
  // Each returns whether the script succeeded.
  bool restart();
  bool halt();
  bool start();

  // A streaming standby (synchronous or not); failoverDsn() then names both
  // servers, the writable one chosen (target_session_attrs=read-write), and
  // standbyDsn() the standby alone.
  bool addStandby(bool synchronous);
  const std::string& failoverDsn() const { return failoverDsn_; }
  std::string standbyDsn() const;
  // Stops the primary at once, as a crash would.
  bool crash();
  // Promotes the standby and waits until it takes writes.
  bool promote();

 private:
  bool script(const std::string& verb, std::string* out = nullptr);
  std::string dir_, dsn_, failoverDsn_, standbyPort_;
};

}  // namespace cv::test

// Puts the test server's URL into `var`, or skips the test when PostgreSQL
// is explicitly left out, or fails it loudly when the URL is missing.
#define CV_REQUIRE_POSTGRES(var)                                                                      \
  bool var##_skipped = false;                                                                         \
  auto var##_dsn = ::cv::test::postgresDsn(var##_skipped);                                            \
  if (var##_skipped) GTEST_SKIP() << "PostgreSQL tests left out (CINDERVALE_TEST_PG=skip)";           \
  if (!var##_dsn)                                                                                     \
    FAIL() << "CINDERVALE_TEST_PG_DSN is not set: run the tests through `make test`, which starts a " \
              "PostgreSQL server, or set CINDERVALE_TEST_PG=skip to leave these tests out";           \
  const std::string var = *var##_dsn
