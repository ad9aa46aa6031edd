// Single sign-on end to end: the real server, a real OpenID provider
// (oidc-provider) and a real browser (Debian's chromium driven by
// playwright-core), through the browser sign-in and the command-line login
// with its loopback listener, and the refusals that matter.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "cli/e2e_server.h"
#include "net/outbound.h"
#include "peers/peers.h"
#include "vault/identity/sso.h"

namespace cv::test {
namespace {

namespace bj = boost::json;
// One certificate authority, one server and one OpenID provider serve the whole suite, and the
// tests drive them with admin commands, plain requests and a browser helper that reports back as
// JSON. A sign-in starts at /v1/sso/start, goes through the provider and returns to the callback;
// for a command-line login it then goes on to a loopback address with a code that is exchanged for
// a session. Outcomes are checked from several sides: what the browser saw, what the command
// printed and what the audit log holds. The provider has to exist before single sign-on is
// configured, since its URL is the issuer.
const std::string kExe = CINDERVALE_EXE;

class SSO : public E2ETest {
 protected:
  // Without chromium nothing is started and the static pointers stay null, so only the recorded
  // peers_ state may be used after that; SetUp consults it before each test body.
  static void SetUpTestSuite() {
    if (chromiumProgram().empty()) {
      peers_ = PeerState::missing("chromium is not installed (scripts/install-deps installs it)");
      return;
    }
    peers_ = startPeers(startSuite);
  }
  // Constructing the server settles its address but does not start it. The provider can therefore
  // be given the callback URL first, and the settings are sent once the server runs. The ASSERT
  // macros return from this function early, which is why it returns void.
  static void startSuite() {
    ca_ = new TestCA;
    // Classical groups too, so that the test's own requests (libcurl) get through.
    server_ = new E2EServer({.host = "127.0.0.1",
                             .certPem = ca_->certPem,
                             .keyPem = ca_->keyPem,
                             .caPem = ca_->caPem,
                             .flags = {"--tls-allow-classical", "--outbound-cacert", ca_->caPem}});
    // The file ends in a newline while the provider is given the secret without one, so sign-ins
    // work only if the server side drops it.
    const std::string secret = write("client-secret", "provider-client-secret\n");
    // Each account exercises one rule: jane has capitals and a plus sign in her address, linked
    // belongs to an identity made beforehand, eve is outside the allowed domains, sub-domain is
    // below an allowed one, and unverified has an allowed domain but an unconfirmed address.
    provider_ = new ProviderPeer(*ca_, "provider-client-secret", addr() + "/v1/sso/callback",
                                 bj::object{{"jane", {{"email", "Jane.Doe+x@Example.com"}, {"email_verified", true}}},
                                            {"linked", {{"email", "pat@example.com"}, {"email_verified", true}}},
                                            {"eve", {{"email", "eve@other.org"}, {"email_verified", true}}},
                                            {"sub-domain", {{"email", "sam@eu.example.com"}, {"email_verified", true}}},
                                            {"unverified", {{"email", "una@example.com"}, {"email_verified", false}}}});
    ASSERT_NO_FATAL_FAILURE(server_->start());
    // The trailing slash, the capitals and the space after the comma are deliberate: the redirect
    // URI printed below must not contain a double slash, and the domains must come back in normal
    // form.
    const Outcome set = admin({"sso", "set", "--issuer", provider_->url(), "--client-id", "cindervale",
                               "--client-secret-file", secret, "--public-url", addr() + "/", "--domain",
                               "Example.COM, example.org", "--auto-provision", "--default-role", "viewer"});
    ASSERT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(set.out, "single sign-on configured; register this redirect URI with the provider:\n  " + addr() +
                           "/v1/sso/callback\n");
  }
  // The base class is torn down first, while the provider and the authority's files still exist.
  // When the suite never started, both deletes act on null and do nothing.
  static void TearDownTestSuite() {
    E2ETest::TearDownTestSuite();
    delete provider_;
    delete ca_;
  }
  void SetUp() override { CV_NEED_PEERS(peers_); }

