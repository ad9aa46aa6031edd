// The real `cindervale server` process under load on SQLite, each figure
// beside a baseline measured in the same run, the server and every baseline
// on the same cores (CINDERVALE_BENCH_CORES, a list such as "0-3"; by
// default the first four cores the benchmark may use, or the first half of
// them when it may use fewer than eight), the clients on the others
// (CINDERVALE_BENCH_CLIENT_CORES). Beside each rate: the CPU time the
// measured side spent per request (the server's and nginx's utime and stime
// from /proc over the measurement; a bare loop's own thread time) and its
// context switches per request (summed over its threads).
//
//   1. HTTPS throughput of secret GET and PUT at 1, 16 and 64 keep-alive
//      connections (TLS 1.3, X25519MLKEM768), one client thread per
//      connection, against two bare loops on a SQLite file of their own in
//      the same folder, opened with the vault's own settings, one thread
//      each: the single-commit limit (BEGIN; newest audit row; one audit row
//      inserted; COMMIT), and the group-commit bound, which does only what
//      the envelope must do per audited operation, 16 and 64 of them per
//      commit (the newest audit row once, then per operation the vault's
//      SHA3-256 chain hash and the audit row);
//   2. GET at 64 connections against GET /v1/health at 64, and the health
//      route at 16 and 64 against nginx serving a file of the same body over
//      TLS 1.3 with the same certificate and as many workers as the server
//      has I/O threads (one per hardware thread, at least 2; nginx offers
//      X25519 only; skipped when nginx is missing);
//   3. the server's resident size with CINDERVALE_BENCH_IDLE_CONNECTIONS
//      (1,000) more TLS connections open and idle, each after one request,
//      beside its size before;
//   4. the server's resident size after 40 exports (the secrets listing with
//      values, as `export` and `run` fetch it) of a 10,000-secret
//      environment and one verification of the whole log, beside its idle
//      size after start and one login;
//   5. the listing without values of that environment (10,000 secrets with
//      50,000 versions) through the server, against ListSecrets of the
//      library in-process on a copy of the vault taken once the secrets were
//      written (before the bulk of the audit entries, which a listing does
//      not read);
//   6. one listing of an environment of 111 secrets over 344,100 versions,
//      and 16 writers on it alone against the same with one more client
//      listing it in a loop;
//   7. latency at a constant rate, open loop: each request has a send time
//      on a fixed schedule (CINDERVALE_BENCH_RATE, 500/s, 90% GET and 10%
//      PUT) and its latency counts from that time, so waiting behind a slow
//      answer counts too; first alone, then while POST /v1/audit/verify (the
//      route of `cindervale audit verify`) walks the whole log over and over.
//
// The vault of 4. to 7. holds CINDERVALE_BENCH_AUDIT_ENTRIES audit entries
// (1,000,000 by default). It is built through the library before the server
// opens it: 64 threads call SetSecret (the 394,100 versions) and then
// GetSecret, each call one audit entry, and the envelope's group commit
// takes many calls into one transaction.
//
// Latency counts from each request's due time also when every connection
// was still waiting for an answer at that time; the summary gives how many
// sends were so held back over 1 ms.
//
// Throughput and listing figures are measured in interleaved rounds
// (baseline, measured, baseline, ...; CINDERVALE_BENCH_ROUNDS, 3 by default)
// and their ratios are the medians of the per-round ratios. Other settings:
// CINDERVALE_BENCH_SECONDS (2) per throughput measurement,
// CINDERVALE_BENCH_LATENCY_SECONDS (30) per latency run,
// CINDERVALE_BENCH_NGINX_WORKERS (the server's I/O threads),
// CINDERVALE_BENCH_THROUGHPUT_ONLY (when 1, the run ends after 3., as to
// compare two builds of the server given by CINDERVALE_BIN),
// CINDERVALE_NGINX (the nginx executable), CINDERVALE_BIN (the server).
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "db/database.h"
#include "figures.h"
#include "https_harness.h"
#include "open_loop.h"
#include "vault/core/entry.h"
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
const std::string kSecretPath = "/v1/projects/web/envs/dev/secrets/DB_URL";
const std::string kValue = R"({"value":"a value of some length"})";
constexpr int kBigSecrets = 10000;
constexpr int kBigVersions = 5;
// web/hist: few live names over a long history.
constexpr int kHistNames = 111;
constexpr int kHistVersions = 3100;  // per name: 344,100 in all
constexpr int kExports = 40;
constexpr int kBuildThreads = 64;

int rounds() { return static_cast<int>(envNumber("CINDERVALE_BENCH_ROUNDS", 3)); }

void progress(const std::string& line) {
  std::printf("load_bench: %s\n", line.c_str());
  std::fflush(stdout);
}

