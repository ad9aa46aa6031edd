// The scim command of the real executable against a real server: the token
// alone on standard output (so that it can be piped), the notice on standard
// error, a new token replacing the old one, and disable. And the service
// that token opens, walked by tests/peers/scim-walk.mjs with every answer
// checked by scimmy against RFC 7643.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <regex>

#include "cli/e2e_server.h"
#include "peers/peers.h"

namespace cv::test {
namespace {

namespace bh = boost::beast::http;
using tcp = boost::asio::ip::tcp;

const std::string kExe = CINDERVALE_EXE;

// The status of GET /scim/v2/ServiceProviderConfig with the token.
unsigned scimStatus(uint16_t port, const std::string& token) {
  boost::asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  bh::request<bh::empty_body> req(bh::verb::get, "/scim/v2/ServiceProviderConfig", 11);
  req.set(bh::field::host, "127.0.0.1:" + std::to_string(port));
  req.set(bh::field::authorization, "Bearer " + token);
  bh::write(socket, req);
  boost::beast::flat_buffer buffer;
  bh::response<bh::string_body> res;
  bh::read(socket, buffer, res);
  return res.result_int();
}

TEST(SCIMCommand, TokenAndDisable) {
  E2EServer server({.host = "127.0.0.1", .tls = false});
  ASSERT_NO_FATAL_FAILURE(server.start());
  const uint16_t port = server.port();
  const std::string addr = server.addr();
  EnvChanges env = server.clientEnv();
  const std::string notice = "Provisioning token, shown once. Give it to your identity provider with the base URL " +
                             addr + "/scim/v2. Any earlier token no longer works.\n";
  const std::regex tokenLine(R"(cvp_[A-Za-z0-9_-]{43}\n)");

  const Outcome first = runProgram(kExe, {"scim", "token"}, env);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_TRUE(std::regex_match(first.out, tokenLine)) << first.out;
  EXPECT_EQ(first.err, notice);
  const std::string firstToken = first.out.substr(0, first.out.size() - 1);
  EXPECT_EQ(scimStatus(port, firstToken), 200u);

  const Outcome second = runProgram(kExe, {"scim", "token"}, env);
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_TRUE(std::regex_match(second.out, tokenLine)) << second.out;
  const std::string secondToken = second.out.substr(0, second.out.size() - 1);
  EXPECT_NE(secondToken, firstToken);
  EXPECT_EQ(scimStatus(port, firstToken), 401u);
  EXPECT_EQ(scimStatus(port, secondToken), 200u);

  const Outcome off = runProgram(kExe, {"scim", "disable"}, env);
  EXPECT_EQ(off.status, 0) << off.err;
  EXPECT_EQ(off.out, "");
  EXPECT_EQ(off.err, "");
  EXPECT_EQ(scimStatus(port, secondToken), 401u);

  // Without a usable credential nothing is sent and the failure is reported.
  env["CINDERVALE_CRED_FILE"] = server.file("missing.cred");
  const Outcome refused = runProgram(kExe, {"scim", "token"}, env);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_TRUE(refused.err.starts_with("cindervale: ")) << refused.err;
}

TEST(SCIMService, AProvisioningWalkReadsAsRFC7643) {
  std::string why;
  if (!peersInstalled(&why)) GTEST_SKIP() << why;
  E2EServer server({.host = "127.0.0.1", .tls = false});
  ASSERT_NO_FATAL_FAILURE(server.start());
  const Outcome token = runProgram(kExe, {"scim", "token"}, server.clientEnv());
  ASSERT_EQ(token.status, 0) << token.err;

  const Outcome walk =
      runProgram(nodeProgram(), {testsDir() + "/peers/scim-walk.mjs"},
                 {{"SCIM_BASE", server.addr() + "/scim/v2"}, {"SCIM_TOKEN", token.out.substr(0, token.out.size() - 1)}},
                 std::chrono::seconds(120));
  ASSERT_EQ(walk.status, 0) << walk.err;
  boost::system::error_code ec;
  const boost::json::value report = boost::json::parse(walk.out, ec);
  ASSERT_FALSE(ec) << walk.out << walk.err;
  for (const boost::json::value& failure : report.at("failures").as_array()) ADD_FAILURE() << failure.as_string();
  // Each kind of document was met and checked.
  for (const char* kind : {"ServiceProviderConfig", "ResourceType", "Schema", "User", "Group", "ListResponse", "Error"})
    EXPECT_TRUE(report.at("checked").as_object().contains(kind)) << kind << " in " << walk.out;
}

}  // namespace
}  // namespace cv::test
