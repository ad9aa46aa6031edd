// The API client in process: the settling rules, logins and the saved
// sign-in, one call against a scripted server (errors, redirects, headers,
// TLS versions, groups and roots), childEnv, printable and the table writer.
#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "cli/client.h"
#include "cli/client_support.h"
#include "cli/scripted_server.h"
#include "common/text.h"
#include "tls/tls.h"

namespace cv::cli {
namespace {

using test::clean;
using test::Env;
using test::ok;
using test::Reply;
using test::ScopedEnv;
using test::ScratchDir;
using test::ScriptedServer;
using test::Seen;

// ------------------------------------------------------------ settling

TEST(Connect, SettlingRules) {
  ScratchDir dir;
  // The upper-case CLIENT_ID and the unknown key "extra" are deliberate: the cases below expect
  // cred_f to be read from this file, so key case must not matter and extra keys must not be an
  // error.
  const std::string full = dir.write("full.cred", R"({"addr":"https://file.example:8200","CLIENT_ID":"cred_f",
                                                     "client_secret":"cvs_f","extra":1})");
  // Holds neither an address nor a secret, to show what a partial file leaves at the default and
  // what it leaves empty.
  const std::string bare = dir.write("bare.cred", R"({"client_id":"cred_b"})");
  // Valid JSON but an array, so it is the shape that gets refused, not the syntax.
  const std::string bad = dir.write("bad.cred", "[1,2]");
  // A case with a non-empty error expects settle() to fail with exactly that text, and its addr,
  // id and secret are then not compared.
  struct Case {
    const char* name;
    Env env;
    std::string addr, id, secret, error;
  };
  const Case cases[] = {
      {"nothing set", {}, "http://127.0.0.1:8200", "", "", ""},
      {"variables", {{"CINDERVALE_ADDR", "https://v.example/"}, {"CINDERVALE_CLIENT_ID", "id"},
                     {"CINDERVALE_CLIENT_SECRET", "sec"}}, "https://v.example", "id", "sec", ""},
      {"trailing slashes and a prefix", {{"CINDERVALE_ADDR", "https://v.example/vault///"}}, "https://v.example/vault",
       "", "", ""},
      {"file address when the variable is empty", {{"CINDERVALE_CRED_FILE", full}}, "https://file.example:8200",
       "cred_f", "cvs_f", ""},
      {"variable wins over the file address", {{"CINDERVALE_CRED_FILE", full}, {"CINDERVALE_ADDR", "https://v"}},
       "https://v", "cred_f", "cvs_f", ""},
      {"file credential replaces the variables even when empty",
       {{"CINDERVALE_CRED_FILE", bare}, {"CINDERVALE_CLIENT_ID", "id"}, {"CINDERVALE_CLIENT_SECRET", "sec"}},
       "http://127.0.0.1:8200", "cred_b", "", ""},
      {"missing file", {{"CINDERVALE_CRED_FILE", dir.file("none")}}, "", "", "",
       "open " + dir.file("none") + ": no such file or directory"},
      {"not a credential file", {{"CINDERVALE_CRED_FILE", bad}}, "", "", "", bad + " is not a credential file"},
      {"not a URL", {{"CINDERVALE_ADDR", "ftp://x"}}, "", "", "", "CINDERVALE_ADDR \"ftp://x\" is not a URL"},
      {"no scheme", {{"CINDERVALE_ADDR", "127.0.0.1:8200"}}, "", "", "",
       "CINDERVALE_ADDR \"127.0.0.1:8200\" is not a URL"},
      {"plain HTTP beyond loopback", {{"CINDERVALE_ADDR", "http://10.0.0.5:8200"}}, "", "", "",
       "refusing to send a credential over plain HTTP to a non-loopback address"},
      {"plain HTTP to a name", {{"CINDERVALE_ADDR", "http://vault.example"}}, "", "", "",
       "refusing to send a credential over plain HTTP to a non-loopback address"},
      {"plain HTTP to localhost", {{"CINDERVALE_ADDR", "http://localhost:8200"}}, "http://localhost:8200", "", "", ""},
      {"plain HTTP to 127.0.0.2", {{"CINDERVALE_ADDR", "http://127.0.0.2"}}, "http://127.0.0.2", "", "", ""},
      {"plain HTTP to [::1]", {{"CINDERVALE_ADDR", "http://[::1]:8200/"}}, "http://[::1]:8200", "", "", ""},
  };
  for (const Case& c : cases) {
    // settle() reads the process environment, so the changes have to be in place before it runs.
    // They are undone at the end of each pass, before the next case sets its own.
    ScopedEnv env(clean(c.env));
    const Result<Settled> s = settle();
    if (!c.error.empty()) {
      // An unexpected success is compared as "no error", which makes the mismatch readable and
      // avoids asking a successful result for its error.
      EXPECT_EQ(s ? std::string("no error") : s.error().message, c.error) << c.name;
      continue;
    }
    // This has to be an ASSERT, because the lines after it dereference the result.
    ASSERT_TRUE(s) << c.name << ": " << s.error().message;
    EXPECT_EQ(s->addr, c.addr) << c.name;
    EXPECT_EQ(s->clientID, c.id) << c.name;
    EXPECT_EQ(std::string(s->clientSecret.begin(), s->clientSecret.end()), c.secret) << c.name;
  }
}

TEST(Connect, ClassicalOnlyForExactlyOneAndTheRootFile) {
  ScratchDir dir;
  // The switch is on for the text "1" alone. Other affirmative words and an empty value leave it
  // off.
  for (const auto& [value, allowed] : {std::pair{"1", true}, std::pair{"yes", false}, std::pair{"true", false},
                                       std::pair{"", false}}) {
    ScopedEnv env(clean({{"CINDERVALE_TLS_ALLOW_CLASSICAL", value}}));
    EXPECT_EQ(settle()->allowClassical, allowed) << value;
  }
  // The file exists and can be read but has no PEM block, which must be reported differently from
  // a file that is missing.
  const std::string empty = dir.write("empty.pem", "no certificates here\n");
  for (const auto& [path, error] :
       {std::pair{dir.file("missing.pem"), "open " + dir.file("missing.pem") + ": no such file or directory"},
        std::pair{empty, empty + " holds no certificates"}}) {
    ScopedEnv env(clean({{"CINDERVALE_CACERT", path}}));
    // Both problems surface from connect() itself, before a request is made, so a bad root file
    // cannot pass unnoticed until the first call.
    const Result<Connected> c = connect();
    EXPECT_EQ(c ? std::string("no error") : c.error().message, error);
  }
}

// ------------------------------------------------------------ logins

std::string sessionJSON(const std::string& addr, int64_t expiresAt) {
  // The token is the same fixed text for each session, so a client holding cvt_saved must have got
  // it from the saved sign-in.
  return json::encode(SavedSession{addr, "cvt_saved", "me", expiresAt});
}

// Checks the order in which newClient() looks for a token: OIDC when an identity is set, then a
// credential with both id and secret, then the saved sign-in. An identity without a token is an
// error and does not fall through to the next way.
TEST(NewClient, FirstApplicableWayToAToken) {
  ScratchDir dir;
  // Each login path answers with its own token, so the token in the client tells which way was
  // taken. The OIDC answer leaves out expires_at, and the login must succeed without it.
  ScriptedServer server([](const Seen& s) -> Reply {
    if (s.target == "/v1/auth/login") return {200, R"({"token":"cvt_cred","expires_at":"","identity":"ci"})"};
    if (s.target == "/v1/auth/oidc") return {200, R"({"token":"cvt_oidc","identity":"ci"})"};
    return {404, R"({"error":"not found"})"};
  });
  // Nanoseconds, the unit of the session's expiresAt: 3600 seconds times 10^9.
  const int64_t hour = 3600'000'000'000;
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const std::string addr = server.url();
  const std::string notLoggedIn =
      "not logged in: run \"cindervale login\", or set CINDERVALE_CRED_FILE, or CINDERVALE_IDENTITY for OIDC login";
  struct Case {
    const char* name;
    Env env;
    std::string session;  // written to the saved sign-in when not empty
    std::string token, error;
  };
  // A saved session counts only if its address equals the settled one and it has not expired. The
  // variable addr + "//" settles to addr and therefore matches, while a session saved for addr +
  // "/other" does not. An unusable session, malformed JSON included, gives the same "not logged
  // in" text as having none.
  const Case cases[] = {
      {"credential", {{"CINDERVALE_CLIENT_ID", "cred_1"}, {"CINDERVALE_CLIENT_SECRET", "cvs_1"}}, "", "cvt_cred", ""},
      {"OIDC wins over a credential",
       {{"CINDERVALE_IDENTITY", "ci"}, {"CINDERVALE_OIDC_TOKEN", "jwt"}, {"CINDERVALE_CLIENT_ID", "cred_1"},
        {"CINDERVALE_CLIENT_SECRET", "cvs_1"}},
       "", "cvt_oidc", ""},
      {"OIDC without a token", {{"CINDERVALE_IDENTITY", "ci"}}, "", "",
       "CINDERVALE_IDENTITY is set but there is no OIDC token: set CINDERVALE_OIDC_TOKEN or "
       "CINDERVALE_OIDC_TOKEN_FILE, or in GitHub Actions grant the job \"permissions: id-token: write\""},
      {"id without secret falls to the session", {{"CINDERVALE_CLIENT_ID", "cred_1"}}, sessionJSON(addr, now + hour),
       "cvt_saved", ""},
      {"saved sign-in", {}, sessionJSON(addr, now + hour), "cvt_saved", ""},
      {"address with trailing slashes matches", {{"CINDERVALE_ADDR", addr + "//"}}, sessionJSON(addr, now + hour),
       "cvt_saved", ""},
      {"session for another server", {}, sessionJSON(addr + "/other", now + hour), "", notLoggedIn},
      {"expired session", {}, sessionJSON(addr, now - hour), "", notLoggedIn},
      {"malformed session", {}, "{not json", "", notLoggedIn},
      {"no session", {}, "", "", notLoggedIn},
  };
  for (const Case& c : cases) {
    // The case's position in the array names its configuration folder, such as cfg-4 for the fifth
    // case, so a session written for one case cannot be found by another.
    const std::string config = dir.file(std::string("cfg-") + std::to_string(&c - cases));
    // ScratchDir::write takes a name relative to its folder, so the full path is cut back to its
    // last component before the session's location is appended.
    if (!c.session.empty()) dir.write(config.substr(config.rfind('/') + 1) + "/cindervale/session.json", c.session);
    Env env = clean(c.env);
    env["XDG_CONFIG_HOME"] = config;
    // Cases without an address of their own are pointed at the scripted server. An entry that is
    // present but holds no value means "remove the variable", so it counts as missing too.
    if (!env.contains("CINDERVALE_ADDR") || !env["CINDERVALE_ADDR"]) env["CINDERVALE_ADDR"] = addr;
    ScopedEnv scoped(env);
    const Result<Client> client = newClient();
    if (!c.error.empty()) {
      EXPECT_EQ(client ? std::string("no error") : client.error().message, c.error) << c.name;
    } else {
      ASSERT_TRUE(client) << c.name << ": " << client.error().message;
      EXPECT_EQ(client->token(), c.token) << c.name;
    }
  }
  // Two requests for ten cases: only the credential login and the OIDC login may reach the server.
  // The cases that use or reject a saved session, and the one that lacks an OIDC token, must be
  // decided locally.
  const std::vector<Seen> seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].body, R"({"client_id":"cred_1","client_secret":"cvs_1"})");
  EXPECT_EQ(seen[1].body, R"({"identity":"ci","token":"jwt"})");
}

