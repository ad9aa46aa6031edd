// A CI job signing in without a stored secret, end to end: the real server
// (trusting the issuer's private CA through --outbound-cacert), the trust
// commands, and client commands that log in with a jose-minted ID token.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

#include "cli/e2e_server.h"
#include "net/outbound.h"
#include "peers/peers.h"

namespace cv::test {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
const std::string kExe = CINDERVALE_EXE;

// Token times are whole seconds since 1970, so the duration is cast before it is counted; the
// clock's own ticks can be much finer.
int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// One issuer and one server are started for the whole suite, so projects, identities and trusts
// made by one test are still on the vault for the next. admin() and job() run the same program
// against that server and differ only in the environment they give it.
class WorkloadLogin : public E2ETest {
 protected:
  // The start-up is handed to startPeers() as a function, and the state it returns is what SetUp()
  // consults before each test. The issuer must be created first, because the server's certificate,
  // key and trusted CA are taken from it.
  static void SetUpTestSuite() {
    peers_ = startPeers([] {
      issuer_ = new IssuerPeer();
      // The issuer's certificate serves the vault too; clients trust its CA.
      ASSERT_NO_FATAL_FAILURE(startServer({.host = "127.0.0.1",
                                           .certPem = issuer_->ca().certPem,
                                           .keyPem = issuer_->ca().keyPem,
                                           .caPem = issuer_->ca().caPem,
                                           .env = {{"CINDERVALE_OUTBOUND_CACERT", issuer_->ca().caPem}}}));
    });
  }
  // This function hides the base class's own, which therefore has to be called by name. The issuer
  // goes last, in reverse order of starting; if it was never created, deleting the null pointer
  // does nothing.
  static void TearDownTestSuite() {
    E2ETest::TearDownTestSuite();
    delete issuer_;
  }
  void SetUp() override { CV_NEED_PEERS(peers_); }

  // As the administrator, with its credential file.
  static Outcome admin(const std::vector<std::string>& args) { return runProgram(kExe, args, server().clientEnv()); }
  // As a CI job: no credential, only an ID token.
  static Outcome job(const std::vector<std::string>& args, EnvChanges token) {
    // The nullopt entry takes the administrator's credential file out of the environment, so the
    // ID token is the only way left to sign in.
    EnvChanges env = server().clientEnv({{"CINDERVALE_CRED_FILE", std::nullopt}, {"CINDERVALE_IDENTITY", "deploy"}});
    // Applied last, so an entry from the caller replaces one of the same name set above.
    for (auto& [k, v] : token) env[k] = v;
    return runProgram(kExe, args, env);
  }
  static std::string addr() { return server().addr(); }

  // By default the claims fit the trust that the first test adds. Another `ref` changes both "sub"
  // and "ref", which is enough to make that trust refuse the token.
  static std::string mint(std::string_view alg, std::string_view ref = "refs/heads/main") {
    const int64_t now = unixNow();
    // The vault accepts a token once, so "jti" must differ even between tokens minted in the same
    // second. The counter sees to that: two in a row get "1-1700000000" and "2-1700000000", where
    // the time alone would repeat.
    bj::object claims{{"iss", issuer_->url()},
                      {"sub", "repo:org/app:ref:" + std::string(ref)},
                      {"aud", addr()},
                      {"repository", "org/app"},
                      {"ref", ref},
                      {"iat", now},
                      {"exp", now + 300},
                      {"jti", std::to_string(++minted_) + "-" + std::to_string(now)}};
    return issuer_->mint({{"alg", alg}, {"claims", claims}});
  }

