// Speed of the vault through its library API on SQLite and PostgreSQL, each
// figure beside a bare database baseline measured in the same run:
//   - SetSecret, GetSecret, Login at 1, 8 and 16 threads against the storage
//     limit: the same transaction shape run directly, one per commit (BEGIN;
//     read the newest audit row; insert one audit row; COMMIT);
//   - Authenticate against two bare primary-key reads;
//   - VerifyAudit over 100,000 entries against an ordered scan of the audit
//     table with one SHA3-256 per row (over the row's columns);
//   - Open of a vault with three recipients, split into database work and
//     unwrapping; ListSecrets and Rollback at 10, 1,000 and 10,000 secrets.
// Ratios are medians over interleaved rounds (CINDERVALE_BENCH_ROUNDS, 5 by
// default). PostgreSQL figures need CINDERVALE_TEST_PG_DSN (make bench
// starts a server). Temporary folders and schemas are removed at the end.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "crypto/crypto.h"
#include "crypto/keccak.h"
#include "db/database.h"
#include "vault/vault.h"
#include "vault/secrets/secrets.h"
#include "vault/secrets/versions.h"
#include "vault/core/audit_log.h"
#include "vault/core/core.h"

namespace {

using namespace cv;
using namespace cv::vault;

const Actor kAdmin{.id = "id_admin", .name = "admin", .kind = "user", .ip = "127.0.0.1",
                   .rules = {Rule{{"*"}, {"*"}, {"*"}, {"*"}}}};

std::string pgDSN() {
  const char* dsn = std::getenv("CINDERVALE_TEST_PG_DSN");
  return dsn ? dsn : "";
}

void die(const std::string& what, const Error& e) {
  std::fprintf(stderr, "vault_bench: %s: %s\n", what.c_str(), e.message.c_str());
  std::exit(1);
}

template <class T>
T must(Result<T> r, const std::string& what) {
  if (!r) die(what, r.error());
  return std::move(*r);
}
void must(Result<void> r, const std::string& what) {
  if (!r) die(what, r.error());
}

// What freshLocation made, removed at the end of main (not at exit, when
// the TLS library the PostgreSQL client needs is already torn down).
struct Leftovers {
  std::vector<std::filesystem::path> dirs;
  std::vector<std::string> schemas;
  void remove() {
    std::error_code ignored;
    for (const auto& d : dirs) std::filesystem::remove_all(d, ignored);
    dirs.clear();
    if (schemas.empty()) return;
    auto admin = db::openPostgres(pgDSN());
    if (!admin) return;
    for (const auto& s : schemas) (void)(*admin)->exec("DROP SCHEMA IF EXISTS " + s + " CASCADE");
    (void)(*admin)->close();
    dirs.clear();
    schemas.clear();
  }
};
Leftovers leftovers;

// A fresh vault location on a store; PostgreSQL gets a schema of its own.
std::string freshLocation(const std::string& store) {
  static int counter = 0;
  const std::string tag = std::to_string(getpid()) + "_" + std::to_string(++counter);
  if (store == "sqlite") {
    auto dir = std::filesystem::temp_directory_path() / ("cv-bench-" + tag);
    std::filesystem::create_directories(dir);
    leftovers.dirs.push_back(dir);
    return (dir / "vault.db").string();
  }
  leftovers.schemas.push_back("b" + tag);
  auto admin = must(db::openPostgres(pgDSN()), "connect");
  must(admin->exec("DROP SCHEMA IF EXISTS b" + tag + " CASCADE"), "drop schema");
  must(admin->exec("CREATE SCHEMA b" + tag), "create schema");
  (void)admin->close();
  const std::string dsn = pgDSN();
  return dsn + (dsn.find('?') == std::string::npos ? "?" : "&") + "options=-csearch_path%3Db" + tag;
}

// One open vault per store with a project, a secret and a live token.
struct Env {
  std::string location;
  Bootstrap boot;
  std::unique_ptr<Vault> v;
  std::string token;
  std::string tokenHash;
  // A connection of the benchmark's own, for the bare baselines.
  std::unique_ptr<db::Database> direct;
};

// A new vault on `store`, opened.
void initAndOpen(Env& e, const std::string& store) {
  e.location = freshLocation(store);
  e.boot = must(Vault::Init(e.location), "init");
  e.v = must(Vault::Open(e.location, e.boot.unsealKey), "open");
  e.direct = must(db::openDB(e.location, false), "direct connection");
}

Env& env(const std::string& store) {
  static std::map<std::string, Env> envs;
  static std::mutex mu;
  std::lock_guard lock(mu);
  auto it = envs.find(store);
  if (it != envs.end()) return it->second;
  Env& e = envs[store];
  initAndOpen(e, store);
  must(e.v->secrets().CreateProject(kAdmin, "web", {"dev"}), "project");
  must(e.v->secrets().SetSecret(kAdmin, Ref{"web", "dev", "/", "DB_URL"}, "postgres://db/app"), "secret");
  e.token = must(e.v->access().Login(e.boot.clientID, e.boot.clientSecret, "127.0.0.1"), "login").token;
  return e;
}

// ---- the baselines ---------------------------------------------------------

// BEGIN; newest audit row; one audit row inserted; COMMIT, on a vault's own
// database of its own (its chain is not kept, nothing reads it again).
void BM_StorageLimit(benchmark::State& state, std::string store) {
  static std::map<std::string, std::unique_ptr<db::Database>> dbs;
  if (state.thread_index() == 0 && !dbs.count(store)) {
    const std::string location = freshLocation(store);
    must(Vault::Init(location), "init");
    dbs[store] = must(db::openDB(location, false), "open");
  }
  auto& database = *dbs[store];
  int64_t seq = 1000000000;
  const uint64_t trips = database.roundTrips();
  for (auto _ : state) {
    auto tx = must(database.begin(), "begin");
    auto last = must(tx.queryRow("SELECT seq, hash FROM audit ORDER BY seq DESC LIMIT 1"), "read");
    seq = (last ? last->integer(0) : seq) + 1;
    must(tx.exec("INSERT INTO audit (seq,ts,actor,action,resource,ip,outcome,detail,hash) VALUES (?,?,?,?,?,?,?,?,?)",
                 {seq, seq, "admin", "secrets:read", "web/dev/DB_URL", "127.0.0.1", "ok", "version=1",
                  Bytes(32, 7)}),
         "insert");
    must(tx.commit(), "commit");
  }
  if (database.isPostgres())
    state.counters["trips"] = static_cast<double>(database.roundTrips() - trips) / std::max<double>(state.iterations(), 1);
  state.SetItemsProcessed(state.iterations());
}

void BM_TwoPrimaryKeyReads(benchmark::State& state, std::string store) {
  Env& e = env(store);
  const auto hash = crypto::HashToken(e.token);
  for (auto _ : state) {
    benchmark::DoNotOptimize(must(e.direct->queryRow(
        "SELECT identity_id, credential_id, cidrs, expires_at FROM tokens WHERE hash=?", {ByteView(hash)}), "read"));
    benchmark::DoNotOptimize(must(e.direct->queryRow("SELECT rules FROM roles WHERE name=?", {"admin"}), "read"));
  }
  state.SetItemsProcessed(state.iterations());
}

// ---- the operations --------------------------------------------------------

// Round trips to the PostgreSQL server per operation ("trips" counter): the
// connection's count across the whole run of every thread, read by the first
// thread before the others start and after they have all finished.
struct TripCounter {
  benchmark::State& state;
  Env& e;
  uint64_t start = 0;
  TripCounter(benchmark::State& s, Env& env) : state(s), e(env) {
    if (state.thread_index() == 0) start = read();
  }
  uint64_t read() { return e.v->store().roundTrips(); }
  void finish() {
    if (state.thread_index() != 0 || !e.v->store().postgres()) return;
    const double ops = static_cast<double>(state.iterations()) * state.threads();
    state.counters["trips"] = static_cast<double>(read() - start) / std::max(ops, 1.0);
  }
};

void BM_SetSecret(benchmark::State& state, std::string store) {
  Env& e = env(store);
  const Ref ref{"web", "dev", "/", "K" + std::to_string(state.thread_index())};
  TripCounter trips(state, e);
  for (auto _ : state) must(e.v->secrets().SetSecret(kAdmin, ref, "a value of some length"), "set");
  trips.finish();
  state.SetItemsProcessed(state.iterations());
}

void BM_GetSecret(benchmark::State& state, std::string store) {
  Env& e = env(store);
  TripCounter trips(state, e);
  for (auto _ : state)
    benchmark::DoNotOptimize(
        must(e.v->secrets().GetSecret(kAdmin, Ref{"web", "dev", "/", "DB_URL"}, 0, std::nullopt), "get"));
  trips.finish();
  state.SetItemsProcessed(state.iterations());
}

void BM_Authenticate(benchmark::State& state, std::string store) {
  Env& e = env(store);
  for (auto _ : state) benchmark::DoNotOptimize(must(e.v->access().Authenticate(e.token, "127.0.0.1"), "authenticate"));
  state.SetItemsProcessed(state.iterations());
}

void BM_Login(benchmark::State& state, std::string store) {
  Env& e = env(store);
  for (auto _ : state)
    benchmark::DoNotOptimize(must(e.v->access().Login(e.boot.clientID, e.boot.clientSecret, "127.0.0.1"), "login"));
  state.SetItemsProcessed(state.iterations());
}

// ---- the audit log ---------------------------------------------------------

Env& auditEnv(const std::string& store, int64_t entries) {
  static std::map<std::string, Env> envs;
  auto it = envs.find(store);
  if (it != envs.end()) return it->second;
  Env& e = envs[store];
  initAndOpen(e, store);
  must(e.v->core().envelope().system([&](core::Tx& tx) -> Result<void> {
    for (int64_t i = 0; i < entries; ++i) {
      Entry entry{.actor = "admin", .action = "secrets:read", .resource = "web/dev/DB_URL", .ip = "127.0.0.1",
                  .outcome = "ok", .detail = "version=1"};
      if (auto r = tx.append(entry); !r) return r;
    }
    return {};
  }), "append");
  return e;
}

// The whole operation: the walk of a snapshot on a read connection, then its
// own audit entry through the envelope (one more entry per run, which the
// next run walks too).
void BM_VerifyAudit100k(benchmark::State& state, std::string store) {
  Env& e = auditEnv(store, 100000);
  for (auto _ : state) {
    auto report = must(e.v->audit().VerifyAudit(kAdmin), "verify");
    if (!report.ok) die("verify", Error::internal(report.problem));
  }
  state.SetItemsProcessed(state.iterations() * 100000);
}

void BM_ScanPlusSha3(benchmark::State& state, std::string store) {
  Env& e = auditEnv(store, 100000);
  for (auto _ : state) {
    int64_t after = 0;
    for (;;) {
      auto rows = must(e.direct->query("SELECT seq,ts,actor,action,resource,ip,outcome,detail,hash FROM audit"
                                       " WHERE seq>? ORDER BY seq LIMIT 4096",
                                       {after}),
                       "scan");
      for (const auto& row : rows) {
        // One SHA3-256 over the row: its columns one after the other.
        thread_local Bytes input;
        input.clear();
        for (std::size_t c = 0; c < row.size(); ++c) {
          if (row[c].type() == db::Type::Integer) {
            const int64_t v = row.integer(c);
            append(input, ByteView(reinterpret_cast<const uint8_t*>(&v), sizeof v));
          } else {
            append(input, view(row[c].bytes()));
          }
        }
        std::array<uint8_t, 32> digest{};
        crypto::sha3_256(input, digest);
        benchmark::DoNotOptimize(digest);
        after = row.integer(0);
      }
      if (rows.size() < 4096) break;
    }
  }
  state.SetItemsProcessed(state.iterations() * 100000);
}

void BM_Open3Recipients(benchmark::State& state, std::string store) {
  static std::map<std::string, Env> envs;
  Env& e = envs[store];
  if (!e.v && e.location.empty()) {
    e.location = freshLocation(store);
    e.boot = must(Vault::Init(e.location), "init");
    auto v = must(Vault::Open(e.location, e.boot.unsealKey), "open");
    for (int i = 0; i < 2; ++i) {
      auto [key, pub] = must(NewUnsealKey(), "key");
      must(v->AddUnsealRecipient("extra", pub), "recipient");
      e.boot.unsealKey = key;  // open with the last one: every recipient is tried until it
    }
  }
  double unwrapNs = 0;
  for (auto _ : state) {
    auto v = must(Vault::Open(e.location, e.boot.unsealKey), "open");
    benchmark::DoNotOptimize(v.get());
  }
  // The unwrapping share: up to three Unwrap calls of 1,169 bytes each.
  auto r = must(crypto::GenerateRecipient(), "recipient");
  auto wrapped = must(crypto::WrapTo(r.publicKey, crypto::NewKey(), view(kRootLabel)), "wrap");
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 30; ++i) benchmark::DoNotOptimize(crypto::Unwrap(r.seed, wrapped, view(kRootLabel)));
  unwrapNs = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / 10;
  state.counters["unwrap_us"] = unwrapNs / 1e3;
}