TEST(NewClient, LoginFailuresAreWrapped) {
  ScriptedServer server([](const Seen&) -> Reply { return {401, R"({"error":"unauthenticated"})"}; });
  {
    // This block ends before the next variables are set, so the id and secret are gone when the
    // OIDC login is tried.
    ScopedEnv env(clean({{"CINDERVALE_ADDR", server.url()}, {"CINDERVALE_CLIENT_ID", "a"},
                         {"CINDERVALE_CLIENT_SECRET", "b"}}));
    EXPECT_EQ(newClient().error().message, "login: unauthenticated");
  }
  ScratchDir dir;
  // The white space around the token must be trimmed: the request checked below carries
  // jwt-from-file without the blanks and line breaks.
  const std::string tokenFile = dir.write("token", "  \n jwt-from-file \n");
  ScopedEnv env(clean({{"CINDERVALE_ADDR", server.url()}, {"CINDERVALE_IDENTITY", "ci"},
                       {"CINDERVALE_OIDC_TOKEN_FILE", tokenFile}}));
  EXPECT_EQ(newClient().error().message, "oidc login as ci: unauthenticated");
  // The last request is the one to look at, since the credential login above was recorded first by
  // the same server.
  EXPECT_EQ(server.seen().back().body, R"({"identity":"ci","token":"jwt-from-file"})");
}

