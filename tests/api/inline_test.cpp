// The API's inline handler: what it answers on the I/O threads, that its
// answers are the handler's own (outer layers included), and that they come
// over a real server while every worker is blocked.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "api/fixture.h"
#include "http/server.h"
#include "metrics/metrics.h"

namespace cv::api {
namespace {

namespace asio = boost::asio;
namespace bh = boost::beast::http;
using namespace std::chrono_literals;
using test::ApiTest;
using test::makeRequest;

constexpr auto kGuard = 20s;  // longest a test waits for anything

using Fields = std::vector<std::pair<std::string, std::string>>;
Fields fields(const http::Response& res) {
  Fields out;
  for (const auto& f : res) out.emplace_back(f.name_string(), f.value());
  return out;
}

// The count of answers of that method, route pattern and status so far.
std::uint64_t counted(std::string_view method, std::string_view route, unsigned status) {
  const std::string text = metrics::registry().render();
  const std::string line = "cindervale_http_requests_total{method=\"" + std::string(method) + "\",route=\"" +
                           std::string(route) + "\",status=\"" + std::to_string(status) + "\"} ";
  const auto at = text.find(line);
  return at == std::string::npos ? 0 : std::stoull(text.substr(at + line.size()));
}

class InlineTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    handlers_ = server_->Handlers();
  }
  void TearDown() override {
    handlers_ = {};
    ApiTest::TearDown();
  }
  http::Handlers handlers_;
};

TEST_F(InlineTest, AnswersLikeTheHandler) {
  struct Case {
    std::string method, target;
    unsigned status;
    std::string route;  // the pattern the answer is counted under
  };
  const Case cases[] = {
      {"GET", "/v1/health", 200, "/v1/health"},  {"HEAD", "/v1/health", 200, "/v1/health"},
      {"GET", "/", 200, "/"},                    {"HEAD", "/app.js", 200, "/"},
      {"GET", "/style.css", 200, "/"},           {"GET", "/index.html", 301, "/"},
      {"GET", "/favicon.ico", 404, "/"},         {"GET", "/v1/nothing", 404, "/"},
      {"PATCH", "/v1/projects", 405, "unmatched"}, {"DELETE", "/v1/nothing", 405, "unmatched"},
      {"GET", "/v1//health", 301, "unmatched"},  {"GET", "/v1/projects/%zz", 400, "unmatched"},
  };
  for (const bool tls : {false, true}) {
    http::Connection connection = test::localPeer();
    connection.tls = tls;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.method + " " + c.target + (tls ? " over TLS" : ""));
      const http::Request request = makeRequest(c.method, c.target, {}, {{"Accept-Encoding", "gzip"}});
      const std::uint64_t before = counted(c.method, c.route, c.status);
      const std::optional<http::Response> answer = handlers_.inlineHandler(request, connection).answer;
      ASSERT_TRUE(answer);
      EXPECT_EQ(counted(c.method, c.route, c.status), before + 1);
      const http::Response served = handlers_.handler(request, connection);
      EXPECT_EQ(answer->result_int(), c.status);
      EXPECT_EQ(served.result_int(), c.status);
      EXPECT_EQ(answer->body(), served.body());
      EXPECT_EQ(fields(*answer), fields(served));
      EXPECT_EQ(answer->keep_alive(), served.keep_alive());
      EXPECT_EQ(answer->count(bh::field::strict_transport_security), tls ? 1u : 0u);
    }
  }
}

TEST_F(InlineTest, DeclinesWhatNeedsTheVaultOrMayBlock) {
  const std::pair<std::string, std::string> cases[] = {
      {"GET", "/v1/whoami"},        {"GET", "/v1/projects"},     {"HEAD", "/v1/projects"},
      {"POST", "/v1/auth/login"},   {"POST", "/v1/auth/oidc"},   {"DELETE", "/v1/auth/session"},
      {"GET", "/v1/sso/enabled"},   {"GET", "/v1/sso/start"},    {"GET", "/scim/v2/Users"},
      {"POST", "/v1/audit/verify"}, {"POST", "/v1/projects"},    {"GET", "/v1/projects/web/envs/dev/secrets/A"},
  };
  for (const auto& [method, target] : cases) {
    SCOPED_TRACE(method + " " + target);
    const std::string before = metrics::registry().render();
    EXPECT_FALSE(handlers_.inlineHandler(makeRequest(method, target), test::localPeer()).answer);
    EXPECT_EQ(metrics::registry().render(), before);  // nothing counted: the handler will
  }
}

