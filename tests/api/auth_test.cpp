// The login endpoints, the session cookie and its Secure rule, logout, and
// the login throttle as the endpoints use it.
#include <gtest/gtest.h>

#include <regex>

#include "api/fixture.h"
#include "support/time.h"

namespace cv::api {
namespace {

using test::ApiTest;
using test::cookies;
using test::Headers;
using test::header;
using test::parseBody;
using test::str;

using ::cv::test::kSecond;

// Builds login bodies around the client ID and secret that the fixture's vault was created with.
// loginFrom sets the peer address, which is what the throttle counts by, so a test can act as
// several clients.
class AuthTest : public ApiTest {
 protected:
  std::string credentials(std::string_view secret) const {
    // The secret goes into the JSON unescaped, so it must hold no quotes or backslashes.
    return R"({"client_id":")" + boot_.clientID + R"(","client_secret":")" + std::string(secret) + "\"}";
  }
  std::string good() const { return credentials(boot_.clientSecret); }
  std::string bad() const { return credentials("cvs_wrong"); }
  http::Response loginFrom(std::string_view peer, std::string body) {
    return send("POST", "/v1/auth/login", std::move(body), {}, http::Connection{.peer = std::string(peer)});
  }
};

TEST_F(AuthTest, LoginAnswersTheSession) {
  const http::Response res = send("POST", "/v1/auth/login", good());
  ASSERT_EQ(res.result_int(), 200u) << res.body();
  // regex_match has to cover the whole body, so an extra key, another key order or a missing final
  // newline fails the test.
  EXPECT_TRUE(std::regex_match(res.body(),
                               std::regex(R"(\{"token":"cvt_[A-Za-z0-9_-]{43}","expires_at":"[0-9T:.Z-]+","identity":"admin"\}\n)")))
      << res.body();
  EXPECT_EQ(header(res, "Content-Type"), "application/json");
  // This route hands the token over in the body only; the cookie belongs to the session route.
  EXPECT_TRUE(cookies(res).empty());
  const std::string token(parseBody(res).at("token").as_string());
  EXPECT_EQ(sendAs(token, "GET", "/v1/whoami").result_int(), 200u);
}

TEST_F(AuthTest, LoginRefusals) {
  struct Case {
    std::string name, body;
    unsigned status;
    std::string answer;
    std::size_t counted;
  };
  // `counted` is what the throttle should hold afterwards. A body that parses but does not
  // authenticate counts as a failed login, even "{}", whereas a body answered with 400 counts
  // nothing.
  const Case cases[] = {
      {"wrong secret", bad(), 401, R"({"error":"unauthenticated"})", 1},
      {"unknown client", R"({"client_id":"cred_000000000000000000000000","client_secret":"x"})", 401,
       R"({"error":"unauthenticated"})", 1},
      {"empty object", "{}", 401, R"({"error":"unauthenticated"})", 1},
      {"undeclared key", R"({"client_id":"a","client_secret":"b","x":1})", 400,
       R"({"error":"invalid request: body is not the expected JSON"})", 0},
      {"malformed", "{", 400, R"({"error":"invalid request: body is not the expected JSON"})", 0},
      {"empty body", "", 400, R"({"error":"invalid request: body is not the expected JSON"})", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string peer = "192.0.2." + std::to_string(&c - cases + 1) + ":1000";
    const http::Response res = loginFrom(peer, c.body);
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(res.body(), c.answer + "\n");
    EXPECT_EQ(server_->throttle().count("login", peer.substr(0, peer.find(':'))), c.counted);
  }
}

// The failures fall at seconds 0 to 9, all inside one window of a minute. The test then moves the
// fixture's clock to see the refusal at second 10 and its end at second 60.
TEST_F(AuthTest, TenFailuresTurnTheAddressAwayForAMinute) {
  const int64_t start = clock_;
  for (int i = 0; i < 10; ++i) {
    clock_ = start + i * kSecond;
    EXPECT_EQ(send("POST", "/v1/auth/login", bad()).result_int(), 401u);
  }
  clock_ = start + 10 * kSecond;
  // Even the right secret is refused here, so the throttle decides before the credentials do.
  for (int i = 0; i < 2; ++i) {  // refused without counting
    const http::Response res = send("POST", "/v1/auth/login", good());
    EXPECT_EQ(res.result_int(), 429u);
    EXPECT_EQ(header(res, "Retry-After"), "60");
    EXPECT_EQ(res.body(), "{\"error\":\"too many failed logins; retry later\"}\n");
    EXPECT_EQ(header(res, "Content-Type"), "application/json");
  }
  // This malformed body would otherwise be answered 400.
  EXPECT_EQ(send("POST", "/v1/auth/login", "{").result_int(), 429u);  // before the body is read
  // The session route shares the count; another address does not.
  EXPECT_EQ(send("POST", "/v1/auth/session", good(), {{"X-Cindervale-Request", "1"}}).result_int(), 429u);
  EXPECT_EQ(loginFrom("127.0.0.2:1", good()).result_int(), 200u);
  // Still ten after four refused attempts from this address: a turned-away client does not prolong
  // its own wait by retrying.
  EXPECT_EQ(server_->throttle().count("login", "127.0.0.1"), 10u);

  // A failure exactly 60 seconds old no longer counts, which leaves nine, one below the limit.
  clock_ = start + 60 * kSecond;  // the first failure has left the window
  EXPECT_EQ(send("POST", "/v1/auth/login", good()).result_int(), 200u);
}

TEST_F(AuthTest, AddressesShareCountsByNetwork) {
  for (const std::string peer : {"[2001:db8::1]:5000", "[2001:db8::2]:5001", "192.0.2.1:5000"})
    EXPECT_EQ(loginFrom(peer, bad()).result_int(), 401u);
  EXPECT_EQ(server_->throttle().count("login", "2001:db8::99"), 2u);
  EXPECT_EQ(server_->throttle().count("login", "192.0.2.1"), 1u);
  EXPECT_EQ(server_->throttle().count("login", "192.0.2.2"), 0u);
}

// Closing the vault makes the login fail for a reason that says nothing about the credentials. The
// client gets only a generic message, the cause goes to stderr, and the address is not charged
// with a failed login.
TEST_F(AuthTest, StorageFailureIsNotCounted) {
  ASSERT_TRUE(vault_->Close());
  // Capturing has to start before the request, since the log line is written while it is handled.
  testing::internal::CaptureStderr();
  const http::Response res = send("POST", "/v1/auth/login", good());
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(res.result_int(), 500u);
  EXPECT_EQ(res.body(), "{\"error\":\"internal error\"}\n");
  EXPECT_NE(log.find("internal error: "), std::string::npos);
  EXPECT_EQ(server_->throttle().count("login", "127.0.0.1"), 0u);
}

TEST_F(AuthTest, SessionLoginSetsTheCookie) {
  // Without the request header: refused, and not counted.
  http::Response res = send("POST", "/v1/auth/session", good());
  EXPECT_EQ(res.result_int(), 401u);
  EXPECT_EQ(res.body(), "{\"error\":\"unauthenticated\"}\n");
  // An empty header value is treated like a missing one. The secret is wrong as well, yet the
  // count below stays 0, so the header check comes before the login is tried.
  EXPECT_EQ(send("POST", "/v1/auth/session", bad(), {{"X-Cindervale-Request", ""}}).result_int(), 401u);
  EXPECT_EQ(server_->throttle().count("login", "127.0.0.1"), 0u);

  res = send("POST", "/v1/auth/session", good(), {{"X-Cindervale-Request", "1"}});
  ASSERT_EQ(res.result_int(), 200u) << res.body();
  const auto body = parseBody(res).as_object();
  // The token must not appear in the body, where page script could read it; it travels only in the
  // HttpOnly cookie.
  EXPECT_FALSE(body.contains("token"));
  EXPECT_EQ(str(body.at("identity")), "admin");
  EXPECT_TRUE(std::regex_match(res.body(), std::regex(R"(\{"expires_at":"[0-9T:.Z-]+","identity":"admin"\}\n)")));

  const std::vector<std::string> set = cookies(res);
  ASSERT_EQ(set.size(), 1u);
  std::smatch m;
  // The pattern has no Secure attribute because the test's request is a local one without TLS. The
  // groups capture the token and the expiry date for the checks below.
  ASSERT_TRUE(std::regex_match(
      set[0], m,
      std::regex(R"(cindervale_session=(cvt_[A-Za-z0-9_-]+); Path=/; Expires=([A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT); HttpOnly; SameSite=Strict)")))
      << set[0];
  const std::string token = m[1];
  const Result<int64_t> expiry = parseRFC3339(std::string(body.at("expires_at").as_string()));
  ASSERT_TRUE(expiry);
  // The cookie and the body must name the same expiry, so the body's timestamp is parsed and
  // formatted again as an HTTP date.
  EXPECT_EQ(m[2].str(), httpDate(*expiry));

  const Headers browser = {{"Cookie", "cindervale_session=" + token}, {"X-Cindervale-Request", "1"}};
  EXPECT_EQ(send("GET", "/v1/whoami", {}, browser).result_int(), 200u);
  // The same cookie without the request header does not authenticate, so the cookie alone is not
  // enough.
  EXPECT_EQ(send("GET", "/v1/whoami", {}, {browser[0]}).result_int(), 401u);

  // Refusals count like those of the login route.
  EXPECT_EQ(send("POST", "/v1/auth/session", bad(), {{"X-Cindervale-Request", "1"}}).result_int(), 401u);
  // Only the last refusal counted; the two sent without a usable header did not.
  EXPECT_EQ(server_->throttle().count("login", "127.0.0.1"), 1u);
}

// Secure is left off only when the connection has no TLS, the forwarded protocol is not exactly
// "https", and both the peer and the Host are loopback.
TEST_F(AuthTest, SecureRule) {
  struct Case {
    bool tls;
    std::string forwardedProto, peer, host;
    bool secure;
  };
  // The first six rows are local in every respect, including an IPv4-mapped loopback peer and a
  // name under .localhost. Each later row breaks one condition, and an empty Host or a peer that
  // is no IP address counts as not local.
  const Case cases[] = {
      {false, "", "127.0.0.1:5000", "localhost:8200", false},
      {false, "", "127.0.0.1:5000", "127.0.0.1:8200", false},
      {false, "", "[::1]:5000", "[::1]:8200", false},
      {false, "", "[::ffff:127.0.0.1]:5000", "app.localhost", false},
      {false, "http", "127.0.0.1:5000", "localhost", false},
      {false, "HTTPS", "127.0.0.1:5000", "localhost", false},  // exactly "https" only
      {false, "https", "127.0.0.1:5000", "localhost:8200", true},
      {true, "", "127.0.0.1:5000", "localhost:8200", true},
      {false, "", "192.0.2.1:5000", "localhost:8200", true},
      {false, "", "127.0.0.1:5000", "vault.example.com:8200", true},
      {false, "", "127.0.0.1:5000", "", true},
      {false, "", "unix", "localhost", true},
  };
  for (const Case& c : cases) {
    Headers headers = {{"Host", c.host}};
    // An empty string in the table means that the header is not sent at all.
    if (!c.forwardedProto.empty()) headers.emplace_back("X-Forwarded-Proto", c.forwardedProto);
    const http::Request req = test::makeRequest("POST", "/v1/auth/session", {}, headers);
    const http::Connection conn{.peer = c.peer, .tls = c.tls};
    const Call call{req, conn, "/", "", {}};
    EXPECT_EQ(secureCookie(call), c.secure) << c.tls << " " << c.forwardedProto << " " << c.peer << " " << c.host;
  }
}

// The two calls share one local connection and differ in the Host given, which alone decides
// whether the lines carry Secure.
TEST_F(AuthTest, CookieLines) {
  const http::Request plain = test::makeRequest("GET", "/");
  const http::Request remote = test::makeRequest("GET", "/", {}, {{"Host", "vault.example.com"}});
  const http::Connection conn = test::localPeer();
  const Call local{plain, conn, "/", "", {}};
  const Call secure{remote, conn, "/", "", {}};
  const vault::Session session{.token = "cvt_abc", .expiresAt = 1797444000'900000000, .identity = "admin"};

  struct Case {
    std::function<void(http::Response&)> set;
    std::string line;
  };
  // Lifetimes are cut to whole seconds: 600 s plus 999,999,999 ns gives Max-Age=600, and a
  // negative duration gives 0, which deletes the cookie. In the last row the semicolon and the
  // quote are dropped from the value, and the space that remains makes it quoted.
  const Case cases[] = {
      {[&](http::Response& r) { setSessionCookie(r, local, session); },
       "cindervale_session=cvt_abc; Path=/; Expires=Wed, 16 Dec 2026 18:00:00 GMT; HttpOnly; SameSite=Strict"},
      {[&](http::Response& r) { setSessionCookie(r, secure, session); },
       "cindervale_session=cvt_abc; Path=/; Expires=Wed, 16 Dec 2026 18:00:00 GMT; HttpOnly; Secure; SameSite=Strict"},
      {[&](http::Response& r) { clearSessionCookie(r, local); },
       "cindervale_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict"},
      {[&](http::Response& r) { clearSessionCookie(r, secure); },
       "cindervale_session=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Strict"},
      {[&](http::Response& r) { setSSOCookie(r, local, "state-1", Duration(600 * kSecond + 999'999'999)); },
       "cindervale_sso=state-1; Path=/v1/sso; Max-Age=600; HttpOnly; SameSite=Lax"},
      {[&](http::Response& r) { setSSOCookie(r, secure, "", Duration(-1)); },
       "cindervale_sso=; Path=/v1/sso; Max-Age=0; HttpOnly; Secure; SameSite=Lax"},
      {[&](http::Response& r) { setSSOCookie(r, local, "a b;c\"d", Duration(60 * kSecond)); },
       "cindervale_sso=\"a bcd\"; Path=/v1/sso; Max-Age=60; HttpOnly; SameSite=Lax"},
  };
  for (const Case& c : cases) {
    http::Response res;
    c.set(res);
    // Comparing the whole list also proves that exactly one cookie line was set.
    EXPECT_EQ(cookies(res), std::vector<std::string>{c.line});
  }
}

// Covers the epoch, a leap day in a century year, and a fraction one nanosecond short of the next
// second, which is dropped and not rounded up.
TEST_F(AuthTest, HTTPDates) {
  const std::pair<int64_t, std::string> cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {1797444000'999999999, "Wed, 16 Dec 2026 18:00:00 GMT"},
      {951782400'000000000, "Tue, 29 Feb 2000 00:00:00 GMT"},
  };
  for (const auto& [nanos, want] : cases) EXPECT_EQ(httpDate(nanos), want);
}

TEST_F(AuthTest, Logout) {
  const std::string clearing = "cindervale_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict";
  // Without any token: still ok, and the cookie is cleared.
  http::Response res = send("DELETE", "/v1/auth/session");
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(res.body(), "{\"ok\":true}\n");
  EXPECT_EQ(cookies(res), std::vector<std::string>{clearing});
  // An unknown token is no error either.
  res = sendAs("cvt_unknown", "DELETE", "/v1/auth/session");
  EXPECT_EQ(res.result_int(), 200u);

  // A bearer token ends, and so does a cookie's.
  const std::string token = admin();
  res = sendAs(token, "DELETE", "/v1/auth/session");
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(cookies(res), std::vector<std::string>{clearing});
  EXPECT_EQ(sendAs(token, "GET", "/v1/whoami").result_int(), 401u);
  // The fixture's stored administrator token has just been ended; clearing it makes the later
  // admin() call sign in again instead of sending a dead token.
  adminToken_.clear();

  const http::Response login = send("POST", "/v1/auth/session", good(), {{"X-Cindervale-Request", "1"}});
  // Keeps only the name=value pair before the first semicolon, which is what a browser sends back
  // without the attributes.
  const std::string cookie = cookies(login).at(0).substr(0, cookies(login).at(0).find(';'));
  const Headers browser = {{"Cookie", cookie}, {"X-Cindervale-Request", "1"}};
  EXPECT_EQ(send("DELETE", "/v1/auth/session", {}, browser).result_int(), 200u);
  EXPECT_EQ(send("GET", "/v1/whoami", {}, browser).result_int(), 401u);

  // The logout is audited with the client's address.
  const auto entries = parseBody(sendAs(admin(), "GET", "/v1/audit?after=-1&limit=20")).as_array();
  std::size_t logouts = 0;
  for (const auto& e : entries)
    if (str(e.at("action")) == "auth:logout") {
      ++logouts;
      EXPECT_EQ(str(e.at("ip")), "127.0.0.1");
    }
  // Four logouts were sent but only two ended a session; those without a token or with an unknown
  // one leave no logout entry.
  EXPECT_EQ(logouts, 2u);
}

}  // namespace
}  // namespace cv::api