TEST(OIDCToken, Sources) {
  ScratchDir dir;
  {
    // The file variable names a file that does not exist, so success shows that the direct token
    // wins and the file is not needed.
    ScopedEnv env(clean({{"CINDERVALE_OIDC_TOKEN", "direct"}, {"CINDERVALE_OIDC_TOKEN_FILE", dir.file("x")}}));
    EXPECT_EQ(oidcToken("https://a").value(), "direct");
  }
  {
    // With the direct token gone, the same missing file becomes an error instead of being skipped.
    ScopedEnv env(clean({{"CINDERVALE_OIDC_TOKEN_FILE", dir.file("x")}}));
    EXPECT_EQ(oidcToken("https://a").error().message, "open " + dir.file("x") + ": no such file or directory");
  }
  {
    // A request URL with plain http is refused, so the request token is not sent unencrypted.
    ScopedEnv env(clean({{"ACTIONS_ID_TOKEN_REQUEST_URL", "http://token.example/x"},
                         {"ACTIONS_ID_TOKEN_REQUEST_TOKEN", "t"}}));
    EXPECT_EQ(oidcToken("https://a").error().message, "ACTIONS_ID_TOKEN_REQUEST_URL is not an https URL");
  }
  // An audience already in the URL is replaced, not repeated, and the parameters come out sorted
  // by name: z, audience, api-version become api-version, audience, z. The new value is
  // percent-encoded, with :// turning into %3A%2F%2F.
  EXPECT_EQ(audienceURL("https://gh.example/token?z=1&audience=old&api-version=2.0", "https://vault.example:8200/x")
                .value(),
            "https://gh.example/token?api-version=2.0&audience=https%3A%2F%2Fvault.example%3A8200%2Fx&z=1");
  EXPECT_EQ(audienceURL("https://gh.example/token", "a b").value(), "https://gh.example/token?audience=a+b");
}

