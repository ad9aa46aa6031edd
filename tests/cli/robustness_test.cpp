// The real server over plain HTTP on loopback, under clients that misbehave:
// a body over the limit, headers sent a byte a second, a thousand idle
// connections, and requests that do not parse. Each time the server must
// answer or cut off that client and go on serving the others.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cli/process.h"

namespace cv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kExe = CINDERVALE_EXE;
constexpr std::size_t kBodyLimit = 2 * 1024 * 1024;
constexpr std::size_t kHeaderLimit = 64 * 1024;

// A socket that closes itself.
class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

Socket dial(uint16_t port) {
  Socket s(::socket(AF_INET, SOCK_STREAM, 0));
  if (!s) return s;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return Socket();
  const int one = 1;
  ::setsockopt(s.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}

// Sends all of `data`; false once the peer has closed or reset.
bool sendAll(const Socket& s, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(s.fd(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

enum class Wait { data, closed, quiet };

// Waits up to `limit` for the socket to become readable and reads what is
// there into `into`: data, the peer's close (or reset), or nothing in time.
Wait readSome(const Socket& s, std::string& into, std::chrono::milliseconds limit) {
  pollfd p{s.fd(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return Wait::quiet;
  char buf[4096];
  const ssize_t n = ::recv(s.fd(), buf, sizeof buf, 0);
  if (n <= 0) return Wait::closed;
  into.append(buf, static_cast<std::size_t>(n));
  return Wait::data;
}

// The status of the answer's first line; 0 when the server closed the
// connection (or stayed silent) without one.
unsigned readStatus(const Socket& s, std::chrono::milliseconds limit = 10s) {
  std::string got;
  const auto deadline = Clock::now() + limit;
  while (got.find("\r\n") == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms || readSome(s, got, left) != Wait::data) return 0;
  }
  if (!got.starts_with("HTTP/1.1 ") || got.size() < 12) return 0;
  return static_cast<unsigned>(std::stoul(got.substr(9, 3)));
}

// Reads one whole answer whose headers carry a Content-Length (the server's
// own answers do), so the connection can carry the next request.
bool readAnswer(const Socket& s, unsigned& status) {
  std::string got;
  const auto deadline = Clock::now() + 10s;
  std::size_t end;
  while ((end = got.find("\r\n\r\n")) == std::string::npos)
    if (Clock::now() > deadline || readSome(s, got, 1s) == Wait::closed) return false;
  status = std::stoul(got.substr(9, 3));
  const auto at = got.find("Content-Length: ");
  const std::size_t length = at == std::string::npos || at > end ? 0 : std::stoul(got.substr(at + 16));
  while (got.size() < end + 4 + length)
    if (Clock::now() > deadline || readSome(s, got, 1s) == Wait::closed) return false;
  return true;
}

const std::string kHealth = "GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// One request on its own connection; the status of its answer, 0 for none.
unsigned ask(uint16_t port, std::string_view raw) {
  const Socket s = dial(port);
  if (!s) return 0;
  sendAll(s, raw);  // the server may answer and close before taking it all
  return readStatus(s);
}

// Descriptors enough for the test's own thousand connections (the server,
// started afterwards, inherits the limit).
void raiseOpenFileLimit(rlim_t want) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= want) return;
  lim.rlim_cur = std::min(want, lim.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

// One server for the whole suite, on a vault made for it.
class Robustness : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    raiseOpenFileLimit(4096);
    dir_ = fs::temp_directory_path() / ("cv-robust-" + std::to_string(std::random_device{}()));
    const EnvChanges env = {{"CINDERVALE_DB", std::nullopt},
                            {"CINDERVALE_UNSEAL_KEY", std::nullopt},
                            {"CINDERVALE_UNSEAL_KEY_COMMAND", std::nullopt}};
    const std::string vault = (dir_ / "vault").string();
    const Outcome init = runProgram(kExe, {"init", "--dir", vault}, env);
    ASSERT_EQ(init.status, 0) << init.err;
    port_ = freePort();
    const std::string listen = "127.0.0.1:" + std::to_string(port_);
    server_ = std::make_unique<Child>(
        kExe,
        std::vector<std::string>{"server", "--db", vault + "/vault.db", "--unseal-key-file", vault + "/unseal.key",
                                 "--listen", listen},
        env);
    ASSERT_TRUE(server_->waitForLine("cindervale: listening on http://" + listen));
  }
  static void TearDownTestSuite() {
    server_.reset();
    fs::remove_all(dir_);
  }
  void TearDown() override {
    // Whatever a test did, the server still serves.
    EXPECT_EQ(ask(port_, kHealth), 200u);
  }

  static inline fs::path dir_;
  static inline uint16_t port_ = 0;
  static inline std::unique_ptr<Child> server_;
};

TEST_F(Robustness, BodyOverTheLimitIsRefused) {
  const std::string head = "POST /v1/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
  const std::string json = "{\"credential\":\"" + std::string(kBodyLimit + 1 - 17, 'a') + "\"}";
  ASSERT_EQ(json.size(), kBodyLimit + 1);
  std::string chunked;
  for (std::size_t sent = 0; sent < json.size(); sent += 64 * 1024) {
    const std::string piece = json.substr(sent, 64 * 1024);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    chunked += size + piece + "\r\n";
  }
  chunked += "0\r\n\r\n";
  const std::pair<const char*, std::string> cases[] = {
      {"by Content-Length", head + "Content-Length: " + std::to_string(json.size()) + "\r\n\r\n" + json},
      {"chunked", head + "Transfer-Encoding: chunked\r\n\r\n" + chunked},
  };
  for (const auto& [name, raw] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ask(port_, raw), 400u);
  }
}

TEST_F(Robustness, SlowHeadersAreCutOffWhileOthersAreServed) {
  const Socket slow = dial(port_);
  ASSERT_TRUE(slow);
  const auto start = Clock::now();
  std::atomic<bool> closed = false;
  std::atomic<int> sent = 0;
  // One byte a second of headers that would take a minute to finish.
  std::thread writer([&] {
    const std::string header = "GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(40, 'z') + "\r\n";
    for (char c : header) {
      if (closed || !sendAll(slow, std::string_view(&c, 1))) return;
      ++sent;
      std::this_thread::sleep_for(1s);
    }
  });

  // Meanwhile other clients are served, and the slow one gets no answer.
  std::string got;
  Wait w = Wait::quiet;
  int served = 0;
  while (w != Wait::closed && Clock::now() - start < 12s) {
    EXPECT_EQ(ask(port_, kHealth), 200u);
    ++served;
    w = readSome(slow, got, 500ms);
  }
  closed = true;
  writer.join();
  EXPECT_EQ(w, Wait::closed) << "the slow connection was still open after 12 s";
  EXPECT_EQ(got, "");
  // It was cut off by the header time-out, not at once.
  EXPECT_GE(sent.load(), 8);
  EXPECT_GE(served, 8);
}

TEST_F(Robustness, AThousandIdleConnectionsDoNotStopNewRequests) {
  std::vector<Socket> held;
  held.reserve(1000);
  // Half have had an answer and wait on keep-alive; half never said a word.
  for (int i = 0; i < 500; ++i) {
    Socket s = dial(port_);
    ASSERT_TRUE(s) << "connection " << i;
    unsigned status = 0;
    ASSERT_TRUE(sendAll(s, kHealth) && readAnswer(s, status)) << "connection " << i;
    ASSERT_EQ(status, 200u);
    held.push_back(std::move(s));
  }
  for (int i = 500; i < 1000; ++i) {
    Socket s = dial(port_);
    ASSERT_TRUE(s) << "connection " << i;
    held.push_back(std::move(s));
  }
  EXPECT_EQ(ask(port_, kHealth), 200u);
  // A held keep-alive connection still carries a request of its own.
  unsigned status = 0;
  ASSERT_TRUE(sendAll(held.front(), kHealth) && readAnswer(held.front(), status));
  EXPECT_EQ(status, 200u);
}

TEST_F(Robustness, MalformedRequestsGetAClientError) {
  const std::string host = "Host: 127.0.0.1\r\n";
  // Small fields that add up to well past the limit.
  std::string manyHeaders;
  for (int i = 0; manyHeaders.size() <= 2 * kHeaderLimit; ++i) manyHeaders += "X-H" + std::to_string(i) + ": v\r\n";
  struct Case {
    const char* name;
    std::string raw;
    unsigned status;
  };
  const Case cases[] = {
      // request lines
      {"garbage", "GARBAGE\r\n\r\n", 400},
      {"method only", "GET\r\n\r\n", 400},
      {"no version", "GET /v1/health\r\n\r\n", 400},
      {"two blanks", "GET  /v1/health HTTP/1.1\r\n" + host + "\r\n", 400},
      {"control byte in method", std::string("G\x01T /v1/health HTTP/1.1\r\n") + host + "\r\n", 400},
      {"NUL in target", std::string("GET /v1/\0health HTTP/1.1\r\n", 26) + host + "\r\n", 400},
      {"HTTP/2.0", "GET /v1/health HTTP/2.0\r\n" + host + "\r\n", 400},
      {"HTTP/1.9", "GET /v1/health HTTP/1.9\r\n" + host + "\r\n", 400},
      {"bare LF line", "GET /v1/health HTTP/1.1\n" + host + "\r\n", 400},
      {"relative target", "GET v1/health HTTP/1.1\r\n" + host + "\r\n", 400},
      {"no Host", "GET /v1/health HTTP/1.1\r\n\r\n", 400},
      {"two Hosts", "GET /v1/health HTTP/1.1\r\n" + host + host + "\r\n", 400},
      // headers
      {"field without colon", "GET /v1/health HTTP/1.1\r\n" + host + "Broken header\r\n\r\n", 400},
      {"space before colon", "GET /v1/health HTTP/1.1\r\n" + host + "X-A : b\r\n\r\n", 400},
      {"bad Content-Length", "POST /v1/auth/login HTTP/1.1\r\n" + host + "Content-Length: 12x\r\n\r\n", 400},
      {"two Content-Lengths", "POST /v1/auth/login HTTP/1.1\r\n" + host + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}", 400},
      {"bad chunk size", "POST /v1/auth/login HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n", 400},
      {"huge header", "GET /v1/health HTTP/1.1\r\n" + host + "X-Big: " + std::string(kHeaderLimit + 1, 'b') + "\r\n\r\n", 431},
      {"many headers", "GET /v1/health HTTP/1.1\r\n" + host + manyHeaders + "\r\n", 431},
      {"huge target", "GET /v1/" + std::string(kHeaderLimit + 1, 'p') + " HTTP/1.1\r\n" + host + "\r\n", 431},
      // percent-escapes
      {"escape of non-hex", "GET /v1/projects/%zz HTTP/1.1\r\n" + host + "\r\n", 400},
      {"escape cut short", "GET /v1/projects/%4 HTTP/1.1\r\n" + host + "\r\n", 400},
      {"lone percent", "GET /v1/health% HTTP/1.1\r\n" + host + "\r\n", 400},
      {"escape across a slash", "GET /v1/%2/health HTTP/1.1\r\n" + host + "\r\n", 400},
      {"bad escape after dots", "GET /v1/../%g0 HTTP/1.1\r\n" + host + "\r\n", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ask(port_, c.raw), c.status);
    ASSERT_EQ(ask(port_, kHealth), 200u) << "the server stopped serving";
  }
}

}  // namespace
}  // namespace cv::test