fs::path scratch() {
  static const fs::path dir = [] {
    auto d = fs::temp_directory_path() / ("cv-lbench-" + std::to_string(getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// ---- closed-loop throughput ------------------------------------------------

// One request on connection number `conn`; its answer must be 2xx.
using Send = std::function<Answer(Connection&, int conn)>;

// A rate with what the measured side spent on it: CPU microseconds and
// context switches per request (or per operation of a bare loop).
struct Measured {
  double rate = 0, cpuMicros = 0, switches = 0;
};

Measured measuredFrom(uint64_t done, double secs, const Usage& spent) {
  const double n = static_cast<double>(std::max<uint64_t>(done, 1));
  return {static_cast<double>(done) / secs, spent.cpuSeconds * 1e6 / n, static_cast<double>(spent.switches) / n};
}

// Requests per second of `conns` connections, each on a thread of its own
// sending the next request as soon as the answer is in, for `secs` seconds;
// `usage` tells what the server side spent, sampled as the clock starts and
// stops. The handshakes happen before the clock starts.
Measured closedLoop(SSL_CTX* ctx, uint16_t port, int conns, double secs, const Send& send,
                    const std::function<Usage()>& usage) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::atomic<uint64_t> done{0};
  Clock::time_point deadline;
  std::vector<std::thread> threads;
  for (int i = 0; i < conns; ++i)
    threads.emplace_back([&, i] {
      Connection c(ctx, port);
      if (!c.ok()) die("connect failed: " + sslError());
      ++ready;
      while (!go) std::this_thread::yield();
      uint64_t mine = 0;
      while (Clock::now() < deadline) {
        Answer a = send(c, i);
        if (a.status / 100 != 2) die(fmt::format("answer {}: {}", a.status, a.body));
        if (Clock::now() <= deadline) ++mine;
      }
      done += mine;
    });
  while (ready < conns) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const Usage before = usage();
  deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs));
  go = true;
  std::this_thread::sleep_until(deadline);
  const Usage spent = usage() - before;
  for (auto& t : threads) t.join();
  return measuredFrom(done, secs, spent);
}

double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A bare loop on the calling thread for `secs` seconds: each `step` does
// some operations and returns how many. CPU time is the thread's own; a
// lone thread waiting on its disk switches once per wait, not counted.
template <class Step>
Measured bareLoop(double secs, Step&& step) {
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs));
  const auto t0 = Clock::now();
  const double cpu0 = threadCpuSeconds();
  uint64_t n = 0;
  while (Clock::now() < deadline) n += step();
  return measuredFrom(n, seconds(Clock::now() - t0), Usage{threadCpuSeconds() - cpu0, 0});
}

// A vault file of the bare loops' own, opened with the vault's settings (its
// chain is not kept).
std::unique_ptr<cv::db::Database> baselineFile(const fs::path& dir) {
  fs::create_directories(dir);
  const std::string location = (dir / "vault.db").string();
  must(Vault::Init(location), "init the baseline file");
  return must(cv::db::openDB(location, false), "open the baseline file");
}

// The single-commit limit: one thread, the bare audited transaction (BEGIN;
// newest audit row; one audit row inserted; COMMIT), one per commit.
struct SingleCommit {
  std::unique_ptr<cv::db::Database> database;
  int64_t seq = 1000000000;

  void open(const fs::path& dir) { database = baselineFile(dir); }
  Measured rate(double secs) {
    return bareLoop(secs, [&] {
      auto tx = must(database->begin(), "begin");
      auto last = must(tx.queryRow("SELECT seq, hash FROM audit ORDER BY seq DESC LIMIT 1"), "read");
      seq = (last ? last->integer(0) : seq) + 1;
      must(tx.exec("INSERT INTO audit (seq,ts,actor,action,resource,ip,outcome,detail,hash) VALUES (?,?,?,?,?,?,?,?,?)",
                   {seq, seq, "admin", "secrets:read", "web/dev/DB_URL", "127.0.0.1", "ok", "version=1",
                    cv::Bytes(32, 7)}),
           "insert");
      must(tx.commit(), "commit");
      return 1;
    });
  }
};

// The group-commit bound: one thread doing only what the envelope must do
// per audited operation, `perCommit` of them per transaction: the newest
// audit row read once, then for each operation its chain hash (the vault's
// own entryHash) and its audit row, then COMMIT.
struct GroupCommitBound {
  std::unique_ptr<cv::db::Database> database;

