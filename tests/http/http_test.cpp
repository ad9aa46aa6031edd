// The HTTP transport over real loopback connections. The client side is a
// plain socket (optionally under TLS) with Beast's parser reading answers, so
// the tests see exactly the bytes the server sends. Every blocking read has
// a generous guard so that a broken server fails a test instead of hanging it.
#include "http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "tls/tls.h"

namespace {

namespace bhttp = boost::beast::http;
using namespace std::chrono_literals;
using cv::http::Connection;
using cv::http::Handler;
using cv::http::Handlers;
using cv::http::InlineHandler;
using cv::http::kBodyLimit;
using cv::http::Limits;
using cv::http::Request;
using cv::http::Response;
using cv::http::Server;
using ClientResponse = bhttp::response<bhttp::string_body>;

// The TimeOuts test relies on this being well under its 60 s limits and well over its 200 ms one:
// within 20 s only the shortened limit can be what closes the connection.
constexpr auto kGuard = 20s;  // longest a test waits for anything

// ---- the client ------------------------------------------------------------

class Client {
 public:
  // Connects to the loopback address of `family` (AF_INET or AF_INET6);
  // `from` names another IPv4 loopback address to connect from.
  explicit Client(std::uint16_t port, int family = AF_INET, int receiveBuffer = 0, const char* from = nullptr) {
    // Failures in here are not thrown. A failed bind or connect leaves connected_ false, and the
    // test notices through connected() or through its first send or read.
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A timed-out recv returns -1 with EAGAIN, so read() gives nullopt and closedByServer() gives
    // false. SSL_read works on the same descriptor, which puts TLS clients under the same guard.
    timeval guard{static_cast<time_t>(std::chrono::seconds(kGuard).count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &guard, sizeof guard);
    // This has to come before connect, because the window scale is agreed in the TCP handshake. A
    // small buffer fills quickly when the test does not read, which is how the write tests make
    // the server's writes stall.
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (from) {
      // The port is then chosen by connect, as without a source address.
      const int one = 1;
      ::setsockopt(fd_, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &local.sin_addr);
      // With connected_ still false, an address that cannot be bound shows up as a failed
      // connection and not as one from the wrong source.
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return;
    }
    int rc;
    if (family == AF_INET6) {
      sockaddr_in6 addr{};
      addr.sin6_family = AF_INET6;
      addr.sin6_port = htons(port);
      addr.sin6_addr = in6addr_loopback;
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } else {
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    // True means the kernel finished the TCP handshake. The server may not have accepted the
    // connection yet, since the listen backlog completes it first.
    connected_ = rc == 0;
  }
  ~Client() {
    // SSL_set_fd attaches the descriptor without handing over ownership, so SSL_free leaves it
    // open and it is closed separately afterwards. No close_notify is sent.
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }
  // The object owns a descriptor and an SSL session; a copy would release both twice.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  // The address the server sees, as Connection::peer writes it.
  std::string localAddress() const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    char host[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
      ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
      return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
    }
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
  }

  // TLS 1.3 over the connection; the server must present `cert`.
  bool startTls(SSL_CTX* ctx, X509* cert) {
    // From here on send() and receive() go through the session, even if the handshake fails, and
    // the destructor frees it in both cases.
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) return false;
    // The call returns a reference of our own, so it must be freed. X509_free accepts null, which
    // covers a server that presented nothing. X509_cmp demands the very certificate given, so no
    // chain or trust store is involved in this check.
    X509* presented = SSL_get1_peer_certificate(ssl_);
    bool same = presented && X509_cmp(presented, cert) == 0;
    X509_free(presented);
    return same;
  }