  static std::string addr() { return server().addr(); }
  // The extra entries are applied last, so a caller can replace the address or the authority as
  // well as add variables.
  static EnvChanges clientEnv(EnvChanges extra = {}) {
    EnvChanges env = cleanEnv({{"CINDERVALE_ADDR", addr()}, {"CINDERVALE_CACERT", ca_->caPem}});
    for (auto& [k, v] : extra) env[k] = v;
    return env;
  }
  static Outcome admin(const std::vector<std::string>& args) {
    return runProgram(kExe, args, clientEnv({{"CINDERVALE_CRED_FILE", file("v/admin.cred")}}));
  }
  // An error in the helper's report is recorded but the report is still returned; callers that
  // then read a missing key with at() get an exception.
  static bj::object browse(std::string_view mode, const std::string& start, std::string_view login,
                           EnvChanges extra = {}) {
    bj::object out = runBrowser(mode, start, login, ca_->certPem, std::move(extra));
    EXPECT_FALSE(out.contains("error")) << bj::serialize(out);
    return out;
  }
  // A request of the test itself to the server.
  static net::OutboundResponse request(std::string method, std::string path, std::string body = {},
                                       std::vector<std::string> headers = {}) {
    const net::Outbound client(net::OutboundOptions{.caFile = ca_->caPem});
    auto r = client.send(net::OutboundRequest{
        .method = std::move(method), .url = addr() + path, .headers = std::move(headers), .body = std::move(body)});
    // Only a failure to get an answer counts here. Statuses such as 400 or 401 come back as
    // ordinary responses for the caller to compare, and a failed send yields a default response
    // instead of dereferencing an empty result.
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : net::OutboundResponse{};
  }
  // The exit status is not looked at, so a failed listing shows up as text that cannot be found.
  static std::string auditText() { return admin({"audit", "list"}).out; }