  void open(const fs::path& dir) { database = baselineFile(dir); }
  Measured rate(double secs, int perCommit) {
    return bareLoop(secs, [&] {
      auto tx = must(database->begin(), "begin");
      auto last = must(tx.queryRow("SELECT seq, hash FROM audit ORDER BY seq DESC LIMIT 1"), "read");
      cv::vault::Entry e{.actor = "id_admin", .action = "secrets:read", .resource = "web/dev/DB_URL",
                         .ip = "127.0.0.1", .outcome = "ok", .detail = "version=1"};
      e.seq = last ? last->integer(0) : 0;
      cv::Bytes previous = last ? last->blob(1) : cv::Bytes();
      for (int k = 0; k < perCommit; ++k) {
        ++e.seq;
        e.time = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::system_clock::now().time_since_epoch()).count();
        const auto hash = cv::vault::entryHash(previous, e);
        must(tx.exec("INSERT INTO audit (seq,ts,actor,action,resource,ip,outcome,detail,hash) VALUES (?,?,?,?,?,?,?,?,?)",
                     {e.seq, e.time, e.actor, e.action, e.resource, e.ip, e.outcome, e.detail, cv::ByteView(hash)}),
             "insert");
        previous.assign(hash.begin(), hash.end());
      }
      must(tx.commit(), "commit");
      return perCommit;
    });
  }
};

// ---- nginx -----------------------------------------------------------------

std::optional<fs::path> nginxExecutable() {
  if (const char* bin = std::getenv("CINDERVALE_NGINX")) return fs::path(bin);
  for (const char* p : {"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/bin/nginx"})
    if (access(p, X_OK) == 0) return fs::path(p);
  return std::nullopt;
}

// nginx from a prefix of its own in the scratch folder, as this user, with
// its pid, logs and temporary files there, serving health.json (the health
// route's body) over TLS 1.3 with X25519.
struct Nginx {
  pid_t pid = -1;
  uint16_t port = 0;
  SSL_CTX* client = nullptr;
  const Cores* cores = nullptr;  // where it runs, when set before start
  std::vector<pid_t> processes;  // the master and its workers

