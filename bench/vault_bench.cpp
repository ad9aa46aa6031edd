// Speed of the vault through its library API on SQLite and PostgreSQL, each
// figure beside a bare database baseline measured in the same run:
//   - SetSecret, GetSecret, Login at 1, 8 and 16 threads against the storage
//     limit: the same transaction shape run directly, one per commit (BEGIN;
//     read the newest audit row; insert one audit row; COMMIT);
//   - SetSecret and GetSecret at 16 and 64 threads against the group
//     commit's bound: the chain hash and insert of 16 entries a commit;
//   - on PostgreSQL, GetSecret and SetSecret at 1 and 64 threads against
//     the same statements sent bare through libpq, one after the other;
//   - Authenticate against two bare primary-key reads, and with the token
//     cache against the read from the store (a vault with the cache off),
//     each alone and after a commit (an audited request's, which makes the
//     read connections read their pages again), in rate and in CPU time per
//     call (the calling thread's, and on PostgreSQL the server's backends');
//   - VerifyAudit over 100,000 entries against an ordered scan of the audit
//     table with one SHA3-256 per row (over the row's columns);
//   - Open of a vault with three recipients, split into database work and
//     unwrapping; ListSecrets and Rollback at 10, 1,000 and 10,000 secrets.
// Ratios are medians over interleaved rounds (CINDERVALE_BENCH_ROUNDS, 5 by
// default). PostgreSQL figures need CINDERVALE_TEST_PG_DSN (make bench
// starts a server). Temporary folders and schemas are removed at the end.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <libpq-fe.h>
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
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "crypto/crypto.h"
#include "crypto/keccak.h"
#include "figures.h"
#include "vault/core/entry.h"
#include "db/database.h"
#include "db/pgtext.h"
#include "vault/vault.h"
#include "vault/secrets/secrets.h"
#include "vault/secrets/versions.h"
#include "vault/core/audit_log.h"
#include "vault/core/core.h"

