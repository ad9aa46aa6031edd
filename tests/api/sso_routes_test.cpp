// The single sign-on routes in process: enabled, the settings routes, the
// throttle of the sign-in steps, the confirmation's form check, the
// exchange's refusals and the e-mail route.
#include <gtest/gtest.h>

#include "api/fixture.h"

namespace cv::api {
namespace {

using test::ApiTest;
using test::cookies;
using test::header;
using test::parseBody;
using test::str;

class SSORoutes : public ApiTest {};

// The issuer must stay in here literally, because the unreachable-provider test swaps it by
// searching this text.
const std::string kSettings = R"({"issuer":"https://login.example.com","client_id":"cindervale","client_secret":"s",)"
                              R"("public_url":"https://vault.example.com","allowed_domains":["example.com"],)"
                              R"("auto_provision":false})";

TEST_F(SSORoutes, SettingsAndEnabled) {
  EXPECT_EQ(send("GET", "/v1/sso/enabled").body(), "{\"enabled\":false}\n");
  EXPECT_EQ(sendAs(admin(), "GET", "/v1/sso").result_int(), 404u);
  http::Response res = sendAs(admin(), "PUT", "/v1/sso", kSettings);
  ASSERT_EQ(res.result_int(), 200u) << res.body();
  EXPECT_EQ(send("GET", "/v1/sso/enabled").body(), "{\"enabled\":true}\n");
  res = sendAs(admin(), "GET", "/v1/sso");
  // Compares the whole body, so the client_secret that was just stored must not be given back.
  EXPECT_EQ(res.body(),
            "{\"issuer\":\"https://login.example.com\",\"client_id\":\"cindervale\",\"public_url\":"
            "\"https://vault.example.com\",\"allowed_domains\":[\"example.com\"],\"auto_provision\":false}\n");
  EXPECT_EQ(sendAs(admin(), "PUT", "/v1/sso", R"({"issuer":"x","extra":1})").result_int(), 400u);
  // A signed-in identity without the right to see the settings gets 403, although settings exist
  // at this point.
  EXPECT_EQ(sendAs(newcomer("outsider"), "GET", "/v1/sso").result_int(), 403u);
  EXPECT_EQ(sendAs(admin(), "DELETE", "/v1/sso").body(), "{\"ok\":true}\n");
  EXPECT_EQ(send("GET", "/v1/sso/enabled").body(), "{\"enabled\":false}\n");

  // A refused address must leave the sessions alone; the next request still succeeds as admin.
  res = sendAs(admin(), "PUT", "/v1/identities/admin/email", R"({"email":"not an address"})");
  EXPECT_EQ(res.result_int(), 400u);
  EXPECT_EQ(str(parseBody(res).at("error")), "invalid request: \"not an address\" is not an email address");
  // Has to come last among the admin's requests, since success ends the session they all use. The
  // 401 that follows also depends on admin() returning that same token and not signing in again.
  EXPECT_EQ(sendAs(admin(), "PUT", "/v1/identities/admin/email", R"({"email":"Admin@Example.com"})").body(),
            "{\"ok\":true}\n");
  // A new address ends the identity's sessions, this one included.
  EXPECT_EQ(sendAs(admin(), "GET", "/v1/whoami").result_int(), 401u);
}

TEST_F(SSORoutes, SignInStepsAreThrottledAndRefusedPlainly) {
  ASSERT_EQ(sendAs(admin(), "PUT", "/v1/sso", kSettings).result_int(), 200u);
  // A callback without a started sign-in: the cookie it carried is cleared.
  http::Response res = send("GET", "/v1/sso/callback?state=x&code=y", {}, {{"Cookie", "cindervale_sso=abc"}});
  EXPECT_EQ(res.result_int(), 401u);
  // Plain text, as a person's browser lands here. It doesn't say why sign-in failed and points to
  // the audit log instead.
  EXPECT_EQ(res.body(),
            "Sign-in was refused. Ask an administrator to check the audit log for the reason, then try again.\n");
  EXPECT_EQ(header(res, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(header(res, "Cache-Control"), "no-store");
  ASSERT_EQ(cookies(res).size(), 1u);
  // Max-Age=0 makes the browser drop the cookie. It does so only if the Path matches the one the
  // cookie was set with, so the two must change together.
  EXPECT_EQ(cookies(res)[0], "cindervale_sso=; Path=/v1/sso; Max-Age=0; HttpOnly; SameSite=Lax");

  // Three stages of the form check: a wrong content type and a broken percent escape are 400,
  // while a readable form with an unknown value is 401. All three use up the throttle's allowance.
  res = send("POST", "/v1/sso/cli/confirm", "confirm=abc", {{"Content-Type", "text/plain"}});
  EXPECT_EQ(res.result_int(), 400u);
  res = send("POST", "/v1/sso/cli/confirm", "confirm=%zz", {{"Content-Type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(res.result_int(), 400u);
  res = send("POST", "/v1/sso/cli/confirm", "confirm=abc", {{"Content-Type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(res.result_int(), 401u);

  res = send("POST", "/v1/sso/exchange", R"({"code":"x","verifier":"y"})");
  EXPECT_EQ(res.result_int(), 401u);
  EXPECT_EQ(res.body(), "{\"error\":\"unauthenticated\"}\n");
  // A missing verifier is no decoding error: the field stays empty and is refused like a wrong
  // one. Only broken JSON gives 400.
  EXPECT_EQ(send("POST", "/v1/sso/exchange", R"({"code":"x"})").result_int(), 401u);
  EXPECT_EQ(send("POST", "/v1/sso/exchange", "{").result_int(), 400u);

  // Four admitted so far; up to 30 a minute, whatever their outcome.
  for (int i = 4; i < 30; ++i)
    EXPECT_NE(send("GET", "/v1/sso/start?cli_redirect=x").result_int(), 429u) << i;
  // The callback and three confirmations made 4 and the loop added 26, so this is the 31st
  // attempt. The callback after it is refused too, because the steps share one allowance.
  res = send("GET", "/v1/sso/start");
  EXPECT_EQ(res.result_int(), 429u);
  EXPECT_EQ(header(res, "Retry-After"), "60");
  EXPECT_EQ(res.body(), "Too many sign-in attempts from this address. Wait a minute, then try again.\n");
  EXPECT_EQ(send("GET", "/v1/sso/callback?state=x").result_int(), 429u);
  // The exchange is not throttled.
  EXPECT_EQ(send("POST", "/v1/sso/exchange", R"({"code":"x","verifier":"y"})").result_int(), 401u);
}

TEST_F(SSORoutes, StartNamesAProviderThatCannotBeReached) {
  // Nothing listens on port 1 of this machine.
  std::string settings = kSettings;
  // 25 is the length of the issuer being replaced. If kSettings no longer contained it, find would
  // return npos and replace would throw.
  settings.replace(settings.find("https://login.example.com"), 25, "https://127.0.0.1:1");
  // Saving succeeds although nothing answers at that address, so the provider is first contacted
  // when a sign-in starts.
  ASSERT_EQ(sendAs(admin(), "PUT", "/v1/sso", settings).result_int(), 200u);
  const http::Response res = send("GET", "/v1/sso/start");
  EXPECT_EQ(res.result_int(), 502u);
  // Names the configured issuer but not the underlying connection error.
  EXPECT_EQ(res.body(), "{\"error\":\"the sign-in provider https://127.0.0.1:1 could not be reached\"}\n");
}

}  // namespace
}  // namespace cv::api