  void start(const fs::path& exe, const fs::path& prefix, const fs::path& certDir, int workers,
             const std::string& body) {
    fs::create_directories(prefix / "html");
    for (const char* d : {"body", "proxy", "fastcgi", "uwsgi", "scgi"}) fs::create_directories(prefix / "tmp" / d);
    std::ofstream(prefix / "html" / "health.json") << body;
    port = freePort();
    // Started as root, the workers would otherwise take another user.
    std::string user;
    if (geteuid() == 0)
      if (const passwd* pw = getpwuid(geteuid()))
        if (const group* gr = getgrgid(pw->pw_gid)) user = fmt::format("user {} {};\n", pw->pw_name, gr->gr_name);
    const std::string p = prefix.string();
    std::ofstream(prefix / "nginx.conf") << fmt::format(
        "{}daemon off;\nmaster_process on;\nworker_processes {};\npid {}/nginx.pid;\nerror_log {}/error.log warn;\n"
        "events {{ worker_connections 1024; }}\n"
        "http {{\n"
        "  access_log off;\n"
        "  client_body_temp_path {}/tmp/body; proxy_temp_path {}/tmp/proxy; fastcgi_temp_path {}/tmp/fastcgi;\n"
        "  uwsgi_temp_path {}/tmp/uwsgi; scgi_temp_path {}/tmp/scgi;\n"
        "  default_type application/json;\n"
        "  keepalive_requests 1000000000; keepalive_timeout 300s; keepalive_time 24h;\n"
        "  server {{\n"
        "    listen 127.0.0.1:{} ssl;\n"
        "    ssl_certificate {}; ssl_certificate_key {};\n"
        "    ssl_protocols TLSv1.3; ssl_ecdh_curve X25519; ssl_session_tickets off;\n"
        "    root {}/html;\n"
        "  }}\n"
        "}}\n",
        user, workers, p, p, p, p, p, p, p, port, (certDir / "cert.pem").string(), (certDir / "key.pem").string(), p);
    pid = spawnOn(cores, exe, {"-p", p + "/", "-c", p + "/nginx.conf", "-e", p + "/error.log"},
                  prefix / "stdout.log");
    adopt(pid);
    client = clientContext(true);
    if (const std::string g = awaitTLS(pid, client, port, prefix / "error.log"); g != cv::tls::kClassicalGroup)
      die("nginx negotiated " + g);
    // The master forks every worker at start; the first may answer before the last is there.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while ((processes = withChildren(pid)).size() < static_cast<std::size_t>(workers) + 1) {
      if (Clock::now() > deadline) die(fmt::format("nginx has {} workers, not {}", processes.size() - 1, workers));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  void stop() {
    stopChild(pid);
    pid = -1;
  }
};

// ---- open-loop latency -------------------------------------------------------

// POST /v1/audit/verify on a connection of its own, one walk after the
// other until `until` (a walk under way then is finished); the durations of
// the walks in seconds.
std::vector<double> verifyLoop(ServerProcess& s, Clock::time_point until, int64_t* entries) {
  Connection c(s.client, s.port);
  if (!c.ok()) die("connect failed");
  std::vector<double> walks;
  while (Clock::now() < until) {
    const auto t0 = Clock::now();
    Answer a = c.request("POST", "/v1/audit/verify", s.token);
    if (a.status != 200 || a.body.find("\"ok\":true") == std::string::npos)
      die(fmt::format("verify: {} {}", a.status, a.body));
    walks.push_back(seconds(Clock::now() - t0));
    if (entries) *entries = jsonNumber(a.body, "entries");
  }
  return walks;
}

// ---- the large vault ---------------------------------------------------------

std::string histName(int i) { return fmt::format("H{:03}", i); }

// A vault made by `cindervale init --dir`, opened through the library.
std::unique_ptr<Vault> openInitialised(const fs::path& dir) {
  std::string key = readFile(dir / "unseal.key");
  while (!key.empty() && std::isspace(static_cast<unsigned char>(key.back()))) key.pop_back();
  return must(Vault::Open((dir / "vault.db").string(), key), "open " + dir.string());
}

// web/dev with DB_URL, web/big with 10,000 secrets of 5 versions each, and
// web/hist with 111 secrets of 3,100 versions each; then a copy of the vault as it is then in `copyDir` (the listing
// baseline); then GetSecret calls until the log holds about `entries`.
// Returns the seconds the audit entries took.
double buildLargeVault(const fs::path& exe, const fs::path& dir, const fs::path& copyDir, int64_t entries) {
  run(exe, {"init", "--dir", dir.string()}, scratch() / "init-large.log");
  const auto t0 = Clock::now();
  std::atomic<int64_t> calls{0};
  std::atomic<bool> building{true};
  std::thread reporter([&] {
    auto last = Clock::now();
    while (building) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (Clock::now() - last >= std::chrono::seconds(10)) {
        last = Clock::now();
        progress(fmt::format("  {} of {} audit entries, {:.0f} s", calls.load(), entries, seconds(last - t0)));
      }
    }
  });
  {
    auto v = openInitialised(dir);
    must(v->secrets().CreateProject(kAdmin, "web", {"dev", "big", "hist"}), "project");
    must(v->secrets().SetSecret(kAdmin, Ref{"web", "dev", "/", "DB_URL"}, "postgres://db/app"), "secret");
    std::vector<std::thread> threads;
    for (int t = 0; t < kBuildThreads; ++t)
      threads.emplace_back([&, t] {
        for (int version = 1; version <= kBigVersions; ++version)
          for (int i = t; i < kBigSecrets; i += kBuildThreads) {
            must(v->secrets().SetSecret(kAdmin, Ref{"web", "big", "/", fmt::format("S{:05}", i)},
                              fmt::format("value {} of secret {}", version, i)),
                 "set");
            ++calls;
          }
      });
    for (auto& t : threads) t.join();
    threads.clear();
    std::atomic<int64_t> next{0};
    for (int t = 0; t < kBuildThreads; ++t)
      threads.emplace_back([&] {
        for (int64_t k; (k = next++) < int64_t{kHistNames} * kHistVersions;) {
          must(v->secrets().SetSecret(kAdmin, Ref{"web", "hist", "/", histName(static_cast<int>(k % kHistNames))},
                            fmt::format("value {}", k)),
               "set");
          ++calls;
        }
      });
    for (auto& t : threads) t.join();
    must(v->Close(), "close");
  }
  fs::create_directories(copyDir);
  for (const char* f : {"vault.db", "unseal.key"}) fs::copy_file(dir / f, copyDir / f);
  {
    auto v = openInitialised(dir);
    const int64_t gets = entries - calls;
    std::atomic<int64_t> taken{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kBuildThreads; ++t)
      threads.emplace_back([&] {
        while (taken++ < gets) {
          must(v->secrets().GetSecret(kAdmin, Ref{"web", "dev", "/", "DB_URL"}, 0, std::nullopt), "get");
          ++calls;
        }
      });
    for (auto& t : threads) t.join();
    must(v->Close(), "close");
  }
  building = false;
  reporter.join();
  return seconds(Clock::now() - t0);
}

// ---- the summary -------------------------------------------------------------

Summary summary;

void addRow(std::string figure, std::string measured, std::string baseline, std::string ratio, std::string target) {
  summary.add(std::move(figure), std::move(measured), std::move(baseline), std::move(ratio), std::move(target));
}

double mean(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return v.empty() ? 0 : s / static_cast<double>(v.size());
}

// A rate with its CPU microseconds and context switches per request,
// averaged over the rounds.
std::string measuredText(const std::vector<Measured>& m) {
  std::vector<double> rate, cpu, cs;
  for (const Measured& x : m) {
    rate.push_back(x.rate);
    cpu.push_back(x.cpuMicros);
    cs.push_back(x.switches);
  }
  std::string text = fmt::format("{:.0f}/s {:.0f}us", mean(rate), mean(cpu));
  if (mean(cs) > 0) text += fmt::format(" {:.1f}cs", mean(cs));
  return text;
}

