// Scaling out: 1, 2 and 3 real `cindervale server` processes on one
// PostgreSQL vault, with the same total of keep-alive HTTPS clients spread
// over them (CINDERVALE_BENCH_CLIENTS, 48 by default; client i talks to
// server i mod k). Reported: the total rate of audited secret GETs and of
// PUTs with 2 and 3 servers as ratios to 1 server in the same run.
//
// Every audited operation takes the one advisory lock of the one audit
// chain, so the servers take turns at the store; the figures show what a
// second and a third server add on one vault (docs/scaling.md explains
// where that stops). Beside them, two baselines on one connection to the
// same PostgreSQL server: statement round trips (SELECT 1) per second, and
// bare audited transactions (BEGIN, the lock, the newest audit row, one
// audit row inserted, COMMIT) per second; and what one audited operation
// costs of the lock's time at 1 server, in those round trips.
//
// Measured in interleaved rounds (1, 2, 3 servers, then again;
// CINDERVALE_BENCH_ROUNDS, 3 by default), CINDERVALE_BENCH_SECONDS (3) per
// figure, after a warm-up pass; ratios are medians of the per-round ratios.
// Each round starts by gathering the store's statistics (ANALYZE), as
// autovacuum keeps those of a vault in use, so that the rounds measure a
// vault past its first minute (docs/scaling.md says what a freshly filled
// one does before that). Needs
// CINDERVALE_TEST_PG_DSN (make bench starts a server); makes a database of
// its own there and drops it at the end. Pin everything with taskset to
// compare runs: the servers, PostgreSQL and the clients share the cores.
#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <thread>

#include "db/database.h"
#include "figures.h"
#include "https_harness.h"

namespace {

using namespace cvbench;

const std::string kSecretPath = "/v1/projects/web/envs/dev/secrets/DB_URL";
const std::string kValue = R"({"value":"a value of some length"})";
constexpr int kMaxServers = 3;

// The secret client `i` writes.
std::string clientSecret(int i) { return "/v1/projects/web/envs/dev/secrets/K" + std::to_string(i); }

void progress(const std::string& line) {
  std::printf("scale_bench: %s\n", line.c_str());
  std::fflush(stdout);
}

// `cindervale server` over the PostgreSQL vault (CINDERVALE_DB is set in this
// process, which the servers inherit), logged in as the administrator.
using Server = ServerProcess;

// One request on client number `i`; its answer must be 2xx.
using Send = std::function<Answer(Connection&, Server&, int i)>;

// Requests per second of `clients` connections spread over the first `k`
// servers, each on a thread of its own, for `secs` seconds. Handshakes
// happen before the clock starts.
double closedLoop(std::vector<Server>& servers, int k, int clients, double secs, const Send& send) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::atomic<uint64_t> done{0};
  Clock::time_point deadline;
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i)
    threads.emplace_back([&, i] {
      Server& s = servers[static_cast<std::size_t>(i % k)];
      Connection c(s.client, s.port);
      if (!c.ok()) die("connect failed: " + sslError());
      ++ready;
      while (!go) std::this_thread::yield();
      uint64_t mine = 0;
      while (Clock::now() < deadline) {
        Answer a = send(c, s, i);
        if (a.status / 100 != 2) die(fmt::format("answer {}: {}", a.status, a.body));
        if (Clock::now() <= deadline) ++mine;
      }
      done += mine;
    });
  while (ready < clients) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs));
  go = true;
  for (auto& t : threads) t.join();
  return static_cast<double>(done) / secs;
}

// The chain limit: one connection, the bare audited transaction, one per
// commit, on a table of its own shaped like the audit table.
struct ChainLimit {
  std::unique_ptr<cv::db::Database> database;
  int64_t seq = 0;

