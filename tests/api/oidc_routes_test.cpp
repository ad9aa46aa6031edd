// POST /v1/auth/oidc as a login route (its throttle shared with the
// client-credential login, its refusals, its body check) and the trust
// administration routes.
#include <gtest/gtest.h>

#include "api/fixture.h"

namespace cv::api {
namespace {

using test::ApiTest;
using test::header;
using test::parseBody;
using test::str;

// Drives the login and trust routes with whole requests, sent without a token through send or with
// one through sendAs, and compares statuses and bodies. The throttle test is one running count:
// its refusals add up across both login routes, so an extra failed login before the limit would
// shift the result. The trust test follows one trust from creation through listing to deletion,
// carrying its id along, with refused requests in between.
class OIDCRoutes : public ApiTest {};

TEST_F(OIDCRoutes, LoginRouteSharesTheThrottle) {
  const struct {
    std::string body;
    unsigned status;
    std::string answer;
  } cases[] = {
      {R"({"identity":"admin","token":"not-a-jwt"})", 401, "{\"error\":\"unauthenticated\"}\n"},
      {R"({"identity":"admin"})", 401, "{\"error\":\"unauthenticated\"}\n"},
      {R"({"identity":"admin","token":"x","extra":1})", 400,
       "{\"error\":\"invalid request: body is not the expected JSON\"}\n"},
      {"[", 400, "{\"error\":\"invalid request: body is not the expected JSON\"}\n"},
  };
  // A missing token counts as a failed login and gives 401, while an unknown member or broken JSON
  // gives 400. This matters for the count below: the two 401 rows add to it and the two 400 rows
  // do not.
  for (const auto& c : cases) {
    const http::Response res = send("POST", "/v1/auth/oidc", c.body);
    EXPECT_EQ(res.result_int(), c.status) << c.body;
    EXPECT_EQ(res.body(), c.answer) << c.body;
  }
  // Two refusals so far; eight more from either route reach the limit.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(send("POST", "/v1/auth/oidc", R"({"identity":"ci","token":"a.b.c"})").result_int(), 401u);
    // Ten refusals by the end of the loop, six from the OIDC route and four from this one. Neither
    // route reaches ten alone, so the 429 that follows shows a shared count.
    EXPECT_EQ(send("POST", "/v1/auth/login", R"({"client_id":"cred_x","client_secret":"y"})").result_int(), 401u);
  }
  const http::Response limited = send("POST", "/v1/auth/oidc", R"({"identity":"ci","token":"a.b.c"})");
  EXPECT_EQ(limited.result_int(), 429u);
  EXPECT_EQ(header(limited, "Retry-After"), "60");
  EXPECT_EQ(limited.body(), "{\"error\":\"too many failed logins; retry later\"}\n");
  // Another client id is refused too, so the limit does not hang on the name that was tried.
  EXPECT_EQ(send("POST", "/v1/auth/login", R"({"client_id":"a","client_secret":"b"})").result_int(), 429u);
}

TEST_F(OIDCRoutes, TrustRoutes) {
  const std::string body = R"({"issuer":"https://token.actions.example.com/","audience":"https://vault.example",)"
                           R"("claims":{"repository":"org/app","ref":"refs/heads/main"},"token_ttl":"30m"})";
  http::Response res = sendAs(admin(), "POST", "/v1/identities/admin/trusts", body);
  ASSERT_EQ(res.result_int(), 200u) << res.body();
  const boost::json::value trust = parseBody(res);
  // The issuer was sent with a trailing slash and comes back without it.
  EXPECT_EQ(str(trust.at("issuer")), "https://token.actions.example.com");
  EXPECT_EQ(str(trust.at("token_ttl")), "30m0s");
  EXPECT_EQ(str(trust.at("identity")), "admin");
  const std::string id = str(trust.at("id"));

  res = sendAs(admin(), "GET", "/v1/trusts");
  ASSERT_EQ(res.result_int(), 200u);
  // The exact text also fixes the order of the claims: they come out sorted by name, ref before
  // repository, though they were sent the other way round.
  EXPECT_EQ(res.body(), "[{\"id\":\"" + id +
                            "\",\"identity\":\"admin\",\"issuer\":\"https://token.actions.example.com\","
                            "\"audience\":\"https://vault.example\",\"claims\":{\"ref\":\"refs/heads/main\","
                            "\"repository\":\"org/app\"},\"token_ttl\":\"30m0s\"}]\n");

  const struct {
    std::string method, target, body;
    unsigned status;
    std::string error;
  } refusals[] = {
      {"POST", "/v1/identities/admin/trusts", R"({"issuer":"https://i.example","audience":"a","claims":{"sub":"x"},"token_ttl":"soon"})",
       400, "invalid request: duration must look like 15m or 8h"},
      {"POST", "/v1/identities/admin/trusts", R"({"issuer":"https://i.example","audience":"a","claims":{"sub":1}})", 400,
       "invalid request: body is not the expected JSON"},
      {"POST", "/v1/identities/nobody/trusts", R"({"issuer":"https://i.example","audience":"a","claims":{"sub":"x"}})",
       404, "not found: identity nobody"},
      {"DELETE", "/v1/trusts/trust_nope", "", 404, "not found: trust trust_nope"},
  };
  for (const auto& r : refusals) {
    const http::Response answer = sendAs(admin(), r.method, r.target, r.body);
    EXPECT_EQ(answer.result_int(), r.status) << r.body;
    EXPECT_EQ(str(parseBody(answer).at("error")), r.error) << r.body;
  }
  const std::string outsider = newcomer("outsider");
  // A known caller without rights gets 403, a caller without a token 401.
  EXPECT_EQ(sendAs(outsider, "GET", "/v1/trusts").result_int(), 403u);
  EXPECT_EQ(send("GET", "/v1/trusts").result_int(), 401u);

  res = sendAs(admin(), "DELETE", "/v1/trusts/" + id);
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(res.body(), "{\"ok\":true}\n");
  // An empty list is written as null. It also shows that the refused POST requests above stored no
  // trust.
  EXPECT_EQ(sendAs(admin(), "GET", "/v1/trusts").body(), "null\n");
}

}  // namespace
}  // namespace cv::api