  static inline IssuerPeer* issuer_ = nullptr;
  static inline int minted_ = 0;
  static inline PeerState peers_;
};

TEST_F(WorkloadLogin, TrustCommandsAndATokenLogin) {
  // The order matters: the binding names the identity created just before it, and the secret set
  // below goes into the new project. A failed step ends the test, since everything after it builds
  // on these.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"project", "create", "app", "--envs", "prod"},
           {"identity", "create", "deploy"},
           {"bind", "deploy", "developer"},
       }) {
    const Outcome o = admin(args);
    ASSERT_EQ(o.status, 0) << o.err;
  }
  ASSERT_EQ(run({"set", "DB", "-p", "app", "-e", "prod"}, "hunter2").status, 0);

  // The issuer is given with a trailing slash, while the confirmation and the listing are expected
  // without it, so this also checks that the two spellings are treated as one.
  const Outcome added = admin({"trust", "add", "deploy", "--issuer", issuer_->url() + "/", "--audience", addr(),
                               "--claim", "repository=org/app", "--claim", "ref=refs/heads/main", "--token-ttl",
                               "10m"});
  ASSERT_EQ(added.status, 0) << added.err;
  std::smatch m;
  // The group captures the trust's ID, "trust_" and 24 hex digits, which the listing and the
  // removal below need. The match refers into added.out, which therefore has to outlive it.
  ASSERT_TRUE(std::regex_match(added.out, m,
                               std::regex("tokens from " + issuer_->url() +
                                          " matching the claims may now log in as deploy \\(trust (trust_[0-9a-f]{24})\\)\n")))
      << added.out;
  const std::string trustID = m[1];

  const Outcome list = admin({"trust", "list"});
  ASSERT_EQ(list.status, 0) << list.err;
  // The claims are listed by name, "ref" before "repository", though they were added the other way
  // round. The column widths depend on the length of the port numbers, hence " +" between the
  // columns.
  EXPECT_TRUE(std::regex_match(list.out, std::regex("IDENTITY +ISSUER +AUDIENCE +CLAIMS +TRUST\n"
                                                    "deploy +https://127\\.0\\.0\\.1:[0-9]+ +https://127\\.0\\.0\\.1:[0-9]+ +"
                                                    "ref=refs/heads/main repository=org/app +" +
                                                    trustID + "\n")))
      << list.out;
  const Outcome listJSON = admin({"trust", "list", "--format", "json"});
  ASSERT_EQ(listJSON.status, 0) << listJSON.err;
  const bj::value parsed = bj::parse(listJSON.out);
  // The lifetime was given as "10m" and comes back written out with its seconds.
  EXPECT_EQ(parsed.at(0).at("token_ttl").as_string(), "10m0s");

  // Each algorithm, from the variable and from a file.
  for (const std::string_view alg : {"RS256", "ES256", "EdDSA"}) {
    SCOPED_TRACE(alg);
    // Each job() is a new process that has to sign in for itself, so each needs a freshly minted
    // token.
    const Outcome got = job({"get", "DB", "-p", "app", "-e", "prod"}, {{"CINDERVALE_OIDC_TOKEN", mint(alg)}});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, "hunter2\n");
  }
  // The line feeds around the token check that blank space in the file does not become part of it.
  const std::string file = write("id-token", "\n" + mint("ES256") + "\n");
  const Outcome fromFile = job({"whoami"}, {{"CINDERVALE_OIDC_TOKEN_FILE", file}});
  EXPECT_EQ(fromFile.status, 0) << fromFile.err;
  EXPECT_NE(fromFile.out.find("\"identity\": \"deploy\""), std::string::npos) << fromFile.out;

  // Refused: another branch, a token used twice.
  const Outcome branch = job({"whoami"}, {{"CINDERVALE_OIDC_TOKEN", mint("RS256", "refs/heads/feature")}});
  EXPECT_EQ(branch.status, 1);
  // The client gets the same bare answer for a wrong branch and for a reused token. Only the audit
  // list, read below, tells the two reasons apart.
  EXPECT_EQ(branch.err, "cindervale: oidc login as deploy: unauthenticated\n");
  // Minted once and sent twice: the first sign-in uses the token up, so the second must fail
  // although the claims still match.
  const std::string once = mint("EdDSA");
  EXPECT_EQ(job({"whoami"}, {{"CINDERVALE_OIDC_TOKEN", once}}).status, 0);
  EXPECT_EQ(job({"whoami"}, {{"CINDERVALE_OIDC_TOKEN", once}}).err,
            "cindervale: oidc login as deploy: unauthenticated\n");
  const Outcome audit = admin({"audit", "list"});
  EXPECT_NE(audit.out.find("token claims match no trust"), std::string::npos);
  EXPECT_NE(audit.out.find("token was already used"), std::string::npos);

  ASSERT_EQ(admin({"trust", "remove", trustID}).status, 0);
  // With no rows the columns shrink to their headings, two spaces apart. This also needs the
  // removed trust to have been the only one, so other tests of this fixture must not leave one
  // behind.
  EXPECT_EQ(admin({"trust", "list"}).out, "IDENTITY  ISSUER  AUDIENCE  CLAIMS  TRUST\n");
  // A fresh token, so the refusal comes from the missing trust and not from reuse.
  EXPECT_EQ(job({"whoami"}, {{"CINDERVALE_OIDC_TOKEN", mint("RS256")}}).status, 1);
}