// Per-round figures of a measurement and its baseline: a row with their
// means and the median of the per-round ratios of the rates
// [lowest..highest].
void ratioRow(const std::string& figure, const std::vector<Measured>& ours, const std::string& baseName,
              const std::vector<Measured>& base, const std::string& target) {
  std::vector<double> ratios;
  for (std::size_t k = 0; k < ours.size() && k < base.size(); ++k)
    if (base[k].rate > 0) ratios.push_back(ours[k].rate / base[k].rate);
  if (ratios.empty()) return;
  const auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
  addRow(figure, measuredText(ours), baseName + " " + measuredText(base),
         fmt::format("{:.2f} [{:.2f}..{:.2f}]", median(ratios), *lo, *hi), target);
}

std::string latencyText(const Percentiles& p) {
  return fmt::format("p50 {:.2f} p99 {:.2f} max {:.1f} ms", p.p50, p.p99, p.max);
}

void printSummary(const std::string& where) {
  std::printf("\nServer under load, each figure beside its baseline from this run (ratios: median of %d rounds "
              "[lowest..highest]; us: CPU microseconds per request or operation, cs: context switches per "
              "request, both of the measured process only; %s):\n",
              rounds(), where.c_str());
  summary.print();
}

// ---- idle connections ----------------------------------------------------------

// The server's resident size before and after `n` more TLS connections,
// each idle after one health request. They come from several loopback
// addresses, 100 from each, within the server's share per address.
struct IdleGrowth {
  long beforeKiB = 0, afterKiB = 0;
};
IdleGrowth idleConnections(ServerProcess& s, int n) {
  IdleGrowth g;
  g.beforeKiB = residentKiB(s.pid);
  std::vector<std::unique_ptr<Connection>> open;
  for (int i = 0; i < n; ++i) {
    const std::string from = fmt::format("127.0.0.{}", 2 + i / 100);
    auto c = std::make_unique<Connection>(s.client, s.port, from.c_str());
    if (!c->ok()) die(fmt::format("idle connection {} from {} failed: {}", i, from, sslError()));
    if (Answer a = c->request("GET", "/v1/health", ""); a.status != 200) die("health: " + a.body);
    open.push_back(std::move(c));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  g.afterKiB = residentKiB(s.pid);
  return g;
}

// ---- writers beside a lister -----------------------------------------------------

// 16 writers on web/hist, alone and while one more client lists web/hist
// in a loop; the listings done meanwhile in `listings`.
Measured histWriters(ServerProcess& s, double secs, bool withLister, int* listings) {
  std::atomic<bool> stop{false};
  std::atomic<int> lists{0};
  std::thread lister;
  if (withLister)
    lister = std::thread([&] {
      Connection c(s.client, s.port);
      if (!c.ok()) die("connect failed");
      while (!stop) {
        Answer a = c.request("GET", "/v1/projects/web/envs/hist/secrets", s.token);
        if (a.status != 200) die(fmt::format("list: {} {}", a.status, a.body.substr(0, 200)));
        ++lists;
      }
    });
  const Send put = [&](Connection& c, int conn) {
    return c.request("PUT", "/v1/projects/web/envs/hist/secrets/" + histName(conn % kHistNames), s.token, kValue);
  };
  const Measured m = closedLoop(s.client, s.port, 16, secs, put, [&] { return usageOf(s.pid); });
  stop = true;
  if (lister.joinable()) lister.join();
  if (listings) *listings = lists;
  return m;
}

// The cores the server and the baselines take unless CINDERVALE_BENCH_CORES
// says: the first four the benchmark may use when it may use eight or more,
// else the first half of them.
Cores defaultServerCores(const Cores& allowed) {
  const int want = allowed.count() >= 8 ? 4 : std::max(1, allowed.count() / 2);
  Cores c;
  CPU_ZERO(&c.set);
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < want; ++cpu)
    if (allowed.has(cpu)) {
      CPU_SET(cpu, &c.set);
      ++taken;
    }
  c.text = Cores::describe(c.set);
  return c;
}

// The allowed cores outside `server`, or all of them when none is left.
Cores otherCores(const Cores& allowed, const Cores& server) {
  Cores c;
  CPU_ZERO(&c.set);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (allowed.has(cpu) && !server.has(cpu)) CPU_SET(cpu, &c.set);
  if (c.count() == 0) return allowed;
  c.text = Cores::describe(c.set);
  return c;
}

