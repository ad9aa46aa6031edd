// Speed of the outside-database work, each figure beside a baseline
// measured in the same run:
//   - NewLease (the envelope's write, then one connection running CREATE
//     ROLE and a GRANT in a transaction on the test PostgreSQL) against the
//     same statements run bare through libpq on a fresh connection;
//   - RunDueRotations with 1,000 random-kind rotations due at once against
//     1,000 bare SetSecret calls.
// Needs CINDERVALE_TEST_PG_DSN for the lease figures (make bench starts a
// server); the vault itself is on SQLite in a temporary folder.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "crypto/crypto.h"
#include "vault/external/dynamic.h"
#include "vault/external/leases.h"
#include "vault/external/rotation.h"
#include "vault/external/targets.h"
#include "vault/secrets/secrets.h"
#include "vault/vault.h"

namespace {

using namespace cv;
using namespace cv::vault;

const Actor kAdmin{.id = "id_admin", .name = "admin", .kind = "user", .ip = "127.0.0.1",
                   .rules = {Rule{{"*"}, {"*"}, {"*"}, {"*"}}}};

void die(const std::string& what, const std::string& message) {
  std::fprintf(stderr, "external_bench: %s: %s\n", what.c_str(), message.c_str());
  std::exit(1);
}
template <class T>
T must(Result<T> r, const std::string& what) {
  if (!r) die(what, r.error().message);
  return std::move(*r);
}

// A fresh vault whose clock runs `skew` nanoseconds ahead of the system's.
std::unique_ptr<Vault> freshVault(std::shared_ptr<std::atomic<int64_t>> skew = nullptr) {
  static int counter = 0;
  auto dir = std::filesystem::temp_directory_path() /
             ("cv-xbench-" + std::to_string(getpid()) + "-" + std::to_string(++counter));
  std::filesystem::create_directories(dir);
  const std::string location = (dir / "vault.db").string();
  auto boot = must(Vault::Init(location), "init");
  Options options;
  if (skew) options.now = [skew] { return systemNow() + Duration(skew->load()); };
  auto v = must(Vault::Open(location, boot.unsealKey, std::move(options)), "open");
  must(v->secrets().CreateProject(kAdmin, "app", {"dev"}), "project");
  return v;
}

// ---- leases ----

struct Target {
  std::string url;  // admin URL of the target database
  std::string host, port, user, password, database;
};

const Target* target() {
  static const Target* t = [] () -> const Target* {
    const char* dsn = std::getenv("CINDERVALE_TEST_PG_DSN");
    if (!dsn || !*dsn) return nullptr;
    auto parts = detail::splitURL(dsn, 5432);
    if (!parts) return nullptr;
    auto* t = new Target{"", parts->host, std::to_string(parts->port), parts->user, parts->password, "cv_bench"};
    t->url = "postgresql://" + t->user + ":" + t->password + "@" + t->host + ":" + t->port + "/cv_bench?sslmode=disable";
    // The target database, apart from any vault storage.
    const std::string admin = std::string(dsn);
    PGconn* c = PQconnectdb(admin.c_str());
    PQclear(PQexec(c, "CREATE DATABASE cv_bench"));
    PQfinish(c);
    return t;
  }();
  return t;
}

double bareLeaseSeconds = 0;

// What a lease runs, bare: one fresh connection, a transaction with CREATE
// ROLE and one GRANT.
void BM_BareLeaseStatements(benchmark::State& state) {
  const Target* t = target();
  if (!t) return state.SkipWithError("CINDERVALE_TEST_PG_DSN is not set");
  int n = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const char* keys[] = {"host", "port", "user", "password", "dbname", "sslmode", nullptr};
    const char* values[] = {t->host.c_str(), t->port.c_str(), t->user.c_str(), t->password.c_str(),
                            t->database.c_str(), "disable", nullptr};
    PGconn* c = PQconnectdbParams(keys, values, 0);
    const std::string role = "cv_bare_" + std::to_string(getpid()) + "_" + std::to_string(++n);
    const std::string pw = randomString(40);
    for (const std::string& sql : {std::string("BEGIN"),
                                   "CREATE ROLE \"" + role + "\" WITH LOGIN PASSWORD '" + pw +
                                       "' VALID UNTIL '2099-01-01 00:00:00+00'",
                                   "GRANT CONNECT ON DATABASE cv_bench TO \"" + role + "\"", std::string("COMMIT")})
      PQclear(PQexec(c, sql.c_str()));
    PQfinish(c);
  }
  bareLeaseSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / n;
  state.counters["leases_per_s"] = 1.0 / bareLeaseSeconds;
}

