// Large reads beside the writers, on the real `cindervale server` process
// over SQLite, each figure beside a baseline measured in the same run on the
// same cores (run the whole program under taskset: the server inherits the
// set, and the summary names it):
//
//   1. the listing of 111 live secrets over about 344,000 versions, through
//      the library in-process: the present state (the live secrets) against
//      the same state worked out from the versions (an as-of listing at the
//      newest instant), in interleaved rounds; and the same listing through
//      the server over HTTPS;
//   2. 16 HTTPS connections writing secrets, alone and while one more
//      connection lists an environment of 200,000 versions (1,000 names)
//      over and over, in interleaved rounds;
//   3. the worst latency of short reads (a secret's version by number, and
//      the authentication of every request) at a constant rate, open loop,
//      90% reads and 10% writes (CINDERVALE_BENCH_RATE, 2,000/s), alone and
//      while POST /v1/audit/verify walks the whole log over and over;
//   4. the peak resident size of a fresh server process over exports (the
//      listing with values, as `export` fetches it) of 100,000 secrets,
//      beside its size after start and one login.
//
// The vault is built through the library before the server opens it: the
// versions in large system transactions, then GetSecret calls from many
// threads until the log holds CINDERVALE_BENCH_AUDIT_ENTRIES entries
// (300,000 by default) for the verification to walk.
//
// Settings: CINDERVALE_BENCH_PARTS (which of "writers" (1. and 2.),
// "latency" and "export" to run; all by default), CINDERVALE_BENCH_ROUNDS
// (3), CINDERVALE_BENCH_SECONDS (3) per throughput figure,
// CINDERVALE_BENCH_LATENCY_SECONDS (10) per latency run, CINDERVALE_BIN
// (the server).
#include <sched.h>

#include <fmt/ranges.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "figures.h"
#include "https_harness.h"
#include "open_loop.h"
#include "vault/core/core.h"
#include "vault/core/envelope.h"
#include "vault/core/keys.h"
#include "vault/secrets/secrets.h"
#include "vault/vault.h"

namespace {

using namespace cvbench;
using cv::vault::Actor;
using cv::vault::Ref;
using cv::vault::Rule;
using cv::vault::Vault;

const Actor kAdmin{.id = "id_admin", .name = "admin", .kind = "user", .ip = "127.0.0.1",
                   .rules = {Rule{{"*"}, {"*"}, {"*"}, {"*"}}}};
const std::string kValue = R"({"value":"a value of some length"})";
constexpr int kHistNames = 111, kHistVersions = 3099;     // 343,989 versions
constexpr int kWideNames = 1000, kWideVersions = 200;     // 200,000 versions
constexpr int kBulkNames = 100000;                        // one version each
constexpr int kWriters = 16;
constexpr int kBuildThreads = 64;

int rounds() { return static_cast<int>(envNumber("CINDERVALE_BENCH_ROUNDS", 3)); }
// Whether CINDERVALE_BENCH_PARTS (a list of "writers", "latency" and
// "export"; all when unset) names `name`.
bool part(std::string_view name) {
  const char* parts = std::getenv("CINDERVALE_BENCH_PARTS");
  return !parts || !*parts || std::string_view(parts).find(name) != std::string_view::npos;
}

void progress(const std::string& line) {
  std::printf("read_bench: %s\n", line.c_str());
  std::fflush(stdout);
}

std::string ratioText(const std::vector<double>& ratios) {
  if (ratios.empty()) return "-";
  const auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
  return fmt::format("{:.3f} [{:.3f}..{:.3f}]", median(ratios), *lo, *hi);
}

// The cores this process (and so the server it starts) may run on.
std::string coreSet() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return "?";
  std::vector<std::string> parts;
  for (int c = 0; c < CPU_SETSIZE;) {
    if (!CPU_ISSET(c, &set)) {
      ++c;
      continue;
    }
    int end = c;
    while (end + 1 < CPU_SETSIZE && CPU_ISSET(end + 1, &set)) ++end;
    parts.push_back(end == c ? std::to_string(c) : fmt::format("{}-{}", c, end));
    c = end + 1;
  }
  return fmt::format("{} ({} cores)", fmt::join(parts, ","), CPU_COUNT(&set));
}

// ---- the summary -------------------------------------------------------------

Summary summary;

void addRow(std::string figure, std::string measured, std::string baseline, std::string ratio, std::string target) {
  summary.add(std::move(figure), std::move(measured), std::move(baseline), std::move(ratio), std::move(target));
}

void printSummary() {
  std::printf("\nLarge reads, each figure beside its baseline from this run, on cores %s (ratios: median of %d rounds "
              "[lowest..highest]):\n",
              coreSet().c_str(), rounds());
  summary.print();
}

