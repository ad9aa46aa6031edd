// How many heap allocations one audited secret read makes, in process on
// SQLite: a vault with one secret, read once to warm the project key and the
// prepared statements, then read again with every operator new counted, by
// the vault call alone and by the API's GET route (authentication, the
// read, the JSON answer) called with a built request. Prints the fewest
// seen over a few reads (other threads may allocate now and then).
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>

#include "api/server.h"
#include "vault/vault.h"
#include "vault/secrets/secrets.h"

namespace {
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

int main() {
  using namespace cv::vault;
  const auto dir = std::filesystem::temp_directory_path() / ("cv-alloc-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string location = (dir / "vault.db").string();
  auto fail = [&](const char* what, const cv::Error& e) {
    std::fprintf(stderr, "alloc_count: %s: %s\n", what, e.message.c_str());
    std::filesystem::remove_all(dir);
    return 1;
  };
  auto boot = Vault::Init(location);
  if (!boot) return fail("init", boot.error());
  auto vault = Vault::Open(location, boot->unsealKey);
  if (!vault) return fail("open", vault.error());
  const Actor admin{.id = "id_admin", .name = "admin", .kind = "user", .ip = "127.0.0.1",
                    .rules = {Rule{{"*"}, {"*"}, {"*"}, {"*"}}}};
  if (auto r = (*vault)->secrets().CreateProject(admin, "app", {}); !r) return fail("project", r.error());
  const Ref ref{"app", "dev", "/", "DB_URL"};
  if (auto r = (*vault)->secrets().SetSecret(admin, ref, "postgres://app@db/app"); !r) return fail("set", r.error());
  if (auto r = (*vault)->secrets().GetSecret(admin, ref, 0, std::nullopt); !r) return fail("warm-up read", r.error());
  long fewest = -1;
  for (int i = 0; i < 20; ++i) {
    allocations = 0;
    counting = true;
    auto r = (*vault)->secrets().GetSecret(admin, ref, 0, std::nullopt);
    counting = false;
    if (!r) return fail("read", r.error());
    if (fewest < 0 || allocations < fewest) fewest = allocations;
  }
  std::printf("allocations in one audited secret read (vault call): %ld\n", fewest);

  auto login = (*vault)->access().Login(boot->clientID, boot->clientSecret, "127.0.0.1");
  if (!login) return fail("login", login.error());
  cv::api::Server server(**vault, "");
  const cv::http::Handler handler = server.Handler();
  const cv::http::Connection peer{.peer = "127.0.0.1:50000"};
  auto request = [&] {
    cv::http::Request req;
    req.method(boost::beast::http::verb::get);
    req.target("/v1/projects/app/envs/dev/secrets/DB_URL");
    req.version(11);
    req.set(boost::beast::http::field::host, "localhost:8200");
    req.set(boost::beast::http::field::authorization, "Bearer " + login->token);
    return req;
  };
  fewest = -1;
  for (int i = 0; i < 20; ++i) {
    cv::http::Request req = request();
    allocations = 0;
    counting = true;
    cv::http::Response res = handler(std::move(req), peer);
    counting = false;
    if (res.result_int() != 200) {
      std::fprintf(stderr, "alloc_count: the route answered %d\n", res.result_int());
      return 1;
    }
    if (fewest < 0 || allocations < fewest) fewest = allocations;
  }
  std::printf("allocations in one audited secret read (GET route in process): %ld\n", fewest);
  vault->reset();
  std::filesystem::remove_all(dir);
  return 0;
}