  // Loops because the kernel may take only part of the data. False covers an error, a closed
  // connection and an expired guard alike; empty data succeeds without a write.
  bool send(std::string_view data) {
    while (!data.empty()) {
      // Without MSG_NOSIGNAL, writing to a connection the server has already closed would raise
      // SIGPIPE and end the whole test program. Several tests write to such connections on
      // purpose.
      long n = ssl_ ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                    : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads one answer; nullopt if the connection ends first or does not parse.
  std::optional<ClientResponse> read(bool head = false) {
    // A fresh parser serves one message, while bytes past its end stay in pending_ for the next
    // call. That is how pipelined answers arriving in one chunk are handed out one by one.
    bhttp::response_parser<bhttp::string_body> parser;
    // Lifts Beast's default cap on response bodies, so an answer's size alone does not make it
    // unreadable.
    parser.body_limit(boost::none);
    // Eager parsing lets put() go on into the body; otherwise it would stop once the header is
    // complete.
    parser.eager(true);
    // The answer to HEAD announces a Content-Length but carries no body. Without skip the parser
    // would wait for those bytes until the guard ends.
    if (head) parser.skip(true);
    for (;;) {
      if (!pending_.empty()) {
        boost::system::error_code ec;
        // put() reports how many bytes it used, and exactly those are dropped. need_more only
        // means the message is incomplete, so the loop goes on to receive; any other error is a
        // malformed answer.
        std::size_t used = parser.put(boost::asio::buffer(pending_), ec);
        pending_.erase(0, used);
        if (ec && ec != bhttp::error::need_more) return std::nullopt;
        if (parser.is_done()) return parser.release();
        // Progress without an error is worth another round on what is left before blocking on the
        // socket.
        if (!ec && used > 0) continue;
      }
      char chunk[16384];
      long n = receive(chunk, sizeof chunk);
      // The parser is not told about the end of the stream, so an answer delimited only by the
      // connection's close counts as failed, just like a truncated one.
      if (n <= 0) return std::nullopt;
      pending_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Reads until the server closes the connection (true) or the guard ends
  // (false). `received` counts the bytes that came first.
  bool closedByServer(std::size_t* received = nullptr) {
    // Bytes left over from an earlier read() count too. A second answer that arrived in the same
    // chunk as the first is therefore still noticed by tests that expect zero further bytes.
    std::size_t total = pending_.size();
    pending_.clear();
    char chunk[65536];
    for (;;) {
      // receive() judges one TLS error by errno being 0, so a value left by an earlier call must
      // not survive until then.
      errno = 0;
      long n = receive(chunk, sizeof chunk);
      if (n > 0) {
        total += static_cast<std::size_t>(n);
        continue;
      }
      if (received) *received = total;
      // A reset counts as a close because a server that closes with unread input makes the kernel
      // send RST instead of FIN. An expired guard leaves EAGAIN and so gives false.
      return n == 0 || errno == ECONNRESET || errno == EPIPE;
    }
  }

 private:
  // Gives TLS reads the convention of recv: positive for data, 0 for an orderly end, -1 for the
  // rest. read() and closedByServer() then need no TLS case of their own.
  long receive(char* into, std::size_t size) {
    if (!ssl_) return ::recv(fd_, into, size, 0);
    int n = SSL_read(ssl_, into, static_cast<int>(size));
    if (n > 0) return n;
    int err = SSL_get_error(ssl_, n);
    if (err == SSL_ERROR_ZERO_RETURN) return 0;
    if (err == SSL_ERROR_SYSCALL && errno == 0) return 0;  // closed without close_notify
    return -1;
  }

  int fd_ = -1;
  bool connected_ = false;
  SSL* ssl_ = nullptr;
  // Bytes received but not yet parsed, shared by read() and closedByServer(). A poll on fd() does
  // not see them, since they have already left the socket.
  std::string pending_;
};

// `extra` holds complete field lines, each with its own CRLF; the blank line that ends the headers
// is added here. Host is needed because the server refuses HTTP/1.1 requests without it.
std::string get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n" + std::string(extra) + "\r\n";
}

// The length is taken from the body itself, so post("/two", "payload") announces 7 bytes.
std::string post(std::string_view target, std::string_view body) {
  return "POST " + std::string(target) + " HTTP/1.1\r\nHost: test\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// ---- the server ------------------------------------------------------------

// What the handler saw, in order.
struct Seen {
  // Handlers add entries on the server's threads while the test thread counts and reads them, so
  // every access takes this lock.
  std::mutex mu;
  std::vector<std::pair<Request, Connection>> calls;
  void add(const Request& req, const Connection& conn) {
    std::lock_guard lock(mu);
    // Stores copies of both, which stay usable after the handler has returned and the server has
    // moved on.
    calls.emplace_back(req, conn);
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return calls.size();
  }
  // Returns a copy, so the caller keeps no reference into a vector that another call may be
  // growing. An index past the end throws std::out_of_range.
  std::pair<Request, Connection> at(std::size_t i) {
    std::lock_guard lock(mu);
    return calls.at(i);
  }
};

// Answers "<METHOD> <target> <body size>"; "X-Close: 1" asks for
// "Connection: close" on the answer.
Handler echo(Seen& seen) {
  // The handler refers to `seen`, which must outlive the server. Tests declare it before the
  // Running object, so destruction stops the server first.
  return [&seen](const Request& req, const Connection& conn) {
    seen.add(req, conn);
    // Takes over the request's version, so HTTP/1.0 requests get HTTP/1.0 answers and keep_alive()
    // follows that version's default. Date and Content-Length are not set here; tests that look at
    // them check what the server adds.
    Response res{bhttp::status::ok, req.version()};
    res.set(bhttp::field::content_type, "text/plain");
    // For a POST to /two with "payload" the body is "POST /two 7". A HEAD request gets a body here
    // as well, and it is up to the server not to send it.
    res.body() = std::string(req.method_string()) + " " + std::string(req.target()) + " " +
                 std::to_string(req.body().size());
    if (req["X-Close"] == "1") res.keep_alive(false);
    return res;
  };
}

Limits quick() {
  Limits limits;
  // Stays below kGuard, so connections cut at the end of the grace period still close within a
  // client's wait.
  limits.shutdownGrace = 10s;
  return limits;
}

// A server listening on loopback and running on a thread of its own.
class Running {
 public:
  explicit Running(Handler handler, Limits limits = quick(), SSL_CTX* tls = nullptr, std::string_view host = "127.0.0.1")
      : Running(Handlers{std::move(handler), nullptr}, limits, tls, host) {}
  explicit Running(Handlers handlers, Limits limits = quick(), SSL_CTX* tls = nullptr,
                   std::string_view host = "127.0.0.1")
      : server_(std::move(handlers), tls, limits) {
    auto listening = server_.listen(host, 0);
    EXPECT_TRUE(listening) << (listening ? "" : listening.error().message);
    thread_ = std::thread([this] {
      result_ = server_.run();
      returned_ = true;
    });
  }
  ~Running() { (void)stop(); }  // a test that wants the outcome calls stop() itself

  std::uint16_t port() const { return server_.port(); }
  void shutdown() { server_.shutdown(); }
  bool returned() const { return returned_; }
  // May be called more than once: the first call shuts down and joins, later ones find nothing to
  // join and return the same result. That lets a test check the result before the destructor calls
  // this again.
  cv::Result<void> stop() {
    if (thread_.joinable()) {
      server_.shutdown();
      thread_.join();
    }
    return result_;
  }

 private:
  Server server_;
  std::thread thread_;
  // Written by the server's thread without a lock and read only after join(), which orders the
  // two.
  cv::Result<void> result_;
  // Atomic because a test reads it while the server's thread may still be running, unlike result_.
  std::atomic<bool> returned_{false};
};

// A handler gate: the handler announces that it runs, then blocks until the
// test opens the gate (or the guard ends, which the answer reports).
struct Gate {
  // A promise can be fulfilled once, and a second set_value would throw. Only one request per gate
  // may announce itself this way; tests that block two workers count with an atomic instead.
  std::promise<void> entered;
  std::promise<void> open;
  // Built from `open`, so it must be declared after it. A shared future lets several handlers wait
  // for the same opening.
  std::shared_future<void> opened = open.get_future().share();
  // The wait is bounded, so a test that fails before it opens the gate delays the server's
  // shutdown by at most the guard and does not hang it.
  bool waitOpen() { return opened.wait_for(kGuard) == std::future_status::ready; }
};

// ---- tests -----------------------------------------------------------------

TEST(HttpServer, ListensAndReportsPeers) {
  struct Case {
    const char* host;
    int family;
  };
  // The last two cases use an empty host and reach the server over IPv4 and IPv6. IPv6 literals
  // are taken with and without brackets.
  for (const Case& c : {Case{"127.0.0.1", AF_INET}, Case{"localhost", AF_INET}, Case{"::1", AF_INET6},
                        Case{"[::1]", AF_INET6}, Case{"", AF_INET}, Case{"", AF_INET6}}) {
    SCOPED_TRACE(std::string("host \"") + c.host + "\" family " + std::to_string(c.family));
    Seen seen;
    Running server(echo(seen), quick(), nullptr, c.host);
    ASSERT_NE(server.port(), 0);
    Client client(server.port(), c.family);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(get("/")));
    auto res = client.read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result(), bhttp::status::ok);
    ASSERT_EQ(seen.count(), 1u);
    EXPECT_EQ(seen.at(0).second.peer, client.localAddress());
    EXPECT_FALSE(seen.at(0).second.tls);
    EXPECT_TRUE(res->count(bhttp::field::date));
  }
}

// Covers three errors that must come back as results and not as exceptions or hangs: a port in
// use, a name that does not resolve, and run() without a successful listen().
TEST(HttpServer, ListenFailuresAreClear) {
  Seen seen;
  Running first(echo(seen));
  Server second(echo(seen));
  // `first` is still listening, so its port is certain to be taken.
  auto taken = second.listen("127.0.0.1", first.port());
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message, "listen on 127.0.0.1:" + std::to_string(first.port()) + ": address already in use");

  // The .invalid domain is reserved and never resolves, so this does not depend on the network's
  // DNS.
  Server unresolvable(echo(seen));
  EXPECT_FALSE(unresolvable.listen("no-such-host.invalid", 0));
  Server idle(echo(seen));
  auto run = idle.run();
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message, "http server: not listening");
}

// After an answer from a server that echoes "METHOD PATH BODYSIZE": a
// connection that stays open serves the next request, else the server has
// closed it.
void expectNextOrClosed(Client& client, bool staysOpen, const std::string& path) {
  // An ASSERT in here returns from this helper only; the calling loop goes on to its next case.
  // The caller passes a path other than the first request's, so a repeated old answer would not
  // pass for the new one.
  if (!staysOpen) {
    EXPECT_TRUE(client.closedByServer());
    return;
  }
  ASSERT_TRUE(client.send(get(path)));
  auto next = client.read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body(), "GET " + path + " 0");
}

