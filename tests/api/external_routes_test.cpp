// The routes of rotation, dynamic credentials and leases: bodies, answers,
// and outside failures answered 502 with the vault's sanitised text.
#include <gtest/gtest.h>

#include "api/fixture.h"

namespace cv::api {
namespace {

using test::ApiTest;
using test::parseBody;
using test::str;

constexpr std::string_view kEnv = "/v1/projects/app/envs/dev";

class ExternalRoutes : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(call("POST", "/v1/projects", R"({"name":"app","environments":["dev"]})").result_int(), 200u);
  }
  std::string env(std::string_view rest) { return std::string(kEnv) + std::string(rest); }
};

TEST_F(ExternalRoutes, RotationLifecycle) {
  auto set = call("PUT", env("/secrets/TOKEN/rotation?path=/svc"),
                  R"({"kind":"random","every":"720h","config":{"length":20,"template":"t={{password}}"}})");
  ASSERT_EQ(set.result_int(), 200u) << set.body();
  const auto rot = parseBody(set).as_object();
  EXPECT_EQ(str(rot.at("every")), "720h0m0s");
  EXPECT_EQ(str(rot.at("path")), "/svc");
  EXPECT_EQ(rot.at("config").as_object().at("length").as_int64(), 20);
  EXPECT_FALSE(rot.contains("last_at"));
  EXPECT_FALSE(rot.contains("pending"));
  const std::string id = str(rot.at("id"));

  auto list = call("GET", "/v1/projects/app/rotations");
  ASSERT_EQ(list.result_int(), 200u);
  EXPECT_EQ(parseBody(list).as_array().size(), 1u);

  auto run = call("POST", "/v1/rotations/" + id + "/run");
  EXPECT_EQ(run.result_int(), 200u);
  EXPECT_EQ(run.body(), "{\"ok\":true}\n");
  auto secret = call("GET", env("/secrets/TOKEN?path=/svc"));
  EXPECT_EQ(str(parseBody(secret).at("value")).size(), 22u);

  for (const auto& [body, status, error] : std::vector<std::tuple<std::string, unsigned, std::string>>{
           {R"({"kind":"random","every":"0s"})", 400, "invalid request: rotation interval must be between 1h and 366 days"},
           {R"({"kind":"random","every":"soon"})", 400, "invalid request: duration must look like 15m or 8h"},
           {R"({"kind":"random","every":"1h","extra":1})", 400, "invalid request: body is not the expected JSON"},
       }) {
    auto r = call("PUT", env("/secrets/OTHER/rotation"), body);
    EXPECT_EQ(r.result_int(), status) << body;
    EXPECT_EQ(str(parseBody(r).at("error")), error) << body;
  }
  EXPECT_EQ(call("DELETE", "/v1/rotations/" + id).result_int(), 200u);
  EXPECT_EQ(call("DELETE", "/v1/rotations/" + id).result_int(), 404u);
}

TEST_F(ExternalRoutes, OutsideFailuresAnswer502) {
  ASSERT_EQ(call("PUT", env("/secrets/ADMIN"), R"({"value":"postgres://a:topsecret@127.0.0.1:1/db?sslmode=disable"})")
                .result_int(),
            200u);
  auto set = call("PUT", env("/secrets/PW/rotation"),
                  R"({"kind":"postgres","every":"24h","config":{"role":"app","admin_secret":"ADMIN"}})");
  ASSERT_EQ(set.result_int(), 200u) << set.body();
  auto run = call("POST", "/v1/rotations/" + str(parseBody(set).at("id")) + "/run");
  EXPECT_EQ(run.result_int(), 502u);
  const std::string refused =
      "could not reach the database: connection to server at \"127.0.0.1\", port 1 failed: Connection refused";
  EXPECT_EQ(str(parseBody(run).at("error")), "changing the password in Postgres failed: " + refused);

  auto dyn = call("PUT", env("/dynamic/ro"), R"({"admin_secret":"ADMIN","grants":["GRANT x TO {{name}}"]})");
  ASSERT_EQ(dyn.result_int(), 200u) << dyn.body();
  EXPECT_EQ(str(parseBody(dyn).at("name")), "ro");
  auto noBody = call("POST", env("/dynamic/ro/leases"));
  EXPECT_EQ(noBody.result_int(), 400u);
  EXPECT_EQ(str(parseBody(noBody).at("error")), "invalid request: body is not the expected JSON");
  auto lease = call("POST", env("/dynamic/ro/leases"), "{}");
  EXPECT_EQ(lease.result_int(), 502u);
  EXPECT_EQ(str(parseBody(lease).at("error")), "creating the database role failed: " + refused);
  EXPECT_EQ(lease.body().find("topsecret"), std::string::npos);

  auto leases = call("GET", env("/leases"));
  ASSERT_EQ(leases.result_int(), 200u);
  const auto listed = parseBody(leases).as_array();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(str(listed[0].at("last_error")), "revoking the database role failed: " + refused);
  auto revoke = call("DELETE", "/v1/leases/" + str(listed[0].at("id")));
  EXPECT_EQ(revoke.result_int(), 502u);
  EXPECT_EQ(call("GET", "/v1/projects/app/dynamic").result_int(), 200u);
  EXPECT_EQ(call("DELETE", env("/dynamic/ro")).result_int(), 200u);
  EXPECT_EQ(call("DELETE", "/v1/leases/lease_unknown").result_int(), 404u);
}

}  // namespace
}  // namespace cv::api
