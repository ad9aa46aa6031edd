// What the API refuses rather than alter or lose: bodies that are not UTF-8,
// names the stores cannot keep, and writes to a vault file that was removed
// under the server, which health then reports.
#include <filesystem>

#include "api/fixture.h"

namespace cv::api::test {
namespace {

constexpr std::string_view kSecret = "/v1/projects/app/envs/dev/secrets/X";

class Integrity : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(call("POST", "/v1/projects", R"({"name":"app","environments":["dev"]})").result_int(), 200u);
  }
  std::string newestAudit() {
    auto row = direct().queryRow("SELECT resource, outcome, detail FROM audit ORDER BY seq DESC LIMIT 1");
    EXPECT_TRUE(row && *row);
    return row && *row ? (**row).text(0) + " " + (**row).text(1) + " " + (**row).text(2) : std::string();
  }
};

TEST_F(Integrity, BodiesThatAreNotUTF8AreRefusedNotRepaired) {
  const std::string refused = R"({"error":"invalid request: body is not the expected JSON"})"
                              "\n";
  for (const std::string body : {"{\"value\":\"\xff\xfe\x80" "abc\"}", "{\"value\":\"caf\xc3\"}",
                                 "{\"val\xffue\":\"x\"}", "{\"value\":\"\\ud800\"}"}) {
    SCOPED_TRACE(body);
    const http::Response res = call("PUT", kSecret, body);
    EXPECT_EQ(res.result_int(), 400u);
    EXPECT_EQ(res.body(), refused);
  }
  EXPECT_EQ(call("GET", kSecret).result_int(), 404u);  // nothing was stored
  // Escapes of valid characters are text like any other.
  ASSERT_EQ(call("PUT", kSecret, R"({"value":"\u00ff\ud83d\ude00"})").result_int(), 200u);
  EXPECT_EQ(str(parseBody(call("GET", kSecret)).at("value")), "\xc3\xbf\xf0\x9f\x98\x80");
}

TEST_F(Integrity, PathsWithUnstorableNamesAreRefusedAndAudited) {
  const std::string refused = R"({"error":"invalid request: names must be UTF-8 text without zero bytes"})"
                              "\n";
  struct Case {
    std::string target;
    std::string resource;
  };
  const Case cases[] = {
      {"/v1/projects/w%FFb/envs/dev/secrets/X", "w\\xffb/dev/X"},
      {"/v1/projects/w%00b/envs/dev/secrets/X", "w\\x00b/dev/X"},
      {"/v1/projects/app/envs/d%FFv/secrets/X", "app/d\\xffv/X"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const http::Response res = call("GET", c.target);
    EXPECT_EQ(res.result_int(), 400u);
    EXPECT_EQ(res.body(), refused);
    EXPECT_EQ(newestAudit(), c.resource + " error invalid request: names must be UTF-8 text without zero bytes");
  }
  const auto report = parseBody(call("POST", "/v1/audit/verify")).as_object();
  EXPECT_TRUE(report.at("ok").as_bool()) << str(report.at("problem"));
}

TEST_F(Integrity, HealthAndWritesOnceTheFileIsGone) {
  EXPECT_EQ(send("GET", "/v1/health").result_int(), 200u);
  ASSERT_EQ(call("PUT", kSecret, R"({"value":"kept"})").result_int(), 200u);
  const std::string token = admin();  // logged in before the file goes

  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(location_ + suffix);
  const http::Response health = send("GET", "/v1/health");
  EXPECT_EQ(health.result_int(), 503u);
  EXPECT_EQ(health.body(), "{\"ok\":false}\n");
  ::testing::internal::CaptureStderr();
  const http::Response write = sendAs(token, "PUT", kSecret, R"({"value":"lost"})");
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(write.result_int(), 500u);
  EXPECT_EQ(write.body(), "{\"error\":\"internal error\"}\n");
  // The cause goes to the server's log, never to the client.
  EXPECT_NE(log.find("internal error: the vault file " + location_ + " was removed or replaced"), std::string::npos)
      << log;
}

}  // namespace
}  // namespace cv::api::test