TEST(HttpServer, KeepAliveFollowsTheRules) {
  struct Case {
    const char* name;
    std::string request;
    bool staysOpen;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 by default", get("/"), true},
      {"HTTP/1.1 with Connection: close", get("/", "Connection: close\r\n"), false},
      {"the handler answers Connection: close", get("/", "X-Close: 1\r\n"), false},
      {"HTTP/1.0 by default", "GET / HTTP/1.0\r\n\r\n", false},
      {"HTTP/1.0 with keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
  };
  Seen seen;
  Running server(echo(seen));
  // A new connection per case, because some cases end with the server closing it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server.port());
    ASSERT_TRUE(client.send(c.request));
    auto res = client.read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body(), "GET / 0");
    // Checks what the answer announces, while expectNextOrClosed checks what the server then does.
    // The two have to agree, or a client would reuse a closed connection or wait on an open one.
    EXPECT_EQ(res->keep_alive(), c.staysOpen);
    expectNextOrClosed(client, c.staysOpen, "/again");
  }
}

TEST(HttpServer, ServesManyRequestsOnOneConnection) {
  Seen seen;
  Running server(echo(seen));
  Client client(server.port());
  // One at a time, then three pipelined in one write.
  ASSERT_TRUE(client.send(get("/one")));
  ASSERT_TRUE(client.read());
  ASSERT_TRUE(client.send(post("/two", "payload")));
  ASSERT_TRUE(client.read());
  // The POST sits in the middle on purpose: if its 2 body bytes were not consumed exactly, "xy"
  // would become the start of the request after it.
  ASSERT_TRUE(client.send(get("/three") + post("/four", "xy") + get("/five")));
  std::vector<std::string> bodies;
  for (int i = 0; i < 3; ++i) {
    auto res = client.read();
    ASSERT_TRUE(res);
    bodies.push_back(res->body());
  }
  // The order matters as well as the content, since HTTP/1.1 matches answers to requests by
  // position alone.
  EXPECT_EQ(bodies, (std::vector<std::string>{"GET /three 0", "POST /four 2", "GET /five 0"}));
  ASSERT_EQ(seen.count(), 5u);
  for (std::size_t i = 0; i < seen.count(); ++i) EXPECT_EQ(seen.at(i).second.peer, client.localAddress());
  EXPECT_EQ(seen.at(1).first.body(), "payload");
}

