// The real server over plain HTTP on loopback, under clients that misbehave:
// a body over the limit, headers sent a byte a second, a thousand idle
// connections, one address hoarding connections, endless chunk framing,
// smuggled requests, readers that never read, and requests that do not
// parse. Each time the server must answer or cut off that client, keep its
// memory bounded, and go on serving the others. And a server whose store is
// gone, whose log must not grow by a line per failed request.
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
#include <cstdlib>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "cli/e2e_server.h"
#include "tls/tls.h"

namespace cv::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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

// Connects to the server on 127.0.0.1 from the loopback address `from`
// (any of 127.0.0.0/8 is this machine); `receiveBuffer` > 0 shrinks the
// socket's receive buffer.
Socket dial(uint16_t port, const char* from = nullptr, int receiveBuffer = 0) {
  Socket s(::socket(AF_INET, SOCK_STREAM, 0));
  if (!s) return s;
  if (receiveBuffer > 0) ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  if (from) {
    // The port is then chosen by connect, from the half of the ephemeral
    // range that bind(0), and so the tests' free-port picks, leave alone.
    const int one = 1;
    ::setsockopt(s.fd(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    if (::bind(s.fd(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return Socket();
  }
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
bool readAnswer(const Socket& s, unsigned& status, std::string* body = nullptr) {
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
  if (body) *body = got.substr(end + 4, length);
  return true;
}

const std::string kHealth = "GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// One request on its own connection; the status of its answer, 0 for none.
unsigned ask(uint16_t port, std::string_view raw, const char* from = nullptr,
             std::chrono::milliseconds limit = 10s) {
  const Socket s = dial(port, from);
  if (!s) return 0;
  sendAll(s, raw);  // the server may answer and close before taking it all
  return readStatus(s, limit);
}

// The resident size of a process in KiB, from /proc/PID/status.
long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

// Descriptors enough for the test's own thousand connections (the server,
// started afterwards, inherits the limit).
void raiseOpenFileLimit(rlim_t want) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= want) return;
  lim.rlim_cur = std::min(want, lim.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

// Under AddressSanitizer freed memory waits in a quarantine (256 MiB by
// default) before it is used again: kept small, the server's resident size
// still tells what the server holds, while the shadow memory and the red
// zones around every block make that about twice as much.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kSanitizerFactor = 2;
EnvChanges serverEnv() {
  const char* options = std::getenv("ASAN_OPTIONS");
  return {{"ASAN_OPTIONS", std::string(options ? options : "") + ":quarantine_size_mb=16"}};
}
#else
constexpr long kSanitizerFactor = 1;
EnvChanges serverEnv() { return {}; }
#endif

// One server for the whole suite, on a vault made for it.
class Robustness : public E2ETest {
 protected:
  static void SetUpTestSuite() {
    raiseOpenFileLimit(4096);
    ASSERT_NO_FATAL_FAILURE(startServer({.host = "127.0.0.1", .tls = false, .env = serverEnv()}));
    credential_ = file("v/admin.cred");
    port_ = server().port();
  }
  void TearDown() override {
    // Whatever a test did, the server still serves.
    EXPECT_EQ(ask(port_, kHealth), 200u);
  }

  static inline std::string credential_;
  static inline uint16_t port_ = 0;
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

// A loopback source address of its own for each of `count` clients.
std::string sourceAddress(int i, int count, int first = 10) {
  return "127.0.0." + std::to_string(first + i % count);
}

TEST_F(Robustness, AThousandIdleConnectionsDoNotStopNewRequests) {
  std::vector<Socket> held;
  held.reserve(1000);
  // From eight addresses, each within the per-address limit. Half have had
  // an answer and wait on keep-alive; half never said a word.
  for (int i = 0; i < 500; ++i) {
    Socket s = dial(port_, sourceAddress(i, 8).c_str());
    ASSERT_TRUE(s) << "connection " << i;
    unsigned status = 0;
    ASSERT_TRUE(sendAll(s, kHealth) && readAnswer(s, status)) << "connection " << i;
    ASSERT_EQ(status, 200u);
    held.push_back(std::move(s));
  }
  for (int i = 500; i < 1000; ++i) {
    Socket s = dial(port_, sourceAddress(i, 8).c_str());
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

// The health answer asked for from the address `from` comes within a second.
void expectPromptHealth(uint16_t port, const char* from) {
  const auto start = Clock::now();
  EXPECT_EQ(ask(port, kHealth, from, 1s), 200u) << "asked from " << from;
  EXPECT_LT(Clock::now() - start, 1s);
}

TEST_F(Robustness, OneAddressCannotTakeEveryConnection) {
  // More connections than the server holds in all, from one address: one in
  // four sent a request, the others never say a word.
  std::vector<Socket> held;
  held.reserve(1100);
  for (int i = 0; i < 1100; ++i) {
    Socket s = dial(port_, "127.0.0.1");
    ASSERT_TRUE(s) << "connection " << i;
    if (i % 4 == 0) sendAll(s, kHealth);  // the answer is never read
    held.push_back(std::move(s));
  }
  for (int i = 0; i < 5; ++i) expectPromptHealth(port_, "127.0.0.2");

  // The same address reconnecting without a word, as fast as it can.
  std::atomic<bool> stop = false;
  std::thread flood([&] {
    std::vector<Socket> open;
    for (int i = 0; i < 3000 && !stop; ++i) {
      if (Socket s = dial(port_, "127.0.0.1")) open.push_back(std::move(s));
      if (open.size() >= 1100) open.clear();
    }
  });
  for (int i = 0; i < 20; ++i) {
    expectPromptHealth(port_, "127.0.0.2");
    std::this_thread::sleep_for(20ms);
  }
  stop = true;
  flood.join();
}

TEST_F(Robustness, IdleConnectionsMakeRoomOnceTheServerIsFull) {
  // 1,100 connections from ten addresses, each address within its own limit
  // but together past the total: half wait on keep-alive after an answer,
  // half never sent anything.
  std::vector<Socket> held;
  held.reserve(1100);
  for (int i = 0; i < 1100; ++i) {
    Socket s = dial(port_, sourceAddress(i, 10, 20).c_str());
    ASSERT_TRUE(s) << "connection " << i;
    if (i < 550) {
      unsigned status = 0;
      ASSERT_TRUE(sendAll(s, kHealth) && readAnswer(s, status)) << "connection " << i;
      ASSERT_EQ(status, 200u);
    }
    held.push_back(std::move(s));
  }
  for (int i = 0; i < 5; ++i) expectPromptHealth(port_, "127.0.0.2");
  // The newest keep-alive connection was not the one to go.
  unsigned status = 0;
  ASSERT_TRUE(sendAll(held[549], kHealth) && readAnswer(held[549], status));
  EXPECT_EQ(status, 200u);
}

TEST_F(Robustness, EndlessChunkFramingIsCutOff) {
  const std::string head = "POST /v1/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string trailers;
  while (trailers.size() < 64 * 1024) trailers += "X-Trailer: " + std::string(100, 't') + "\r\n";
  struct Case {
    const char* name;
    std::string start;
    std::string filler;  // repeated up to 100 MB
  };
  const Case cases[] = {
      {"a chunk extension without end", head + "1;ext=", std::string(64 * 1024, 'e')},
      {"trailer lines without end", head + "0\r\n", trailers},
  };
  constexpr std::size_t kOffered = 100 * 1024 * 1024;
  ASSERT_EQ(ask(port_, kHealth), 200u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const long before = residentKiB(server().process().pid());
    ASSERT_GT(before, 0);
    const Socket s = dial(port_);
    ASSERT_TRUE(s);
    const timeval guard{10, 0};  // a server that neither reads nor closes fails the case
    ::setsockopt(s.fd(), SOL_SOCKET, SO_SNDTIMEO, &guard, sizeof guard);
    std::size_t sent = 0;
    if (sendAll(s, c.start))
      while (sent < kOffered && sendAll(s, c.filler)) sent += c.filler.size();
    const long after = residentKiB(server().process().pid());
    EXPECT_LT(sent, kOffered) << "the server took all of it";
    EXPECT_LT(after - before, 8 * 1024) << "resident size grew from " << before << " KiB to " << after << " KiB";
  }
}

TEST_F(Robustness, TransferEncodingsOtherThanChunkedAreRefused) {
  const std::string smuggled = "GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string values[] = {"xchunked", "chunked, chunked", "identity", "\"chunked\"", "gzip, chunked"};
  for (const std::string& value : values) {
    SCOPED_TRACE(value);
    const Socket s = dial(port_);
    ASSERT_TRUE(s);
    sendAll(s, "POST /v1/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: " + value + "\r\n\r\n" + smuggled);
    // Everything the server sends until it closes: one answer, a 400.
    std::string got;
    const auto deadline = Clock::now() + 10s;
    Wait w = Wait::data;
    while (w != Wait::closed && Clock::now() < deadline) w = readSome(s, got, 1s);
    EXPECT_EQ(w, Wait::closed);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 400 ")) << got;
    std::size_t answers = 0;
    for (std::size_t at = got.find("HTTP/1.1 "); at != std::string::npos; at = got.find("HTTP/1.1 ", at + 1)) ++answers;
    EXPECT_EQ(answers, 1u) << got;
  }
}

// One request on its own connection and its whole answer: the status and
// the body, or nothing.
std::optional<std::pair<unsigned, std::string>> roundTrip(uint16_t port, const std::string& raw) {
  const Socket s = dial(port);
  unsigned status = 0;
  std::string body;
  if (!s || !sendAll(s, raw) || !readAnswer(s, status, &body)) return std::nullopt;
  return std::pair{status, body};
}

std::string request(std::string_view method, std::string_view target, std::string_view token, std::string_view body) {
  std::string raw = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!token.empty()) raw += "Authorization: Bearer " + std::string(token) + "\r\n";
  if (!body.empty())
    raw += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  return raw + "\r\n" + std::string(body);
}

// The administrator's token, from a login with the vault's first credential.
std::string adminToken(uint16_t port, const std::string& credentialFile) {
  std::ifstream file(credentialFile);
  const std::string credential((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto login = roundTrip(port, request("POST", "/v1/auth/login", "", credential));
  EXPECT_TRUE(login && login->first == 200u);
  if (!login || login->first != 200u) return "";
  return std::string(boost::json::parse(login->second).at("token").as_string());
}

// A project with the environment "dev" holding `count` secrets of `size`
// bytes each.
void fillEnvironment(uint16_t port, const std::string& token, const std::string& project, int count,
                     std::size_t size) {
  const auto made = roundTrip(port, request("POST", "/v1/projects", token,
                                            R"({"name":")" + project + R"(","environments":["dev"]})"));
  ASSERT_TRUE(made && made->first == 200u) << (made ? made->second : "no answer");
  for (int i = 0; i < count; ++i) {
    const auto put = roundTrip(port, request("PUT", "/v1/projects/" + project + "/envs/dev/secrets/V" + std::to_string(i),
                                             token, R"({"value":")" + std::string(size, 'v') + R"("})"));
    ASSERT_TRUE(put && put->first == 200u) << (put ? put->second : "no answer");
  }
}

// Readers that send `raw` from the addresses `from(i)` and never read.
std::vector<Socket> stalledReaders(uint16_t port, int count, const std::function<std::string(int)>& from,
                                   const std::string& raw) {
  std::vector<Socket> readers;
  for (int i = 0; i < count; ++i) {
    Socket s = dial(port, from(i).c_str(), /*receiveBuffer=*/4096);
    EXPECT_TRUE(s && sendAll(s, raw)) << "reader " << i;
    readers.push_back(std::move(s));
  }
  return readers;
}

// The server's largest resident size in KiB while it starts answering
// `readers`: until each has the start of its answer (or its connection cut),
// and a second longer. 0 when that took over two minutes.
long peakWhileAnswering(pid_t server, const std::vector<Socket>& readers) {
  long peak = 0;
  std::vector<pollfd> polls;
  for (const Socket& s : readers) polls.push_back({s.fd(), POLLIN, 0});
  const auto deadline = Clock::now() + 120s;
  std::optional<Clock::time_point> allStarted;
  while (Clock::now() < deadline && (!allStarted || Clock::now() < *allStarted + 1s)) {
    peak = std::max(peak, residentKiB(server));
    ::poll(polls.data(), polls.size(), 0);
    if (!allStarted && std::all_of(polls.begin(), polls.end(), [](const pollfd& p) { return p.revents != 0; }))
      allStarted = Clock::now();
    std::this_thread::sleep_for(20ms);
  }
  return allStarted ? peak : 0;
}

TEST_F(Robustness, ReadersThatNeverReadHoldBoundedMemory) {
  const std::string token = adminToken(port_, credential_);
  ASSERT_FALSE(token.empty());
  // An environment whose listing with values is 3 MiB.
  ASSERT_NO_FATAL_FAILURE(fillEnvironment(port_, token, "readers", 4, 768 * 1024));
  // 150 clients ask for it and never read, from three addresses: holding
  // all their answers would take 450 MiB.
  const std::string list = request("GET", "/v1/projects/readers/envs/dev/secrets?values=true", token, "");
  const long before = residentKiB(server().process().pid());
  const auto readers = stalledReaders(port_, 150, [](int i) { return sourceAddress(i, 3, 40); }, list);
  const long peak = peakWhileAnswering(server().process().pid(), readers);
  ASSERT_GT(peak, 0) << "not every reader had an answer in two minutes";
  EXPECT_LT(peak - before, kSanitizerFactor * 256 * 1024)
      << "resident size grew from " << before / 1024 << " MiB to " << peak / 1024 << " MiB";
}

TEST_F(Robustness, ReadersFromOneAddressHoldLittleMemory) {
  const std::string token = adminToken(port_, credential_);
  ASSERT_FALSE(token.empty());
  // An environment whose listing with values is 512 KiB: 128 of them would
  // be 64 MiB.
  ASSERT_NO_FATAL_FAILURE(fillEnvironment(port_, token, "share", 8, 64 * 1024));
  const std::string list = request("GET", "/v1/projects/share/envs/dev/secrets?values=true", token, "");
  const auto whole = roundTrip(port_, list);
  ASSERT_TRUE(whole && whole->first == 200u);
  const long before = residentKiB(server().process().pid());

  // As many readers as one address may connect, none of them reading.
  const auto readers = stalledReaders(port_, 128, [](int) { return std::string("127.0.0.50"); }, list);
  const long peak = peakWhileAnswering(server().process().pid(), readers);
  ASSERT_GT(peak, 0) << "not every reader had an answer in two minutes";
  EXPECT_LT(peak - before, kSanitizerFactor * 64 * 1024)
      << "resident size grew from " << before / 1024 << " MiB to " << peak / 1024 << " MiB";
  // Another address is served the whole listing meanwhile.
  const auto other = roundTrip(port_, list);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->first, 200u);
  EXPECT_EQ(other->second, whole->second);
}

// The same server over TLS.
class TlsRobustness : public E2ETest {
 protected:
  static void SetUpTestSuite() {
    raiseOpenFileLimit(4096);
    cv::tls::registerHybridGroup();
    ASSERT_NO_FATAL_FAILURE(startServer({.host = "127.0.0.1", .env = serverEnv()}));
  }
};

// One TLS client connection, closed with the object.
class TlsClient {
 public:
  TlsClient(SSL_CTX* ctx, uint16_t port, const char* from) : socket_(dial(port, from)) {
    if (!socket_) return;
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, socket_.fd());
    if (SSL_connect(ssl_) != 1) {
      SSL_free(std::exchange(ssl_, nullptr));
      ERR_clear_error();
    }
  }
  ~TlsClient() {
    if (ssl_) SSL_free(ssl_);
  }
  TlsClient(TlsClient&& o) noexcept : socket_(std::move(o.socket_)), ssl_(std::exchange(o.ssl_, nullptr)) {}

  // The status of the answer to `raw`, read whole (by its Content-Length);
  // 0 on any failure.
  unsigned ask(std::string_view raw) {
    if (!ssl_ || SSL_write(ssl_, raw.data(), static_cast<int>(raw.size())) != static_cast<int>(raw.size())) return 0;
    std::string got;
    char buf[4096];
    for (;;) {
      const auto end = got.find("\r\n\r\n");
      if (end != std::string::npos) {
        const auto length = got.find("Content-Length: ");
        if (length != std::string::npos && got.size() >= end + 4 + std::stoul(got.substr(length + 16)))
          return static_cast<unsigned>(std::stoul(got.substr(got.find(' ') + 1)));
      }
      const int n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) return 0;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  Socket socket_;
  SSL* ssl_ = nullptr;
};

// Connections that wait over TLS for their next request hold little
// memory each: no buffer of a TLS record, none for the next request.
TEST_F(TlsRobustness, IdleConnectionsHoldLittleMemory) {
  constexpr int kConnections = 500;
  cv::tls::Context ctx(SSL_CTX_new(TLS_client_method()));
  ASSERT_TRUE(cv::tls::configureClient(ctx.get(), false));
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  const pid_t pid = server().process().pid();
  {
    TlsClient warm(ctx.get(), server().port(), nullptr);
    ASSERT_EQ(warm.ask(kHealth), 200u);
  }
  const long before = residentKiB(pid);
  std::vector<TlsClient> held;
  held.reserve(kConnections);
  for (int i = 0; i < kConnections; ++i) {
    held.emplace_back(ctx.get(), server().port(), sourceAddress(i, 8).c_str());
    ASSERT_EQ(held.back().ask(kHealth), 200u) << "connection " << i;
  }
  std::this_thread::sleep_for(200ms);
  const long grown = residentKiB(pid) - before;
  EXPECT_LT(grown, kSanitizerFactor * kConnections * 24) << "resident size grew by " << grown << " KiB";
  EXPECT_EQ(held.front().ask(kHealth), 200u);
}

// A server whose vault file is removed under it: every write fails alike.
class GoneStore : public E2ETest {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NO_FATAL_FAILURE(startServer({.host = "127.0.0.1", .tls = false}));
  }
};

TEST_F(GoneStore, AFailureOfEveryRequestIsLoggedWithACount) {
  const uint16_t port = server().port();
  const std::string token = adminToken(port, file("v/admin.cred"));
  ASSERT_FALSE(token.empty());
  ASSERT_NO_FATAL_FAILURE(fillEnvironment(port, token, "gone", 1, 8));
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file("v/vault.db") + suffix);
  constexpr int kWrites = 200;
  for (int i = 0; i < kWrites; ++i) {
    const auto put = roundTrip(port, request("PUT", "/v1/projects/gone/envs/dev/secrets/V0", token, R"({"value":"x"})"));
    ASSERT_TRUE(put);
    ASSERT_EQ(put->first, 500u);
  }
  // Stopped at once: the count still pending comes out on the way.
  server().process().signal(SIGTERM);
  server().process().wait();
  std::size_t lines = 0, writes = 0;
  for (const std::string& line : server().process().lines()) {
    if (line.find("internal error: ") == std::string::npos) continue;
    ++lines;
    const auto count = line.rfind(" (repeated ");
    writes += count == std::string::npos ? 1 : std::stoul(line.substr(count + 11));
  }
  EXPECT_EQ(writes, static_cast<std::size_t>(kWrites));
  EXPECT_LE(lines, 12u) << "a line for each failed request";
}

}  // namespace
}  // namespace cv::test