  void open(const std::string& dsn) {
    database = must(cv::db::openPostgres(dsn), "open the baseline connection");
    must(database->execScript("CREATE TABLE bench_audit (seq BIGINT PRIMARY KEY, ts BIGINT NOT NULL, actor TEXT NOT NULL,"
                              " action TEXT NOT NULL, resource TEXT NOT NULL, ip TEXT NOT NULL, outcome TEXT NOT NULL,"
                              " detail TEXT NOT NULL, hash BYTEA NOT NULL)"),
         "baseline table");
  }
  // SELECT 1 after SELECT 1.
  double roundTrips(double secs) {
    const auto t0 = Clock::now();
    const auto deadline = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs));
    uint64_t n = 0;
    while (Clock::now() < deadline) {
      must(database->queryRow("SELECT 1"), "select");
      ++n;
    }
    return static_cast<double>(n) / seconds(Clock::now() - t0);
  }
  double rate(double secs) {
    const auto t0 = Clock::now();
    const auto deadline = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs));
    uint64_t n = 0;
    while (Clock::now() < deadline) {
      cv::db::Rows rows;
      auto tx = must(database->begin("SELECT seq, hash FROM bench_audit ORDER BY seq DESC LIMIT 1", rows), "begin");
      seq = (rows.empty() ? 0 : rows[0].integer(0)) + 1;
      must(tx.queue("INSERT INTO bench_audit (seq,ts,actor,action,resource,ip,outcome,detail,hash)"
                    " VALUES (?,?,?,?,?,?,?,?,?)",
                    {seq, seq, "admin", "secrets:read", "web/dev/DB_URL", "127.0.0.1", "ok", "version=1",
                     cv::Bytes(32, 7)}),
           "insert");
      must(tx.commit(), "commit");
      ++n;
    }
    return static_cast<double>(n) / seconds(Clock::now() - t0);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchName = "scale_bench";
  signal(SIGPIPE, SIG_IGN);
  stopChildrenOnSignals();
  cv::tls::registerHybridGroup();
  const char* serverDsn = std::getenv("CINDERVALE_TEST_PG_DSN");
  if (!serverDsn || !*serverDsn) die("CINDERVALE_TEST_PG_DSN is not set (make bench starts a PostgreSQL server)");
  const fs::path exe = serverExecutable(argc > 0 ? argv[0] : "scale_bench");
  if (!fs::exists(exe)) die(exe.string() + " not found (build the cindervale target, or set CINDERVALE_BIN)");
  const double secs = envNumber("CINDERVALE_BENCH_SECONDS", 3);
  const int rounds = static_cast<int>(envNumber("CINDERVALE_BENCH_ROUNDS", 3));
  const int clients = static_cast<int>(envNumber("CINDERVALE_BENCH_CLIENTS", 48));

  const fs::path dir = fs::temp_directory_path() / ("cv-sbench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  writeCertificate(dir);
  // A database of its own on the test server.
  const std::string dbName = fmt::format("cv_scale_{}_{:x}", getpid(), std::random_device{}());
  const std::string base(serverDsn);
  const std::string dsn = base.substr(0, base.rfind('/') + 1) + dbName;
  auto admin = must(cv::db::openPostgres(base), "connect to the test server");
  must(admin->execScript("CREATE DATABASE " + dbName), "create the database");
  setenv("CINDERVALE_DB", dsn.c_str(), 1);
  run(exe, {"init", "--dir", (dir / "v").string()}, dir / "init.log");

  progress(fmt::format("starting {} servers on one PostgreSQL vault", kMaxServers));
  std::vector<Server> servers(kMaxServers);
  for (int n = 0; n < kMaxServers; ++n) {
    servers[n].storeFromEnvironment = true;
    servers[n].logName = fmt::format("server{}.log", n);
    servers[n].start(exe, dir / "v", dir);
  }
  servers[0].call("POST", "/v1/projects", R"({"name":"web","environments":["dev"]})");
  servers[0].call("PUT", kSecretPath, R"({"value":"postgres://db/app"})");
  ChainLimit limit;
  limit.open(dsn);

  const Send get = [](Connection& c, Server& s, int) { return c.request("GET", kSecretPath, s.token); };
  const Send put = [](Connection& c, Server& s, int i) { return c.request("PUT", clientSecret(i), s.token, kValue); };
  // A pass over every figure, not counted: it opens the servers' read
  // connections and prepares their statements, and fills the tables that
  // the first statistics then describe. Statistics gathered on nearly empty
  // tables would leave statements planned as scans of a page or two, kept
  // while the tables grow.
  progress("warming up");
  for (int k = 1; k <= kMaxServers; ++k)
    for (const Send* send : {&get, &put}) (void)closedLoop(servers, k, clients, secs / 3, *send);
  std::map<std::string, std::vector<double>> rates;  // by figure, one per round
  for (int round = 1; round <= rounds; ++round) {
    progress(fmt::format("round {} of {} ({} s per figure, {} clients)", round, rounds, secs, clients));
    must(limit.database->execScript("ANALYZE"), "gather the statistics");
    rates["trip"].push_back(limit.roundTrips(secs / 2));
    rates["chain"].push_back(limit.rate(secs / 2));
    for (int k = 1; k <= kMaxServers; ++k)
      for (const auto& [op, send] : {std::pair<const char*, const Send*>{"get", &get}, {"put", &put}})
        rates[fmt::format("{}{}", op, k)].push_back(closedLoop(servers, k, clients, secs, *send));
    auto last = [&](const char* op) {
      return fmt::format("{:.0f} {:.0f} {:.0f}", rates[fmt::format("{}1", op)].back(),
                         rates[fmt::format("{}2", op)].back(), rates[fmt::format("{}3", op)].back());
    };
    progress(fmt::format("round {}: GET/s with 1, 2, 3 servers {}; PUT/s {}", round, last("get"), last("put")));
  }
  for (auto& s : servers) s.stop();
  limit.database.reset();
  must(admin->execScript("DROP DATABASE " + dbName + " WITH (FORCE)"), "drop the database");

  std::printf("\nOne PostgreSQL vault, %d HTTPS clients spread over 1, 2 and 3 servers "
              "(ratios: median of %d rounds [lowest..highest], to 1 server in the same round):\n",
              clients, rounds);
  auto line = [](const std::string& figure, const std::string& measured, const std::string& ratio,
                 const std::string& target) {
    std::printf("%-40s  %-10s  %-20s  %s\n", figure.c_str(), measured.c_str(), ratio.c_str(), target.c_str());
  };
  auto mean = [](const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x;
    return v.empty() ? 0.0 : s / static_cast<double>(v.size());
  };
  line("figure", "measured", "ratio to 1 server", "target");
  for (const char* op : {"get", "put"})
    for (int k = 1; k <= kMaxServers; ++k) {
      const auto& ours = rates[fmt::format("{}{}", op, k)];
      const auto& one = rates[fmt::format("{}1", op)];
      std::vector<double> ratios;
      for (std::size_t r = 0; r < ours.size() && r < one.size(); ++r) ratios.push_back(ours[r] / one[r]);
      const auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
      line(fmt::format("audited {} secret, {} server{}", op == std::string("get") ? "GET" : "PUT", k, k == 1 ? "" : "s"),
           fmt::format("{:.0f}/s", mean(ours)),
           k == 1 ? "1 (baseline)" : fmt::format("{:.2f} [{:.2f}..{:.2f}]", median(ratios), *lo, *hi),
           k == 1 ? "-" : ">= 1.00");
    }
  line("statement round trips, 1 conn", fmt::format("{:.0f}/s", mean(rates["trip"])), "-", "-");
  line("bare audited transactions, 1 conn", fmt::format("{:.0f}/s", mean(rates["chain"])), "-", "-");
  // The lock is never held longer than the time between two operations at
  // 1 server, where nobody else waits for it.
  for (const char* op : {"get", "put"}) {
    const double perOp = 1e6 / mean(rates[fmt::format("{}1", op)]);
    line(fmt::format("1 server: time per audited {}", op == std::string("get") ? "GET" : "PUT"),
         fmt::format("{:.0f} us", perOp), fmt::format("{:.1f} round trips", perOp * mean(rates["trip"]) / 1e6), "-");
  }
  std::fflush(stdout);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