TEST(HttpServer, HeadSendsNoBody) {
  Seen seen;
  Running server(echo(seen));
  Client client(server.port());
  ASSERT_TRUE(client.send("HEAD /page HTTP/1.1\r\nHost: test\r\n\r\n"));
  auto head = client.read(/*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ((*head)[bhttp::field::content_length], "12");  // "HEAD /page 0"
  // The parser skipped the body, so this alone does not show that none was sent; the GET that
  // follows on the same connection does.
  EXPECT_EQ(head->body(), "");
  // A body sent after the headers would be read as the start of this answer.
  ASSERT_TRUE(client.send(get("/page")));
  auto res = client.read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "GET /page 0");
}

TEST(HttpServer, BlockingHandlerStallsNoOtherConnection) {
  Gate gate;
  Handler handler = [&gate](const Request& req, const Connection&) {
    // 11 is Beast's number for HTTP/1.1.
    Response res{bhttp::status::ok, 11};
    if (req.target() == "/block") {
      gate.entered.set_value();
      res.body() = gate.waitOpen() ? "released" : "guard expired";
    } else {
      res.body() = "fast";
    }
    return res;
  };
  // With a single I/O thread, a handler run on that thread would stall the second client. Two
  // workers leave one free to answer /fast while the other is blocked.
  Limits limits = quick();
  limits.ioThreads = 1;
  limits.workers = 2;
  Running server(handler, limits);

  Client blocked(server.port());
  ASSERT_TRUE(blocked.send(get("/block")));
  // Waits until the handler is really running, so the second connection is sure to meet a blocked
  // worker.
  ASSERT_EQ(gate.entered.get_future().wait_for(kGuard), std::future_status::ready);
  // Accepted, read, handled and answered while the first handler blocks.
  Client other(server.port());
  ASSERT_TRUE(other.send(get("/fast")));
  auto fast = other.read();
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->body(), "fast");
  // The gate opens only after /fast was answered, so "released" from the first handler shows that
  // the two requests overlapped.
  gate.open.set_value();
  auto slow = blocked.read();
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->body(), "released");
}

// Answers "inline <METHOD> <target>" for targets under /inline, declines
// the rest; /inline/throw throws.
InlineHandler inlineEcho(std::atomic<int>& calls) {
  // The counter goes up before any decision, so declined and throwing calls are counted too. An
  // empty optional passes the request on to the ordinary handler. `calls` must outlive the server,
  // like `seen` in echo().
  return [&calls](const Request& req, const Connection&) -> std::optional<Response> {
    ++calls;
    if (!req.target().starts_with("/inline")) return std::nullopt;
    if (req.target() == "/inline/throw") throw std::runtime_error("inline failure");
    Response res{bhttp::status::ok, req.version()};
    res.body() = "inline " + std::string(req.method_string()) + " " + std::string(req.target());
    if (req["X-Close"] == "1") res.keep_alive(false);
    return res;
  };
}

// Every worker blocked: inline answers still come, declined requests wait.
TEST(HttpServer, InlineAnswersWhileEveryWorkerBlocks) {
  Gate gate;
  std::atomic<int> blocked = 0, inlineCalls = 0;
  Seen seen;
  Handler handler = [&](const Request& req, const Connection& conn) {
    if (req.target() == "/block") {
      ++blocked;
      gate.waitOpen();
    }
    // A blocked request is recorded only after the gate has opened, because echo() runs last.
    return echo(seen)(req, conn);
  };
  Limits limits = quick();
  // One I/O thread has to serve the inline answers, and both workers are taken by /block. Any
  // inline answer that needed a worker would not arrive.
  limits.ioThreads = 1;
  limits.workers = 2;
  Running server(Handlers{handler, inlineEcho(inlineCalls)}, limits);
  Client busy1(server.port()), busy2(server.port());
  ASSERT_TRUE(busy1.send(get("/block")));
  ASSERT_TRUE(busy2.send(get("/block")));
  // Polls the counter because both handlers must be inside before the test goes on, and the gate's
  // `entered` promise can report only one of them.
  const auto deadline = std::chrono::steady_clock::now() + kGuard;
  while (blocked < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(blocked, 2);

  Client queued(server.port());
  ASSERT_TRUE(queued.send(get("/queued")));
  Client client(server.port());
  for (const char* target : {"/inline/a", "/inline/b"}) {  // keep-alive between them
    ASSERT_TRUE(client.send(get(target)));
    auto res = client.read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body(), std::string("inline GET ") + target);
    EXPECT_TRUE(res->keep_alive());
    EXPECT_TRUE(res->count(bhttp::field::date));
  }
  pollfd p{queued.fd(), POLLIN, 0};
  // A result of 0 means nothing became readable for 200 ms. A request that wrongly skipped the
  // queue would most likely be answered in that time.
  EXPECT_EQ(::poll(&p, 1, 200), 0);  // the declined one waits for a worker
  gate.open.set_value();
  auto res = queued.read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "GET /queued 0");
  EXPECT_TRUE(busy1.read());
  EXPECT_TRUE(busy2.read());
}

// Answers from the inline handler take another path than those from workers, so the rules on HEAD,
// keep-alive, closing, size and failure are checked again for them.
TEST(HttpServer, InlineAnswersKeepTheTransportRules) {
  struct Case {
    const char* name;
    std::string request;
    bool head;
    unsigned status;
    std::string body;  // for HEAD: what Content-Length counts
    bool staysOpen;
  };
  // One byte too many for the server to keep. The inline handler is still asked and its answer
  // sent, but the connection then closes.
  const std::string big(kBodyLimit + 1, 'b');
  const Case cases[] = {
      {"HEAD", "HEAD /inline HTTP/1.1\r\nHost: test\r\n\r\n", true, 200, "inline HEAD /inline", true},
      {"HTTP/1.0 by default", "GET /inline HTTP/1.0\r\n\r\n", false, 200, "inline GET /inline", false},
      {"HTTP/1.0 with keep-alive", "GET /inline HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false, 200,
       "inline GET /inline", true},
      {"Connection: close", get("/inline", "Connection: close\r\n"), false, 200, "inline GET /inline", false},
      {"the answer says close", get("/inline", "X-Close: 1\r\n"), false, 200, "inline GET /inline", false},
      {"a body over the limit", post("/inline/upload", big), false, 200, "inline POST /inline/upload", false},
      {"a throw", get("/inline/throw"), false, 500, "500 Internal Server Error", false},
  };
  Seen seen;
  std::atomic<int> inlineCalls = 0;
  // In these cases echo() sees just the "/after" requests, sent where the connection stays open.
  Running server(Handlers{echo(seen), inlineEcho(inlineCalls)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server.port());
    client.send(c.request);  // may stop early once the server has answered
    auto res = client.read(c.head);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), c.status);
    EXPECT_EQ(res->body(), c.head ? "" : c.body);
    // For HEAD the expected length is that of the body left out: "inline HEAD /inline" gives 19.
    EXPECT_EQ((*res)[bhttp::field::content_length], std::to_string(c.body.size()));
    EXPECT_EQ(res->keep_alive(), c.staysOpen);
    expectNextOrClosed(client, c.staysOpen, "/after");
  }
}

// A pipelined request that the inline handler would answer at once waits
// for the worker's answer to the request before it: answers go out in the
// order of the requests.
TEST(HttpServer, PipelinedInlineRequestsKeepTheirOrder) {
  Gate gate;
  std::atomic<int> inlineCalls = 0;
  Seen seen;
  Handler handler = [&](const Request& req, const Connection& conn) {
    if (req.target() == "/block") {
      gate.entered.set_value();
      gate.waitOpen();
    }
    return echo(seen)(req, conn);
  };
  Running server(Handlers{handler, inlineEcho(inlineCalls)});
  Client client(server.port());
  // All four requests go out in one write, so the server may already hold the later ones while
  // /block runs. Two of them are for the inline handler, one on either side of the blocked
  // request.
  ASSERT_TRUE(client.send(get("/inline/first") + get("/block") + get("/inline/second") + get("/last")));
  ASSERT_EQ(gate.entered.get_future().wait_for(kGuard), std::future_status::ready);
  pollfd p{client.fd(), POLLIN, 0};
  // Waits for the first answer to reach the socket, which must happen although the request behind
  // it is blocked.
  ASSERT_EQ(::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kGuard).count())), 1);
  auto first = client.read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body(), "inline GET /inline/first");
  EXPECT_EQ(::poll(&p, 1, 200), 0);  // nothing overtakes the blocked answer
  EXPECT_EQ(inlineCalls, 2);         // /inline/first and /block; /inline/second not yet read
  gate.open.set_value();
  std::vector<std::string> bodies;
  for (int i = 0; i < 3; ++i) {
    auto res = client.read();
    ASSERT_TRUE(res);
    bodies.push_back(res->body());
  }
  // Once the gate is open, the rest must come in request order, with the inline answer between the
  // two from workers.
  EXPECT_EQ(bodies, (std::vector<std::string>{"GET /block 0", "inline GET /inline/second", "GET /last 0"}));
}

TEST(HttpServer, BodyLimit) {
  struct Case {
    const char* name;
    std::size_t size;
    bool chunked;
    bool tooLarge;
  };
  const Case cases[] = {
      {"exactly the limit", kBodyLimit, false, false},
      {"one byte over", kBodyLimit + 1, false, true},
      {"chunked, exactly the limit", kBodyLimit, true, false},
      {"chunked, one byte over", kBodyLimit + 1, true, true},
  };
  Seen seen;
  // Reports the flag through the status and body. An oversized request still reaches the handler,
  // with its headers but without its body, so the application decides what to answer.
  Handler handler = [&seen](const Request& req, const Connection& conn) {
    seen.add(req, conn);
    Response res{conn.bodyTooLarge ? bhttp::status::bad_request : bhttp::status::ok, 11};
    res.body() = conn.bodyTooLarge ? "too large" : "ok";
    return res;
  };
  Running server(handler);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Requests are made one at a time, so the next recorded call has exactly this index.
    std::size_t before = seen.count();
    Client client(server.port());
    std::string body(c.size, 'b');
    std::string request = "POST /upload HTTP/1.1\r\nHost: test\r\nX-Marker: kept\r\n";
    if (c.chunked) {
      request += "Transfer-Encoding: chunked\r\n\r\n";
      // Splits the body into chunks of 65536 bytes, whose size line is "10000" in hexadecimal; the
      // last chunk takes what remains. The total is not announced anywhere, so the server has to
      // count as it reads.
      for (std::size_t at = 0; at < body.size(); at += 65536) {
        std::size_t n = std::min<std::size_t>(65536, body.size() - at);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", n);
        request += size + body.substr(at, n) + "\r\n";
      }
      request += "0\r\n\r\n";
    } else {
      request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    client.send(request);  // may stop early once the server has answered
    auto res = client.read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body(), c.tooLarge ? "too large" : "ok");
    ASSERT_EQ(seen.count(), before + 1);
    auto [req, conn] = seen.at(before);
    EXPECT_EQ(conn.bodyTooLarge, c.tooLarge);
    EXPECT_EQ(req["X-Marker"], "kept");
    EXPECT_EQ(req.body().size(), c.tooLarge ? 0 : c.size);
    // After an oversized body the rest may still be on its way, and there is no clean point at
    // which a next request could start. Hence the close.
    EXPECT_EQ(res->keep_alive(), !c.tooLarge);
    if (c.tooLarge) {
      EXPECT_TRUE(client.closedByServer());
    }
  }
}

// Chunk-size lines, their extensions and trailers are not body: with the
// request's headers they must fit in the header limit.
TEST(HttpServer, ChunkFramingCountsAgainstTheHeaderLimit) {
  const std::string head = "POST /c HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n";
  // A line is 113 bytes: 11 for the name and separator, 100 for the value, 2 for CRLF. For 102400
  // bytes the loop stops at 907 lines, or 102491 bytes. The closing blank line is left to the
  // caller, so a case can omit it.
  auto trailers = [](std::size_t total) {
    std::string lines;
    while (lines.size() < total) lines += "X-Trailer: " + std::string(100, 't') + "\r\n";
    return lines;
  };
  std::string manyExtensions;
  // Each size line is 1006 bytes and harmless alone, but 100 of them make 100600. Only a total
  // kept across chunks can refuse this, not a limit per line.
  for (int i = 0; i < 100; ++i) manyExtensions += "1;e=" + std::string(1000, 'e') + "\r\nx\r\n";
  std::string modest;
  // "a" is hexadecimal for 10, so 20 chunks carry 200 body bytes, the size expected of the last
  // case.
  for (int i = 0; i < 20; ++i) modest += "a;name=value;flag\r\n0123456789\r\n";
  struct Case {
    const char* name;
    std::string body;
    std::size_t handled;  // body size the handler sees; npos for a 400 without the handler
  };
  // npos cannot be a real body size, so it can mark the refused cases.
  const std::size_t refused = std::string::npos;
  const Case cases[] = {
      {"one extension past the limit", "1;e=" + std::string(100 * 1024, 'e') + "\r\nx\r\n0\r\n\r\n", refused},
      {"an extension line without end", "1;e=" + std::string(300 * 1024, 'e'), refused},
      {"many extensions past the limit together", manyExtensions + "0\r\n\r\n", refused},
      {"trailers past the limit", "1\r\nx\r\n0\r\n" + trailers(100 * 1024) + "\r\n", refused},
      {"trailers without end", "0\r\n" + trailers(300 * 1024), refused},
      {"modest extensions and a trailer", modest + "0;last\r\nX-Sum: 1\r\n\r\n", 200},
  };
  Seen seen;
  Running server(echo(seen));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = seen.count();
    Client client(server.port());
    client.send(head + c.body);  // may stop early once the server has answered
    auto res = client.read();
    ASSERT_TRUE(res);
    if (c.handled == refused) {
      EXPECT_EQ(res->result(), bhttp::status::bad_request);
      EXPECT_FALSE(res->keep_alive());
      EXPECT_TRUE(client.closedByServer());
      // The refusal must come from the transport, before the handler hears of the request.
      EXPECT_EQ(seen.count(), before);
    } else {
      EXPECT_EQ(res->body(), "POST /c " + std::to_string(c.handled));
      EXPECT_TRUE(res->keep_alive());
    }
  }
}

// Only a lone "chunked" frames a body; any other Transfer-Encoding leaves its
// length in doubt, so the request is refused and the connection closed
// before what follows could be read as a request of its own.
TEST(HttpServer, TransferEncodingOtherThanChunkedIsRefused) {
  // A complete request of 38 bytes used as body data. A server that took the outer request to have
  // no body would read this as the next request and answer it.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: test\r\n\r\n";
  char size[16];
  std::snprintf(size, sizeof size, "%zx\r\n", smuggled.size());
  // The same bytes as one proper chunk: "26" for 38 in hexadecimal, the data, then the final empty
  // chunk. It is used where chunked does appear in the field, so the refusal cannot be blamed on
  // broken framing.
  const std::string wrapped = size + smuggled + "\r\n0\r\n\r\n";
  struct Case {
    const char* name;
    std::string fields;
    std::string body;
  };
  const Case cases[] = {
      {"xchunked", "Transfer-Encoding: xchunked\r\n", smuggled},
      {"chunked twice in one field", "Transfer-Encoding: chunked, chunked\r\n", smuggled},
      {"identity", "Transfer-Encoding: identity\r\n", smuggled},
      {"quoted", "Transfer-Encoding: \"chunked\"\r\n", smuggled},
      {"gzip, chunked", "Transfer-Encoding: gzip, chunked\r\n", wrapped},
      {"gzip and chunked in two fields", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", wrapped},
      {"chunked in two fields", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", wrapped},
      {"chunked, then a Content-Length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", wrapped},
      {"chunked with an empty element", "Transfer-Encoding: chunked,\r\n", wrapped},
  };
  Seen seen;
  Running server(echo(seen));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server.port());
    // The result is not checked, because the server may refuse and close before everything is
    // written.
    client.send("POST /first HTTP/1.1\r\nHost: test\r\n" + c.fields + "\r\n" + c.body);
    auto res = client.read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result(), bhttp::status::bad_request);
    EXPECT_FALSE(res->keep_alive());
    // Starts at 1 so that the 0 expected below must have been written by closedByServer().
    std::size_t more = 1;
    EXPECT_TRUE(client.closedByServer(&more));
    EXPECT_EQ(more, 0u) << "a second answer followed";
  }
  // Checked after the loop, so it covers all cases: neither the outer nor the embedded request
  // reached the handler.
  EXPECT_EQ(seen.count(), 0u);
  {
    // HTTP/1.0 has no transfer codings.
    Client client(server.port());
    client.send("POST /first HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + wrapped);
    auto res = client.read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result(), bhttp::status::bad_request);
    EXPECT_EQ(seen.count(), 0u);
  }
  // Coding names ignore case, so all three spellings must work. The body size of 38 in the answer
  // shows that the embedded request was taken as data.
  for (const char* spelling : {"chunked", "Chunked", "CHUNKED"}) {
    SCOPED_TRACE(spelling);
    Client client(server.port());
    ASSERT_TRUE(client.send("POST /first HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: " + std::string(spelling) +
                            "\r\n\r\n" + wrapped));
    auto res = client.read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body(), "POST /first " + std::to_string(smuggled.size()));
  }
}

TEST(HttpServer, ExpectContinue) {
  Seen seen;
  Running server(echo(seen));
  {
    Client client(server.port());
    ASSERT_TRUE(client.send("POST /e HTTP/1.1\r\nHost: test\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
    // A 1xx answer has no body, so read() finishes at the end of its headers and the final answer
    // is left for the next call.
    auto interim = client.read();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->result(), bhttp::status::continue_);
    // The body is held back until the interim answer has come, so a server that waited for the
    // body first would fail here.
    ASSERT_TRUE(client.send("hello"));
    auto res = client.read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body(), "POST /e 5");
  }
  {
    // Too large: answered at once, no interim answer, no body awaited.
    Client client(server.port());
    // Only the headers are sent. The length they announce is enough for the server to see that the
    // body is too large.
    ASSERT_TRUE(client.send("POST /e HTTP/1.1\r\nHost: test\r\nContent-Length: " + std::to_string(kBodyLimit + 1) +
                            "\r\nExpect: 100-continue\r\n\r\n"));
    auto res = client.read();
    ASSERT_TRUE(res);
    // The status is 200 because echo() does not look at bodyTooLarge; the body size of 0 shows
    // that nothing was kept. As this is the first answer read, no 100 came before it.
    EXPECT_EQ(res->result(), bhttp::status::ok);
    EXPECT_EQ(res->body(), "POST /e 0");
    EXPECT_TRUE(client.closedByServer());
  }
}

TEST(HttpServer, MalformedRequestsAreRefusedWithoutTheHandler) {
  struct Case {
    const char* name;
    std::string request;
    bhttp::status status;
  };
  const std::vector<Case> cases = {
      {"not a request line", "HELLO\r\n\r\n", bhttp::status::bad_request},
      {"space in the target", "GET /a b HTTP/1.1\r\nHost: test\r\n\r\n", bhttp::status::bad_request},
      {"not HTTP", "GET / FTP/1.1\r\nHost: test\r\n\r\n", bhttp::status::bad_request},
      {"field without a colon", "GET / HTTP/1.1\r\nHost: test\r\nBroken field\r\n\r\n", bhttp::status::bad_request},
      {"bad Content-Length", "POST / HTTP/1.1\r\nHost: test\r\nContent-Length: 1x\r\n\r\n", bhttp::status::bad_request},
      {"two Content-Lengths", "POST / HTTP/1.1\r\nHost: test\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       bhttp::status::bad_request},
      {"bad chunk size", "POST / HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       bhttp::status::bad_request},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", bhttp::status::bad_request},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", bhttp::status::bad_request},
      {"HTTP/2.0 in HTTP/1 framing", "GET / HTTP/2.0\r\nHost: test\r\n\r\n", bhttp::status::bad_request},
      {"headers over the limit", "GET / HTTP/1.1\r\nHost: test\r\nX-Big: " + std::string(80 * 1024, 'x') + "\r\n\r\n",
       bhttp::status::request_header_fields_too_large},
  };
  Seen seen;
  Running server(echo(seen));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server.port());
    // Unchecked, since the server may answer and close before it has taken in the whole request,
    // notably the one with 80 KiB of headers.
    client.send(c.request);
    auto res = client.read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result(), c.status);
    EXPECT_FALSE(res->keep_alive());
    // After a parse error the server cannot tell where a next request would begin, so the
    // connection must not be reused.
    EXPECT_TRUE(client.closedByServer());
  }
  EXPECT_EQ(seen.count(), 0u);
}

TEST(HttpServer, TimeOutsCloseTheConnection) {
  // Each case shortens one limit; the others stay far beyond the test's guard.
  struct Case {
    const char* name;
    // A pointer to a member of Limits, so that a case can name which limit to shorten and the loop
    // can set it without a switch.
    std::chrono::milliseconds Limits::*limit;
    std::function<void(Client&)> client;  // ends once the server has closed
    std::size_t handlerCalls;
  };
  // Sends steadily, so the connection is never idle for long. The server must therefore limit the
  // total time for the headers or the request, not the gap between bytes.
  auto trickle = [](Client& client, std::string_view start, char filler) {
    ASSERT_TRUE(client.send(start));
    // One byte every 20 ms for at most the guard; the server must cut in.
    for (int i = 0; i < 1000; ++i) {
      std::this_thread::sleep_for(20ms);
      // A failed send is the sign of success. The first byte after the close may still be accepted
      // locally, and a later one then fails.
      if (!client.send(std::string(1, filler))) return;
    }
    ADD_FAILURE() << "the server kept reading";
  };
  const std::vector<Case> cases = {
      {"a new connection that sends nothing", &Limits::headerRead,
       [](Client& c) { EXPECT_TRUE(c.closedByServer()); }, 0},
      {"headers sent byte by byte", &Limits::headerRead,
       [&](Client& c) { trickle(c, "GET / HTTP/1.1\r\nHost: test\r\nX-Slow: ", 'a'); }, 0},
      {"a body sent byte by byte", &Limits::wholeRequest,
       [&](Client& c) { trickle(c, "POST / HTTP/1.1\r\nHost: test\r\nContent-Length: 100000\r\n\r\n", 'b'); }, 0},
      {"an idle keep-alive connection", &Limits::idle,
       [](Client& c) {
         ASSERT_TRUE(c.send(get("/")));
         ASSERT_TRUE(c.read());
         EXPECT_TRUE(c.closedByServer());
       },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Limits limits = quick();
    // These four are set beyond the guard first, then one is cut to 200 ms. In the other order the
    // short value would be overwritten.
    limits.headerRead = limits.wholeRequest = limits.responseWrite = limits.idle = 60s;
    limits.*c.limit = 200ms;
    Seen seen;
    Running server(echo(seen), limits);
    Client client(server.port());
    c.client(client);
    // The first three cases never complete a request, so their handler must not run; the idle case
    // is answered once before the limit applies.
    EXPECT_EQ(seen.count(), c.handlerCalls);
  }
}

TEST(HttpServer, WriteTimeOutFreesTheConnection) {
  // With room for one connection, the second client is served only once the
  // server gives up writing to the first, which does not read.
  Limits limits = quick();
  limits.responseWrite = 200ms;
  limits.maxConnections = 1;
  // 64 MiB is far more than the socket buffers on both sides take in, so the write is bound to
  // stall while the client does not read.
  const std::size_t size = 64 * 1024 * 1024;
  Handler handler = [size](const Request& req, const Connection&) {
    Response res{bhttp::status::ok, 11};
    res.body() = req.target() == "/huge" ? std::string(size, 'h') : "small";
    return res;
  };
  Running server(handler, limits);
  Client reader(server.port(), AF_INET, /*receiveBuffer=*/4096);
  ASSERT_TRUE(reader.send(get("/huge")));
  // The kernel completes this connection, but the single slot is held by the stalled one until its
  // write times out.
  Client second(server.port());
  ASSERT_TRUE(second.send(get("/small")));
  auto res = second.read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "small");
  std::size_t received = 0;
  EXPECT_TRUE(reader.closedByServer(&received));
  // Draining the buffered part first and finding less than the full size shows that the answer was
  // cut off, not delivered.
  EXPECT_LT(received, size);
}