// ---- building the vault --------------------------------------------------------

std::unique_ptr<Vault> openInitialised(const fs::path& dir) {
  std::string key = readFile(dir / "unseal.key");
  while (!key.empty() && std::isspace(static_cast<unsigned char>(key.back()))) key.pop_back();
  return must(Vault::Open((dir / "vault.db").string(), key), "open " + dir.string());
}

// `names` secrets N00000.. of `versions` versions each at / of web/`env`,
// written round by round (each name's first version, then each one's
// second, ...), a few thousand to a system transaction.
void fill(Vault& v, const std::string& env, int names, int versions) {
  constexpr int kPerTransaction = 5000;
  const int64_t total = static_cast<int64_t>(names) * versions;
  for (int64_t from = 0; from < total; from += kPerTransaction) {
    must(v.core().envelope().system([&](cv::vault::core::Tx& tx) -> cv::Result<void> {
      auto key = v.core().keys().projectKey(tx, "web");
      if (!key) return cv::fail(key.error());
      for (int64_t i = from; i < std::min(total, from + kPerTransaction); ++i) {
        const Ref ref{"web", env, "/", fmt::format("N{:05}", i % names)};
        if (auto w = cv::vault::writeVersion(tx, key->first, key->second,
                                             fmt::format("value {} of {}", i / names + 1, ref.name), ref, "loader");
            !w)
          return cv::fail(w.error());
      }
      return {};
    }),
         "fill " + env);
  }
}

// GetSecret calls from many threads until the log holds about `entries`.
void addAuditEntries(Vault& v, int64_t entries) {
  std::atomic<int64_t> taken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kBuildThreads; ++t)
    threads.emplace_back([&] {
      while (taken++ < entries)
        must(v.secrets().GetSecret(kAdmin, Ref{"web", "dev", "/", "DB_URL"}, 0, std::nullopt), "get");
    });
  for (auto& t : threads) t.join();
}

// ---- 1: the listing over a long history, in-process ----------------------------

void listingInProcess(Vault& v) {
  const Ref hist{"web", "hist", "/", ""};
  const auto newest = cv::kEndOfTime;
  std::vector<double> live, fromVersions, ratios;
  constexpr int kPerRound = 20;
  for (int k = 0; k < rounds(); ++k) {
    std::vector<double> a, b;
    for (int i = 0; i < kPerRound; ++i) {
      auto t0 = Clock::now();
      auto now = must(v.secrets().ListSecrets(kAdmin, hist, false, std::nullopt), "list");
      a.push_back(millis(Clock::now() - t0));
      t0 = Clock::now();
      auto then = must(v.secrets().ListSecrets(kAdmin, hist, false, newest), "list as of");
      b.push_back(millis(Clock::now() - t0));
      if (now.size() != kHistNames || then.size() != kHistNames)
        die(fmt::format("listed {} and {} secrets", now.size(), then.size()));
    }
    live.push_back(median(a));
    fromVersions.push_back(median(b));
    ratios.push_back(median(a) / median(b));
  }
  addRow(fmt::format("list {} live over {} versions (library)", kHistNames, kHistNames * kHistVersions),
         fmt::format("median {:.2f} ms", median(live)), fmt::format("from the versions {:.1f} ms", median(fromVersions)),
         ratioText(ratios), "< 10 ms");
}

// ---- 2: writers beside a lister ----------------------------------------------

// Requests of `conns` connections, each on a thread of its own sending the
// next as soon as the answer is in, for `secs` seconds; while `beside` (when
// set) runs on one more connection over and over. Returns the writers'
// rate and, through `besideRuns`, how many times `beside` ran.
double writersRate(ServerProcess& s, int conns, double secs, const std::string& besidePath, int* besideRuns) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false}, stop{false};
  std::atomic<uint64_t> done{0};
  Clock::time_point deadline;
  std::vector<std::thread> threads;
  for (int i = 0; i < conns; ++i)
    threads.emplace_back([&, i] {
      Connection c(s.client, s.port);
      if (!c.ok()) die("connect failed: " + sslError());
      ++ready;
      while (!go) std::this_thread::yield();
      uint64_t mine = 0;
      const std::string path = "/v1/projects/web/envs/dev/secrets/W" + std::to_string(i);
      while (Clock::now() < deadline) {
        Answer a = c.request("PUT", path, s.token, kValue);
        if (a.status / 100 != 2) die(fmt::format("write: {} {}", a.status, a.body));
        if (Clock::now() <= deadline) ++mine;
      }
      done += mine;
    });
  std::thread lister;
  std::atomic<int> listed{0};
  if (!besidePath.empty()) {
    ++ready;
    lister = std::thread([&] {
      Connection c(s.client, s.port);
      if (!c.ok()) die("connect failed: " + sslError());
      while (!go) std::this_thread::yield();
      while (!stop) {
        Answer a = c.request("GET", besidePath, s.token);
        if (a.status != 200) die(fmt::format("list: {} {}", a.status, a.body.substr(0, 200)));
        ++listed;
      }
    });
  }
  const int expected = conns + (besidePath.empty() ? 0 : 1);
  while (ready < expected) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs));
  go = true;
  for (auto& t : threads) t.join();
  stop = true;
  if (lister.joinable()) lister.join();
  if (besideRuns) *besideRuns = listed;
  return static_cast<double>(done) / secs;
}

