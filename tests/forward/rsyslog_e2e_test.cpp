// The real server forwarding its audit log to Debian's rsyslog, a
// throwaway instance on loopback with a configuration of its own (imtcp,
// octet-counted frames, plain or over TLS with the gtls driver) that writes
// each message as received to a file. Under load, rsyslog is away long
// enough for the server's queue to overflow, the server restarts, and
// rsyslog restarts again; afterwards every entry of the log has arrived, in
// order, with the hash the store holds. Skipped when rsyslogd is not
// installed.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include "cli/e2e_server.h"

namespace cv::test {
namespace {

using namespace std::chrono_literals;

const std::string kRsyslogd = "/usr/sbin/rsyslogd";
// The most entries the server sends in one delivery.
constexpr std::size_t kBatch = 256;

bool accepts(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

struct Received {
  int64_t seq = 0;
  std::string hash;
};

// rsyslogd in the foreground over a folder of its own: its configuration,
// its work folder, and received.log, where each message arrives as a line.
class Rsyslog {
 public:
  // Over TLS when `certPem` is given: the server's certificate and key.
  explicit Rsyslog(std::string certPem = "", std::string keyPem = "") : port_(freePort()) {
    const std::string tls =
        certPem.empty()
            ? ""
            : "global(DefaultNetstreamDriver=\"gtls\" DefaultNetstreamDriverCAFile=\"" + certPem +
                  "\" DefaultNetstreamDriverCertFile=\"" + certPem + "\" DefaultNetstreamDriverKeyFile=\"" + keyPem +
                  "\")\n";
    const std::string driver = certPem.empty() ? "" : " StreamDriver.Name=\"gtls\" StreamDriver.Mode=\"1\""
                                                      " StreamDriver.AuthMode=\"anon\"";
    std::filesystem::create_directories(dir_.file("work"));
    // The main queue is direct, so that a message is in the file before
    // imtcp reads on and sees the sender's close.
    config_ = dir_.write("rsyslog.conf",
                         "global(workDirectory=\"" + dir_.file("work") + "\")\n" + tls +
                             "main_queue(queue.type=\"Direct\")\n"
                             "module(load=\"imtcp\"" + driver + ")\n"
                             "input(type=\"imtcp\" address=\"127.0.0.1\" port=\"" + std::to_string(port_) + "\")\n"
                             "template(name=\"raw\" type=\"string\" string=\"%rawmsg%\\n\")\n"
                             "action(type=\"omfile\" file=\"" + dir_.file("received.log") + "\" template=\"raw\")\n");
  }

  uint16_t port() const { return port_; }

  // Through ASSERT_NO_FATAL_FAILURE.
  void start() {
    child_ = std::make_unique<Child>(kRsyslogd, std::vector<std::string>{"-n", "-f", config_, "-i", dir_.file("pid")});
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!accepts(port_)) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "rsyslogd did not listen: " << log();
      std::this_thread::sleep_for(20ms);
    }
  }
  void stop() {
    child_->signal(SIGTERM);
    child_->wait();
  }
  void restart() {
    stop();
    std::this_thread::sleep_for(300ms);
    ASSERT_NO_FATAL_FAILURE(start());
  }
  std::string log() {
    child_->drain();
    std::string all;
    for (const auto& line : child_->lines()) all += line + "\n";
    return all;
  }