// Answers waiting for readers that do not read are capped in total: past
// the cap the connections whose writes moved least recently are dropped.
TEST(HttpServer, UnsentAnswersAreCapped) {
  const std::size_t size = 4 * 1024 * 1024;
  Limits limits = quick();
  // One answer of 4 MiB fits under the cap, while two together ask for 8 MiB and exceed it. So
  // each new big answer should push out the stalled one before it.
  limits.maxUnsentBytes = 6 * 1024 * 1024;
  Handler handler = [size](const Request& req, const Connection&) {
    Response res{bhttp::status::ok, 11};
    res.body() = req.target() == "/big" ? std::string(size, 'b') : "small";
    return res;
  };
  Running server(handler, limits);
  std::vector<std::unique_ptr<Client>> stalled;
  for (int i = 0; i < 4; ++i) {
    stalled.push_back(std::make_unique<Client>(server.port(), AF_INET, /*receiveBuffer=*/4096));
    ASSERT_TRUE(stalled.back()->send(get("/big")));
    // The answer has started before the next reader asks.
    pollfd p{stalled.back()->fd(), POLLIN, 0};
    // Waiting for the first bytes fixes the order in which the writes started, which decides who
    // is dropped.
    ASSERT_EQ(::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kGuard).count())), 1);
  }
  // A reader that reads gets its answer whole; the stalled ones were cut off.
  Client reader(server.port());
  ASSERT_TRUE(reader.send(get("/big")));
  auto res = reader.read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body().size(), size);
  // All four must have been cut, including the last one, which the reading client's answer pushed
  // out.
  for (std::size_t i = 0; i < stalled.size(); ++i) {
    SCOPED_TRACE(i);
    std::size_t received = 0;
    EXPECT_TRUE(stalled[i]->closedByServer(&received));
    EXPECT_LT(received, size);
  }
}