namespace {

using namespace cv;
using namespace cv::vault;
using cvbench::median;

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
  // The same vault opened again without the token cache.
  std::unique_ptr<Vault> uncached;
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
  e.uncached = must(Vault::Open(e.location, e.boot.unsealKey, Options{.tokenCacheTime = Duration::zero()}), "open");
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

// The group commit's bound: `perCommit` entries hashed into the chain
// (SHA3-256 over the previous hash and the entry) and inserted, then one
// commit, in a loop on a vault's database of its own.
void BM_ChainInsert(benchmark::State& state, std::string store, int perCommit) {
  static std::map<std::string, std::unique_ptr<db::Database>> dbs;
  if (!dbs.count(store)) {
    const std::string location = freshLocation(store);
    must(Vault::Init(location), "init");
    dbs[store] = must(db::openDB(location, false), "open");
  }
  auto& database = *dbs[store];
  auto head = must(database.queryRow("SELECT seq, hash FROM audit ORDER BY seq DESC LIMIT 1"), "head");
  int64_t seq = head ? head->integer(0) : 0;
  Bytes previous = head ? head->blob(1) : Bytes();
  for (auto _ : state) {
    auto tx = must(database.begin(), "begin");
    for (int i = 0; i < perCommit; ++i) {
      Entry e{.seq = ++seq, .time = seq, .actor = "admin", .action = "secrets:read", .resource = "web/dev/DB_URL",
              .ip = "127.0.0.1", .outcome = "ok", .detail = "version=1"};
      const auto hash = entryHash(previous, e);
      must(tx.queue("INSERT INTO audit (seq,ts,actor,action,resource,ip,outcome,detail,hash) VALUES (?,?,?,?,?,?,?,?,?)",
                    {e.seq, e.time, e.actor, e.action, e.resource, e.ip, e.outcome, e.detail, ByteView(hash)}),
           "insert");
      previous.assign(hash.begin(), hash.end());
    }
    must(tx.commit(), "commit");
  }
  state.SetItemsProcessed(state.iterations() * perCommit);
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

// ---- PostgreSQL: one audited operation's statements, sent bare -------------

// The statements of one audited GET or PUT through libpq, prepared once and
// each sent on its own, waiting for its answer: BEGIN with the vault's
// advisory lock (one text, as the vault has always begun), the newest audit
// row, then the secret's newest version (GET) or the write state, the
// version insert (PUT), then the audit insert and COMMIT. On a vault of its
// own, whose chain it does not keep.
class BarePostgres {
 public:
  static BarePostgres& get() {
    static BarePostgres bare;
    return bare;
  }

  void auditedGet() {
    run("BEGIN; SELECT pg_advisory_xact_lock(" + std::to_string(db::kTransactionLockKey) + ")");
    const int64_t seq = head() + 1;
    PQclear(prepared("get", {projectID_, "dev", "/", "DB_URL"}));
    insertAudit(seq, "secrets:read", "version=1");
    run("COMMIT");
  }

  void auditedPut() {
    run("BEGIN; SELECT pg_advisory_xact_lock(" + std::to_string(db::kTransactionLockKey) + ")");
    const int64_t seq = head() + 1;
    PGresult* state = prepared("state", {projectID_, "dev", projectID_, "dev", projectID_, "dev", "/", "PUT",
                                         projectID_, "dev", "/", "PUT"});
    const int64_t version = std::atoll(PQgetvalue(state, 0, 2)) + 1;  // NULL reads as ""
    PQclear(state);
    const std::string v = std::to_string(version), ts = std::to_string(seq);
    PQclear(prepared("put", {projectID_, "dev", "/", "PUT", v, "\\x" + std::string(80, 'a'), ts, "admin"}));
    insertAudit(seq, "secrets:write", "version=" + v);
    run("COMMIT");
  }

 private:
  BarePostgres() {
    const std::string location = freshLocation("postgres");
    auto boot = must(Vault::Init(location), "init");
    {
      auto v = must(Vault::Open(location, boot.unsealKey), "open");
      must(v->secrets().CreateProject(kAdmin, "web", {"dev"}), "project");
      must(v->secrets().SetSecret(kAdmin, Ref{"web", "dev", "/", "DB_URL"}, "postgres://db/app"), "secret");
    }
    conn_ = PQconnectdb(location.c_str());
    if (PQstatus(conn_) != CONNECTION_OK) die("bare connection", Error::internal(PQerrorMessage(conn_)));
    PGresult* id = PQexec(conn_, "SELECT id FROM projects WHERE name='web'");
    projectID_ = PQgetvalue(id, 0, 0);
    PQclear(id);
    prepare("head", "SELECT seq, hash, ts FROM audit ORDER BY seq DESC LIMIT 1");
    prepare("get", db::toPostgres("SELECT version, ciphertext, deleted, created_at, created_by FROM secrets"
                                  " WHERE project_id=? AND env=? AND path=? AND name=? ORDER BY version DESC LIMIT 1"));
    prepare("state",
            db::toPostgres("SELECT (SELECT COUNT(*) FROM environments WHERE project_id=? AND name=?),"
                           " (SELECT COUNT(*) FROM approval_policies WHERE project_id=? AND env=?),"
                           " (SELECT version FROM secrets WHERE project_id=? AND env=? AND path=? AND name=?"
                           " ORDER BY version DESC LIMIT 1),"
                           " (SELECT deleted FROM secrets WHERE project_id=? AND env=? AND path=? AND name=?"
                           " ORDER BY version DESC LIMIT 1)"));
    prepare("put", db::toPostgres("INSERT INTO secrets (project_id, env, path, name, version, ciphertext, deleted,"
                                  " created_at, created_by) VALUES (?,?,?,?,?,?,0,?,?)"));
    prepare("audit", db::toPostgres("INSERT INTO audit (seq,ts,actor,action,resource,ip,outcome,detail,hash)"
                                    " VALUES (?,?,?,?,?,?,?,?,?)"));
  }

  void prepare(const char* name, const std::string& sql) {
    PGresult* r = PQprepare(conn_, name, sql.c_str(), 0, nullptr);
    if (PQresultStatus(r) != PGRES_COMMAND_OK) die("prepare", Error::internal(PQresultErrorMessage(r)));
    PQclear(r);
  }
  PGresult* prepared(const char* name, const std::vector<std::string>& args) {
    std::vector<const char*> values;
    for (const auto& a : args) values.push_back(a.c_str());
    PGresult* r = PQexecPrepared(conn_, name, static_cast<int>(values.size()), values.data(), nullptr, nullptr, 0);
    const auto status = PQresultStatus(r);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) die(name, Error::internal(PQresultErrorMessage(r)));
    return r;
  }
  void run(const std::string& sql) {
    PGresult* r = PQexec(conn_, sql.c_str());
    const auto status = PQresultStatus(r);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) die(sql, Error::internal(PQresultErrorMessage(r)));
    PQclear(r);
  }
  int64_t head() {
    PGresult* r = prepared("head", {});
    const int64_t seq = std::atoll(PQgetvalue(r, 0, 0));
    PQclear(r);
    return seq;
  }
  void insertAudit(int64_t seq, const std::string& action, const std::string& detail) {
    const std::string s = std::to_string(seq);
    PQclear(prepared("audit", {s, s, "admin", action, "web/dev/DB_URL", "127.0.0.1", "ok", detail,
                               "\\x" + std::string(64, '7')}));
  }

