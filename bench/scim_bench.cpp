// Speed of provisioning through the SCIM routes, beside a baseline measured
// in the same run: 1,000 users and then 50 groups of 20 members each (1,050
// requests, every group's members reconciled to the roles its name grants),
// against the same number of audited secret writes (PUT of a secret), both
// over one keep-alive HTTP connection to the API server on loopback, each
// on a fresh vault on the same store. The two workloads take turns within
// every iteration and the best time of each is compared, so that the load
// of a shared machine falls on both alike. SQLite always; PostgreSQL too
// when CINDERVALE_TEST_PG_DSN is set (make bench sets it).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/server.h"
#include "db/database.h"
#include "http/server.h"
#include "vault/identity/scim.h"
#include "vault/secrets/secrets.h"
#include "vault/vault.h"

namespace {

using namespace cv;
using namespace cv::vault;
namespace bh = boost::beast::http;
using tcp = boost::asio::ip::tcp;

constexpr int kUsers = 1000;
constexpr int kGroups = 50;
constexpr int kMembers = 20;
constexpr int kRequests = kUsers + kGroups;

const Actor kAdmin{.id = "id_admin", .name = "admin", .kind = "user", .ip = "127.0.0.1",
                   .rules = {Rule{{"*"}, {"*"}, {"*"}, {"*"}}}};

std::string pgDSN() {
  const char* dsn = std::getenv("CINDERVALE_TEST_PG_DSN");
  return dsn ? dsn : "";
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "scim_bench: %s\n", what.c_str());
  std::exit(1);
}
template <class T>
T must(Result<T> r, const std::string& what) {
  if (!r) die(what + ": " + r.error().message);
  return std::move(*r);
}
void must(Result<void> r, const std::string& what) {
  if (!r) die(what + ": " + r.error().message);
}

std::string freshLocation(const std::string& store) {
  static int counter = 0;
  const std::string tag = std::to_string(getpid()) + "_" + std::to_string(++counter);
  if (store == "sqlite") {
    auto dir = std::filesystem::temp_directory_path() / ("cv-scim-bench-" + tag);
    std::filesystem::create_directories(dir);
    return (dir / "vault.db").string();
  }
  auto admin = must(db::openPostgres(pgDSN()), "connect");
  must(admin->exec("DROP SCHEMA IF EXISTS s" + tag + " CASCADE"), "drop schema");
  must(admin->exec("CREATE SCHEMA s" + tag), "create schema");
  (void)admin->close();
  const std::string dsn = pgDSN();
  return dsn + (dsn.find('?') == std::string::npos ? "?" : "&") + "options=-csearch_path%3Ds" + tag;
}

void dropLocation(const std::string& store, const std::string& location) {
  if (store == "sqlite") {
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(location).parent_path(), ec);
    return;
  }
  const auto at = location.rfind("%3D");
  if (auto admin = db::openPostgres(pgDSN()); admin) {
    (void)(*admin)->exec("DROP SCHEMA IF EXISTS " + location.substr(at + 3) + " CASCADE");
    (void)(*admin)->close();
  }
}

// A fresh vault with the API server on a loopback port, and one keep-alive
// connection to it.
class Served {
 public:
  explicit Served(std::string store) : store_(std::move(store)) {
    location_ = freshLocation(store_);
    boot_ = must(Vault::Init(location_), "init");
    vault_ = must(Vault::Open(location_, boot_.unsealKey), "open");
    api_ = std::make_unique<api::Server>(*vault_, "");
    http_ = std::make_unique<http::Server>(api_->Handler());
    must(http_->listen("127.0.0.1", 0), "listen");
    thread_ = std::thread([this] { (void)http_->run(); });
    socket_.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), http_->port()));
  }
  ~Served() {
    boost::system::error_code ec;
    socket_.close(ec);
    http_->shutdown();
    thread_.join();
    http_.reset();
    api_.reset();
    vault_.reset();
    dropLocation(store_, location_);
  }

  Vault& vault() { return *vault_; }
  const Bootstrap& boot() const { return boot_; }

  // One request; dies unless the status is `want`.
  std::string call(bh::verb method, const std::string& target, const std::string& bearer, std::string body,
                   unsigned want, const char* contentType = "application/json") {
    bh::request<bh::string_body> req(method, target, 11);
    req.set(bh::field::host, "127.0.0.1");
    if (!bearer.empty()) req.set(bh::field::authorization, "Bearer " + bearer);
    if (!body.empty()) req.set(bh::field::content_type, contentType);
    req.body() = std::move(body);
    req.prepare_payload();
    bh::write(socket_, req);
    bh::response<bh::string_body> res;
    bh::read(socket_, buffer_, res);
    if (res.result_int() != want) die(fmt::format("{} {}: {} {}", req.method_string(), target, res.result_int(), res.body()));
    return std::move(res.body());
  }

 private:
  std::string store_;
  std::string location_;
  Bootstrap boot_;
  std::unique_ptr<Vault> vault_;
  std::unique_ptr<api::Server> api_;
  std::unique_ptr<http::Server> http_;
  std::thread thread_;
  boost::asio::io_context io_;
  tcp::socket socket_{io_};
  boost::beast::flat_buffer buffer_;
};