// One client address takes at most its share of the unsent answers: past
// it, its own connections whose writes moved least recently are dropped,
// and a reader from another address keeps its answer.
TEST(HttpServer, OneAddressTakesOnlyItsShareOfUnsentAnswers) {
  const std::size_t size = 4 * 1024 * 1024;
  Limits limits = quick();
  limits.maxUnsentPerAddress = 6 * 1024 * 1024;
  Handler handler = [size](const Request&, const Connection&) {
    Response res{bhttp::status::ok, 11};
    res.body() = std::string(size, 'b');
    return res;
  };
  Running server(handler, limits);
  // A stalled reader from 127.0.0.2, then three from 127.0.0.1, each asking
  // once the answer before it has started.
  std::vector<std::unique_ptr<Client>> stalled;
  for (const char* from : {"127.0.0.2", "127.0.0.1", "127.0.0.1", "127.0.0.1"}) {
    stalled.push_back(std::make_unique<Client>(server.port(), AF_INET, /*receiveBuffer=*/4096, from));
    ASSERT_TRUE(stalled.back()->send(get("/big")));
    pollfd p{stalled.back()->fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kGuard).count())), 1);
  }
  // The first two of 127.0.0.1 were cut off, each by the one after it.
  for (std::size_t i : {1, 2}) {
    SCOPED_TRACE(i);
    std::size_t received = 0;
    EXPECT_TRUE(stalled[i]->closedByServer(&received));
    EXPECT_LT(received, size);
  }
  for (std::size_t i : {0, 3}) {
    SCOPED_TRACE(i);
    auto res = stalled[i]->read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body().size(), size);
  }
}