// ------------------------------------------------------------ one call

Client plainClient(const ScriptedServer& server, const std::string& token = "") {
  // The variables are restored when this function returns, before the caller makes its first call,
  // so the client has to work from what connect() took in. The added slash must be settled away,
  // or the request targets would start with two.
  ScopedEnv env(clean({{"CINDERVALE_ADDR", server.url() + "/"}}));
  Result<Connected> c = connect();
  // EXPECT is used because a gtest ASSERT returns without a value and so does not compile in a
  // function that returns a Client.
  EXPECT_TRUE(c) << c.error().message;
  Client client = std::move(c->client);
  client.setToken(token);
  return client;
}

TEST(ClientCall, AnswersAndErrors) {
  struct Case {
    const char* name;
    Reply reply;
    std::string error;  // empty: success
  };
  // The server's own error text is used when the body is JSON with a non-empty "error"; otherwise
  // the status line stands in. In the control character case the characters arrive as JSON
  // escapes, so they can only be removed after decoding. The escape character goes but the
  // harmless "[31m" behind it stays.
  const Case cases[] = {
      {"success", {200, R"({"x":1})"}, ""},
      {"server error text", {403, R"({"error":"permission denied","code":"x"})"}, "permission denied"},
      {"HTML body", {502, "<html>bad</html>"}, "server answered 502 Bad Gateway"},
      {"empty error text", {500, R"({"error":""})"}, "server answered 500 Internal Server Error"},
      {"terminal controls dropped, tab kept",
       {400, "{\"error\":\"a\\u001b[31mb\\u202ec\\td\\u200b\\u00ad\\ufffd\\u0085e\"}"}, "a[31mbc\tde"},
      {"not modified is no redirect", {304, ""}, "server answered 304 Not Modified"},
  };
  for (const Case& c : cases) {
    ScriptedServer server([&](const Seen&) { return c.reply; });
    Client client = plainClient(server);
    std::string answer;
    // The null body sends none. The answer is compared only for successes, where it must equal the
    // body byte for byte.
    const Result<void> r = client.call("GET", "/v1/x", nullptr, &answer);
    EXPECT_EQ(r ? std::string() : r.error().message, c.error) << c.name;
    if (c.error.empty()) {
      EXPECT_EQ(answer, c.reply.body) << c.name;
    }
  }
}

TEST(ClientCall, HeadersAndBodies) {
  ScriptedServer server(ok);
  Client client = plainClient(server, "cvt_tok");
  const std::string body = R"({"value":"v"})";
  // The encoded slash in the target must arrive as %2F; decoding or encoding it again would change
  // the path the server sees.
  ASSERT_TRUE(client.call("PUT", "/v1/a?path=%2F", &body, nullptr));
  // A POST with a null body must still go out as a POST, with no content type and nothing in the
  // body.
  ASSERT_TRUE(client.call("POST", "/v1/audit/verify", nullptr, nullptr));
  // An empty token means that no Authorization header is sent, as the third request shows.
  client.setToken("");
  ASSERT_TRUE(client.call("DELETE", "/v1/b", nullptr, nullptr));
  const std::vector<Seen> seen = server.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].target, "/v1/a?path=%2F");
  EXPECT_EQ(seen[0].authorization, "Bearer cvt_tok");
  EXPECT_EQ(seen[0].contentType, "application/json");
  EXPECT_EQ(seen[0].body, body);
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].contentType, "");
  EXPECT_EQ(seen[1].body, "");
  EXPECT_EQ(seen[2].method, "DELETE");
  EXPECT_EQ(seen[2].authorization, "");
  for (const Seen& s : seen) {
    EXPECT_FALSE(s.cindervaleHeader);
    EXPECT_FALSE(s.cookie);
  }
}

