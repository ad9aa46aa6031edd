// GET /metrics of the real server: off unless asked for, on the API's
// address with --metrics or on an address of its own with --metrics-listen,
// accepted by promtool, and counting the requests made meanwhile.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "cli/e2e_server.h"

namespace cv::test {
namespace {

const std::string kExe = CINDERVALE_EXE;

class Metrics : public ::testing::Test {
 protected:
  // Starts the server on a new vault and a free port with `extra` flags,
  // over plain HTTP unless `tls`; its address.
  std::string start(std::vector<std::string> extra, bool tls = false) {
    server_ = std::make_unique<E2EServer>(ServerOptions{.host = "127.0.0.1", .tls = tls, .flags = std::move(extra)});
    server_->start();
    return server_->addr();
  }
  // The status and body of a GET.
  std::pair<int, std::string> get(const std::string& url) {
    const Outcome o = runProgram("/usr/bin/curl", {"-s", "-o", "-", "-w", "\n%{http_code}", url});
    const auto nl = o.out.rfind('\n');
    if (o.status != 0 || nl == std::string::npos) return {0, o.err};
    return {std::stoi(o.out.substr(nl + 1)), o.out.substr(0, nl)};
  }
  static long count(const std::string& text, const std::string& series) {
    std::smatch m;
    if (!std::regex_search(text, m, std::regex("\n" + series + " ([0-9]+)\n"))) return -1;
    return std::stol(m[1]);
  }

  std::unique_ptr<E2EServer> server_;
};

TEST_F(Metrics, OffUnlessAskedFor) {
  const std::string api = start({});
  EXPECT_EQ(get(api + "/metrics").first, 404);
}

TEST_F(Metrics, OnTheAPIAddressCountingRequests) {
  const std::string api = start({"--metrics"});
  for (int i = 0; i < 3; ++i) ASSERT_EQ(get(api + "/v1/health").first, 200);
  ASSERT_EQ(get(api + "/v1/projects/secret-project/envs/dev/secrets/SECRET_NAME").first, 401);
  const auto [status, text] = get(api + "/metrics");
  ASSERT_EQ(status, 200);
  const std::string health = R"(cindervale_http_requests_total\{method="GET",route="/v1/health",status="200"\})";
  EXPECT_EQ(count(text, health), 3) << text;
  // Route patterns only: the names in the path never reach a label.
  EXPECT_EQ(text.find("secret-project"), std::string::npos);
  EXPECT_EQ(text.find("SECRET_NAME"), std::string::npos);
  EXPECT_NE(text.find(R"(route="/v1/projects/{project}/envs/{env}/secrets/{name}",status="401")"), std::string::npos)
      << text;

  ASSERT_EQ(get(api + "/v1/health").first, 200);
  EXPECT_EQ(count(get(api + "/metrics").second, health), 4);

  // A refused login leaves an audit entry, and the audit counter moves.
  const Outcome login = runProgram("/usr/bin/curl", {"-s", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                                                     "Content-Type: application/json", "--data",
                                                     R"({"client_id":"cred_nobody","client_secret":"cvs_wrong"})",
                                                     api + "/v1/auth/login"});
  EXPECT_EQ(login.out, "401");
  const std::string after = get(api + "/metrics").second;
  EXPECT_EQ(count(after, R"(cindervale_audit_entries_total\{outcome="denied"\})"), 1) << after;

  const std::string file = server_->write("metrics.txt", text);
  const Outcome lint = runProgram("/bin/sh", {"-c", "promtool check metrics < " + file});
  EXPECT_EQ(lint.status, 0) << lint.out << lint.err;
}

TEST_F(Metrics, OnAnAddressOfTheirOwn) {
  const std::string metrics = "127.0.0.1:" + std::to_string(freePort());
  const std::string api = start({"--metrics-listen", metrics});
  ASSERT_TRUE(server_->process().waitForLine("cindervale: metrics on http://" + metrics + "/metrics"));
  ASSERT_EQ(get(api + "/v1/health").first, 200);
  EXPECT_EQ(get(api + "/metrics").first, 404);  // not on the public port
  const auto [status, text] = get("http://" + metrics + "/metrics");
  ASSERT_EQ(status, 200);
  EXPECT_EQ(count(text, R"(cindervale_http_requests_total\{method="GET",route="/v1/health",status="200"\})"), 1)
      << text;
  EXPECT_EQ(get("http://" + metrics + "/v1/health").first, 404);  // nothing else there

  // The server sweeps once at start.
  long sweeps = -1;
  for (int i = 0; i < 100 && sweeps < 1; ++i) {
    sweeps = count(get("http://" + metrics + "/metrics").second, R"(cindervale_sweep_runs_total\{outcome="ok"\})");
    if (sweeps < 1) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(sweeps, 1);
}

// Over TLS: handshakes are counted by key-exchange group, the hybrid one of
// our own client and the classical one of a client without it, and open
// connections are shown.
TEST_F(Metrics, TLSHandshakesByGroup) {
  const std::string metrics = "127.0.0.1:" + std::to_string(freePort());
  start({"--tls-allow-classical", "--metrics-listen", metrics}, true);
  ASSERT_TRUE(server_->process().waitForLine("cindervale: metrics on https://" + metrics + "/metrics"));

  const Outcome whoami = runProgram(kExe, {"whoami"}, server_->clientEnv());
  ASSERT_EQ(whoami.status, 0) << whoami.err;

  const Outcome scrape = runProgram("/usr/bin/curl", {"-s", "--cacert", server_->caPem(), "https://" + metrics + "/metrics"});
  ASSERT_EQ(scrape.status, 0) << scrape.err;
  EXPECT_GE(count(scrape.out, R"(cindervale_tls_handshakes_total\{group="X25519MLKEM768"\})"), 1) << scrape.out;
  EXPECT_GE(count(scrape.out, R"(cindervale_tls_handshakes_total\{group="X25519"\})"), 1) << scrape.out;
  EXPECT_GE(count(scrape.out, "cindervale_http_connections_open"), 1) << scrape.out;
}

}  // namespace
}  // namespace cv::test