  PGconn* conn_ = nullptr;
  std::string projectID_;
};

void BM_BareGet(benchmark::State& state) {
  BarePostgres& bare = BarePostgres::get();
  for (auto _ : state) bare.auditedGet();
  state.SetItemsProcessed(state.iterations());
}

void BM_BarePut(benchmark::State& state) {
  BarePostgres& bare = BarePostgres::get();
  for (auto _ : state) bare.auditedPut();
  state.SetItemsProcessed(state.iterations());
}

// ---- the operations --------------------------------------------------------

// Round trips to the PostgreSQL server per operation ("trips" counter): the
// connection's count across the whole run of every thread, read by the first
// thread before the others start and after they have all finished. Beside
// it the serial section: the share of the time the vault lock was held
// ("lock_busy") and the microseconds it was held per operation ("lock_us").
struct TripCounter {
  benchmark::State& state;
  Env& e;
  uint64_t start = 0;
  std::chrono::nanoseconds heldAtStart{};
  std::chrono::steady_clock::time_point startedAt;
  TripCounter(benchmark::State& s, Env& env) : state(s), e(env) {
    if (state.thread_index() != 0) return;
    start = read();
    heldAtStart = e.v->core().envelope().lockHeld();
    startedAt = std::chrono::steady_clock::now();
  }
  uint64_t read() { return e.v->store().roundTrips(); }
  void finish() {
    if (state.thread_index() != 0) return;
    const double ops = std::max(static_cast<double>(state.iterations()) * state.threads(), 1.0);
    const double held = std::chrono::duration<double>(e.v->core().envelope().lockHeld() - heldAtStart).count();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - startedAt).count();
    state.counters["lock_busy"] = held / std::max(wall, 1e-9);
    state.counters["lock_us"] = held * 1e6 / ops;
    if (e.v->store().postgres()) state.counters["trips"] = static_cast<double>(read() - start) / ops;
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

// On-CPU time of the PostgreSQL backends that serve the vaults' reads (those
// whose last statement was a SELECT, which leaves out the writing
// connections and the server's own processes), from the kernel's scheduler
// statistics of each process: the server's share of a call, which the
// benchmark thread's CPU time leaves out. Measured with one thread only (the
// benchmark's connection is not shared); nothing on SQLite, nor where those
// statistics cannot be read.
class ServerCPU {
 public:
  ServerCPU(Env& e, const benchmark::State& state) {
    if (state.threads() != 1 || !e.direct->isPostgres()) return;
    auto rows = e.direct->query(
        "SELECT pid FROM pg_stat_activity WHERE backend_type='client backend' AND pid<>pg_backend_pid()"
        " AND query LIKE 'SELECT%'");
    if (!rows) return;
    for (const auto& row : *rows) pids_.push_back(row.integer(0));
    if (!nanos()) pids_.clear();
  }
  bool on() const { return !pids_.empty(); }
  std::optional<uint64_t> nanos() const {
    uint64_t sum = 0;
    for (int64_t pid : pids_) {
      std::FILE* f = std::fopen(fmt::format("/proc/{}/schedstat", pid).c_str(), "r");
      if (!f) return std::nullopt;
      unsigned long long running = 0;
      const bool read = std::fscanf(f, "%llu", &running) == 1;
      std::fclose(f);
      if (!read) return std::nullopt;
      sum += running;
    }
    return sum;
  }
  // The server's CPU microseconds per iteration ("server_us" counter).
  void report(benchmark::State& state, uint64_t nanos) const {
    if (!on()) return;
    state.counters["server_us"] = static_cast<double>(nanos) / 1e3 / std::max<double>(state.iterations(), 1);
  }