std::string idOf(const std::string& answer) {
  return std::string(boost::json::parse(answer).at("id").as_string());
}

// A few groups are named after roles, so that membership grants bindings.
std::string groupName(int g) {
  static const char* const roles[] = {"developer", "viewer", "auditor",
                                      "cindervale-developer", "cindervale-viewer", "cindervale-auditor"};
  return g < 6 ? roles[g] : fmt::format("team-{:02}", g);
}

// The 1,050 provisioning requests on a fresh vault; seconds.
double provision(const std::string& store) {
  auto served = std::make_unique<Served>(store);
  const std::string token = must(served->vault().scim().CreateSCIMToken(kAdmin), "scim token");
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::string> ids;
  ids.reserve(kUsers);
  for (int u = 0; u < kUsers; ++u)
    ids.push_back(idOf(served->call(
        bh::verb::post, "/scim/v2/Users", token,
        fmt::format(R"({{"userName":"user{}@example.com","externalId":"ext-{}","active":true}})", u, u), 201,
        "application/scim+json")));
  for (int g = 0; g < kGroups; ++g) {
    std::string members;
    for (int m = 0; m < kMembers; ++m)
      members += fmt::format(R"({}{{"value":"{}"}})", m ? "," : "", ids[static_cast<std::size_t>(g * kMembers + m)]);
    served->call(bh::verb::post, "/scim/v2/Groups", token,
                 fmt::format(R"({{"displayName":"{}","members":[{}]}})", groupName(g), members), 201,
                 "application/scim+json");
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The same number of audited secret writes on a fresh vault; seconds.
double writeSecrets(const std::string& store) {
  auto served = std::make_unique<Served>(store);
  must(served->vault().secrets().CreateProject(kAdmin, "web", {"dev"}), "project");
  const std::string login = served->call(
      bh::verb::post, "/v1/auth/login", "",
      fmt::format(R"({{"client_id":"{}","client_secret":"{}"}})", served->boot().clientID, served->boot().clientSecret),
      200);
  const std::string token(boost::json::parse(login).at("token").as_string());
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kRequests; ++i)
    served->call(bh::verb::put, fmt::format("/v1/projects/web/envs/dev/secrets/S{}", i % 100), token,
                 fmt::format(R"({{"value":"value-{}"}})", i), 200);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Each iteration runs both workloads, in turns, so that a change in the
// machine's load falls on both; the best time of each is compared.
void BM_ProvisionVsSecretWrites(benchmark::State& state, std::string store) {
  double bestSCIM = 1e30, bestSecrets = 1e30, totalSCIM = 0;
  bool scimFirst = true;
  for (auto _ : state) {
    double scim = 0, secrets = 0;
    if (scimFirst) {
      scim = provision(store);
      secrets = writeSecrets(store);
    } else {
      secrets = writeSecrets(store);
      scim = provision(store);
    }
    scimFirst = !scimFirst;
    bestSCIM = std::min(bestSCIM, scim);
    bestSecrets = std::min(bestSecrets, secrets);
    totalSCIM += scim;
  }
  state.counters["scim_seconds"] = benchmark::Counter(totalSCIM, benchmark::Counter::kAvgIterations);
  state.counters["scim_per_s"] = kRequests / bestSCIM;
  state.counters["secret_writes_per_s"] = kRequests / bestSecrets;
  state.counters["ratio"] = bestSecrets / bestSCIM;
}

class Recorder : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, std::map<std::string, double>> results;  // by store
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration) continue;
      const std::string name = r.benchmark_name();
      const std::string store = name.substr(name.find('/') + 1, name.find('/', name.find('/') + 1) - name.find('/') - 1);
      auto& out = results["SCIM provisioning/" + store];
      for (const char* key : {"scim_per_s", "secret_writes_per_s", "ratio"})
        if (auto it = r.counters.find(key); it != r.counters.end()) out[key] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> stores = {"sqlite"};
  if (!pgDSN().empty()) stores.push_back("postgres");
  else std::fprintf(stderr, "scim_bench: CINDERVALE_TEST_PG_DSN not set, PostgreSQL figures skipped\n");
  for (const auto& s : stores)
    benchmark::RegisterBenchmark(("ProvisionVsSecretWrites/" + s).c_str(), BM_ProvisionVsSecretWrites, s)
        ->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::Initialize(&argc, argv);
  Recorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  std::printf("\nRatios to the baselines measured in this run (best of each):\n");
  for (const auto& [name, counters] : rec.results)
    std::printf("%-44s %8.0f/s vs %8.0f/s = %5.2f (target >= 0.7)\n", (name + " / secret writes").c_str(),
                counters.at("scim_per_s"), counters.at("secret_writes_per_s"), counters.at("ratio"));
  benchmark::Shutdown();
  return 0;
}
