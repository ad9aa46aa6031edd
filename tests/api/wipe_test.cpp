// Answers that carry secret values, served over a real HTTP server (plain
// and TLS): once written, no buffer the server frees still holds the value.
// This binary replaces operator new and delete, so that every block freed
// on the server's threads is searched for the value before it goes.
#include <gtest/gtest.h>

#include <malloc.h>
#include <string.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "api/fixture.h"
#include "cli/client_support.h"
#include "http/server.h"
#include "tls/tls.h"
#include "vault/core/core.h"
#include "vault/secrets/versions.h"

namespace {

// What freed blocks are searched for, while `watching` is set; blocks freed
// by the thread that runs the tests (the client's) are not searched.
std::atomic<bool> watching = false;
std::atomic<int> freedWithValue = 0;
char watchedValue[64];
std::size_t watchedSize = 0;
thread_local bool clientThread = false;

void release(void* p) noexcept {
  if (p && watching && !clientThread && ::memmem(p, ::malloc_usable_size(p), watchedValue, watchedSize))
    ++freedWithValue;
  std::free(p);
}

void* allocate(std::size_t n) {
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

namespace cv::api {
namespace {

namespace asio = boost::asio;
namespace bh = boost::beast::http;
using namespace std::chrono_literals;

// One request on a connection of its own, plain or TLS; the answer, or
// nullopt.
std::optional<bh::response<bh::string_body>> fetch(std::uint16_t port, SSL_CTX* tls, const http::Request& req) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return std::nullopt;
  bh::response<bh::string_body> res;
  boost::beast::flat_buffer buffer;
  if (!tls) {
    bh::write(socket, req, ec);
    if (!ec) bh::read(socket, buffer, res, ec);
  } else {
    asio::ssl::context context(SSL_CTX_up_ref(tls) ? tls : nullptr);
    asio::ssl::stream<asio::ip::tcp::socket&> stream(socket, context);
    stream.handshake(asio::ssl::stream_base::client, ec);
    if (!ec) bh::write(stream, req, ec);
    if (!ec) bh::read(stream, buffer, res, ec);
  }
  if (ec) return std::nullopt;
  return res;
}

class WipeTest : public test::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    clientThread = true;
    ASSERT_EQ(call("POST", "/v1/projects", R"({"name":"web","environments":["dev"]})").result_int(), 200u);
    // Long enough to live on the heap, not inside a string object.
    const std::string value = "value-that-must-not-survive-0123456789abcdef";
    ::memcpy(watchedValue, value.data(), value.size());
    watchedSize = value.size();
    for (const char* name : {"A", "B"}) {
      const auto put = call("PUT", std::string("/v1/projects/web/envs/dev/secrets/") + name,
                            R"({"value":")" + value + R"("})");
      ASSERT_EQ(put.result_int(), 200u);
    }
    // Enough of them at /bulk for their listing to go in pieces.
    auto wrote = vault_->core().envelope().system([&](vault::core::Tx& tx) -> Result<void> {
      auto key = vault_->core().keys().projectKey(tx, "web");
      if (!key) return fail(key.error());
      for (int i = 0; i < 1000; ++i)
        if (auto w = vault::writeVersion(tx, key->first, key->second, value,
                                         vault::Ref{"web", "dev", "/bulk", "S" + std::to_string(i)}, "loader");
            !w)
          return fail(w.error());
      return {};
    });
    ASSERT_TRUE(wrote) << wrote.error().message;
  }
};

TEST_F(WipeTest, AnswersWithValuesLeaveNoCopyBehind) {
  cv::test::ScratchDir dir;
  cv::test::makeSelfSigned(dir.file("cert.pem"), dir.file("key.pem"));
  auto serverTls = tls::serverContext(dir.file("cert.pem"), dir.file("key.pem"), /*allowClassical=*/false);
  ASSERT_TRUE(serverTls) << serverTls.error().message;
  tls::Context clientTls(SSL_CTX_new(TLS_client_method()));
  ASSERT_TRUE(tls::configureClient(clientTls.get(), false));

  const char* targets[] = {
      "/v1/projects/web/envs/dev/secrets/A",
      "/v1/projects/web/envs/dev/secrets/A?version=1",
      "/v1/projects/web/envs/dev/secrets?values=true",
      "/v1/projects/web/envs/dev/secrets?path=/bulk&values=true",
  };
  for (SSL_CTX* tls : {static_cast<SSL_CTX*>(nullptr), serverTls->get()}) {
    SCOPED_TRACE(tls ? "over TLS" : "over plain HTTP");
    {
      http::Server server(server_->Handlers(), tls);
      ASSERT_TRUE(server.listen("127.0.0.1", 0));
      std::thread running([&] { (void)server.run(); });
      freedWithValue = 0;
      watching = true;
      for (const char* target : targets) {
        SCOPED_TRACE(target);
        const auto res = fetch(server.port(), tls ? clientTls.get() : nullptr,
                               test::makeRequest("GET", target, {}, {{"Authorization", "Bearer " + admin()}}));
        ASSERT_TRUE(res);
        EXPECT_EQ(res->result_int(), 200u);
        EXPECT_NE(res->body().find(std::string_view(watchedValue, watchedSize)), std::string::npos);
      }
      // Every connection closes, and what the server held for it is freed.
      server.shutdown();
      running.join();
    }
    watching = false;
    EXPECT_EQ(freedWithValue, 0);
  }
}

}  // namespace
}  // namespace cv::api