 private:
  std::vector<int64_t> pids_;
};

void BM_Authenticate(benchmark::State& state, std::string store) {
  Env& e = env(store);
  must(e.v->access().Authenticate(e.token, "127.0.0.1"), "authenticate");
  const ServerCPU server(e, state);
  const uint64_t before = server.nanos().value_or(0);
  for (auto _ : state) benchmark::DoNotOptimize(must(e.v->access().Authenticate(e.token, "127.0.0.1"), "authenticate"));
  server.report(state, server.nanos().value_or(0) - before);
  state.SetItemsProcessed(state.iterations());
}

// Authenticate with the cache (`cached`) or from the store; after a commit
// of an audit entry when `afterCommit` (the commit is not timed, nor counted
// in the server's CPU time).
void BM_AuthenticateWith(benchmark::State& state, std::string store, bool cached, bool afterCommit) {
  Env& e = env(store);
  Vault& v = cached ? *e.v : *e.uncached;
  Entry entry{.actor = "admin", .action = "secrets:read", .resource = "web/dev/DB_URL", .ip = "127.0.0.1",
              .outcome = "ok", .detail = "version=1"};
  must(v.access().Authenticate(e.token, "127.0.0.1"), "authenticate");
  const ServerCPU server(e, state);
  uint64_t serverNanos = 0;
  const uint64_t before = server.nanos().value_or(0);
  for (auto _ : state) {
    uint64_t start = 0;
    if (afterCommit) {
      state.PauseTiming();
      must(e.v->core().envelope().record(entry), "commit");
      start = server.nanos().value_or(0);
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(must(v.access().Authenticate(e.token, "127.0.0.1"), "authenticate"));
    if (afterCommit) {
      state.PauseTiming();
      serverNanos += server.nanos().value_or(0) - start;
      state.ResumeTiming();
    }
  }
  if (!afterCommit) serverNanos = server.nanos().value_or(0) - before;
  server.report(state, serverNanos);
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
  // CPU microseconds per iteration of the benchmark's thread, and of the
  // PostgreSQL backends serving it (ServerCPU), by name (one thread)
  std::map<std::string, double> cpuMicros, serverMicros;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration) continue;
      if (auto it = r.counters.find("items_per_second"); it != r.counters.end())
        rate[{r.run_name.function_name, static_cast<int>(r.threads)}] = it->second;
      if (r.threads != 1 || r.iterations <= 0) continue;
      cpuMicros[r.run_name.function_name] = r.cpu_accumulated_time * 1e6 / static_cast<double>(r.iterations);
      if (auto it = r.counters.find("server_us"); it != r.counters.end())
        serverMicros[r.run_name.function_name] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

// `name`'s CPU microseconds per iteration in round `k`: the benchmark
// thread's and the server's (0 when there is none).
std::optional<std::pair<double, double>> cpuOf(const Recorder& rec, const std::string& name, int k) {
  auto own = rec.cpuMicros.find(roundName(name, k));
  if (own == rec.cpuMicros.end()) return std::nullopt;
  auto server = rec.serverMicros.find(roundName(name, k));
  return std::pair{own->second, server == rec.serverMicros.end() ? 0.0 : server->second};
}

// The medians over the rounds of `name`'s CPU microseconds per call.
void printCPU(const Recorder& rec, const std::string& name) {
  std::vector<double> own, server;
  for (int k = 1; k <= rounds(); ++k)
    if (auto c = cpuOf(rec, name, k)) {
      own.push_back(c->first);
      server.push_back(c->second);
    }
  if (own.empty()) return;
  std::printf("%-48s %9.2f us of CPU per call (this thread) + %6.2f us (the database server)\n", name.c_str(),
              median(own), median(server));
}

// The median over the rounds of the ratio of `ours`'s CPU per call (this
// thread's and the server's together) to `base`'s.
void cpuRatio(const Recorder& rec, const std::string& label, const std::string& ours, const std::string& base) {
  std::vector<double> ratios;
  for (int k = 1; k <= rounds(); ++k) {
    auto a = cpuOf(rec, ours, k), b = cpuOf(rec, base, k);
    if (a && b) ratios.push_back((a->first + a->second) / (b->first + b->second));
  }
  if (ratios.empty()) return;
  std::sort(ratios.begin(), ratios.end());
  std::printf("%-48s CPU per call median %5.3f [%5.3f..%5.3f]\n", label.c_str(), median(ratios), ratios.front(),
              ratios.back());
}

void ratio(const Recorder& rec, const std::string& label, const std::string& ours, int threads,
           const std::string& base, const char* target, int baseThreads = 1) {
  std::vector<double> ratios;
  double oursSum = 0, baseSum = 0;
  for (int k = 1; k <= rounds(); ++k) {
    auto a = rec.rate.find({roundName(ours, k), threads}), b = rec.rate.find({roundName(base, k), baseThreads});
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

  constexpr int kThreads[] = {1, 8, 16, 64};
  for (const auto& s : stores) {
    for (int k = 1; k <= rounds(); ++k) {
      benchmark::RegisterBenchmark(roundName("StorageLimit/" + s, k).c_str(), BM_StorageLimit, s)
          ->MinTime(0.2)->UseRealTime();
      for (int n : {16, 64})
        benchmark::RegisterBenchmark(roundName(fmt::format("ChainInsert{}/{}", n, s), k).c_str(), BM_ChainInsert, s, n)
            ->MinTime(0.2)->UseRealTime();
      for (int threads : kThreads) {
        benchmark::RegisterBenchmark(roundName("SetSecret/" + s, k).c_str(), BM_SetSecret, s)
            ->Threads(threads)->MinTime(0.2)->UseRealTime();
        benchmark::RegisterBenchmark(roundName("GetSecret/" + s, k).c_str(), BM_GetSecret, s)
            ->Threads(threads)->MinTime(0.2)->UseRealTime();
        benchmark::RegisterBenchmark(roundName("Login/" + s, k).c_str(), BM_Login, s)
            ->Threads(threads)->MinTime(0.2)->UseRealTime();
      }
      if (s == "postgres") {
        benchmark::RegisterBenchmark(roundName("BareGet/" + s, k).c_str(), BM_BareGet)->MinTime(0.2)->UseRealTime();
        benchmark::RegisterBenchmark(roundName("BarePut/" + s, k).c_str(), BM_BarePut)->MinTime(0.2)->UseRealTime();
      }
      benchmark::RegisterBenchmark(roundName("TwoPrimaryKeyReads/" + s, k).c_str(), BM_TwoPrimaryKeyReads, s)
          ->MinTime(0.2)->UseRealTime();
      for (int threads : {1, 8}) {
        benchmark::RegisterBenchmark(roundName("Authenticate/" + s, k).c_str(), BM_Authenticate, s)
            ->Threads(threads)->MinTime(0.2)->UseRealTime();
        benchmark::RegisterBenchmark(roundName("AuthenticateUncached/" + s, k).c_str(), BM_AuthenticateWith, s,
                                     false, false)
            ->Threads(threads)->MinTime(0.2)->UseRealTime();
      }
      for (bool cached : {true, false})
        benchmark::RegisterBenchmark(
            roundName(std::string(cached ? "AuthenticateAfterCommit/" : "AuthenticateUncachedAfterCommit/") + s, k)
                .c_str(),
            BM_AuthenticateWith, s, cached, true)
            ->MinTime(0.2)->UseRealTime();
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
    for (const char* op : {"GetSecret", "SetSecret"})
      for (int t : {16, 64})
        ratio(rec, fmt::format("{}/{} threads={} / chain insert, 16 a commit", op, s, t), fmt::format("{}/{}", op, s),
              t, fmt::format("ChainInsert16/{}", s), "-");
    if (s == "postgres")
      for (const auto& [op, bare] : {std::pair{"GetSecret", "BareGet"}, std::pair{"SetSecret", "BarePut"}})
        for (int t : {1, 64})
          ratio(rec, fmt::format("{}/{} threads={} / bare statements", op, s, t), fmt::format("{}/{}", op, s), t,
                fmt::format("{}/{}", bare, s), t == 1 ? ">= 0.9" : ">= 4");
    for (int t : {1, 8}) {
      ratio(rec, fmt::format("Authenticate/{} threads={} / two PK reads", s, t), "Authenticate/" + s, t,
            "TwoPrimaryKeyReads/" + s, ">= 0.5");
      ratio(rec, fmt::format("Authenticate/{} threads={} cached / from the store", s, t), "Authenticate/" + s, t,
            "AuthenticateUncached/" + s, "-", t);
    }
    ratio(rec, fmt::format("Authenticate/{} after a commit, cached / from the store", s),
          "AuthenticateAfterCommit/" + s, 1, "AuthenticateUncachedAfterCommit/" + s, "-");
    for (const char* name : {"Authenticate", "AuthenticateUncached", "AuthenticateAfterCommit",
                             "AuthenticateUncachedAfterCommit"})
      printCPU(rec, fmt::format("{}/{}", name, s));
    cpuRatio(rec, fmt::format("Authenticate/{} cached / from the store", s), "Authenticate/" + s,
             "AuthenticateUncached/" + s);
    cpuRatio(rec, fmt::format("Authenticate/{} after a commit, cached / from the store", s),
             "AuthenticateAfterCommit/" + s, "AuthenticateUncachedAfterCommit/" + s);
    ratio(rec, "state query/" + s + " NOT EXISTS / window", "StateByNotExists/" + s, 1, "StateByWindow/" + s, "-");
    ratio(rec, "VerifyAudit/" + s + " / scan + SHA3-256", "VerifyAudit100k/" + s, 1, "ScanPlusSha3/" + s, ">= 0.7");
  }
  benchmark::Shutdown();
  std::fflush(stdout);
  leftovers.remove();
  return 0;
}