TEST(ClientCall, ProxySettingsOfTheEnvironmentAreNotUsed) {
  ScriptedServer proxy(ok);
  ScriptedServer server(ok);
  // The proxy variables point at a live server, so a call that honoured them would succeed there
  // and be noticed. The name http_proxy is in lower case because libcurl ignores the upper-case
  // form of that one.
  ScopedEnv env(clean({{"CINDERVALE_ADDR", server.url()}, {"http_proxy", proxy.url()}, {"HTTPS_PROXY", proxy.url()},
                       {"ALL_PROXY", proxy.url()}}));
  Result<Connected> c = connect();
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->client.call("GET", "/v1/health", nullptr, nullptr));
  EXPECT_EQ(server.seen().size(), 1u);
  // Connections are checked here, not requests, so that even an opened and unused connection would
  // fail the test.
  EXPECT_EQ(proxy.connections(), 0);
}

TEST(ClientCall, RedirectsAreRefusedWithoutContactingTheTarget) {
  ScriptedServer target(ok);
  // 307 and 308 matter most here: a client that follows them repeats the POST with its body, while
  // the first three are commonly turned into a GET.
  for (const unsigned status : {301u, 302u, 303u, 307u, 308u}) {
    ScriptedServer server([&](const Seen&) {
      return Reply{status, "", target.url() + "/v1/steal"};
    });
    Client client = plainClient(server, "cvt_tok");
    const std::string body = "{}";
    const Result<void> r = client.call("POST", "/v1/x", &body, nullptr);
    // The message names only the host and port of the target. The path, here /v1/steal, is left
    // out.
    EXPECT_EQ(r ? std::string() : r.error().message,
              "the server answered with a redirect to 127.0.0.1:" + target.url().substr(target.url().rfind(':') + 1) +
                  "; refusing to follow it")
        << status;
  }
  // Checked after all five statuses, so the bearer token cannot have reached the target through
  // any of them.
  EXPECT_EQ(target.connections(), 0);
}

// A Location that holds control characters does not parse as a URL; the
// refusal still names its host, without them.
TEST(ClientCall, RefusedRedirectNamesTheCleanedHost) {
  // The control character sits inside the host, right after it, and in the path. Each must give
  // the same evil.example:9, so cleaning has to keep the port and drop what follows the authority.
  for (const std::string& location : {std::string("http://evil\x01.example:9/x"), std::string("http://evil.example\x1b:9"),
                                     std::string("https://evil.example:9/\x7f?a")}) {
    ScriptedServer server([&](const Seen&) { return Reply{302, "", location}; });
    Client client = plainClient(server, "cvt_tok");
    const Result<void> r = client.call("GET", "/v1/x", nullptr, nullptr);
    EXPECT_EQ(r ? std::string() : r.error().message,
              "the server answered with a redirect to evil.example:9; refusing to follow it")
        << ::testing::PrintToString(location);
  }
}

TEST(ClientCall, AnswersAreCappedAt64MiB) {
  // With its two quotes the body is kMaxAnswer + 102 bytes long, so cutting it at the cap loses
  // the closing quote.
  const std::string big = "\"" + std::string(kMaxAnswer + 100, 'x') + "\"";
  ScriptedServer server([&](const Seen&) { return Reply{200, big}; });
  Client client = plainClient(server);
  std::string answer;
  // Reaching the cap is not an error of the call. A caller notices the cut only when the answer
  // fails to decode.
  ASSERT_TRUE(client.call("GET", "/v1/big", nullptr, &answer));
  EXPECT_EQ(answer.size(), kMaxAnswer);
  EXPECT_FALSE(json::decode<std::string>(answer));  // cut short, so not JSON
}