TEST_F(WorkloadLogin, LocalChecksAndServerRefusals) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // a regular expression searched in standard error
  };
  // A flag whose value does not parse ends with status 2; wrong operands and refusals by the
  // server end with 1. The cases naming "deploy" fail while flags are read, so they hold whether
  // or not that identity exists. Those naming "admin" get past the identity lookup that stops
  // "nobody", and so reach the checks on issuer and claims.
  const Case cases[] = {
      {{"trust", "remove"}, 1, "^cindervale: trust remove needs: TRUST_ID\n$"},
      {{"trust", "add"}, 1, "^cindervale: trust add needs: IDENTITY\n$"},
      {{"trust", "add", "a", "b"}, 1, "^cindervale: trust add needs: IDENTITY\n$"},
      {{"trust", "add", "deploy", "--claim", "repository"}, 2,
       "invalid value \"repository\" for flag -claim: want NAME=PATTERN\nusage: cindervale trust add IDENTITY"},
      {{"trust", "add", "deploy", "--claim", "=x"}, 2, "want NAME=PATTERN"},
      {{"trust", "list", "--format", "yaml"}, 2, "invalid value \"yaml\" for flag -format"},
      {{"trust", "add", "nobody", "--issuer", "https://i.example", "--audience", "a", "--claim", "sub=x"}, 1,
       "^cindervale: not found: identity nobody\n$"},
      {{"trust", "add", "admin", "--issuer", "http://i.example", "--audience", "a", "--claim", "sub=x"}, 1,
       "^cindervale: invalid request: issuer must be an https URL\n$"},
      {{"trust", "add", "admin", "--issuer", "https://i.example", "--audience", "a", "--claim", "sub=*"}, 1,
       "^cindervale: invalid request: claim \"sub\" needs a pattern more specific than \\*\n$"},
      {{"trust", "add", "admin", "--issuer", "https://i.example", "--audience", "a"}, 1,
       "at least one claim pattern is required"},
      {{"trust", "remove", "trust_nope"}, 1, "^cindervale: not found: trust trust_nope\n$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Outcome o = admin(c.args);
    EXPECT_EQ(o.status, c.status) << o.err;
    // A pattern with ^ and $ fixes the whole of standard error; one without them only has to occur
    // somewhere in it.
    EXPECT_TRUE(std::regex_search(o.err, std::regex(c.err))) << o.err;
  }
}

TEST_F(WorkloadLogin, PersonCommandsBeforeSingleSignOn) {
  struct Case {
    std::vector<std::string> args;
    // False takes the administrator's credential file away, leaving the command with no way to
    // sign in.
    bool credential;
    int status;
    std::string out, err;  // err: a regular expression searched in standard error
  };
  // No "sso set" here succeeds, so "show" and "disable" both meet a vault without single sign-on:
  // "show" reports that as an error, while "disable" ends quietly with 0.
  const Case cases[] = {
      {{"sso"}, true, 1, "", "^cindervale: sso needs a subcommand; see cindervale help\n$"},
      {{"sso", "show"}, true, 1, "", "^cindervale: not found: single sign-on is not configured\n$"},
      {{"sso", "set", "--issuer", "https://login.example.com", "--client-id", "c", "--public-url",
        "https://vault.example.com", "--domain", "example.com"},
       true, 1, "", "^cindervale: invalid request: client_secret is required\n$"},
      {{"sso", "set", "--issuer", "https://login.example.com", "--client-id", "c", "--public-url",
        "https://vault.example.com", "--domain", "example.com, Example.org", "--client-secret-file", "/nonexistent"},
       true, 1, "", "^cindervale: open /nonexistent: "},
      {{"sso", "set", "--session-ttl"}, true, 2, "", "flag needs an argument: -session-ttl"},
      {{"sso", "bogus"}, true, 1, "", "^cindervale: unknown command \"sso bogus\"; see cindervale help\n$"},
      // An unknown subcommand is refused before any sign-in.
      {{"sso", "bogus"}, false, 1, "", "^cindervale: unknown command \"sso bogus\"; see cindervale help\n$"},
      {{"sso", "disable"}, true, 0, "", "^$"},
      {{"logout"}, false, 0, "not logged in\n", "^$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // A configuration directory of the test's own keeps these commands away from the saved session
    // of whoever runs the tests. It holds no session yet, which the "logout" case relies on; one
    // is written there only after the loop.
    EnvChanges env = server().clientEnv({{"XDG_CONFIG_HOME", file("person")}});
    if (!c.credential) env["CINDERVALE_CRED_FILE"] = std::nullopt;
    const Outcome o = runProgram(kExe, c.args, env);
    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_EQ(o.out, c.out);
    EXPECT_TRUE(std::regex_search(o.err, std::regex(c.err))) << o.err;
  }
  // A saved sign-in for another server is removed without calling any server.
  const std::string saved = write("person/cindervale/session.json",
                                        R"({"addr":"https://elsewhere.example","token":"cvt_x","identity":"pat",)"
                                        R"("expires_at":"2030-01-01T00:00:00Z"})");
  const Outcome out = runProgram(
      kExe, {"logout"},
      server().clientEnv({{"CINDERVALE_CRED_FILE", std::nullopt}, {"XDG_CONFIG_HOME", file("person")}}));
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.out, "logged out\n");
  // The stream cannot open a file that is gone, so good() is false once logout has removed it.
  EXPECT_FALSE(std::ifstream(saved).good());
}