// ---- scaling -----------------------------------------------------------------

Env& scaleEnv(const std::string& store, int n) {
  static std::map<std::string, Env> envs;
  const std::string key = store + std::to_string(n);
  auto it = envs.find(key);
  if (it != envs.end()) return it->second;
  Env& e = envs[key];
  initAndOpen(e, store);
  must(e.v->secrets().CreateProject(kAdmin, "web", {"dev"}), "project");
  must(e.v->core().envelope().run(kAdmin, "web/dev", Need::unscoped("secrets:write"),
                                  [&](core::Tx& tx) -> Result<std::string> {
                                    auto key = e.v->core().keys().projectKey(tx, "web");
                                    if (!key) return std::unexpected(key.error());
                                    for (int i = 0; i < n; ++i) {
                                      auto w = writeVersion(tx, key->first, key->second, std::string_view("value"),
                                                            Ref{"web", "dev", "/", "S" + std::to_string(i)}, "admin");
                                      if (!w) return std::unexpected(w.error());
                                    }
                                    return std::string("seed");
                                  }),
       "seed");
  return e;
}

void BM_ListSecrets(benchmark::State& state, std::string store) {
  Env& e = scaleEnv(store, static_cast<int>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(
        must(e.v->secrets().ListSecrets(kAdmin, Ref{"web", "dev", "/", ""}, true, std::nullopt), "list"));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_Rollback(benchmark::State& state, std::string store) {
  Env& e = scaleEnv(store, static_cast<int>(state.range(0)));
  // Each rollback to the moment after seeding rewrites every secret, so each
  // iteration writes n versions: the cost must grow linearly with n.
  const int64_t seeded = [&] {
    Instant last{};
    must(e.v->core().envelope().system([&](core::Tx& tx) -> Result<void> {
      last = tx.last();
      return {};
    }), "the clock");
    return unixNanos(last);
  }();
  must(e.v->secrets().SetSecret(kAdmin, Ref{"web", "dev", "/", "S0"}, "changed"), "change");
  for (auto _ : state)
    benchmark::DoNotOptimize(must(e.v->secrets().Rollback(kAdmin, "web", "dev", fromUnixNanos(seeded)), "rollback"));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// ---- the whole-environment state query -------------------------------------

// The newest version of each secret up to a time: with a window function
// (LEAD over each secret's versions), and as the rows that have no newer
// version up to that time (NOT EXISTS).
constexpr const char* kStateByWindow =
    "SELECT path, name, version, ciphertext, deleted, created_at, created_by FROM"
    " (SELECT path, name, version, ciphertext, deleted, created_at, created_by,"
    " LEAD(version) OVER (PARTITION BY path, name ORDER BY version) AS later"
    " FROM secrets WHERE project_id=? AND env=? AND created_at<=?) t WHERE later IS NULL";
constexpr const char* kStateByNotExists =
    "SELECT s.path, s.name, s.version, s.ciphertext, s.deleted, s.created_at, s.created_by FROM secrets s"
    " WHERE s.project_id=? AND s.env=? AND s.created_at<=? AND NOT EXISTS (SELECT 1 FROM secrets n"
    " WHERE n.project_id=s.project_id AND n.env=s.env AND n.path=s.path AND n.name=s.name"
    " AND n.version>s.version AND n.created_at<=?)";

// 10,000 secrets with five versions each.
Env& versionsEnv(const std::string& store) {
  static std::map<std::string, Env> envs;
  auto it = envs.find(store);
  if (it != envs.end()) return it->second;
  Env& e = envs[store];
  initAndOpen(e, store);
  must(e.v->secrets().CreateProject(kAdmin, "web", {"dev"}), "project");
  for (int round = 0; round < 5; ++round)
    must(e.v->core().envelope().run(kAdmin, "web/dev", Need::unscoped("secrets:write"),
                                    [&](core::Tx& tx) -> Result<std::string> {
                                      auto key = e.v->core().keys().projectKey(tx, "web");
                                      if (!key) return std::unexpected(key.error());
                                      for (int i = 0; i < 10000; ++i) {
                                        auto w = writeVersion(tx, key->first, key->second, std::string_view("value"),
                                                              Ref{"web", "dev", "/", "S" + std::to_string(i)}, "admin");
                                        if (!w) return std::unexpected(w.error());
                                      }
                                      return std::string("seed");
                                    }),
         "seed");
  return e;
}

void BM_StateQuery(benchmark::State& state, std::string store, bool notExists) {
  Env& e = versionsEnv(store);
  const std::string projectID =
      must(e.direct->queryRow("SELECT id FROM projects WHERE name='web'"), "project")->text(0);
  const int64_t until = std::numeric_limits<int64_t>::max();
  for (auto _ : state) {
    const std::size_t n =
        notExists ? must(e.direct->query(kStateByNotExists, {projectID, "dev", until, until}), "state").size()
                  : must(e.direct->query(kStateByWindow, {projectID, "dev", until}), "state").size();
    if (n != 10000) die("state", Error::internal("wrong row count"));
  }
  state.SetItemsProcessed(state.iterations());
}

// ---- the ratio table -------------------------------------------------------

// The disk's sync rate swings from one moment to the next on a shared
// machine, so each ratio is measured in rounds: the baseline, then the
// measured operations, then the baseline again, and so on; the figure is the
// median of the per-round ratios, shown with their spread.
int rounds() {
  const char* text = std::getenv("CINDERVALE_BENCH_ROUNDS");
  const int n = text ? std::atoi(text) : 5;
  return n > 0 ? n : 5;
}

std::string roundName(const std::string& name, int round) { return fmt::format("{}/round:{}", name, round); }

class Recorder : public benchmark::ConsoleReporter {
 public:
  // items per second by registered name and thread count
  std::map<std::pair<std::string, int>, double> rate;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration)
        if (auto it = r.counters.find("items_per_second"); it != r.counters.end())
          rate[{r.run_name.function_name, static_cast<int>(r.threads)}] = it->second;
    ConsoleReporter::ReportRuns(runs);
  }
};

void ratio(const Recorder& rec, const std::string& label, const std::string& ours, int threads,
           const std::string& base, const char* target) {
  std::vector<double> ratios;
  double oursSum = 0, baseSum = 0;
  for (int k = 1; k <= rounds(); ++k) {
    auto a = rec.rate.find({roundName(ours, k), threads}), b = rec.rate.find({roundName(base, k), 1});
    if (a == rec.rate.end() || b == rec.rate.end()) continue;
    ratios.push_back(a->second / b->second);
    oursSum += a->second;
    baseSum += b->second;
  }
  if (ratios.empty()) return;
  std::sort(ratios.begin(), ratios.end());
  const double median = ratios.size() % 2 ? ratios[ratios.size() / 2]
                                          : (ratios[ratios.size() / 2 - 1] + ratios[ratios.size() / 2]) / 2;
  const auto n = static_cast<double>(ratios.size());
  std::printf("%-48s %9.0f/s vs %9.0f/s median %5.2f [%4.2f..%4.2f] (target %s)\n", label.c_str(), oursSum / n,
              baseSum / n, median, ratios.front(), ratios.back(), target);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> stores = {"sqlite"};
  if (!pgDSN().empty()) stores.push_back("postgres");
  else std::fprintf(stderr, "vault_bench: CINDERVALE_TEST_PG_DSN not set, PostgreSQL figures skipped\n");

  constexpr int kThreads[] = {1, 8, 16};
  for (const auto& s : stores) {
    for (int k = 1; k <= rounds(); ++k) {
      benchmark::RegisterBenchmark(roundName("StorageLimit/" + s, k).c_str(), BM_StorageLimit, s)
          ->MinTime(0.2)->UseRealTime();
      for (int threads : kThreads) {
        benchmark::RegisterBenchmark(roundName("SetSecret/" + s, k).c_str(), BM_SetSecret, s)
            ->Threads(threads)->MinTime(0.2)->UseRealTime();
        benchmark::RegisterBenchmark(roundName("GetSecret/" + s, k).c_str(), BM_GetSecret, s)
            ->Threads(threads)->MinTime(0.2)->UseRealTime();
        benchmark::RegisterBenchmark(roundName("Login/" + s, k).c_str(), BM_Login, s)
            ->Threads(threads)->MinTime(0.2)->UseRealTime();
      }
      benchmark::RegisterBenchmark(roundName("TwoPrimaryKeyReads/" + s, k).c_str(), BM_TwoPrimaryKeyReads, s)
          ->MinTime(0.2)->UseRealTime();
      for (int threads : {1, 8})
        benchmark::RegisterBenchmark(roundName("Authenticate/" + s, k).c_str(), BM_Authenticate, s)
            ->Threads(threads)->MinTime(0.2)->UseRealTime();
      benchmark::RegisterBenchmark(roundName("ScanPlusSha3/" + s, k).c_str(), BM_ScanPlusSha3, s)
          ->Iterations(2)->UseRealTime();
      benchmark::RegisterBenchmark(roundName("VerifyAudit100k/" + s, k).c_str(), BM_VerifyAudit100k, s)
          ->Iterations(2)->UseRealTime();
    }
    // On PostgreSQL the NOT EXISTS form did not finish five runs in five
    // minutes where the window takes 0.11 s a run, so it is measured on
    // SQLite only (where the vault uses it).
    for (int k = 1; k <= rounds() && s == "sqlite"; ++k) {
      benchmark::RegisterBenchmark(roundName("StateByWindow/" + s, k).c_str(), BM_StateQuery, s, false)
          ->Iterations(5)->UseRealTime();
      benchmark::RegisterBenchmark(roundName("StateByNotExists/" + s, k).c_str(), BM_StateQuery, s, true)
          ->Iterations(5)->UseRealTime();
    }
    benchmark::RegisterBenchmark(("Open3Recipients/" + s).c_str(), BM_Open3Recipients, s)->Iterations(10)->UseRealTime();
    for (int n : {10, 1000, 10000}) {
      benchmark::RegisterBenchmark(("ListSecrets/" + s).c_str(), BM_ListSecrets, s)->Arg(n)->UseRealTime()
          ->Iterations(n == 10000 ? 5 : 50);
      benchmark::RegisterBenchmark(("Rollback/" + s).c_str(), BM_Rollback, s)->Arg(n)->UseRealTime()
          ->Iterations(n == 10000 ? 2 : 5);
    }
  }
  benchmark::Initialize(&argc, argv);
  Recorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  std::printf("\nRatios to the baselines measured in this run (median of %d interleaved rounds [lowest..highest]):\n",
              rounds());
  for (const auto& s : stores) {
    const std::string limit = "StorageLimit/" + s;
    for (const char* op : {"SetSecret", "GetSecret", "Login"})
      for (int t : kThreads) {
        const char* target = op == std::string("Login") ? "-" : (t == 1 ? ">= 0.85" : ">= 3");
        ratio(rec, fmt::format("{}/{} threads={} / storage limit", op, s, t), fmt::format("{}/{}", op, s), t, limit,
              target);
      }
    for (int t : {1, 8})
      ratio(rec, fmt::format("Authenticate/{} threads={} / two PK reads", s, t), "Authenticate/" + s, t,
            "TwoPrimaryKeyReads/" + s, ">= 0.5");
    ratio(rec, "state query/" + s + " NOT EXISTS / window", "StateByNotExists/" + s, 1, "StateByWindow/" + s, "-");
    ratio(rec, "VerifyAudit/" + s + " / scan + SHA3-256", "VerifyAudit100k/" + s, 1, "ScanPlusSha3/" + s, ">= 0.7");
  }
  benchmark::Shutdown();
  std::fflush(stdout);
  leftovers.remove();
  return 0;
}