// What the inline handler leaves to a worker carries the route it found:
// run there, it answers as the handler does, counted under that route's
// pattern, once.
TEST_F(InlineTest, WorkLeftToAWorkerAnswersLikeTheHandler) {
  ASSERT_EQ(call("POST", "/v1/projects", R"({"name":"web","environments":["dev"]})").result_int(), 200u);
  ASSERT_EQ(call("PUT", "/v1/projects/web/envs/dev/secrets/A", R"({"value":"a"})").result_int(), 200u);
  struct Case {
    std::string method, target, route;
    bool authenticated;
    unsigned status;
  };
  const Case cases[] = {
      {"GET", "/v1/whoami", "/v1/whoami", true, 200},
      {"GET", "/v1/whoami", "/v1/whoami", false, 401},
      {"HEAD", "/v1/projects", "/v1/projects", true, 200},
      {"GET", "/v1/projects/web/envs/dev/secrets/A", "/v1/projects/{project}/envs/{env}/secrets/{name}", true, 200},
      {"GET", "/v1/projects/web/envs/dev/secrets/Missing", "/v1/projects/{project}/envs/{env}/secrets/{name}", true,
       404},
  };
  for (const bool tls : {false, true}) {
    http::Connection connection = test::localPeer();
    connection.tls = tls;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.method + " " + c.target + (c.authenticated ? "" : " without a token") + (tls ? " over TLS" : ""));
      test::Headers headers;
      if (c.authenticated) headers.emplace_back("Authorization", "Bearer " + admin());
      const http::Request request = makeRequest(c.method, c.target, {}, headers);
      http::Dispatch d = handlers_.inlineHandler(request, connection);
      ASSERT_FALSE(d.answer);
      ASSERT_TRUE(d.work);
      const std::uint64_t before = counted(c.method, c.route, c.status);
      const http::Response worked = d.work(request, connection);
      EXPECT_EQ(counted(c.method, c.route, c.status), before + 1);
      const http::Response served = handlers_.handler(request, connection);
      EXPECT_EQ(worked.result_int(), c.status);
      EXPECT_EQ(served.result_int(), c.status);
      EXPECT_EQ(worked.body(), served.body());
      EXPECT_EQ(fields(worked), fields(served));
      EXPECT_EQ(worked.count(bh::field::strict_transport_security), tls ? 1u : 0u);
    }
  }
}

// A plain client: one request out, one answer in, under a guard.
class Client {
 public:
  explicit Client(std::uint16_t port) : socket_(io_) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    const timeval guard{static_cast<time_t>(std::chrono::seconds(kGuard).count()), 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  }
  void send(std::string_view method, std::string_view target) {
    http::Request req = makeRequest(method, target);
    bh::write(socket_, req);
  }
  std::optional<http::Response> read(bool head = false) {
    bh::response_parser<bh::string_body> parser;
    parser.skip(head);
    boost::system::error_code ec;
    bh::read(socket_, buffer_, parser, ec);
    if (ec) return std::nullopt;
    return parser.release();
  }
  bool readable(std::chrono::milliseconds within) {
    pollfd p{socket_.native_handle(), POLLIN, 0};
    return buffer_.size() > 0 || ::poll(&p, 1, static_cast<int>(within.count())) == 1;
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

TEST_F(InlineTest, AnsweredWhileEveryWorkerBlocks) {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  std::atomic<int> blocked = 0;
  // Requests for /v1/whoami block on their worker, whichever way they get there.
  auto blocking = [&](http::Handler handler) {
    return [&, handler](const http::Request& req, const http::Connection& conn) {
      if (req.target() == "/v1/whoami") {
        ++blocked;
        opened.wait_for(kGuard);
      }
      return handler(req, conn);
    };
  };
  http::InlineHandler inlineHandler = handlers_.inlineHandler;
  http::Handlers served{blocking(handlers_.handler),
                        [&, inlineHandler](const http::Request& req, const http::Connection& conn) {
                          http::Dispatch d = inlineHandler(req, conn);
                          if (d.work) d.work = blocking(std::move(d.work));
                          return d;
                        }};
  http::Limits limits;
  limits.ioThreads = 1;
  limits.workers = 2;
  http::Server server(served, nullptr, limits);
  ASSERT_TRUE(server.listen("127.0.0.1", 0));
  std::thread running([&] { (void)server.run(); });
  struct Stop {
    http::Server& server;
    std::thread& running;
    std::promise<void>& open;
    ~Stop() {
      try {
        open.set_value();
      } catch (const std::future_error&) {
      }
      server.shutdown();
      running.join();
    }
  } stop{server, running, open};

  Client busy1(server.port()), busy2(server.port()), queued(server.port());
  busy1.send("GET", "/v1/whoami");
  busy2.send("GET", "/v1/whoami");
  const auto deadline = std::chrono::steady_clock::now() + kGuard;
  while (blocked < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(blocked, 2);
  queued.send("GET", "/v1/projects");

  struct Case {
    std::string method, target;
    unsigned status;
  };
  Client client(server.port());
  for (const Case& c : {Case{"GET", "/v1/health", 200}, Case{"GET", "/app.js", 200}, Case{"HEAD", "/", 200},
                        Case{"GET", "/v1/nothing", 404}, Case{"PUT", "/v1/nothing", 405}}) {
    SCOPED_TRACE(c.method + " " + c.target);
    client.send(c.method, c.target);
    const std::optional<http::Response> res = client.read(c.method == "HEAD");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), c.status);
    EXPECT_TRUE(res->keep_alive());
  }
  EXPECT_FALSE(queued.readable(200ms));  // it needs a worker
  open.set_value();
  for (Client* c : {&busy1, &busy2, &queued}) {
    const std::optional<http::Response> res = c->read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 401u);
  }
}

}  // namespace
}  // namespace cv::api