TEST(ClientCall, TransportFailuresNameTheRequest) {
  uint16_t port;
  {
    // Only the port of this server is kept. The server itself ends with the block, so the call
    // below is made to an address where it should no longer answer.
    ScriptedServer gone(ok);
    port = static_cast<uint16_t>(std::stoi(gone.url().substr(gone.url().rfind(':') + 1)));
  }
  ScopedEnv env(clean({{"CINDERVALE_ADDR", "http://127.0.0.1:" + std::to_string(port)}}));
  Result<Connected> c = connect();
  ASSERT_TRUE(c);
  const Result<void> r = c->client.call("GET", "/v1/health", nullptr, nullptr);
  ASSERT_FALSE(r);
  // The method is written as "Get" and the full URL is quoted. What follows the colon is left
  // open, because the reason for the failure may vary.
  EXPECT_TRUE(r.error().message.starts_with("Get \"http://127.0.0.1:" + std::to_string(port) + "/v1/health\": "))
      << r.error().message;
}

// ------------------------------------------------------------ TLS

enum class ServerTLS { hybrid, classicalOnly, tls12 };

// Returns a raw context that the caller hands on to the ScriptedServer. The hybrid kind uses the
// program's own server setup and may return null after a recorded failure; the other two are built
// by hand to offer what a client should normally refuse.
SSL_CTX* serverTLS(ServerTLS kind, const std::string& cert, const std::string& key) {
  if (kind == ServerTLS::hybrid) {
    auto ctx = tls::serverContext(cert, key, false);
    EXPECT_TRUE(ctx) << ctx.error().message;
    // release() gives up ownership, otherwise the context would be freed at the end of this block.
    return ctx ? ctx->release() : nullptr;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (kind == ServerTLS::classicalOnly) {
    // TLS 1.3 is required here so that the key exchange group is the only thing a client can
    // object to.
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set1_groups_list(ctx, "X25519");
  } else {
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  }
  SSL_CTX_use_certificate_chain_file(ctx, cert.c_str());
  SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM);
  return ctx;
}

TEST(ClientTLS, VersionGroupsAndRoots) {
  // libcurl, then the hybrid group, before the first SSL_CTX of the process
  // (not during static initialisation, which the provider's tables need).
  curl_global_init(CURL_GLOBAL_DEFAULT);
  tls::registerHybridGroup();
  ScratchDir dir;
  const std::string cert = dir.file("cert.pem"), key = dir.file("key.pem");
  const std::string otherCert = dir.file("other.pem"), otherKey = dir.file("other.key");
  test::makeSelfSigned(cert, key);
  // Both certificates carry the same subject and host names, so trusting the other one fails
  // because of its key and not because of a name mismatch.
  test::makeSelfSigned(otherCert, otherKey);
  struct Case {
    const char* name;
    ServerTLS server;
    Env env;
    bool succeeds;
  };
  // Allowing classical exchange widens the groups but not the protocol version: the TLS 1.2 server
  // is refused even with the switch at 1. The switch also must not break a connection to a hybrid
  // server.
  const Case cases[] = {
      {"hybrid with the right root", ServerTLS::hybrid, {{"CINDERVALE_CACERT", cert}}, true},
      {"hybrid, classical allowed", ServerTLS::hybrid,
       {{"CINDERVALE_CACERT", cert}, {"CINDERVALE_TLS_ALLOW_CLASSICAL", "1"}}, true},
      {"root not the server's", ServerTLS::hybrid, {{"CINDERVALE_CACERT", otherCert}}, false},
      {"system roots only", ServerTLS::hybrid, {}, false},
      {"X25519-only server refused", ServerTLS::classicalOnly, {{"CINDERVALE_CACERT", cert}}, false},
      {"X25519 needs exactly 1", ServerTLS::classicalOnly,
       {{"CINDERVALE_CACERT", cert}, {"CINDERVALE_TLS_ALLOW_CLASSICAL", "yes"}}, false},
      {"X25519 allowed", ServerTLS::classicalOnly,
       {{"CINDERVALE_CACERT", cert}, {"CINDERVALE_TLS_ALLOW_CLASSICAL", "1"}}, true},
      {"TLS 1.2 refused", ServerTLS::tls12, {{"CINDERVALE_CACERT", cert}, {"CINDERVALE_TLS_ALLOW_CLASSICAL", "1"}},
       false},
  };
  for (const Case& c : cases) {
    ScriptedServer server(ok, serverTLS(c.server, cert, key));
    Env env = clean(c.env);
    // Connecting by name makes the client match the certificate's DNS entry. Only the port is
    // taken from the server's URL.
    env["CINDERVALE_ADDR"] = "https://localhost:" + server.url().substr(server.url().rfind(':') + 1);
    ScopedEnv scoped(env);
    Result<Connected> connected = connect();
    // connect() must succeed even in the failing cases, because it does not contact the server.
    // The refusal belongs to the call.
    ASSERT_TRUE(connected) << connected.error().message;
    const Result<void> r = connected->client.call("GET", "/v1/health", nullptr, nullptr);
    EXPECT_EQ(static_cast<bool>(r), c.succeeds) << c.name << ": " << (r ? "" : r.error().message);
    // A refused handshake must end before the request is sent, so the server has recorded nothing
    // in the failing cases.
    EXPECT_EQ(server.seen().size(), c.succeeds ? 1u : 0u) << c.name;
  }
}

