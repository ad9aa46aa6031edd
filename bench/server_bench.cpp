// Speed of the server on loopback, each figure beside a baseline measured in
// the same run:
//   - TLS 1.3 full handshakes per second with X25519MLKEM768 against the same
//     in-process server with X25519 only (one ECDSA P-256 certificate made at
//     start, no session tickets, every handshake a full one);
//   - GET of one secret from the real `cindervale server` process over HTTPS
//     keep-alive, 16 connections on 16 threads, with p50 and p99 latency,
//     against 16 threads calling Vault::GetSecret on a library vault of its
//     own over SQLite in the same temporary folder;
//   - the server process's resident size idle (after start and one login)
//     and under that load (its peak while the GETs run).
// The server executable is `cindervale` in the build folder above this
// program's; CINDERVALE_BIN names another.
#include <benchmark/benchmark.h>
#include <time.h>

#include <map>
#include <memory>

#include "https_harness.h"
#include "vault/vault.h"
#include "vault/secrets/secrets.h"

namespace {

using namespace cv;
using namespace cv::vault;
using namespace cvbench;

constexpr int kGetThreads = 16;
const char* const kSecretPath = "/v1/projects/web/envs/dev/secrets/DB_URL";

const Actor kAdmin{.id = "id_admin", .name = "admin", .kind = "user", .ip = "127.0.0.1",
                   .rules = {Rule{{"*"}, {"*"}, {"*"}, {"*"}}}};

fs::path scratch() {
  static const fs::path dir = [] {
    auto d = fs::temp_directory_path() / ("cv-sbench-" + std::to_string(getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

uint64_t threadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// ---- the handshake server ------------------------------------------------------

// An in-process TLS server: worker threads accept, complete the handshake,
// and close. The server closes first, so TIME_WAIT stays on its side and the
// clients' ports do not run out.
class HandshakeServer {
 public:
  HandshakeServer(const fs::path& dir, bool classicalOnly, int workers)
      : ctx_(must(tls::serverContext((dir / "cert.pem").string(), (dir / "key.pem").string(), classicalOnly),
                  "server context")) {
    if (classicalOnly && SSL_CTX_set1_groups_list(ctx_.get(), tls::kClassicalGroup) != 1)
      die("groups: " + sslError());
    SSL_CTX_set_num_tickets(ctx_.get(), 0);
    SSL_CTX_set_session_cache_mode(ctx_.get(), SSL_SESS_CACHE_OFF);
    fd_ = listenLoopback(&port_);
    for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { serve(); });
  }
  ~HandshakeServer() {
    shutdown(fd_, SHUT_RDWR);  // wakes the accepting threads
    for (auto& t : threads_) t.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }
  uint64_t failures() const { return failures_; }
  // The server threads' CPU time per completed handshake, in microseconds.
  double cpuMicrosPerHandshake() const { return handshakes_ ? cpuNs_ / 1e3 / static_cast<double>(handshakes_) : 0; }

 private:
  void serve() {
    for (;;) {
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      const uint64_t t0 = threadCpuNs();
      SSL* ssl = SSL_new(ctx_.get());
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) != 1) {
        ++failures_;
        ERR_clear_error();
      } else {
        ++handshakes_;
      }
      SSL_free(ssl);
      close(c);
      cpuNs_ += threadCpuNs() - t0;
    }
  }

  tls::Context ctx_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::vector<std::thread> threads_;
  std::atomic<uint64_t> failures_{0};
  std::atomic<uint64_t> handshakes_{0};
  std::atomic<uint64_t> cpuNs_{0};
};

struct HandshakeSide {
  std::unique_ptr<HandshakeServer> server;
  SSL_CTX* client = nullptr;
  std::string group;
};
std::map<std::string, HandshakeSide> handshakeSides;

void BM_Handshake(benchmark::State& state, std::string group) {
  HandshakeSide& side = handshakeSides.at(group);
  char sink[256];
  bool checked = false;
  for (auto _ : state) {
    const int fd = connectLoopback(side.server->port());
    if (fd < 0) die("connect to the handshake server failed");
    SSL* ssl = SSL_new(side.client);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) die("handshake failed: " + sslError());
    if (!checked) {
      if (tls::negotiatedGroup(ssl) != side.group) die("negotiated " + tls::negotiatedGroup(ssl) + ", not " + side.group);
      checked = true;
    }
    while (recv(fd, sink, sizeof sink, 0) > 0) {
    }  // until the server closes
    SSL_free(ssl);
    close(fd);
  }
  state.SetItemsProcessed(state.iterations());
}

// ---- the server process ----------------------------------------------------------

// The server over a vault of its own, with the project and secret the GETs read.
struct BenchServer : ServerProcess {
  std::atomic<long> peakKiB{0};