TEST(HttpServer, ConnectionsBeyondTheMaximumWaitWhileAllAreBusy) {
  Limits limits = quick();
  limits.maxConnections = 1;
  Gate gate;
  Seen seen;
  Handler handler = [&](const Request& req, const Connection& conn) {
    if (req.target() == "/first") {
      gate.entered.set_value();
      gate.waitOpen();
    }
    return echo(seen)(req, conn);
  };
  Running server(handler, limits);
  Client first(server.port());
  ASSERT_TRUE(first.send(get("/first")));
  ASSERT_EQ(gate.entered.get_future().wait_for(kGuard), std::future_status::ready);
  // The kernel completes the second connection, but the server leaves it in
  // the backlog while the first is in the middle of a request.
  Client second(server.port());
  ASSERT_TRUE(second.connected());
  ASSERT_TRUE(second.send(get("/second")));
  std::this_thread::sleep_for(300ms);  // room for a wrong answer to show
  // Stays 0 for two reasons: /second has not been accepted, and /first is recorded only once the
  // gate opens.
  EXPECT_EQ(seen.count(), 0u);
  gate.open.set_value();
  auto res = first.read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "GET /first 0");
  // Now idle, the first makes room for the second.
  res = second.read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "GET /second 0");
  // The server closes the idle keep-alive connection to free its one slot. While it was busy, the
  // same connection was left alone.
  EXPECT_TRUE(first.closedByServer());
}

// How many of `clients` still carry a request: each sends one, and those
// the server closed get no answer.
int stillServed(const std::vector<Client*>& clients) {
  int served = 0;
  for (Client* c : clients) {
    // The result of send is ignored, because a connection the server has closed may still accept
    // one write. Whether an answer comes is what counts.
    c->send(get("/still"));
    if (auto res = c->read(); res && res->body() == "GET /still 0") ++served;
  }
  return served;
}

// Which idle connection goes first depends on moments the server sees a
// hair apart; the tests count instead, and the real executable's tests
// check the order over hundreds of connections.
TEST(HttpServer, AnIdleConnectionMakesRoom) {
  Limits limits = quick();
  limits.maxConnections = 3;
  // All clients here share one loopback address, so the limit per address has to be switched off
  // for the total to be the one that applies.
  limits.maxPerAddress = 0;
  Seen seen;
  Running server(echo(seen), limits);
  // Two wait on keep-alive after an answer, one never sent a word.
  Client a(server.port()), b(server.port());
  for (Client* c : {&a, &b}) {
    ASSERT_TRUE(c->send(get("/idle")));
    // Reading the answer makes sure the connection is waiting between requests when the room runs
    // out.
    ASSERT_TRUE(c->read());
  }
  Client silent(server.port());
  ASSERT_TRUE(silent.connected());
  Client next(server.port());
  ASSERT_TRUE(next.send(get("/next")));
  auto res = next.read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "GET /next 0");
  // Of the three slots one went to `next`, so exactly two of the older connections remain,
  // whichever was closed.
  EXPECT_EQ(stillServed({&a, &b, &silent}), 2);
}

TEST(HttpServer, PerAddressLimit) {
  Limits limits = quick();
  limits.maxPerAddress = 2;
  {
    // Two idle connections from 127.0.0.1: a third from there closes one.
    Seen seen;
    Running server(echo(seen), limits);
    Client silent(server.port(), AF_INET, 0, "127.0.0.1");
    Client answered(server.port(), AF_INET, 0, "127.0.0.1");
    ASSERT_TRUE(answered.send(get("/answered")));
    ASSERT_TRUE(answered.read());
    Client third(server.port(), AF_INET, 0, "127.0.0.1");
    ASSERT_TRUE(third.send(get("/third")));
    auto res = third.read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body(), "GET /third 0");
    // With `third` holding one of the two places, exactly one of the older connections still
    // answers.
    EXPECT_EQ(stillServed({&silent, &answered}), 1);
  }
  // Two busy connections from 127.0.0.1: a third from there is closed at
  // once, while one from 127.0.0.2 is served.
  Gate gate;
  std::atomic<int> blocked = 0;
  Seen seen;
  Handler handler = [&](const Request& req, const Connection& conn) {
    if (req.target() == "/block") {
      ++blocked;
      gate.waitOpen();
    }
    return echo(seen)(req, conn);
  };
  // This server faces busy connections, so there is no idle one from the same address to close,
  // and the newcomer has to go.
  Running server(handler, limits);
  Client busy1(server.port(), AF_INET, 0, "127.0.0.1");
  Client busy2(server.port(), AF_INET, 0, "127.0.0.1");
  ASSERT_TRUE(busy1.send(get("/block")));
  ASSERT_TRUE(busy2.send(get("/block")));
  const auto deadline = std::chrono::steady_clock::now() + kGuard;
  while (blocked < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(blocked, 2);
  Client other(server.port(), AF_INET, 0, "127.0.0.2");
  ASSERT_TRUE(other.send(get("/other")));
  auto res = other.read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "GET /other 0");
  Client refused(server.port(), AF_INET, 0, "127.0.0.1");
  refused.send(get("/refused"));
  // Preset to 1, so the expected 0 shows that the server closed without sending even an error
  // answer.
  std::size_t received = 1;
  EXPECT_TRUE(refused.closedByServer(&received));
  EXPECT_EQ(received, 0u);
  gate.open.set_value();
  // The refused newcomer must not have cost the busy connections their answers.
  EXPECT_TRUE(busy1.read());
  EXPECT_TRUE(busy2.read());
}

