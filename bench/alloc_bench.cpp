// Heap allocations per request on the server's side: the API's handlers
// over a library vault on SQLite, served by the HTTP transport over TLS 1.3
// on loopback in this process, one keep-alive connection. Every operator
// new on a thread other than the client's counts while a figure runs, so
// the count takes in the transport, TLS, the router, the handlers and the
// vault alike (malloc calls of C libraries, such as OpenSSL's and SQLite's,
// do not count). Printed per request: GET /v1/health, a path no route
// matches (404), an audited secret GET and a secret PUT, each the mean of
// CINDERVALE_BENCH_REQUESTS (2,000) requests after 200 to warm up.
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <thread>

#include "api/server.h"
#include "http/server.h"
#include "figures.h"
#include "https_harness.h"
#include "vault/vault.h"

namespace {

std::atomic<bool> counting = false;
std::atomic<uint64_t> allocations = 0;
thread_local bool clientThread = false;

void* allocate(std::size_t n) {
  if (counting.load(std::memory_order_relaxed) && !clientThread)
    allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace cvbench;

// Allocations per request of `n` requests made by `send`, after 200 that
// are not counted.
double perRequest(int n, const std::function<void()>& send) {
  for (int i = 0; i < 200; ++i) send();
  // The server's side may still be finishing the last answer's bookkeeping.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  allocations = 0;
  counting = true;
  for (int i = 0; i < n; ++i) send();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  counting = false;
  return static_cast<double>(allocations.load()) / n;
}

}  // namespace

int main() {
  benchName = "alloc_bench";
  clientThread = true;
  signal(SIGPIPE, SIG_IGN);
  cv::tls::registerHybridGroup();
  const int n = static_cast<int>(envNumber("CINDERVALE_BENCH_REQUESTS", 2000));
  const fs::path dir = fs::temp_directory_path() / ("cv-abench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  writeCertificate(dir);

  const std::string location = (dir / "vault.db").string();
  const auto boot = must(cv::vault::Vault::Init(location), "init");
  auto vault = must(cv::vault::Vault::Open(location, boot.unsealKey), "open");
  cv::api::Server api(*vault, "");
  auto tlsContext = must(cv::tls::serverContext((dir / "cert.pem").string(), (dir / "key.pem").string(), false),
                         "server context");
  cv::http::Limits limits;
  limits.ioThreads = 2;
  cv::http::Server server(api.Handlers(), tlsContext.get(), limits);
  must(server.listen("127.0.0.1", 0), "listen");
  std::thread serving([&] { (void)server.run(); });

  SSL_CTX* client = clientContext(false);
  Connection c(client, server.port());
  if (!c.ok()) die("connect: " + sslError());
  const Answer login = c.request("POST", "/v1/auth/login", "",
                                 fmt::format(R"({{"client_id":"{}","client_secret":"{}"}})", boot.clientID,
                                             boot.clientSecret));
  const std::string token = jsonString(login.body, "token");
  if (login.status != 200 || token.empty()) die(fmt::format("login: {} {}", login.status, login.body));
  auto expect = [&](int status, const char* method, const std::string& path, const std::string& body = "") {
    const Answer a = c.request(method, path, token, body);
    if (a.status != status) die(fmt::format("{} {}: {} {}", method, path, a.status, a.body));
  };
  expect(200, "POST", "/v1/projects", R"({"name":"web","environments":["dev"]})");
  const std::string secret = "/v1/projects/web/envs/dev/secrets/DB_URL";
  const std::string value = R"({"value":"a value of some length"})";
  expect(200, "PUT", secret, value);

  struct Figure {
    const char* name;
    std::function<void()> send;
  };
  const Figure figures[] = {
      {"GET /v1/health", [&] { expect(200, "GET", "/v1/health"); }},
      {"GET of no route (404)", [&] { expect(404, "GET", "/v1/nothing/here"); }},
      {"GET secret (audited)", [&] { expect(200, "GET", secret); }},
      {"PUT secret", [&] { expect(200, "PUT", secret, value); }},
  };
  std::printf("Heap allocations (operator new) per request on the server's side, %d requests each:\n", n);
  for (const Figure& f : figures) std::printf("  %-24s %8.1f\n", f.name, perRequest(n, f.send));
  std::fflush(stdout);

  server.shutdown();
  serving.join();
  must(vault->Close(), "close");
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