  void start(const fs::path& exe, const fs::path& dir) {
    const fs::path vaultDir = dir / "server-vault";
    run(exe, {"init", "--dir", vaultDir.string()}, dir / "init.log");
    ServerProcess::start(exe, vaultDir, dir);
    call("POST", "/v1/projects", R"({"name":"web","environments":["dev"]})");
    call("PUT", kSecretPath, R"({"value":"postgres://db/app"})");
    Answer get = call("GET", kSecretPath);
    if (get.body.find("postgres://db/app") == std::string::npos) die("get secret: " + get.body);
  }
};
BenchServer server;

// Latencies of the longest run of a benchmark (Google Benchmark calls the
// function several times while it finds the iteration count).
struct Latencies {
  std::mutex mu;
  benchmark::IterationCount run = 0;
  std::vector<double> us;

  void add(benchmark::IterationCount iterations, std::vector<double>& mine) {
    std::lock_guard lock(mu);
    if (iterations < run) return;
    if (iterations > run) us.clear();
    run = iterations;
    us.insert(us.end(), mine.begin(), mine.end());
  }
  double percentile(double p) {
    std::lock_guard lock(mu);
    if (us.empty()) return 0;
    std::sort(us.begin(), us.end());
    return us[std::min(us.size() - 1, static_cast<std::size_t>(p * static_cast<double>(us.size())))];
  }
};
Latencies httpsLatency;

void BM_HttpsGet(benchmark::State& state) {
  Connection c(server.client, server.port);
  if (!c.ok()) die("connect to the server failed");
  std::vector<double> mine;
  mine.reserve(1 << 16);
  for (auto _ : state) {
    const auto t0 = Clock::now();
    Answer a = c.request("GET", kSecretPath, server.token);
    mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (a.status != 200) die(fmt::format("GET: {} {}", a.status, a.body));
  }
  state.SetItemsProcessed(state.iterations());
  httpsLatency.add(state.max_iterations, mine);
}

// ---- the library baseline ------------------------------------------------------

struct LibraryVault {
  std::unique_ptr<Vault> v;
};
LibraryVault library;

void openLibraryVault(const fs::path& dir) {
  fs::create_directories(dir / "library-vault");
  const std::string location = (dir / "library-vault" / "vault.db").string();
  Bootstrap boot = must(Vault::Init(location), "init");
  library.v = must(Vault::Open(location, boot.unsealKey), "open");
  must(library.v->secrets().CreateProject(kAdmin, "web", {"dev"}), "project");
  must(library.v->secrets().SetSecret(kAdmin, Ref{"web", "dev", "/", "DB_URL"}, "postgres://db/app"), "secret");
}

Latencies directLatency;

void BM_GetSecretDirect(benchmark::State& state) {
  std::vector<double> mine;
  mine.reserve(1 << 16);
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(
        must(library.v->secrets().GetSecret(kAdmin, Ref{"web", "dev", "/", "DB_URL"}, 0, std::nullopt), "get"));
    mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  state.SetItemsProcessed(state.iterations());
  directLatency.add(state.max_iterations, mine);
}

// ---- the table -----------------------------------------------------------------

// Each figure and its baseline run in alternating rounds, so that a change
// of load on the machine touches both alike; a figure is its rounds' mean.
class Recorder : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, std::vector<double>> rates;  // items per second, by name, one per round
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration)
        if (auto it = r.counters.find("items_per_second"); it != r.counters.end())
          rates[r.run_name.function_name].push_back(it->second);
    ConsoleReporter::ReportRuns(runs);
  }
  double mean(const std::string& name) const {
    auto it = rates.find(name);
    if (it == rates.end() || it->second.empty()) return 0;
    double sum = 0;
    for (double r : it->second) sum += r;
    return sum / static_cast<double>(it->second.size());
  }
};