TEST(HttpServer, ShutdownFinishesRequestsInFlight) {
  struct Case {
    const char* name;
    std::chrono::milliseconds grace;
    bool answered;  // the request in flight gets its answer
  };
  for (const Case& c : {Case{"within the grace period", 60s, true}, Case{"past the grace period", 100ms, false}}) {
    SCOPED_TRACE(c.name);
    Gate gate;
    Handler handler = [&gate](const Request& req, const Connection&) {
      Response res{bhttp::status::ok, 11};
      if (req.target() == "/block") {
        gate.entered.set_value();
        gate.waitOpen();
      }
      res.body() = std::string(req.target());
      return res;
    };
    Limits limits = quick();
    limits.shutdownGrace = c.grace;
    Running server(handler, limits);
    // Kept apart so the port can be used for a new connection attempt after shutdown.
    std::uint16_t port = server.port();

    Client idle(port);
    ASSERT_TRUE(idle.send(get("/idle")));
    ASSERT_TRUE(idle.read());
    Client busy(port);
    ASSERT_TRUE(busy.send(get("/block")));
    ASSERT_EQ(gate.entered.get_future().wait_for(kGuard), std::future_status::ready);

    server.shutdown();
    // An idle connection has nothing to finish, so it closes without waiting for the grace period,
    // which is 60 s in the first case.
    EXPECT_TRUE(idle.closedByServer());
    EXPECT_FALSE(Client(port).connected());  // the listener went first
    if (c.answered) {
      gate.open.set_value();
      auto res = busy.read();
      ASSERT_TRUE(res);
      EXPECT_EQ(res->body(), "/block");
      // The request allowed keep-alive, but the last answer must announce the close so the client
      // does not send another request here.
      EXPECT_FALSE(res->keep_alive());
      EXPECT_TRUE(busy.closedByServer());
    } else {
      // The client is cut off after 100 ms although the handler is still blocked at the gate.
      EXPECT_TRUE(busy.closedByServer());
      std::this_thread::sleep_for(100ms);  // room for run() to return early
      EXPECT_FALSE(server.returned());     // it waits for the handler
      gate.open.set_value();
    }
    // Forced or not, a requested shutdown is a success for run().
    EXPECT_TRUE(server.stop());
  }
}

TEST(HttpServer, ShutdownBeforeRunEndsRunAtOnce) {
  Seen seen;
  Server server(echo(seen));
  ASSERT_TRUE(server.listen("127.0.0.1", 0));
  // The server has to remember this request until run() starts. If it were lost, run() would block
  // the test's own thread, where no guard applies.
  server.shutdown();
  EXPECT_TRUE(server.run());
}

// ---- TLS -------------------------------------------------------------------

struct PkeyFree {
  // Lets unique_ptr release OpenSSL objects through their own free functions, as they cannot be
  // deleted.
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

// A throwaway self-signed ECDSA P-256 certificate, written as PEM files.
struct TestCertificate {
  std::unique_ptr<EVP_PKEY, PkeyFree> key{EVP_EC_gen("P-256")};
  std::unique_ptr<X509, X509Free> cert{X509_new()};
  std::filesystem::path dir;

  TestCertificate() {
    // The field counts from zero, so 2 stands for X.509 version 3.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    // Starting a minute in the past keeps the certificate valid despite small clock differences;
    // it ends an hour from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                               0);
    // Issuer and subject are the same name, as a self-signed certificate requires.
    X509_set_issuer_name(cert.get(), name);
    // Signing comes last because the signature covers the fields set above; a later change would
    // make it invalid.
    X509_sign(cert.get(), key.get(), EVP_sha256());

    std::string templ = (std::filesystem::temp_directory_path() / "cv-http-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable buffer. The directory
    // gets a unique name, and the destructor removes it with both files.
    dir = ::mkdtemp(templ.data());
    FILE* f = std::fopen(certFile().c_str(), "w");
    PEM_write_X509(f, cert.get());
    std::fclose(f);
    f = std::fopen(keyFile().c_str(), "w");
    // Without a cipher the key is written unencrypted, so loading it needs no passphrase.
    PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
  }
  ~TestCertificate() { std::filesystem::remove_all(dir); }
  std::string certFile() const { return (dir / "cert.pem").string(); }
  std::string keyFile() const { return (dir / "key.pem").string(); }
};

TEST(HttpServer, ServesOverTls) {
  TestCertificate certificate;
  // Classical key exchange is turned off on both sides, so a completed handshake must have used
  // the hybrid group that is checked at the end.
  auto serverCtx = cv::tls::serverContext(certificate.certFile(), certificate.keyFile(), /*allowClassical=*/false);
  ASSERT_TRUE(serverCtx) << serverCtx.error().message;
  cv::tls::Context clientCtx(SSL_CTX_new(TLS_client_method()));
  ASSERT_TRUE(cv::tls::configureClient(clientCtx.get(), false));

  Seen seen;
  Running server(echo(seen), quick(), serverCtx->get());
  serverCtx->reset();  // the server holds its own reference
  Client client(server.port());
  // The exact certificate is compared in startTls, which also ties the context built from the PEM
  // files to the one in memory.
  ASSERT_TRUE(client.startTls(clientCtx.get(), certificate.cert.get()));
  for (const std::string target : {"/one", "/two"}) {
    ASSERT_TRUE(client.send(get(target)));
    auto res = client.read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body(), "GET " + target + " 0");
  }
  ASSERT_TRUE(client.send("HEAD /h HTTP/1.1\r\nHost: test\r\nConnection: close\r\n\r\n"));
  auto head = client.read(/*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ((*head)[bhttp::field::content_length], "9");  // "HEAD /h 0"
  // The close must follow the answer under TLS too, as the request said Connection: close.
  EXPECT_TRUE(client.closedByServer());

  // Two GETs and one HEAD on a single connection, so all three entries must show the same peer and
  // TLS details.
  ASSERT_EQ(seen.count(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    auto conn = seen.at(i).second;
    EXPECT_TRUE(conn.tls);
    EXPECT_EQ(conn.tlsGroup, cv::tls::kHybridGroup);
    EXPECT_EQ(conn.peer, client.localAddress());
  }
}

}  // namespace