// Enough descriptors for the idle connections and the server's side of
// them (the server inherits the limit).
void raiseDescriptorLimit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return;
  if (r.rlim_cur < 8192) {
    r.rlim_cur = std::min<rlim_t>(8192, r.rlim_max);
    setrlimit(RLIMIT_NOFILE, &r);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchName = "load_bench";
  signal(SIGPIPE, SIG_IGN);
  stopChildrenOnSignals();
  cv::tls::registerHybridGroup();
  raiseDescriptorLimit();
  const fs::path dir = scratch();
  const fs::path exe = serverExecutable(argc > 0 ? argv[0] : "load_bench");
  if (!fs::exists(exe)) die(exe.string() + " not found (build the cindervale target, or set CINDERVALE_BIN)");
  writeCertificate(dir);
  const double secs = envNumber("CINDERVALE_BENCH_SECONDS", 2);
  const double latencySecs = envNumber("CINDERVALE_BENCH_LATENCY_SECONDS", 30);
  const double rate = envNumber("CINDERVALE_BENCH_RATE", 500);
  const auto entries = static_cast<int64_t>(envNumber("CINDERVALE_BENCH_AUDIT_ENTRIES", 1000000));
  const int idleConns = static_cast<int>(envNumber("CINDERVALE_BENCH_IDLE_CONNECTIONS", 1000));
  const Cores allowed = Cores::allowed();
  const char* coreList = std::getenv("CINDERVALE_BENCH_CORES");
  const Cores serverCores = coreList && *coreList ? Cores::parse(coreList) : defaultServerCores(allowed);
  const char* clientList = std::getenv("CINDERVALE_BENCH_CLIENT_CORES");
  const Cores clientCores = clientList && *clientList ? Cores::parse(clientList) : otherCores(allowed, serverCores);
  // The server takes one I/O thread per hardware thread, at least two.
  const int ioThreads = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
  const int nginxWorkers = static_cast<int>(envNumber("CINDERVALE_BENCH_NGINX_WORKERS", ioThreads));
  const std::string where = fmt::format("server, nginx ({} workers) and bare loops on cores {}, clients on cores {}",
                                        nginxWorkers, serverCores.text, clientCores.text);
  progress(where);
  pinThread(clientCores);  // every client thread inherits it
  const auto begun = Clock::now();

  // ---- 1 and 2: throughput ----
  progress("throughput: starting the server, the bare loops and nginx");
  ServerProcess server;
  server.cores = &serverCores;
  run(exe, {"init", "--dir", (dir / "small").string()}, dir / "init-small.log");
  server.start(exe, dir / "small", dir);
  server.call("POST", "/v1/projects", R"({"name":"web","environments":["dev"]})");
  server.call("PUT", kSecretPath, R"({"value":"postgres://db/app"})");
  for (int i = 0; i < 7; ++i) server.call("PUT", "/v1/projects/web/envs/dev/secrets/L" + std::to_string(i), kValue);
  const std::string healthBody = server.call("GET", "/v1/health").body;
  SingleCommit single;
  single.open(dir / "single-commit");
  GroupCommitBound bound;
  bound.open(dir / "group-commit");
  Nginx nginx;
  nginx.cores = &serverCores;
  const std::optional<fs::path> nginxExe = nginxExecutable();
  if (nginxExe) nginx.start(*nginxExe, dir / "nginx", dir, nginxWorkers, healthBody);
  else progress("nginx not found: the health / nginx ratio is skipped (bash scripts/install-deps bench)");

  const Send get = [&](Connection& c, int) { return c.request("GET", kSecretPath, server.token); };
  const Send put = [&](Connection& c, int conn) {
    return c.request("PUT", "/v1/projects/web/envs/dev/secrets/K" + std::to_string(conn), server.token, kValue);
  };
  const Send health = [&](Connection& c, int) { return c.request("GET", "/v1/health", ""); };
  const Send file = [&](Connection& c, int) { return c.request("GET", "/health.json", ""); };
  const auto serverUsage = [&] { return usageOf(server.pid); };
  const auto nginxUsage = [&] { return usageOf(nginx.processes); };
  const auto onServerCores = [&](auto fn) { return onCores(serverCores, fn); };
  constexpr int kConns[] = {1, 16, 64};
  std::map<std::string, std::vector<Measured>> rates;  // by figure, one per round
  for (int k = 1; k <= rounds(); ++k) {
    progress(fmt::format("throughput round {} of {} ({} s per figure)", k, rounds(), secs));
    const Measured singleBefore = onServerCores([&] { return single.rate(secs); });
    for (int per : {16, 64})
      rates[fmt::format("bound{}", per)].push_back(onServerCores([&] { return bound.rate(secs, per); }));
    for (int n : kConns)
      rates[fmt::format("get{}", n)].push_back(closedLoop(server.client, server.port, n, secs, get, serverUsage));
    for (int n : {16, 64}) {
      rates[fmt::format("health{}", n)].push_back(
          closedLoop(server.client, server.port, n, secs, health, serverUsage));
      if (nginx.pid > 0)
        rates[fmt::format("nginx{}", n)].push_back(closedLoop(nginx.client, nginx.port, n, secs, file, nginxUsage));
    }
    // The single-commit figure is the mean of before and after the GETs and PUTs.
    const Measured singleAfter = onServerCores([&] { return single.rate(secs); });
    rates["single"].push_back({(singleBefore.rate + singleAfter.rate) / 2,
                               (singleBefore.cpuMicros + singleAfter.cpuMicros) / 2, 0});
    for (int n : kConns)
      rates[fmt::format("put{}", n)].push_back(closedLoop(server.client, server.port, n, secs, put, serverUsage));
  }
  nginx.stop();
  for (const char* op : {"GET", "PUT"})
    for (int n : kConns)
      ratioRow(fmt::format("HTTPS {} secret, {} conn{}", op, n, n == 1 ? "" : "s"),
               rates[fmt::format("{}{}", op == std::string("GET") ? "get" : "put", n)], "single commit",
               rates["single"], n == 1 ? "-" : ">= 3");
  ratioRow("HTTPS GET secret, 64 conns / chain+insert loop", rates["get64"], "16 per commit", rates["bound16"],
           ">= 0.4, < 100us");
  ratioRow("chain+insert loop, 64 / 16 per commit", rates["bound64"], "16 per commit", rates["bound16"], "-");
  ratioRow("HTTPS GET secret / GET /v1/health, 64 conns", rates["get64"], "health", rates["health64"], ">= 0.5");
  for (int n : {16, 64}) {
    const std::string figure = fmt::format("GET /v1/health / nginx file, {} conns", n);
    if (!rates[fmt::format("nginx{}", n)].empty())
      ratioRow(figure, rates[fmt::format("health{}", n)], fmt::format("nginx (X25519)"),
               rates[fmt::format("nginx{}", n)], ">= 0.85");
    else
      addRow(figure, "skipped: nginx not installed", "-", "-", ">= 0.85");
  }
  if (!rates["nginx64"].empty())
    ratioRow("HTTPS GET secret / nginx file, 64 conns", rates["get64"], "nginx (X25519)", rates["nginx64"], ">= 0.3");

  // ---- 3: idle connections ----
  progress(fmt::format("resident size with {} idle TLS connections", idleConns));
  {
    const IdleGrowth g = idleConnections(server, idleConns);
    const long grown = g.afterKiB - g.beforeKiB;
    addRow(fmt::format("server RSS, {} idle TLS conns", idleConns),
           fmt::format("+{:.1f} MiB ({:.1f} KiB each)", grown / 1024.0, static_cast<double>(grown) / idleConns),
           fmt::format("before {:.1f} MiB", g.beforeKiB / 1024.0), "-", "< 16 MiB");
  }
  server.stop();
  if (envNumber("CINDERVALE_BENCH_THROUGHPUT_ONLY", 0) > 0) {
    printSummary(where);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
  }

  // ---- the large vault ----
  progress(fmt::format("building a vault of {} audit entries through the library ({} threads)", entries,
                       kBuildThreads));
  const double buildSecs = buildLargeVault(exe, dir / "large", dir / "large-copy", entries);
  progress(fmt::format("built in {:.1f} s ({:.0f} entries/s)", buildSecs, static_cast<double>(entries) / buildSecs));

  // ---- 4: resident size ----
  ServerProcess big;
  big.cores = &serverCores;
  big.start(exe, dir / "large", dir);
  progress(fmt::format("resident size: {} exports of 10,000 secrets and one verification", kExports));
  const std::string exportPath = "/v1/projects/web/envs/big/secrets?values=true";
  std::vector<double> exportMs;
  {
    Connection c(big.client, big.port);
    for (int i = 0; i < kExports; ++i) {
      const auto t0 = Clock::now();
      Answer a = c.request("GET", exportPath, big.token);
      if (a.status != 200) die(fmt::format("export: {} {}", a.status, a.body.substr(0, 200)));
      exportMs.push_back(millis(Clock::now() - t0));
    }
  }
  int64_t verified = 0;
  const auto v0 = Clock::now();
  {
    Answer a = big.call("POST", "/v1/audit/verify");
    if (a.body.find("\"ok\":true") == std::string::npos) die("verify: " + a.body);
    verified = jsonNumber(a.body, "entries");
  }
  const double verifySecs = seconds(Clock::now() - v0);
  const long peakKiB = peakResidentKiB(big.pid), afterKiB = residentKiB(big.pid);
  addRow(fmt::format("server RSS after {} exports + 1 verify", kExports),
         fmt::format("peak {:.1f} MiB, after {:.1f} MiB", peakKiB / 1024.0, afterKiB / 1024.0),
         fmt::format("idle {:.1f} MiB", big.idleKiB / 1024.0),
         fmt::format("{:.2f} (peak / idle)", static_cast<double>(peakKiB) / static_cast<double>(big.idleKiB)),
         "peak < 64 MiB");
  addRow("export of 10,000 secrets (values)", fmt::format("median {:.1f} ms", median(exportMs)), "-", "-", "-");

  // ---- 5: the listing ----
  progress("listing 10,000 secrets with 50,000 versions: the server and the library in turn");
  {
    auto library = openInitialised(dir / "large-copy");
    Connection c(big.client, big.port);
    const std::string listPath = "/v1/projects/web/envs/big/secrets";
    std::vector<double> serverMs, libraryMs, ratios;
    constexpr int kPerRound = 10;
    for (int k = 1; k <= rounds(); ++k) {
      std::vector<double> lib, srv;
      onServerCores([&] {
        for (int i = 0; i < kPerRound; ++i) {
          const auto t0 = Clock::now();
          auto list =
              must(library->secrets().ListSecrets(kAdmin, Ref{"web", "big", "", ""}, false, std::nullopt), "list");
          lib.push_back(millis(Clock::now() - t0));
          if (list.size() != kBigSecrets) die(fmt::format("library list: {} secrets", list.size()));
        }
        return 0;
      });
      for (int i = 0; i < kPerRound; ++i) {
        const auto t0 = Clock::now();
        Answer a = c.request("GET", listPath, big.token);
        srv.push_back(millis(Clock::now() - t0));
        if (a.status != 200) die(fmt::format("list: {} {}", a.status, a.body.substr(0, 200)));
      }
      libraryMs.push_back(median(lib));
      serverMs.push_back(median(srv));
      ratios.push_back(median(srv) / median(lib));
    }
    must(library->Close(), "close");
    const auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
    addRow("list 10,000 secrets / 50,000 versions", fmt::format("median {:.1f} ms", median(serverMs)),
           fmt::format("library {:.1f} ms", median(libraryMs)),
           fmt::format("{:.2f} [{:.2f}..{:.2f}]", median(ratios), *lo, *hi), "< 100 ms");
  }

  // ---- 6: writers beside a lister ----
  progress(fmt::format("listing {} secrets over {} versions, then 16 writers alone and beside one client listing "
                       "them in a loop",
                       kHistNames, kHistNames * kHistVersions));
  {
    Connection c(big.client, big.port);
    std::vector<double> listMs;
    for (int i = 0; i < 5; ++i) {
      const auto t0 = Clock::now();
      Answer a = c.request("GET", "/v1/projects/web/envs/hist/secrets", big.token);
      listMs.push_back(millis(Clock::now() - t0));
      if (a.status != 200) die(fmt::format("list: {} {}", a.status, a.body.substr(0, 200)));
    }
    addRow(fmt::format("list {} secrets / {} versions", kHistNames, kHistNames * kHistVersions),
           fmt::format("median {:.1f} ms", median(listMs)), "-", "-", "< 10 ms");
    std::vector<Measured> alone, beside;
    int listings = 0;
    for (int k = 1; k <= rounds(); ++k) {
      alone.push_back(histWriters(big, secs, false, nullptr));
      int n = 0;
      beside.push_back(histWriters(big, secs, true, &n));
      listings += n;
    }
    ratioRow(fmt::format("16 writers beside a lister ({} listings)", listings), beside, "writers alone", alone,
             ">= 0.8");
  }

  // ---- 7: latency at a constant rate ----
  progress(fmt::format("latency: {:.0f} requests/s for {:.0f} s, open loop", rate, latencySecs));
  const int latencyConns = 64;
  const LatencyRun quiet = openLoop(big, rate, latencySecs, latencyConns, kSecretPath);
  progress(fmt::format("latency again while the log of {} entries is verified over and over", verified));
  // The walks start a moment before the schedule and stop with it; the
  // requests that then still wait are answered and counted.
  std::vector<double> walks;
  const auto walksEnd = Clock::now() + std::chrono::milliseconds(200) +
                        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(latencySecs));
  std::thread verifier([&] { walks = verifyLoop(big, walksEnd, nullptr); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the first walk is under way
  const LatencyRun busy = openLoop(big, rate, latencySecs, latencyConns, kSecretPath);
  verifier.join();
  big.stop();
  auto lateText = [](const LatencyRun& r) {
    return fmt::format("sent {:.0f}/s, {} held back", r.sendRate, r.lateSends);
  };
  addRow("latency GET (open loop, 90% GET)", latencyText(quiet.reads), lateText(quiet), "-", "p99 < 3 ms");
  addRow("latency PUT (open loop, 10% PUT)", latencyText(quiet.writes), lateText(quiet), "-", "p99 < 3 ms");
  addRow("latency GET during audit verify", latencyText(busy.reads), lateText(busy), "-", "p99 < 10 ms");
  addRow("latency PUT during audit verify", latencyText(busy.writes), lateText(busy), "-", "p99 < 10 ms");
  addRow(fmt::format("audit verify of {} entries", verified), fmt::format("{:.2f} s alone", verifySecs),
         fmt::format("{} walks under load, median {:.2f} s", walks.size(), median(walks)), "-", "-");
  addRow(fmt::format("building {} audit entries (library, {} threads)", entries, kBuildThreads),
         fmt::format("{:.1f} s", buildSecs), fmt::format("{:.0f} entries/s", static_cast<double>(entries) / buildSecs),
         "-", "-");

  printSummary(where);
  std::printf("(nginx offers X25519 only, it lacks the hybrid group; the server's figures use X25519MLKEM768. "
              "Whole run %.0f s.)\n",
              seconds(Clock::now() - begun));
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