void ratio(const Recorder& rec, const std::string& label, const std::string& ours, const std::string& base,
           const char* target) {
  const double a = rec.mean(ours), b = rec.mean(base);
  if (a == 0 || b == 0) return;
  std::printf("%-44s %10.0f/s vs %10.0f/s = %5.2f (target %s)\n", label.c_str(), a, b, a / b, target);
}

}  // namespace

int main(int argc, char** argv) {
  benchName = "server_bench";
  signal(SIGPIPE, SIG_IGN);
  stopChildrenOnSignals();
  tls::registerHybridGroup();
  const fs::path dir = scratch();
  const fs::path exe = serverExecutable(argv[0]);
  if (!fs::exists(exe)) die(exe.string() + " not found (build the cindervale target, or set CINDERVALE_BIN)");
  writeCertificate(dir);

  const int cores = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
  const int clients = std::max(1, cores / 2);
  for (const bool classical : {true, false}) {
    HandshakeSide side;
    side.group = classical ? tls::kClassicalGroup : tls::kHybridGroup;
    side.server = std::make_unique<HandshakeServer>(dir, classical, clients + 2);
    side.client = clientContext(classical);
    handshakeSides[side.group] = std::move(side);
  }
  server.start(exe, dir);
  openLibraryVault(dir);

  for (int round = 0; round < 3; ++round)
    for (const char* group : {tls::kClassicalGroup, tls::kHybridGroup})
      benchmark::RegisterBenchmark((std::string("Handshake/") + group).c_str(), BM_Handshake, std::string(group))
          ->Threads(clients)->UseRealTime()->MinTime(2);
  for (int round = 0; round < 2; ++round) {
    benchmark::RegisterBenchmark("GetSecretDirect/sqlite", BM_GetSecretDirect)
        ->Threads(kGetThreads)->UseRealTime()->MinTime(3);
    benchmark::RegisterBenchmark("HttpsGet/keepalive", BM_HttpsGet)->Threads(kGetThreads)->UseRealTime()->MinTime(3);
  }

  // The server's peak resident size while the benchmarks run.
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      server.peakKiB = std::max(server.peakKiB.load(), residentKiB(server.pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  benchmark::Initialize(&argc, argv);
  Recorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  sampling = false;
  sampler.join();
  const long endKiB = residentKiB(server.pid);
  server.stop();

  std::printf("\nRatios to the baselines measured in this run:\n");
  ratio(rec, fmt::format("Handshake {} / {} ({} clients)", tls::kHybridGroup, tls::kClassicalGroup, clients),
        std::string("Handshake/") + tls::kHybridGroup, std::string("Handshake/") + tls::kClassicalGroup, ">= 0.9");
  ratio(rec, fmt::format("HTTPS GET / GetSecret direct ({} threads)", kGetThreads), "HttpsGet/keepalive",
        "GetSecretDirect/sqlite", ">= 0.9");
  std::printf("%-44s p50 %8.1f us  p99 %8.1f us\n", "HTTPS GET latency", httpsLatency.percentile(0.50),
              httpsLatency.percentile(0.99));
  std::printf("%-44s p50 %8.1f us  p99 %8.1f us\n", "GetSecret direct latency", directLatency.percentile(0.50),
              directLatency.percentile(0.99));
  std::printf("%-44s %8.1f MiB (target < 40 MiB)\n", "Server resident size idle", server.idleKiB / 1024.0);
  std::printf("%-44s %8.1f MiB peak, %.1f MiB at the end (target < 120 MiB)\n", "Server resident size loaded",
              server.peakKiB / 1024.0, endKiB / 1024.0);
  for (const char* group : {tls::kClassicalGroup, tls::kHybridGroup})
    std::printf("%-44s %8.1f us\n", fmt::format("Server CPU per handshake, {}", group).c_str(),
                handshakeSides.at(group).server->cpuMicrosPerHandshake());
  for (const auto& [group, side] : handshakeSides)
    if (side.server->failures()) std::printf("handshake server %s: %lu failed handshakes\n", group.c_str(),
                                             static_cast<unsigned long>(side.server->failures()));
  handshakeSides.clear();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