// One request on a connection of its own from the loopback address `from`
// (all of 127.0.0.0/8 is this machine, and each address has its own login
// throttle); the answer's status code, 0 when the exchange failed.
int exchange(uint16_t port, const char* from, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  // Closes the socket on every return below, the early ones included.
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } closing{fd};
  // A server that stays silent for 20 seconds makes recv() fail instead of hanging the thread; the
  // loop then ends, and an answer without a status line counts as 0.
  const timeval limit{.tv_sec = 20, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // Binding an address with port 0 would otherwise reserve a local port at once. With this option
  // Linux picks the port at connect(), when the destination is known, so many connections from one
  // address do not use up the ports.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return 0;
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) return 0;
  // MSG_NOSIGNAL turns a connection closed by the server into an error here; the default signal
  // would end the whole test process. A partial send counts as a failure too.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return 0;
  std::string answer;
  char buf[4096];
  // Reads until the server closes the connection, so the request has to ask for "Connection:
  // close", as post() does; otherwise this would wait for the timeout.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  // The prefix takes 9 characters and the code the next 3, hence at least 12: "HTTP/1.1 401
  // Unauthorized" gives 401.
  if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12) return 0;
  return std::stoi(answer.substr(9, 3));
}

// Builds the whole request as raw bytes for exchange(). Content-Length is the body's size in
// bytes, and an empty `bearer` leaves the Authorization header out.
std::string post(std::string_view path, const std::string& body, std::string_view bearer = {}) {
  return std::string("POST ") + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
         "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         (bearer.empty() ? "" : "Authorization: Bearer " + std::string(bearer) + "\r\n") + "\r\n" + body;
}

// A trusted issuer whose discovery answers only after a pause longer than
// a sign-in may wait for it, on the real server over plain HTTP.
class SlowIssuer : public E2ETest {
 protected:
  static void SetUpTestSuite() {
    // Without the peers the issuer stays null and no server is started; SetUp() then skips each
    // test with the reason stored here.
    if (!peersInstalled(&skipWhy_)) return;
    issuer_ = new IssuerPeer();
    // Plain HTTP, because exchange() writes its requests straight to a socket.
    ASSERT_NO_FATAL_FAILURE(startServer(
        {.host = "127.0.0.1", .tls = false, .env = {{"CINDERVALE_OUTBOUND_CACERT", issuer_->ca().caPem}}}));
  }
  static void TearDownTestSuite() {
    E2ETest::TearDownTestSuite();
    delete issuer_;
  }
  void SetUp() override {
    if (issuer_ == nullptr) GTEST_SKIP() << skipWhy_;
  }

  // No "ref" here: the trust this test adds asks only for the repository. The counter in "jti"
  // keeps the tokens of the burst apart, so none is refused as a reuse of another.
  static bj::object claims() {
    const int64_t now = unixNow();
    return bj::object{{"iss", issuer_->url()}, {"sub", "repo:org/app:ref:refs/heads/main"},
                      {"aud", server().addr()}, {"repository", "org/app"},
                      {"iat", now},            {"exp", now + 300},
                      {"jti", std::to_string(++minted_) + "-" + std::to_string(now)}};
  }

  static inline IssuerPeer* issuer_ = nullptr;
  static inline int minted_ = 0;
  static inline std::string skipWhy_;
};

