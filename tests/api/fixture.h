// A fresh vault on a temporary SQLite file, the API server over it, and
// helpers that build requests and call the handler directly (no sockets).
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/server.h"
#include "vault/fixture.h"
#include "vault/vault.h"

namespace cv::api::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A request as the transport hands it over.
http::Request makeRequest(std::string_view method, std::string_view target, std::string body = {},
                          const Headers& headers = {});

// A plain-HTTP connection from 127.0.0.1.
http::Connection localPeer();

// The answer's body parsed as JSON (null when it is not JSON).
boost::json::value parseBody(const http::Response& res);
// The text of a JSON string, or "" for any other value.
std::string str(const boost::json::value& v);
std::string header(const http::Response& res, std::string_view name);
// Every Set-Cookie line of the answer.
std::vector<std::string> cookies(const http::Response& res);

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The header the server takes the client address from; none by default.
  virtual std::string clientIPHeader() const { return {}; }

  http::Response send(std::string_view method, std::string_view target, std::string body = {},
                      const Headers& headers = {}, const http::Connection& connection = localPeer());
  // With "Authorization: Bearer <token>".
  http::Response sendAs(std::string_view token, std::string_view method, std::string_view target,
                        std::string body = {}, Headers headers = {});
  // The first administrator's token (logged in once per test).
  const std::string& admin();
  // sendAs with the administrator's token.
  http::Response call(std::string_view method, std::string_view target, std::string body = {}) {
    return sendAs(admin(), method, target, std::move(body));
  }
  // A token of a new machine identity with no role binding.
  std::string newcomer(std::string_view name);
  // A connection of the test's own to the vault's store, for looking at and
  // changing rows behind the vault's back.
  db::Database& direct();

  vault::test::Store store_{"sqlite"};
  // What SetUp opens the vault with (a test's own clock, for one).
  vault::Options options_;
  std::string location_;
  vault::Bootstrap boot_;
  std::unique_ptr<vault::Vault> vault_;
  std::unique_ptr<Server> server_;
  http::Handler handler_;
  std::string adminToken_;
  std::unique_ptr<db::Database> direct_;
  int64_t clock_ = 1'000'000'000'000;  // the throttle's clock, in nanoseconds
};

}  // namespace cv::api::test