// ------------------------------------------------------------ run's environment

TEST(ChildEnv, FiltersSetsAndSorts) {
  // Entries with the CINDERVALE_ prefix are removed, even the bare prefix, and so are the two
  // ACTIONS_ID_TOKEN_REQUEST_ ones, while ACTIONS_RUNTIME stays. A name ends at the first equals
  // sign, which keeps A=x=y whole, and an entry without one comes out as NOEQUALS=.
  const std::vector<std::string> current = {"PATH=/bin",
                                            "CINDERVALE_CRED_FILE=/x",
                                            "CINDERVALE_=y",
                                            "ACTIONS_ID_TOKEN_REQUEST_URL=u",
                                            "ACTIONS_ID_TOKEN_REQUEST_TOKEN=t",
                                            "ACTIONS_RUNTIME=keep",
                                            "B=old",
                                            "A=x=y",
                                            "NOEQUALS"};
  using P = std::pair<std::string, std::string>;
  // B replaces the inherited value instead of adding a second entry. Names need not be valid in a
  // shell, an empty value is kept, and ld_preload passes because the dangerous names are matched
  // with their case.
  const std::vector<P> secrets = {{"B", "new"}, {"db.url", "u"}, {"ld_preload", "fine"}, {"Z", ""}};
  EXPECT_EQ(childEnv(current, secrets, false).value(),
            (std::vector<std::string>{"A=x=y", "ACTIONS_RUNTIME=keep", "B=new", "NOEQUALS=", "PATH=/bin", "Z=",
                                      "db.url=u", "ld_preload=fine"}));

  const char* dangerous[] = {"LD_PRELOAD",     "LD_LIBRARY_PATH", "LD_AUDIT",      "DYLD_INSERT_LIBRARIES",
                             "DYLD_LIBRARY_PATH", "BASH_ENV",     "ENV",           "IFS",
                             "NODE_OPTIONS",   "PYTHONSTARTUP",   "PYTHONPATH",    "PERL5OPT",
                             "RUBYOPT",        "GIT_SSH_COMMAND"};
  for (const char* name : dangerous) {
    // The harmless OK shows that one dangerous name refuses the whole set; it is not dropped
    // silently while the rest goes through.
    const std::vector<P> one = {{"OK", "1"}, {name, "x"}};
    const auto refused = childEnv({}, one, false);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().message,
              std::string("refusing to put secret ") + name +
                  " in the environment: a variable of that name makes programs load or run code. Rename the "
                  "secret, or pass --allow-unsafe-names if that is what it is for");
    std::vector<std::string> allowed = {std::string(name) + "=x", "OK=1"};
    // Some names sort before OK=1 and others after it, such as ENV and PYTHONPATH, so the expected
    // list is sorted like the result.
    std::sort(allowed.begin(), allowed.end());
    EXPECT_EQ(childEnv({}, one, true).value(), allowed);
  }
  // The explicit length keeps the NUL and the b; without it the text would end after the a.
  const std::vector<P> nul = {{"N", std::string("a\0b", 3)}};
  // The NUL check is not lifted by allowing unsafe names, since an environment entry ends at its
  // first NUL.
  for (const bool allow : {false, true})
    EXPECT_EQ(childEnv({}, nul, allow).error().message,
              "secret N contains a NUL byte and cannot be put in an environment variable");

  // One NAME=value text with its NUL may take 32 pages (128 KiB) on Linux.
  const std::size_t limit = 32 * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // "BIG=" takes 4 bytes and the closing NUL 1, so a value of limit - 5 bytes fills the limit
  // exactly. With 4096-byte pages that is 131067 of 131072.
  const std::vector<P> largest = {{"BIG", std::string(limit - 5, 'v')}};
  EXPECT_TRUE(childEnv({}, largest, false));
  // One byte more than the largest value that fits, hence the limit + 1 in the message.
  const std::vector<P> tooLarge = {{"BIG", std::string(limit - 4, 'v')}};
  EXPECT_EQ(childEnv({}, tooLarge, false).error().message,
            "secret BIG is too large for an environment variable: with its name it takes " + std::to_string(limit + 1) +
                " bytes, and the system's limit is " + std::to_string(limit) + " (" + std::to_string(limit / 1024) +
                " KiB)");
}