TEST_F(SlowIssuer, ABurstOfUnknownKeysLeavesTheWorkersFree) {
  const EnvChanges env = server().clientEnv();
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"identity", "create", "deploy"},
           {"trust", "add", "deploy", "--issuer", issuer_->url(), "--audience", server().addr(), "--claim",
            "repository=org/app"}}) {
    const Outcome o = runProgram(kExe, args, env);
    ASSERT_EQ(o.status, 0) << o.err;
  }
  std::ifstream credFile(file("v/admin.cred"));
  const bj::value cred = bj::parse(std::string(std::istreambuf_iterator<char>(credFile), {}));
  // The login and the timed requests go through this one client, so the timings need not include
  // opening a connection.
  const net::Outbound client;
  auto login = client.send(net::OutboundRequest{
      .method = "POST",
      .url = server().addr() + "/v1/auth/login",
      .headers = {"Content-Type: application/json"},
      .body = bj::serialize(bj::object{{"client_id", cred.at("client_id")}, {"client_secret", cred.at("client_secret")}})});
  ASSERT_TRUE(login && login->status == 200) << (login ? login->body : login.error().message);
  const std::string token(bj::parse(login->body).at("token").as_string());
  // Times one authenticated request and checks its answer as well, so a quick error cannot pass
  // for a quick reply. The steady clock is used because the wall clock may be set while the test
  // runs.
  auto whoami = [&] {
    const auto began = std::chrono::steady_clock::now();
    auto r = client.send(net::OutboundRequest{.url = server().addr() + "/v1/whoami",
                                              .headers = {"Authorization: Bearer " + token}});
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : r.error().message);
    return std::chrono::steady_clock::now() - began;
  };
  (void)whoami();  // the connection is open before the burst

  // Well-formed tokens of the trusted issuer, signed with a key it never published.
  std::vector<std::string> burst;
  // The requests are built before any thread starts, so the time spent signing does not spread the
  // burst out.
  for (int i = 0; i < 40; ++i)
    burst.push_back(post("/v1/auth/oidc", bj::serialize(bj::object{
                                              {"identity", "deploy"},
                                              {"token", issuer_->mint({{"alg", "RS256"}, {"claims", claims()},
                                                                       {"kid", "never-published"}})}})));
  issuer_->stats(true);
  issuer_->mode("ok", 0, 3'000);
  // Sized before the threads start: each writes only its own element and `burst` no longer
  // changes, so no lock is needed. The results may be read only after the joins below.
  std::vector<int> statuses(burst.size());
  std::vector<std::thread> senders;
  for (std::size_t i = 0; i < burst.size(); ++i)
    senders.emplace_back([&, i] { statuses[i] = exchange(server().port(), "127.0.0.9", burst[i]); });

  // Gives the burst time to arrive. The eight requests then start 150 ms or more apart, the first
  // at about 200 ms and the last no earlier than 1250 ms, so they sample the server while the
  // sign-ins are pending.
  std::this_thread::sleep_for(200ms);
  std::chrono::steady_clock::duration slowest{};
  for (int i = 0; i < 8; ++i) {
    // The worst time is kept, not the average, since one stalled request is enough to show that
    // the workers were held up.
    slowest = std::max(slowest, whoami());
    std::this_thread::sleep_for(150ms);
  }
  for (std::thread& t : senders) t.join();
  EXPECT_LT(slowest, 100ms) << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms";
  // Either the token is refused or the address is throttled; a 0 from exchange(), meaning that no
  // answer came, fails here.
  for (const int status : statuses) EXPECT_TRUE(status == 401 || status == 429) << status;
  // Forty tokens with an unknown key lead to one discovery request, not one each.
  EXPECT_EQ(issuer_->stats().at("discovery").as_int64(), 1);

  // Once the issuer has answered, its workloads sign in as ever.
  for (int i = 0; i < 100 && issuer_->stats().at("jwks").as_int64() == 0; ++i) std::this_thread::sleep_for(50ms);
  // The loop above waits up to 100 times 50 ms, 5 seconds, for the keys to be fetched. Only then
  // is the pause lifted, so the fetch begun during the burst is the one that serves the sign-in
  // below.
  issuer_->mode("ok");
  const Outcome job = runProgram(kExe, {"whoami"},
                                 server().clientEnv({{"CINDERVALE_CRED_FILE", std::nullopt},
                                                     {"CINDERVALE_IDENTITY", "deploy"},
                                                     {"CINDERVALE_OIDC_TOKEN",
                                                      issuer_->mint({{"alg", "RS256"}, {"claims", claims()}})}}));
  EXPECT_EQ(job.status, 0) << job.err;
  EXPECT_NE(job.out.find("\"identity\": \"deploy\""), std::string::npos) << job.out;
  // Still one: the valid sign-in used what had already been fetched and did not start discovery
  // again.
  EXPECT_EQ(issuer_->stats().at("discovery").as_int64(), 1);
}

}  // namespace
}  // namespace cv::test