  std::string text() const {
    std::ifstream in(dir_.file("received.log"));
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // Every message received so far, in the order of the file.
  std::vector<Received> received() const {
    static const std::regex seq(R"re(\[cindervale@32473 seq="([0-9]+)")re"), hash(R"re( hash="([0-9a-f]+)")re");
    std::vector<Received> out;
    std::ifstream in(dir_.file("received.log"));
    for (std::string line; std::getline(in, line);) {
      std::smatch s, h;
      if (!std::regex_search(line, s, seq) || !std::regex_search(line, h, hash)) {
        ADD_FAILURE() << "not an audit message: " << line;
        continue;
      }
      out.push_back({std::stoll(s[1]), h[1]});
    }
    return out;
  }

 private:
  ScratchDir dir_;
  uint16_t port_;
  std::string config_;
  std::unique_ptr<Child> child_;
};

// Every (sequence number, hash) of the audit log in the vault's SQLite file.
std::map<int64_t, std::string> storedEntries(const std::string& path) {
  std::map<int64_t, std::string> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "opening " << path;
    sqlite3_close(db);
    return out;
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT seq, hash FROM audit ORDER BY seq", -1, &st, nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) {
    const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(st, 1));
    std::string hex;
    for (int i = 0; i < sqlite3_column_bytes(st, 1); ++i) {
      static const char digits[] = "0123456789abcdef";
      hex += digits[bytes[i] >> 4];
      hex += digits[bytes[i] & 15];
    }
    out[sqlite3_column_int64(st, 0)] = hex;
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

std::string jsonText(const std::string& body, const std::string& key) {
  std::smatch m;
  if (!std::regex_search(body, m, std::regex("\"" + key + "\": *\"([^\"]*)\""))) return "";
  return m[1];
}

class RsyslogForwarding : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kRsyslogd)) GTEST_SKIP() << "rsyslogd is not installed (Debian: rsyslog)";
  }

  // The server forwarding to `url`, with a project "demo" whose dev
  // environment holds the secret K, and a bearer token of the administrator.
  void startServer(const std::string& url, std::vector<std::string> flags = {}) {
    flags.insert(flags.end(), {"--audit-forward", url});
    server_ = std::make_unique<E2EServer>(ServerOptions{.host = "127.0.0.1", .tls = false, .flags = flags});
    ASSERT_NO_FATAL_FAILURE(server_->start());
    const Outcome project = server_->run({"project", "create", "demo", "--envs", "dev"});
    ASSERT_EQ(project.status, 0) << project.err;
    const Outcome set = server_->run({"set", "K", "-p", "demo", "-e", "dev"}, "forwarded-canary");
    ASSERT_EQ(set.status, 0) << set.err;
    std::ifstream in(server_->file("v/admin.cred"));
    const std::string cred((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const Outcome login = runProgram(
        "/usr/bin/curl", {"-s", "-H", "Content-Type: application/json", "--data",
                          "{\"client_id\":\"" + jsonText(cred, "client_id") + "\",\"client_secret\":\"" +
                              jsonText(cred, "client_secret") + "\"}",
                          server_->addr() + "/v1/auth/login"});
    token_ = jsonText(login.out, "token");
    ASSERT_FALSE(token_.empty()) << login.out << login.err;
  }

  // `n` audited reads of K, eight at a time; a request that fails (the
  // server restarting) is made again. The number answered 200.
  int load(int n) {
    std::string config;
    for (int i = 0; i < n; ++i)
      config += "url = \"" + server_->addr() + "/v1/projects/demo/envs/dev/secrets/K\"\noutput = \"/dev/null\"\n";
    const std::string file = server_->write("load-" + std::to_string(loads_++) + ".curl", config);
    const Outcome o = runProgram("/usr/bin/curl",
                                 {"-s", "--parallel", "--parallel-max", "8", "--retry", "30", "--retry-all-errors",
                                  "--retry-delay", "1", "-H", "Authorization: Bearer " + token_, "-w",
                                  "%{http_code}\n", "-K", file},
                                 {}, 120s);
    int ok = 0;
    for (std::size_t at = 0; (at = o.out.find("200\n", at)) != std::string::npos; at += 4) ++ok;
    return ok;
  }

  // Waits until rsyslog has received more than `count` messages.
  void waitForMoreThan(Rsyslog& rsyslog, std::size_t count) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (rsyslog.received().size() <= count && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(20ms);
  }

  // Waits until rsyslog has the log's last entry, then checks that every
  // entry arrived in order with its stored hash. A delivery cut short by one
  // of `cuts` restarts of rsyslog is sent again whole, so the messages of
  // its first part may come twice: each such repeat follows on what came
  // before, and there are at most a batch's worth for each cut. No entry
  // is skipped or out of order.
  void expectEveryEntryInOrder(Rsyslog& rsyslog, std::size_t atLeast, std::size_t cuts) {
    const std::string db = server_->file("v/vault.db");
    auto stored = storedEntries(db);
    const auto until = std::chrono::steady_clock::now() + 30s;
    std::vector<Received> got = rsyslog.received();
    while ((got.empty() || got.back().seq < stored.rbegin()->first) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(50ms);
      got = rsyslog.received();
      stored = storedEntries(db);
    }
    ASSERT_GE(stored.size(), atLeast);
    ASSERT_FALSE(got.empty());
    ASSERT_EQ(got.back().seq, stored.rbegin()->first) << server_->log();
    int64_t newest = 0;
    std::size_t repeats = 0;
    for (const Received& r : got) {
      ASSERT_LE(r.seq, newest + 1) << "entries " << newest + 1 << " to " << r.seq - 1 << " were skipped";
      if (r.seq <= newest) ++repeats;
      newest = std::max(newest, r.seq);
      auto it = stored.find(r.seq);
      ASSERT_NE(it, stored.end()) << "entry " << r.seq << " is not in the store";
      EXPECT_EQ(r.hash, it->second) << "entry " << r.seq;
    }
    EXPECT_EQ(newest, static_cast<int64_t>(stored.size()));
    EXPECT_LE(repeats, kBatch * cuts);
    std::cout << "received " << got.size() << " messages for " << stored.size() << " entries (" << repeats
              << " sent again)\n";
  }

  std::unique_ptr<E2EServer> server_;
  std::string token_;
  int loads_ = 0;
};

TEST_F(RsyslogForwarding, EveryEntryReachesRsyslogInOrderAcrossRestarts) {
  Rsyslog rsyslog;
  ASSERT_NO_FATAL_FAILURE(rsyslog.start());
  ASSERT_NO_FATAL_FAILURE(startServer("syslog+tcp://127.0.0.1:" + std::to_string(rsyslog.port())));

  // rsyslog is away for most of the first half, long enough for the
  // server's queue to fill: what did not fit is read back from the store.
  int answered = 0;
  std::thread first([&] { answered += load(7000); });
  waitForMoreThan(rsyslog, 200);
  rsyslog.stop();
  first.join();
  ASSERT_NO_FATAL_FAILURE(rsyslog.start());

  std::thread second([&] { answered += load(3000); });
  waitForMoreThan(rsyslog, 7500);
  ASSERT_NO_FATAL_FAILURE(server_->restart());
  waitForMoreThan(rsyslog, 9000);
  ASSERT_NO_FATAL_FAILURE(rsyslog.restart());
  second.join();
  EXPECT_EQ(answered, 10000);

  ASSERT_NO_FATAL_FAILURE(expectEveryEntryInOrder(rsyslog, 10000, 2));
  EXPECT_NE(server_->log().find(": the queue was full; "), std::string::npos) << server_->log();
  // Names and outcomes only: no secret value leaves the server.
  const std::string text = rsyslog.text();
  EXPECT_NE(text.find("demo/dev/K"), std::string::npos);
  EXPECT_EQ(text.find("forwarded-canary"), std::string::npos);
}

TEST_F(RsyslogForwarding, OverTLSTheCollectorIsCheckedAgainstTheOutboundAuthorities) {
  ScratchDir certs;
  const std::string cert = certs.file("rsyslog.pem"), key = certs.file("rsyslog.key");
  makeSelfSigned(cert, key);
  Rsyslog rsyslog(cert, key);
  ASSERT_NO_FATAL_FAILURE(rsyslog.start());
  const std::string url = "syslog+tls://127.0.0.1:" + std::to_string(rsyslog.port());
  ASSERT_NO_FATAL_FAILURE(startServer(url, {"--outbound-cacert", cert}));
  std::thread reads([&] { EXPECT_EQ(load(500), 500); });
  waitForMoreThan(rsyslog, 100);
  ASSERT_NO_FATAL_FAILURE(rsyslog.restart());
  reads.join();
  ASSERT_NO_FATAL_FAILURE(expectEveryEntryInOrder(rsyslog, 500, 1));
}

TEST_F(RsyslogForwarding, OverTLSACollectorNoAuthorityVouchesForGetsNothing) {
  ScratchDir certs;
  const std::string cert = certs.file("rsyslog.pem"), key = certs.file("rsyslog.key");
  makeSelfSigned(cert, key);
  Rsyslog rsyslog(cert, key);
  ASSERT_NO_FATAL_FAILURE(rsyslog.start());
  ASSERT_NO_FATAL_FAILURE(startServer("syslog+tls://127.0.0.1:" + std::to_string(rsyslog.port())));
  ASSERT_TRUE(server_->process().waitForLine("the collector's certificate was refused", 10s)) << server_->log();
  EXPECT_TRUE(rsyslog.received().empty());
}

}  // namespace
}  // namespace cv::test