TEST(ShellName, Pattern) {
  for (const char* good : {"A", "_", "a_1", "DB_URL", "_9"}) EXPECT_TRUE(shellName(good)) << good;
  // Only ASCII letters, digits and underscores pass, with no digit in front. The empty text and
  // the accented letter are refused as well.
  for (const char* bad : {"", "1A", "db.url", "A-B", "A B", "é"}) EXPECT_FALSE(shellName(bad)) << bad;
}

// ------------------------------------------------------------ output helpers

TEST(Printable, DropsWhatATerminalCouldMisread) {
  // Only the misleading characters go and their surroundings stay: the escape before "[2J" is
  // removed but not the "[2J". Line breaks are dropped while tabs are kept. Invalid UTF-8 bytes
  // vanish without a substitute, and so does a genuine U+FFFD. The length 5 in the last case
  // carries the text past its NUL.
  const std::pair<std::string, std::string> cases[] = {
      {"plain text, ünïcode and 漢字", "plain text, ünïcode and 漢字"},
      {"tab\tkept", "tab\tkept"},
      {"esc\x1b[2Jnl\ncr\rdel\x7f", "esc[2Jnlcrdel"},
      {"c1 \xc2\x85\xc2\x9b", "c1 "},
      {"bidi \xe2\x80\xae\xe2\x81\xa6\xe2\x80\x8b zero-width", "bidi  zero-width"},
      {"soft\xc2\xad" "hyphen bom\xef\xbb\xbf tag\xf3\xa0\x80\x81", "softhyphen bom tag"},
      {"bad \xff\xfe utf8 \xef\xbf\xbd", "bad  utf8 "},
      {std::string("nul\0x", 5), "nulx"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(printable(in), want) << quoteGo(in);
}

TEST(ClientTable, WidestCellPlusTwo) {
  TableWriter t;
  t.line("NAME\tVERSION\tBY");
  t.row({"a", "10", "admin"});
  t.row({"longer_name", "", "x"});
  t.row({"ü", "1", ""});
  // Each column but the last is as wide as its widest cell plus two: 11 + 2 = 13 for longer_name
  // and 7 + 2 = 9 for VERSION. The ü takes two bytes but must count as one character, so 12 blanks
  // follow it. Blanks before an empty last cell are not trimmed.
  EXPECT_EQ(t.render(),
            "NAME         VERSION  BY\n"
            "a            10       admin\n"
            "longer_name           x\n"
            "ü            1        \n");
  TableWriter empty;
  // The first cell is empty, so its column is 0 + 2 wide and B starts after two blanks.
  empty.line("\tB");
  EXPECT_EQ(empty.render(), "  B\n");
}

TEST(ClientOutput, AuditSummaryAndTimes) {
  vault::AuditReport r;
  r.ok = true;
  r.entries = 120;
  r.checkpoints = 2;
  // The numbers fit together: 100 entries covered by checkpoints and 20 after them make the 120 in
  // total.
  r.covered = 100;
  r.chainOnly = 20;
  r.headSeq = 120;
  // The literal is split because a hex escape takes as many hex digits as follow, and c and d
  // would be read as part of it. The summary must print the hash without the escape character.
  r.headHash = "ab\x1b" "cd";
  EXPECT_EQ(auditSummary(r),
            "audit log intact: 120 entries, 2 signed checkpoints, covered through entry 100\n"
            "  chain only:  20 entries after the last signed checkpoint (hash-chained, not yet signed)\n"
            "  head:        entry 120, hash abcd\n");
  // The fraction is one nanosecond short of the next second, so rounding instead of cutting off
  // would print 18:00:01.
  EXPECT_EQ(secondsText(1'797'444'000'999'999'999), "2026-12-16T18:00:00Z");
  // A path segment and a query value are encoded differently. Here a blank becomes %20 and the
  // plus sign stays as it is.
  EXPECT_EQ(pathSegment("a b/c?d&e=f:g@h$+,;é"), "a%20b%2Fc%3Fd&e=f:g@h$+%2C%3B%C3%A9");
  // In a query a blank becomes a plus sign, so the real plus of the time offset has to become %2B.
  // The parameters are sorted by name, which puts as_of before path.
  EXPECT_EQ(queryString({{"path", "/db x"}, {"as_of", "2026-12-16T18:00:00+01:00"}, {"values", "true"}}),
            "as_of=2026-12-16T18%3A00%3A00%2B01%3A00&path=%2Fdb+x&values=true");
}

}  // namespace
}  // namespace cv::cli