void writersBesideALister(ServerProcess& s, double secs) {
  const std::string widePath = "/v1/projects/web/envs/wide/secrets";
  std::vector<double> alone, beside, ratios;
  int lists = 0;
  for (int k = 0; k < rounds(); ++k) {
    progress(fmt::format("writers round {} of {}", k + 1, rounds()));
    alone.push_back(writersRate(s, kWriters, secs, "", nullptr));
    int n = 0;
    beside.push_back(writersRate(s, kWriters, secs, widePath, &n));
    lists += n;
    ratios.push_back(beside.back() / alone.back());
  }
  double a = 0, b = 0;
  for (double x : alone) a += x;
  for (double x : beside) b += x;
  addRow(fmt::format("{} writers beside 1 lister of {} versions", kWriters, kWideNames * kWideVersions),
         fmt::format("{:.0f}/s ({:.1f} lists/s)", b / static_cast<double>(beside.size()),
                     lists / (secs * static_cast<double>(rounds()))),
         fmt::format("alone {:.0f}/s", a / static_cast<double>(alone.size())), ratioText(ratios), ">= 0.8");
}

void listingThroughTheServer(ServerProcess& s) {
  Connection c(s.client, s.port);
  std::vector<double> ms;
  for (int i = 0; i < 50; ++i) {
    const auto t0 = Clock::now();
    Answer a = c.request("GET", "/v1/projects/web/envs/hist/secrets", s.token);
    ms.push_back(millis(Clock::now() - t0));
    if (a.status != 200) die(fmt::format("list: {} {}", a.status, a.body.substr(0, 200)));
  }
  std::vector<double> health;
  for (int i = 0; i < 50; ++i) {
    const auto t0 = Clock::now();
    Answer a = c.request("GET", "/v1/health", "");
    health.push_back(millis(Clock::now() - t0));
  }
  addRow(fmt::format("list {} live over {} versions (HTTPS)", kHistNames, kHistNames * kHistVersions),
         fmt::format("median {:.2f} ms", median(ms)), fmt::format("GET /v1/health {:.2f} ms", median(health)), "-",
         "< 10 ms");
}

// ---- 3: short reads while the log is verified ----------------------------------

std::string latencyText(const Percentiles& l) {
  return fmt::format("p99 {:.2f} p99.9 {:.2f} max {:.1f} ms", l.p99, l.p999, l.max);
}

// Nine in ten requests read DB_URL's first version (a read on the short
// pool), one in ten writes.
const std::string kShortRead = "/v1/projects/web/envs/dev/secrets/DB_URL?version=1";

