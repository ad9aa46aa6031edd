// The shared parts of every route: the outer layers, the authentication
// wrapper and requestToken, clientIP, decode, the time and duration
// parameters, writeJSON, writeErr and the page at "/".
#include <gtest/gtest.h>

#include <regex>

#include "api/fixture.h"
#include "support/time.h"

namespace cv::api {
namespace {

using test::ApiTest;
using test::Headers;
using test::header;
using test::makeRequest;
using test::parseBody;

// Exact values, shared by successes and refusals alike. These are EXPECT checks rather than
// ASSERT, so one wrong header doesn't hide the others or stop the caller's remaining checks.
void expectJSONHeaders(const http::Response& res) {
  EXPECT_EQ(header(res, "Content-Type"), "application/json");
  EXPECT_EQ(header(res, "Cache-Control"), "no-store");
  EXPECT_EQ(header(res, "X-Content-Type-Options"), "nosniff");
}

class ServerTest : public ApiTest {};

TEST_F(ServerTest, HealthNeedsNoCredentials) {
  const http::Response res = send("GET", "/v1/health");
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(res.body(), "{\"ok\":true}\n");
  expectJSONHeaders(res);
}

TEST_F(ServerTest, TransportSecurityHeaderOnlyOverTLS) {
  // Successes and refusals are mixed on purpose: /v1/health answers 200, /favicon.ico 404 and
  // /v1/whoami without a token 401. The header therefore has to be set outside the handlers,
  // whether or not one of them ran to its end.
  const std::pair<std::string, std::string> requests[] = {
      {"GET", "/v1/health"}, {"GET", "/"},           {"GET", "/favicon.ico"}, {"PATCH", "/v1/projects"},
      {"GET", "/v1//health"}, {"GET", "/v1/whoami"}, {"POST", "/v1/auth/login"}, {"GET", "/v1/projects/%zz"},
  };
  for (const auto& [method, target] : requests) {
    SCOPED_TRACE(method + " " + target);
    http::Connection tls = test::localPeer();
    tls.tls = true;
    // Each target is sent three times: with the TLS flag on the connection, without it, and
    // without it but with a forwarded scheme. Only the connection's own flag may bring the header.
    EXPECT_EQ(header(send(method, target, {}, {}, tls), "Strict-Transport-Security"), "max-age=31536000");
    EXPECT_FALSE(send(method, target).count("Strict-Transport-Security"));
    // A TLS-terminating proxy in front does not make the request TLS here.
    EXPECT_FALSE(send(method, target, {}, {{"X-Forwarded-Proto", "https"}}).count("Strict-Transport-Security"));
  }
}

TEST_F(ServerTest, BodyLimit) {
  const std::string json = R"({"name":"big","environments":["dev"]})";
  // Pads the 37 bytes of JSON with 2,097,115 blanks, so the body is exactly at the limit and must
  // still be accepted. Blanks after the value do no harm because decode reads one value and
  // ignores what follows.
  std::string body = json + std::string(http::kBodyLimit - json.size(), ' ');
  // Pins the limit itself. A changed kBodyLimit stops the test here instead of silently moving the
  // boundary that the rest of it checks.
  ASSERT_EQ(body.size(), 2'097'152u);
  http::Response res = sendAs(admin(), "POST", "/v1/projects", body);
  EXPECT_EQ(res.result_int(), 200u) << res.body();

  // The transport hands over at most one byte more and says so.
  http::Connection over = test::localPeer();
  // No transport runs in this test, so the flag it would set is set by hand. The JSON in front of
  // the blanks is still complete and valid, which means the refusal has to come from the flag and
  // not from the parser.
  over.bodyTooLarge = true;
  res = send("POST", "/v1/projects", body + " ", {{"Authorization", "Bearer " + admin()}}, over);
  EXPECT_EQ(res.result_int(), 400u);
  EXPECT_EQ(res.body(), "{\"error\":\"invalid request: body is not the expected JSON\"}\n");
  // A route that reads no body is not affected.
  EXPECT_EQ(send("GET", "/v1/health", body + " ", {}, over).result_int(), 200u);
}

TEST_F(ServerTest, AuthenticationWrapper) {
  // One token serves every case, as bearer token and as cookie value, so a differing status comes
  // from how the token is presented and not from the token.
  const std::string token = admin();
  struct Case {
    std::string name;
    Headers headers;
    unsigned status;
  };
  // The scheme must be spelled "Bearer" exactly, and the cookie counts only together with
  // X-Cindervale-Request. A bearer token settles the matter: with an unknown one the answer is 401
  // although the cookie beside it is valid. Another scheme, such as Basic, leaves the cookie in
  // play.
  const Case cases[] = {
      {"no credentials", {}, 401},
      {"bearer token", {{"Authorization", "Bearer " + token}}, 200},
      {"lower-case scheme", {{"Authorization", "bearer " + token}}, 401},
      {"empty bearer token", {{"Authorization", "Bearer "}}, 401},
      {"unknown token", {{"Authorization", "Bearer cvt_nothing"}}, 401},
      {"cookie without the request header", {{"Cookie", "cindervale_session=" + token}}, 401},
      {"lower-case bearer and cookie without the request header",
       {{"Authorization", "bearer abc"}, {"Cookie", "cindervale_session=" + token}},
       401},
      {"cookie with the request header", {{"Cookie", "cindervale_session=" + token}, {"X-Cindervale-Request", "1"}}, 200},
      {"other scheme does not hide the cookie",
       {{"Authorization", "Basic eDp5"}, {"Cookie", "cindervale_session=" + token}, {"X-Cindervale-Request", "1"}},
       200},
      {"bearer header wins over the cookie",
       {{"Authorization", "Bearer cvt_nothing"}, {"Cookie", "cindervale_session=" + token}, {"X-Cindervale-Request", "1"}},
       401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const http::Response res = send("GET", "/v1/whoami", {}, c.headers);
    EXPECT_EQ(res.result_int(), c.status);
    expectJSONHeaders(res);
    // Every refusal has the same body, so the caller can't tell a missing token from an unknown
    // one.
    if (c.status == 401) {
      EXPECT_EQ(res.body(), "{\"error\":\"unauthenticated\"}\n");
    }
  }
}

TEST_F(ServerTest, WhoAmI) {
  http::Response res = sendAs(admin(), "GET", "/v1/whoami");
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(res.body(), "{\"identity\":\"admin\",\"kind\":\"user\"}\n");
  // The identity is created before the baseline is read, so entries left by its creation can't
  // count towards the difference checked below.
  const std::string token = newcomer("ci");
  // Relies on after=-1 with limit=1 giving the latest entry. Were it the oldest, both reads would
  // return the same seq. If the latest is 7 here, the second read must find 8; an entry written by
  // whoami would make it 9.
  const auto before = parseBody(sendAs(admin(), "GET", "/v1/audit?after=-1&limit=1")).as_array()[0].at("seq");
  res = sendAs(token, "GET", "/v1/whoami");
  EXPECT_EQ(res.body(), "{\"identity\":\"ci\",\"kind\":\"machine\"}\n");
  // No audit entry besides the one of reading the log again.
  const auto after = parseBody(sendAs(admin(), "GET", "/v1/audit?after=-1&limit=1")).as_array()[0].at("seq");
  EXPECT_EQ(after.as_int64(), before.as_int64() + 1);
}

// Calls requestToken directly, without a server, so the token it picks is visible and not merely
// the status that results from it.
TEST_F(ServerTest, RequestToken) {
  struct Case {
    Headers headers;
    std::optional<std::string> token;
  };
  // Exactly one blank after "Bearer" is removed and the rest is kept as it is, so two blanks leave
  // " abc". For the cookie, X-Cindervale-Request may have any value but an empty one. Cookie lines
  // are searched in order and the first cookie of that name decides: if it is empty there is no
  // token, even when a second one has a value. Cookie names are case-sensitive, and surrounding
  // quotes are taken off.
  const Case cases[] = {
      {{{"Authorization", "Bearer abc"}}, "abc"},
      {{{"Authorization", "Bearer x y"}}, "x y"},
      // Header values lose their trailing blanks on the way in, so "Bearer "
      // arrives as "Bearer": no token, which is 401 just like an empty one.
      {{{"Authorization", "Bearer "}}, std::nullopt},
      {{{"Authorization", "Bearer  abc"}}, " abc"},
      {{{"Authorization", "bearer abc"}}, std::nullopt},
      {{{"Authorization", "Bearerabc"}}, std::nullopt},
      {{{"Cookie", "cindervale_session=tok"}}, std::nullopt},
      {{{"Cookie", "cindervale_session=tok"}, {"X-Cindervale-Request", ""}}, std::nullopt},
      {{{"Cookie", "cindervale_session=tok"}, {"X-Cindervale-Request", "yes"}}, "tok"},
      {{{"Cookie", "a=1; cindervale_session=tok; b=2"}, {"X-Cindervale-Request", "1"}}, "tok"},
      {{{"Cookie", "a=1"}, {"Cookie", "cindervale_session=second-line"}, {"X-Cindervale-Request", "1"}}, "second-line"},
      {{{"Cookie", "cindervale_session=first; cindervale_session=second"}, {"X-Cindervale-Request", "1"}}, "first"},
      {{{"Cookie", "cindervale_session=; cindervale_session=second"}, {"X-Cindervale-Request", "1"}}, std::nullopt},
      {{{"Cookie", "cindervale_session=\"quoted\""}, {"X-Cindervale-Request", "1"}}, "quoted"},
      {{{"Cookie", "Cindervale_Session=tok"}, {"X-Cindervale-Request", "1"}}, std::nullopt},
      {{{"Authorization", "Basic eDp5"}, {"Cookie", "cindervale_session=tok"}, {"X-Cindervale-Request", "1"}}, "tok"},
      {{{"Authorization", "Bearer hdr"}, {"Cookie", "cindervale_session=tok"}, {"X-Cindervale-Request", "1"}}, "hdr"},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    const http::Request req = makeRequest("GET", "/", {}, c.headers);
    // Comparing optionals keeps "no token" apart from an empty token; a result of "" where nullopt
    // is expected fails.
    EXPECT_EQ(requestToken(req), c.token) << req.base();
  }
}

TEST_F(ServerTest, ClientIP) {
  struct Case {
    std::string header;  // the configured header name
    Headers lines;
    std::string peer;
    std::string want;
  };
  const Case cases[] = {
      {"Fly-Client-IP", {{"Fly-Client-IP", "10.0.0.1, 10.0.0.2"}, {"Fly-Client-IP", "10.0.0.3"}}, "192.0.2.1:4000", "10.0.0.3"},
      {"Fly-Client-IP", {{"fly-client-ip", "10.0.0.1,  2001:DB8::5 "}}, "192.0.2.1:4000", "2001:db8::5"},
      {"X-Forwarded-For", {{"X-Forwarded-For", "::ffff:192.0.2.9"}}, "192.0.2.1:4000", "192.0.2.9"},
      {"X-Forwarded-For", {{"X-Forwarded-For", "fe80::1%eth0"}}, "192.0.2.1:4000", "fe80::1"},
      {"Fly-Client-IP", {{"Fly-Client-IP", "not-an-address"}}, "192.0.2.1:4000", "192.0.2.1"},
      {"Fly-Client-IP", {{"Fly-Client-IP", "10.0.0.1,"}}, "192.0.2.1:4000", "192.0.2.1"},
      {"Fly-Client-IP", {{"Fly-Client-IP", "10.0.0.1:80"}}, "192.0.2.1:4000", "192.0.2.1"},
      {"Fly-Client-IP", {}, "192.0.2.1:4000", "192.0.2.1"},
      {"", {{"Fly-Client-IP", "10.0.0.3"}}, "192.0.2.1:4000", "192.0.2.1"},  // not configured
      {"", {}, "[::ffff:192.0.2.7]:51000", "192.0.2.7"},
      {"", {}, "[2001:DB8::7]:51000", "2001:db8::7"},
      {"", {}, "[fe80::1%eth0]:1", "fe80::1"},
      {"", {}, "192.0.2.1", "192.0.2.1"},
      {"", {}, "unix-socket", "unix-socket"},
      {"", {}, "some-host:80", "some-host"},
  };
  for (const Case& c : cases) {
    // The header name is fixed when a Server is constructed, so each case needs its own; the vault
    // behind them is shared.
    const Server server(*vault_, c.header);
    const http::Request req = makeRequest("GET", "/", {}, c.lines);
    const http::Connection conn{.peer = c.peer};
    const Call call{req, conn, "/", "", {}};
    EXPECT_EQ(server.clientIP(call), c.want) << c.header << " " << c.peer;
  }
}

// Gives Sample a second level, so the cases can show that unknown fields are refused and names
// matched without regard to case inside list elements too.
struct Inner {
  std::string name;
  static constexpr auto jsonFields = std::make_tuple(json::field("name", &Inner::name));
};
// Covers a string, a number and a list of records. The width of count matters: 10000000000 is
// above the int32_t maximum of 2147483647 and must be refused, not cut down.
struct Sample {
  std::string name;
  int32_t count = 0;
  std::vector<Inner> items;
  static constexpr auto jsonFields = std::make_tuple(json::field("name", &Sample::name), json::field("count", &Sample::count),
                                                     json::field("items", &Sample::items));
};

TEST_F(ServerTest, DecodeIsStrict) {
  struct Case {
    std::string body;
    bool ok;
    std::string name;  // when ok
  };
  // Strict about fields and types, lenient about absence. An unknown field, a number given as text
  // or a fraction for an integer fails, while null or {} yields a Sample with its defaults. An
  // empty or blank body is not the same as null and fails.
  const Case cases[] = {
      {R"({"name":"x"})", true, "x"},
      {R"({"NAME":"x"})", true, "x"},
      {R"({"Name":"x","items":[{"NaMe":"y"}]})", true, "x"},
      {R"({"name":"x"} {"name":"ignored"} garbage)", true, "x"},  // one value is read
      {R"({"name":null})", true, ""},
      {"null", true, ""},
      {"{}", true, ""},
      {"", false, ""},
      {"   ", false, ""},
      {"{", false, ""},
      {"[]", false, ""},
      {R"("text")", false, ""},
      {R"({"name":"x","extra":1})", false, ""},
      {R"({"items":[{"name":"y","extra":1}]})", false, ""},  // at every level
      {R"({"name":1})", false, ""},
      {R"({"count":"1"})", false, ""},
      {R"({"count":10000000000})", false, ""},
      {R"({"count":1.5})", false, ""},
  };
  const http::Connection conn = test::localPeer();
  for (const Case& c : cases) {
    const http::Request req = makeRequest("POST", "/", c.body);
    const Call call{req, conn, "/", "", {}};
    const Result<Sample> got = decode<Sample>(call);
    EXPECT_EQ(got.has_value(), c.ok) << c.body;
    if (got && c.ok) {
      EXPECT_EQ(got->name, c.name);
    }
    // Whatever was wrong with the body, the caller gets one and the same message.
    if (!got) {
      EXPECT_EQ(got.error().kind, ErrorKind::InvalidRequest);
      EXPECT_EQ(got.error().message, "invalid request: body is not the expected JSON");
    }
  }
  // The body used with this flag is one that decodes without it, so the flag alone must cause the
  // failure.
  http::Connection over = conn;
  over.bodyTooLarge = true;
  const http::Request req = makeRequest("POST", "/", R"({"name":"x"})");
  EXPECT_FALSE((decode<Sample>(Call{req, over, "/", "", {}})));
}

TEST_F(ServerTest, TimeParameters) {
  // Results are nanoseconds since the Unix epoch, and an empty parameter gives 0 instead of an
  // error. The offset is applied: 19:00:00.5+01:00 is 18:00:00.5 in UTC, hence 1797444000 seconds
  // and 500000000 nanoseconds. A date alone, a blank in place of the T or a missing zone is
  // refused.
  const std::pair<std::string, std::optional<int64_t>> cases[] = {
      {"", 0},
      {"2026-12-16T18:00:00Z", 1797444000'000000000},
      {"2026-12-16T19:00:00.5+01:00", 1797444000'500000000},
      {"2026-12-16T18:00:00.123456789Z", 1797444000'123456789},
      {"2026-12-16", std::nullopt},
      {"2026-12-16 18:00:00Z", std::nullopt},
      {"2026-12-16T18:00:00", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    const Result<int64_t> got = parseTime(text);
    if (want) {
      // ASSERT, because reading the value of a failed result on the next line would not be valid.
      // It also ends the loop at the first bad row.
      ASSERT_TRUE(got) << text;
      EXPECT_EQ(*got, *want) << text;
    } else {
      ASSERT_FALSE(got) << text;
      EXPECT_EQ(got.error().message, "invalid request: time must be RFC 3339, like 2026-12-16T18:00:00Z");
    }
  }
}

TEST_F(ServerTest, DurationParameters) {
  constexpr int64_t s = ::cv::test::kSecond;
  // Parts add up, so 1h30m is 3600 + 1800 = 5400 seconds. A unit is required except for a plain 0,
  // and there is none for days: thirty days are written 720h. Negative values parse, so a caller
  // that needs a positive duration has to check that itself.
  const std::pair<std::string, std::optional<int64_t>> cases[] = {
      {"", 0},         {"0", 0},          {"15m", 900 * s},      {"1h30m", 5400 * s}, {"2.5h", 9000 * s},
      {"720h", 2592000 * s}, {"-1m", -60 * s}, {"1500ms", 1500'000'000}, {"1d", std::nullopt},
      {"15", std::nullopt},  {"m", std::nullopt}, {"1 h", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    const Result<int64_t> got = parseDuration(text);
    if (want) {
      ASSERT_TRUE(got) << text;
      EXPECT_EQ(*got, *want) << text;
    } else {
      ASSERT_FALSE(got) << text;
      EXPECT_EQ(got.error().message, "invalid request: duration must look like 15m or 8h");
    }
  }
}

TEST_F(ServerTest, WriteJSON) {
  http::Response res;
  // Values set beforehand must be replaced, not joined by a second line; the count of Content-Type
  // below checks that.
  res.set("Content-Type", "text/html");
  res.set("Cache-Control", "max-age=60");
  writeJSON(res, Status::created,
            std::map<std::string, std::string>{{"z", "last"}, {"a", "<b>&amp;\u2028\u2029"}, {"B", "upper"}});
  EXPECT_EQ(res.result_int(), 201u);
  expectJSONHeaders(res);
  EXPECT_EQ(res.count("Content-Type"), 1u);
  // The map is written in byte order, which puts "B" before "a". The characters <, > and & and the
  // separators U+2028 and U+2029 come out as escapes, so the text can't close a tag or break a
  // line if it lands in a page or script. Only the & of "&amp;" is escaped; "amp;" stays.
  EXPECT_EQ(res.body(), "{\"B\":\"upper\",\"a\":\"\\u003cb\\u003e\\u0026amp;\\u2028\\u2029\",\"z\":\"last\"}\n");

  // Records keep their declared order and leave out the empty fields so marked.
  vault::Secret secret{.path = "/", .name = "DB", .version = 2, .createdAt = 1797444000'120000000};
  // Reuses the response, so status and body of the first call must be gone. The 120000000
  // nanoseconds appear as .12, without trailing zeros.
  writeJSON(res, Status::ok, secret);
  EXPECT_EQ(res.body(), R"({"path":"/","name":"DB","version":2,"created_at":"2026-12-16T18:00:00.12Z"})"
                        "\n");
  // An empty list is written as null, not [], and clients have to accept that.
  EXPECT_EQ(listJSON(std::vector<vault::Secret>{}), "null");
}

TEST_F(ServerTest, WriteErr) {
  struct Case {
    Error err;
    unsigned status;
    std::string body;
  };
  // Two kinds hold back their detail: "token expired" becomes plain "unauthenticated", and the
  // sqlite text becomes "internal error". The others show their message, with wrapped context in
  // front. NeedsApproval alone adds a code that a client can test for without comparing text.
  const Case cases[] = {
      {Error::of(ErrorKind::Unauthenticated, "token expired"), 401, R"({"error":"unauthenticated"})"},
      {Error::of(ErrorKind::PermissionDenied), 403, R"({"error":"permission denied"})"},
      {Error::of(ErrorKind::PermissionDenied).wrap("secrets:write app/dev/DB"), 403,
       R"({"error":"secrets:write app/dev/DB: permission denied"})"},
      {Error::of(ErrorKind::NeedsApproval), 403,
       R"({"code":"needs_approval","error":"this location requires approval: open a change request instead"})"},
      {Error::of(ErrorKind::NotFound, "project app"), 404, R"({"error":"not found: project app"})"},
      {invalid("version must be a positive number"), 400, R"({"error":"invalid request: version must be a positive number"})"},
      {Error::of(ErrorKind::AlreadyExists, "identity ci"), 409, R"({"error":"already exists: identity ci"})"},
      {external(Error{ErrorKind::ExternalFailure, "github: 503 Service Unavailable"}), 502,
       R"({"error":"github: 503 Service Unavailable"})"},
      {Error::internal("sqlite: disk I/O error"), 500, R"({"error":"internal error"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err.message);
    http::Response res;
    // Capturing starts before the call and is ended in each round, since googletest allows only
    // one stderr capture at a time.
    testing::internal::CaptureStderr();
    writeErr(res, c.err);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(res.body(), c.body + "\n");
    expectJSONHeaders(res);
    if (c.status == 500) {
      // regex_match has to cover the whole log, so exactly one line is written, with the detail
      // the body leaves out.
      EXPECT_TRUE(std::regex_match(log, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d internal error: sqlite: disk I/O error\n)")))
          << log;
    } else {
      // Ordinary refusals leave no log line, and neither does the failure of an outside service
      // with its 502.
      EXPECT_EQ(log, "");
    }
  }
}

TEST_F(ServerTest, StorageFailureAnswersInternalError) {
  // The token must be obtained while the vault is still open; afterwards the request fails on
  // storage, not on a missing login.
  const std::string token = admin();
  ASSERT_TRUE(vault_->Close());
  testing::internal::CaptureStderr();
  const http::Response res = sendAs(token, "GET", "/v1/projects");
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(res.result_int(), 500u);
  EXPECT_EQ(res.body(), "{\"error\":\"internal error\"}\n");
  // The storage layer's wording is left open, but it must fit on one line and be logged once.
  EXPECT_TRUE(std::regex_match(log, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d internal error: [^\n]+\n)"))) << log;
}

TEST_F(ServerTest, BrowserPage) {
  // The policy starts from 'none' and allows only the page's own origin, with no exception for
  // inline code. Cache-Control is no-cache here, whereas JSON answers carry no-store.
  const std::pair<std::string, std::string> pageHeaders[] = {
      {"Content-Security-Policy",
       "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
       "form-action 'self'; frame-ancestors 'none'; base-uri 'none'"},
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
      {"Referrer-Policy", "no-referrer"},
      {"Cross-Origin-Opener-Policy", "same-origin"},
      {"Cache-Control", "no-cache"},
  };
  // The headers must also be on the redirect and the 404s. An unknown path under /v1/ is included:
  // it is answered with the page's headers, not the JSON ones.
  const std::tuple<std::string, std::string, unsigned> cases[] = {
      {"GET", "/", 200}, {"HEAD", "/", 200}, {"GET", "/favicon.ico", 404}, {"GET", "/index.html", 301},
      {"GET", "/v1/nothing", 404},
  };
  for (const auto& [method, target, status] : cases) {
    SCOPED_TRACE(method + " " + target);
    const http::Response res = send(method, target);
    EXPECT_EQ(res.result_int(), status);
    for (const auto& [name, value] : pageHeaders) EXPECT_EQ(header(res, name), value) << name;
  }
  const http::Response page = send("GET", "/");
  EXPECT_EQ(header(page, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body().find("<title>cindervale</title>"), std::string::npos);
  // Under script-src 'self' and style-src 'self' a browser ignores inline scripts and style
  // attributes. The script must therefore be a file of its own, and "style=" may not occur in the
  // page.
  EXPECT_NE(page.body().find("<script src=\"/app.js\"></script>"), std::string::npos);
  EXPECT_EQ(page.body().find("style="), std::string::npos);
}

}  // namespace
}  // namespace cv::api