void BM_NewLease(benchmark::State& state) {
  const Target* t = target();
  if (!t) return state.SkipWithError("CINDERVALE_TEST_PG_DSN is not set");
  auto skew = std::make_shared<std::atomic<int64_t>>(0);
  auto v = freshVault(skew);
  must(v->secrets().SetSecret(kAdmin, Ref{"app", "dev", "/", "ADMIN"}, t->url), "admin secret");
  must(v->dynamicSecrets().SetDynamic(
           kAdmin, "app", "dev", "bench",
           DynamicConfig{.adminSecret = "ADMIN", .grants = {"GRANT CONNECT ON DATABASE cv_bench TO {{name}}"},
                         .maxTTL = "720h"}),
       "dynamic");
  int n = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // Past 100 live leases the vault refuses more; these each live a minute
    // and the clock moves on by one after each batch of 90.
    if (++n % 90 == 0) skew->store(static_cast<int64_t>(n / 90) * 120'000'000'000);
    must(v->leases().NewLease(kAdmin, {}, "app", "dev", minutes(1), "bench"), "lease");
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / n;
  state.counters["leases_per_s"] = 1.0 / seconds;
  if (bareLeaseSeconds > 0) state.counters["ratio_to_bare"] = bareLeaseSeconds / seconds;
}

// The roles the benchmarks made are dropped afterwards.
void dropBenchRoles() {
  const Target* t = target();
  if (!t) return;
  const std::string conn = "host=" + t->host + " port=" + t->port + " user=" + t->user + " password=" + t->password +
                           " dbname=cv_bench sslmode=disable";
  PGconn* c = PQconnectdb(conn.c_str());
  PQclear(PQexec(c,
                 "DO $$ DECLARE r record; BEGIN FOR r IN SELECT rolname FROM pg_roles WHERE rolname LIKE 'cv\\_%' LOOP "
                 "EXECUTE 'REVOKE ALL ON DATABASE cv_bench FROM ' || quote_ident(r.rolname); EXECUTE 'DROP ROLE ' || "
                 "quote_ident(r.rolname); END LOOP; END $$"));
  PQfinish(c);
}

// ---- rotations ----

constexpr int kRotations = 1000;

// Per iteration, on two fresh vaults: 1,000 bare SetSecret calls, then one
// RunDueRotations with 1,000 random-kind rotations due. Interleaved, so that
// both see the same load on the machine; the ratio is of the summed times.
void BM_RunDueRotations1000(benchmark::State& state) {
  double bare = 0, rotations = 0;
  for (auto _ : state) {
    auto plain = freshVault();
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRotations; ++i)
      must(plain->secrets().SetSecret(kAdmin, Ref{"app", "dev", "/", "S" + std::to_string(i)}, randomString(40)),
           "set");
    bare += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    plain.reset();

    auto skew = std::make_shared<std::atomic<int64_t>>(0);
    auto v = freshVault(skew);
    for (int i = 0; i < kRotations; ++i)
      must(v->rotations().SetRotation(kAdmin, Ref{"app", "dev", "/", "S" + std::to_string(i)}, "random", {}, hours(1)),
           "rotation");
    skew->store(7'200'000'000'000);
    start = std::chrono::steady_clock::now();
    const RunCounts counts = v->rotations().RunDueRotations();
    rotations += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (counts.succeeded != kRotations) die("rotations", std::to_string(counts.failed) + " failed");
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["set_secret_per_s"] = kRotations * n / bare;
  state.counters["rotations_per_s"] = kRotations * n / rotations;
  state.counters["ratio_to_bare"] = bare / rotations;
}

BENCHMARK(BM_BareLeaseStatements)->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NewLease)->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunDueRotations1000)->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  dropBenchRoles();
  return 0;
}