void shortReadsDuringVerification(ServerProcess& s, double rate, double secs) {
  constexpr int kConns = 64;
  progress(fmt::format("latency: {:.0f} requests/s for {:.0f} s, open loop, alone", rate, secs));
  const LatencyRun quiet = openLoop(s, rate, secs, kConns, kShortRead);
  progress("latency again while the log is verified over and over");
  std::atomic<bool> stop{false};
  std::vector<double> walks;
  int64_t entries = 0;
  std::thread verifier([&] {
    Connection c(s.client, s.port);
    while (!stop) {
      const auto t0 = Clock::now();
      Answer a = c.request("POST", "/v1/audit/verify", s.token);
      if (a.status != 200 || a.body.find("\"ok\":true") == std::string::npos)
        die(fmt::format("verify: {} {}", a.status, a.body));
      walks.push_back(seconds(Clock::now() - t0));
      entries = jsonNumber(a.body, "entries");
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the first walk is under way
  const LatencyRun busy = openLoop(s, rate, secs, kConns, kShortRead);
  stop = true;
  verifier.join();
  addRow("short reads during audit verify", latencyText(busy.reads), "alone " + latencyText(quiet.reads),
         fmt::format("max {:.2f}", busy.reads.max / std::max(quiet.reads.max, 1e-3)), "worst < 100 ms");
  addRow("writes during audit verify", latencyText(busy.writes), "alone " + latencyText(quiet.writes),
         fmt::format("max {:.2f}", busy.writes.max / std::max(quiet.writes.max, 1e-3)), "-");
  addRow(fmt::format("audit verify of {} entries under load", entries),
         fmt::format("{} walks, median {:.2f} s", walks.size(), median(walks)), "-", "-", "-");
}

// ---- 4: the resident size of an export ---------------------------------------

void exportResidentSize(const fs::path& exe, const fs::path& vaultDir, const fs::path& certDir) {
  ServerProcess fresh;
  fresh.start(exe, vaultDir, certDir);
  std::vector<double> ms;
  std::size_t bytes = 0;
  {
    Connection c(fresh.client, fresh.port);
    for (int i = 0; i < 3; ++i) {
      const auto t0 = Clock::now();
      Answer a = c.request("GET", "/v1/projects/web/envs/bulk/secrets?values=true", fresh.token);
      ms.push_back(millis(Clock::now() - t0));
      if (a.status != 200) die(fmt::format("export: {} {}", a.status, a.body.substr(0, 200)));
      bytes = a.body.size();
    }
  }
  const long peakKiB = peakResidentKiB(fresh.pid);
  fresh.stop();
  addRow(fmt::format("server peak RSS over 3 exports of {} secrets ({:.1f} MB of JSON each)", kBulkNames,
                     static_cast<double>(bytes) / 1e6),
         fmt::format("peak {:.1f} MiB", peakKiB / 1024.0), fmt::format("idle {:.1f} MiB", fresh.idleKiB / 1024.0),
         fmt::format("{:.2f} (peak / idle)", static_cast<double>(peakKiB) / static_cast<double>(fresh.idleKiB)),
         "peak < 64 MiB");
  addRow(fmt::format("export of {} secrets (values, HTTPS)", kBulkNames), fmt::format("median {:.0f} ms", median(ms)),
         "-", "-", "-");
}

}  // namespace

int main(int argc, char** argv) {
  benchName = "read_bench";
  signal(SIGPIPE, SIG_IGN);
  stopChildrenOnSignals();
  cv::tls::registerHybridGroup();
  const fs::path dir = fs::temp_directory_path() / ("cv-rbench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path exe = serverExecutable(argc > 0 ? argv[0] : "read_bench");
  if (!fs::exists(exe)) die(exe.string() + " not found (build the cindervale target, or set CINDERVALE_BIN)");
  writeCertificate(dir);
  const double secs = envNumber("CINDERVALE_BENCH_SECONDS", 3);
  const double latencySecs = envNumber("CINDERVALE_BENCH_LATENCY_SECONDS", 10);
  const double rate = envNumber("CINDERVALE_BENCH_RATE", 2000);
  const auto entries = static_cast<int64_t>(envNumber("CINDERVALE_BENCH_AUDIT_ENTRIES", 300000));
  progress("cores: " + coreSet());

  const fs::path vaultDir = dir / "vault";
  run(exe, {"init", "--dir", vaultDir.string()}, dir / "init.log");
  {
    const auto t0 = Clock::now();
    auto v = openInitialised(vaultDir);
    must(v->secrets().CreateProject(kAdmin, "web", {"dev", "hist", "wide", "bulk"}), "project");
    must(v->secrets().SetSecret(kAdmin, Ref{"web", "dev", "/", "DB_URL"}, "postgres://db/app"), "secret");
    for (int i = 0; i < 7; ++i)
      must(v->secrets().SetSecret(kAdmin, Ref{"web", "dev", "/", "L" + std::to_string(i)}, "x"), "secret");
    progress("building: 343,989 versions of 111 secrets, 200,000 of 1,000, 100,000 secrets");
    fill(*v, "hist", kHistNames, kHistVersions);
    fill(*v, "wide", kWideNames, kWideVersions);
    fill(*v, "bulk", kBulkNames, 1);
    progress(fmt::format("building: {} audit entries", entries));
    addAuditEntries(*v, entries);
    progress(fmt::format("built in {:.0f} s; listing in-process", seconds(Clock::now() - t0)));
    if (part("writers")) listingInProcess(*v);
    must(v->Close(), "close");
  }

  if (part("writers") || part("latency")) {
    ServerProcess server;
    server.start(exe, vaultDir, dir);
    if (part("writers")) {
      listingThroughTheServer(server);
      writersBesideALister(server, secs);
    }
    if (part("latency")) shortReadsDuringVerification(server, rate, latencySecs);
    server.stop();
  }
  if (part("export")) {
    progress("resident size of exports, on a fresh server");
    exportResidentSize(exe, vaultDir, dir);
  }

  printSummary();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