  static inline TestCA* ca_ = nullptr;
  static inline ProviderPeer* provider_ = nullptr;
  static inline PeerState peers_;
};

// The person signing in sees this same text whatever the cause; the reason itself goes to the
// audit log.
const std::string kRefusal =
    "Sign-in was refused. Ask an administrator to check the audit log for the reason, then try again.";

TEST_F(SSO, BrowserSignInProvisionsAndLinks) {
  EXPECT_EQ(request("GET", "/v1/sso/enabled").body, "{\"enabled\":true}\n");
  const Outcome shown = admin({"sso", "show"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  const bj::value settings = bj::parse(shown.out);
  // The single argument "Example.COM, example.org" was split at the comma, trimmed and lowercased.
  EXPECT_EQ(settings.at("allowed_domains"), (bj::array{"example.com", "example.org"}));
  EXPECT_FALSE(settings.as_object().contains("client_secret"));

  // A new address is provisioned as a user with the default role.
  bj::object jane = browse("browser", addr() + "/v1/sso/start", "jane");
  EXPECT_EQ(jane.at("url").as_string(), addr() + "/");
  EXPECT_EQ(jane.at("whoami").at("status").as_int64(), 200);
  // The identity's name comes from the part before the @: Jane.Doe+x is lowercased, and the dot
  // and the plus sign become hyphens, giving jane-doe-x. The audit entry keeps the address itself,
  // only lowercased.
  EXPECT_EQ(jane.at("whoami").at("body").as_string(), "{\"identity\":\"jane-doe-x\",\"kind\":\"user\"}\n");
  EXPECT_NE(auditText().find("email=jane.doe+x@example.com provisioned=true cli=false"), std::string::npos);
  const Outcome bindings = admin({"bindings"});
  EXPECT_TRUE(std::regex_search(bindings.out, std::regex("jane-doe-x +viewer"))) << bindings.out;

  // An existing identity is found by its address.
  ASSERT_EQ(admin({"identity", "create", "pat", "--kind", "user"}).status, 0);
  // The stored address is trimmed and lowercased, which makes it equal to the one the provider
  // reports for the account "linked". The sign-in below therefore lands on pat and provisions
  // nobody.
  const Outcome linked = admin({"identity", "set-email", "pat", " PAT@example.com "});
  ASSERT_EQ(linked.status, 0) << linked.err;
  EXPECT_EQ(linked.out, "pat now signs in by single sign-on as pat@example.com\n");
  bj::object pat = browse("browser", addr() + "/v1/sso/start", "linked");
  EXPECT_EQ(pat.at("whoami").at("body").as_string(), "{\"identity\":\"pat\",\"kind\":\"user\"}\n");

  const Outcome bad = admin({"identity", "set-email", "pat", "not an address"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "cindervale: invalid request: \"not an address\" is not an email address\n");
  // Leaving the address out is a usage error, whereas an empty address, as in the next call, is a
  // valid request that removes the link.
  EXPECT_EQ(admin({"identity", "set-email", "pat"}).err, "cindervale: identity set-email needs: NAME EMAIL\n");
  const Outcome unlinked = admin({"identity", "set-email", "pat", ""});
  EXPECT_EQ(unlinked.status, 0) << unlinked.err;
  EXPECT_EQ(unlinked.out, "pat no longer signs in by single sign-on\n");
}

TEST_F(SSO, CommandLineLogin) {
  // An xdg-open that notes what it was given, lets another local program
  // knock on the loopback port first, then hands the page to the browser,
  // which signs in and confirms.
  const std::string bin = file("bin");
  std::filesystem::create_directories(bin);
  // The port is dug out of the percent-encoded redirect inside the page, as the login picks it at
  // run time. None of the four requests carries a genuine code.
  const std::string knock = write("bin/knock.mjs", R"(
import fs from "node:fs";
const [page, out] = process.argv.slice(2);
const port = /127\.0\.0\.1%3A(\d+)%2Fcallback/.exec(fs.readFileSync(page, "utf8"))[1];
const statuses = {};
for (const path of ["/callback?code=forged-by-another-program", "/callback?code=%FF", "/callback", "/elsewhere?code=x"]) {
  statuses[path] = (await fetch(`http://127.0.0.1:${port}${path}`)).status;
}
fs.writeFileSync(out, JSON.stringify({ mode: (fs.statSync(page).mode & 0o777).toString(8), statuses }));
)");
  const std::string node = "\"" + nodeProgram() + "\"";
  // The shell waits for the knock to finish before it replaces itself with the browser, so the
  // stray requests always reach the listener ahead of the real sign-in.
  const std::string opener =
      write("bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + file("opener-args") + "\"\n" + node + " \"" + knock +
                                "\" \"$1\" \"" + file("knock.json") + "\"\nexec " + node + " \"" + testsDir() +
                                "/peers/browser.mjs\" cli \"file://$1\" pat > \"" + file("browser.json") + "\" 2>&1\n");
  ::chmod(opener.c_str(), 0755);
  // "open" is looked for first; the system may have one of its own.
  std::filesystem::copy_file(opener, bin + "/open");
  ASSERT_EQ(admin({"identity", "create", "pat", "--kind", "user"}).status, 0);
  ASSERT_EQ(admin({"identity", "set-email", "pat", "pat@example.com"}).status, 0);
  ASSERT_EQ(admin({"bind", "pat", "developer"}).status, 0);
  ASSERT_EQ(admin({"project", "create", "web", "--envs", "dev"}).status, 0);
  const std::string value = write("value", "s3cret");
  // The shell opens the value file as standard input; passing both paths as $0 and $1 avoids
  // quoting them inside the script.
  ASSERT_EQ(runProgram("/bin/sh", {"-c", "exec \"$0\" set DB -p web -e dev < \"$1\"", kExe, value},
                       clientEnv({{"CINDERVALE_CRED_FILE", file("v/admin.cred")}}))
                .status,
            0);

  const std::string config = file("config");
  const EnvChanges person = clientEnv({{"XDG_CONFIG_HOME", config},
                                       {"PATH", bin + ":" + std::string(std::getenv("PATH"))},
                                       {"SPKI", spkiHash(ca_->certPem)},
                                       {"CHROMIUM", chromiumProgram()}});
  const Outcome login = runProgram(kExe, {"login"}, person, std::chrono::seconds(150));
  ASSERT_EQ(login.status, 0) << login.err << "\n" << std::ifstream(file("browser.json")).rdbuf();
  EXPECT_TRUE(std::regex_match(login.out, std::regex("signed in as pat until [A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} \\d{4} "
                                                     "\\d\\d:\\d\\d:\\d\\d [A-Z+0-9-]+\n")))
      << login.out;
  EXPECT_TRUE(login.err.starts_with("Opening your browser to sign in. If it does not open, visit:\n\n  " + addr() +
                                    "/v1/sso/start?cli_challenge="))
      << login.err;
  // The browser writes its report once it has closed, after the login ended.
  std::string browser;
  // Waits up to 30 seconds, 300 rounds of 100 ms, and takes the first newline as the sign of a
  // written report. The file is read afresh each round.
  for (int i = 0; i < 300 && browser.find('\n') == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    browser.assign(std::istreambuf_iterator<char>(std::ifstream(file("browser.json")).rdbuf()), {});
  }
  EXPECT_NE(browser.find("Sign in a command-line program as pat?"), std::string::npos) << browser;
  EXPECT_NE(browser.find("You are signed in to cindervale. You can close this tab."), std::string::npos) << browser;

  // The opener was given only a page of this user's, gone once the login
  // ended; the requests that were not the awaited sign-in were turned away.
  std::string args(std::istreambuf_iterator<char>(std::ifstream(file("opener-args")).rdbuf()), {});
  EXPECT_TRUE(args.ends_with("/sign-in.html\n")) << args;
  // Arguments can be seen in process listings, so neither the loopback port nor the challenge may
  // appear in them; they belong in the page, whose mode is checked below.
  EXPECT_EQ(args.find("127.0.0.1"), std::string::npos) << args;
  EXPECT_EQ(args.find("challenge"), std::string::npos) << args;
  struct stat page{};
  // The recorded argument ends in the newline that printf added; it is cut off to get the path,
  // and stat must then fail.
  EXPECT_NE(::stat(args.substr(0, args.size() - 1).c_str(), &page), 0);
  const bj::value knocked = bj::parse(std::string(std::istreambuf_iterator<char>(std::ifstream(file("knock.json")).rdbuf()), {}));
  EXPECT_EQ(knocked.at("mode"), "600");
  // The right path with a wrong, malformed or absent code gives 400, and another path gives 404.
  // The login succeeded after all four, so a stray request does not end its wait.
  EXPECT_EQ(knocked.at("statuses"), (bj::object{{"/callback?code=forged-by-another-program", 400},
                                                 {"/callback?code=%FF", 400},
                                                 {"/callback", 400},
                                                 {"/elsewhere?code=x", 404}}));

  const std::string session = config + "/cindervale/session.json";
  struct stat st{};
  ASSERT_EQ(::stat(session.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((config + "/cindervale").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const bj::value saved = bj::parse(std::string((std::istreambuf_iterator<char>(std::ifstream(session).rdbuf())), {}));
  EXPECT_EQ(saved.at("addr").as_string(), addr());
  EXPECT_EQ(saved.at("identity").as_string(), "pat");

  const Outcome got = runProgram(kExe, {"get", "DB", "-p", "web", "-e", "dev"}, person);
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, "s3cret\n");
  EXPECT_NE(auditText().find("command-line sign-in confirmed in the browser port="), std::string::npos);

  const Outcome out = runProgram(kExe, {"logout"}, person);
  EXPECT_EQ(out.out, "logged out\n");
  EXPECT_NE(::stat(session.c_str(), &st), 0);
  // With the session file gone the same command fails, while a second logout merely says that
  // there is nothing to do.
  EXPECT_EQ(runProgram(kExe, {"get", "DB", "-p", "web", "-e", "dev"}, person).status, 1);
  EXPECT_EQ(runProgram(kExe, {"logout"}, person).out, "not logged in\n");
}

TEST_F(SSO, CodeExchangeNeedsTheVerifierOnce) {
  const std::string verifier = "a-verifier-that-only-this-test-knows-0123456789";
  // Only the hash of the verifier travels with the start request; the verifier itself is shown at
  // the exchange. The test opens no listener on the redirect's port and reads the URL from the
  // browser's report.
  const std::string start = addr() + "/v1/sso/start?cli_challenge=" + vault::s256(verifier) +
                            "&cli_redirect=http%3A%2F%2F127.0.0.1%3A45678%2Fcallback";
  ASSERT_EQ(admin({"identity", "create", "pat", "--kind", "user"}).status, 0);
  ASSERT_EQ(admin({"identity", "set-email", "pat", "pat@example.com"}).status, 0);
  // Each call performs a whole sign-in and yields a new code. Everything after "code=" is taken,
  // five characters past the match, so the code has to be the last parameter.
  auto codeOf = [&] {
    bj::object seen = browse("capture", start, "linked");
    const bj::value* loop = seen.if_contains("loopback");
    // A missing or null loopback entry becomes an empty string, so the prefix check below reports
    // it along with the full browser output.
    const std::string url(loop && loop->is_string() ? loop->as_string() : "");
    EXPECT_TRUE(url.starts_with("http://127.0.0.1:45678/callback?code=")) << bj::serialize(seen);
    return url.substr(url.find("code=") + 5);
  };
  auto exchange = [&](const std::string& code, const std::string& v) {
    return request("POST", "/v1/sso/exchange", bj::serialize(bj::object{{"code", code}, {"verifier", v}}),
                   {"Content-Type: application/json"});
  };
  const std::string code = codeOf();
  const auto wrong = exchange(code, verifier + "x");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body, "{\"error\":\"unauthenticated\"}\n");
  EXPECT_EQ(exchange(code, verifier).status, 401);  // used up by the wrong attempt

  // The first code is spent, so the successful exchange needs a sign-in of its own.
  const std::string second = codeOf();
  const auto good = exchange(second, verifier);
  ASSERT_EQ(good.status, 200) << good.body;
  EXPECT_EQ(bj::parse(good.body).at("identity").as_string(), "pat");
  EXPECT_EQ(exchange(second, verifier).status, 401);  // a code works once
}

TEST_F(SSO, Refusals) {
  struct Case {
    std::string_view login;
    std::string audit;
  };
  // The second case shows that a domain is compared as a whole: allowing example.com does not
  // admit eu.example.com.
  const Case cases[] = {
      {"eve", "email domain other.org is not allowed"},
      {"sub-domain", "email domain eu.example.com is not allowed"},
      {"unverified", "email una@example.com is not verified by the provider"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.login);
    bj::object seen = browse("browser", addr() + "/v1/sso/start", c.login);
    EXPECT_NE(std::string(seen.at("text").as_string()).find(kRefusal), std::string::npos) << bj::serialize(seen);
    EXPECT_NE(auditText().find(c.audit), std::string::npos) << c.audit;
  }

  // The provider's callback URL opened a second time.
  bj::object twice = browse("callback-twice", addr() + "/v1/sso/start", "linked-twice");
  EXPECT_EQ(twice.at("second").at("status").as_int64(), 401) << bj::serialize(twice);
  EXPECT_NE(auditText().find("unknown, reused or expired sign-in attempt"), std::string::npos);

  // A state that was never issued, with a cookie.
  const auto forged = request("GET", "/v1/sso/callback?state=forged&code=x", {}, {"Cookie: cindervale_sso=abc"});
  EXPECT_EQ(forged.status, 401);
  EXPECT_EQ(forged.body, kRefusal + "\n");
  EXPECT_EQ(forged.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_NE(forged.header("set-cookie").find("cindervale_sso=; Path=/v1/sso; Max-Age=0"), std::string::npos);

  // A confirmation posted from a browser that did not start the sign-in.
  const std::string start = addr() + "/v1/sso/start?cli_challenge=" + vault::s256("v") +
                            "&cli_redirect=http%3A%2F%2F127.0.0.1%3A45679%2Fcallback";
  bj::object other = browse("capture", start, "jane", {{"CONFIRM_WITH_FRESH_BROWSER", "1"}});
  ASSERT_TRUE(other.contains("confirmStatus")) << bj::serialize(other);
  EXPECT_EQ(other.at("confirmStatus").as_int64(), 401) << bj::serialize(other);
  // Null here means the browser was never sent on to the loopback address, so no code got out.
  EXPECT_TRUE(other.at("loopback").is_null());
  EXPECT_NE(auditText().find("the command-line sign-in was not confirmed in the browser that started it"),
            std::string::npos);

  // Bad command-line parameters are refused at the start.
  for (const std::string& query : std::vector<std::string>{"?cli_redirect=http%3A%2F%2F127.0.0.1%3A45679%2Fcallback",
                                  "?cli_challenge=" + vault::s256("v") + "&cli_redirect=http%3A%2F%2Flocalhost%3A45679%2Fcallback",
                                  "?cli_challenge=" + vault::s256("v") + "&cli_redirect=http%3A%2F%2F127.0.0.1%3A80%2Fcallback"}) {
    const auto r = request("GET", "/v1/sso/start" + query);
    EXPECT_EQ(r.status, 400) << query;
    EXPECT_EQ(r.body, "{\"error\":\"invalid request: bad command-line sign-in parameters\"}\n");
  }
}

}  // namespace
}  // namespace cv::test
