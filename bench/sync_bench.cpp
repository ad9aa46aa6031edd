// Speed of syncs against the local GitHub stand-in over TLS, each beside
// the same HTTP requests made bare by one reused libcurl handle in the same
// run (bodies prepared beforehand, so the baseline is transport alone):
//   - a run over 1,000 secrets where one changed (the sweep's run, without
//     the request's own audit entry): the key fetch and one PUT, against
//     those two requests bare;
//   - the first push of 1,000 secrets: the key fetch and 1,000 PUTs, in
//     seconds and requests per second, against the 1,001 requests bare.
// On SQLite, and on PostgreSQL when CINDERVALE_TEST_PG_DSN is set.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "db/database.h"
#include "net/outbound.h"
#include "sync/standin.h"
#include "vault/vault.h"
#include "vault/secrets/secrets.h"
#include "vault/syncs/syncs.h"

namespace {

using namespace cv;
using namespace cv::vault;

// The vault is filled with this many, named SECRET_0000 to SECRET_0999. BM_OneChanged rewrites
// SECRET_0500, so a value of 500 or less would make that a new secret, not a changed one.
constexpr int kSecrets = 1000;
constexpr const char* kToken = "ghp_BENCHTOKEN";
const Actor kAdmin{.id = "id_admin", .name = "admin", .kind = "user", .ip = "127.0.0.1",
                   .rules = {Rule{{"*"}, {"*"}, {"*"}, {"*"}}}};

// An empty string means PostgreSQL is left out; main tests for it, and a variable set to nothing
// counts as unset.
std::string pgDSN() {
  const char* dsn = std::getenv("CINDERVALE_TEST_PG_DSN");
  return dsn ? dsn : "";
}

[[noreturn]] void die(const std::string& what, const std::string& why) {
  std::fprintf(stderr, "sync_bench: %s: %s\n", what.c_str(), why.c_str());
  std::exit(1);
}
// Takes the result by value so the payload can be moved out, which move-only types such as the
// unique_ptr<Vault> in filledVault need. die does not return, so the dereference is reached only
// with a value present.
template <class T>
T must(Result<T> r, const std::string& what) {
  if (!r) die(what, r.error().message);
  return std::move(*r);
}

// The folder is created on the first call and its path kept for later ones. The process id in the
// name keeps two runs at the same time apart.
std::filesystem::path scratch() {
  static const auto dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("cv-sync-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

cv::test::TestCA& ca() {
  static cv::test::TestCA c = cv::test::makeTestCA(scratch().string());
  return c;
}

cv::test::PlatformStandIn& platform() {
  static cv::test::PlatformStandIn p(ca(), kToken);
  return p;
}

// Gives a new place on every call, so a caller must keep the result to reach the same vault again.
// With process id 4321, the second call uses the tag 4321_2: a file vault4321_2.db, or a schema
// s4321_2.
std::string location(const std::string& store) {
  static int counter = 0;
  const std::string tag = std::to_string(getpid()) + "_" + std::to_string(++counter);
  if (store == "sqlite") return (scratch() / ("vault" + tag + ".db")).string();
  auto admin = must(db::openPostgres(pgDSN()), "connect");
  // Process ids come round again, so a schema of the same name may remain from an earlier run.
  must(admin->exec("DROP SCHEMA IF EXISTS s" + tag + " CASCADE"), "drop schema");
  must(admin->exec("CREATE SCHEMA s" + tag), "create schema");
  (void)admin->close();
  const std::string dsn = pgDSN();
  // Needs the DSN in URI form. A DSN ending in /db gains "?options=...", one that already has
  // parameters gains "&options=...". The %3D is an encoded "=", as libpq rejects a second bare "="
  // within a parameter. Connections opened with this DSN then find their tables in the new schema.
  return dsn + (dsn.find('?') == std::string::npos ? "?" : "&") + "options=-csearch_path%3Ds" + tag;
}

// A vault with 1,000 secrets in web/dev "/" and the token at "/ci".
std::unique_ptr<Vault> filledVault(const std::string& store) {
  const std::string loc = location(store);
  const Bootstrap boot = must(Vault::Init(loc), "init");
  auto v = must(
      Vault::Open(loc, boot.unsealKey,
                  Options{.httpClient = std::make_shared<net::Outbound>(net::OutboundOptions{.caFile = ca().caCert}),
                          .githubAPI = platform().baseURL()}),
      "open");
  must(v->secrets().CreateProject(kAdmin, "web", {"dev"}), "project");
  // The token lies outside "/", the path being synced, so the first push sets exactly kSecrets
  // values, which BM_FirstPush checks.
  must(v->secrets().SetSecret(kAdmin, Ref{"web", "dev", "/ci", "GH_TOKEN"}, kToken), "token");
  for (int i = 0; i < kSecrets; ++i)
    must(v->secrets().SetSecret(kAdmin, Ref{"web", "dev", "/", fmt::format("SECRET_{:04}", i)},
                                fmt::format("value-{:04}", i)),
         "secret");
  return v;
}

// The sync is told where the token is stored, not its value, so filledVault must have stored it
// there.
Sync addSync(Vault& v, const std::string& repo) {
  return must(v.syncs().AddSync(kAdmin, "web", "dev", "/", "github",
                        SyncConfig{.repo = repo, .tokenSecret = "GH_TOKEN", .tokenPath = "/ci"}),
              "add sync");
}

// ---- the bare client --------------------------------------------------------

struct Bare {
  // One handle for all requests lets libcurl keep its connection open, so the TLS handshake is not
  // paid again on each request.
  CURL* c = curl_easy_init();
  // libcurl keeps only the pointer to this list, so it has to live as long as requests are made.
  curl_slist* headers = nullptr;
  std::string sink;
  Bare() {
    headers = curl_slist_append(headers, "Accept: application/vnd.github+json");
    headers = curl_slist_append(headers, "X-GitHub-Api-Version: 2026-03-10");
    headers = curl_slist_append(headers, (std::string("Authorization: Bearer ") + kToken).c_str());
    headers = curl_slist_append(headers, "Content-Type: application/json");
    curl_easy_setopt(c, CURLOPT_CAINFO, ca().caCert.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    // The unary plus turns the lambda into a plain function pointer, which a variadic call needs.
    // Returning fewer bytes than were handed over would make libcurl abort the transfer.
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
      static_cast<std::string*>(u)->append(d, s * n);
      return s * n;
    });
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  }
  ~Bare() {
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
  }
  // A null body means GET, and `method` is then ignored. Only transport failures end the program
  // here; an HTTP error comes back as its status for the caller to judge.
  long request(const char* method, const std::string& url, const std::string* body) {
    sink.clear();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    if (body == nullptr) {
      // Options stay on the handle between requests. Without this reset, a GET after a PUT would
      // still go out with the PUT verb.
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, nullptr);
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else {
      // libcurl does not copy the body, so it must stay alive until the transfer ends. This option
      // alone would select POST; the custom verb below replaces it.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->c_str());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method);
    }
    if (curl_easy_perform(c) != CURLE_OK) die("bare request", url);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }
};

// PUT bodies sealed to the stand-in's key for `repo`.
std::vector<std::pair<std::string, std::string>> sealedBodies(Bare& bare, const std::string& repo, int n) {
  const std::string base = platform().baseURL() + "/repos/" + repo + "/actions/secrets";
  bare.request("GET", base + "/public-key", nullptr);
  const std::string answer = bare.sink;
  // The searched text is the key plus four characters: two quotes, a colon and the value's opening
  // quote, so 7 for "key". The closing quote in it keeps "key" from matching "key_id". It expects
  // JSON without spaces around the colon.
  auto field = [&](const std::string& key) {
    const auto at = answer.find("\"" + key + "\":\"") + key.size() + 4;
    return answer.substr(at, answer.find('"', at) - at);
  };
  const std::string keyID = field("key_id"), key64 = field("key");
  unsigned char pub[crypto_box_PUBLICKEYBYTES];
  size_t len = 0;
  sodium_base642bin(pub, sizeof pub, key64.data(), key64.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL);
  std::vector<std::pair<std::string, std::string>> out;
  for (int i = 0; i < n; ++i) {
    const std::string value = fmt::format("value-{:04}", i);
    // A sealed box is 48 bytes longer than its content: the 10 bytes of "value-0000" become 58,
    // which is 80 characters of base64.
    std::vector<unsigned char> sealed(crypto_box_SEALBYTES + value.size());
    crypto_box_seal(sealed.data(), reinterpret_cast<const unsigned char*>(value.data()), value.size(), pub);
    std::string b64(sodium_base64_ENCODED_LEN(sealed.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(b64.data(), b64.size(), sealed.data(), sealed.size(), sodium_base64_VARIANT_ORIGINAL);
    // The encoded length counts a terminating NUL (81 for those 80 characters), which would
    // otherwise end up inside the JSON string.
    b64.resize(b64.size() - 1);
    out.emplace_back(base + fmt::format("/SECRET_{:04}", i),
                     "{\"encrypted_value\":\"" + b64 + "\",\"key_id\":\"" + keyID + "\"}");
  }
  return out;
}

// ---- the benchmarks -----------------------------------------------------------
//
// Each iteration times the vault's run and the bare requests back to back,
// so both see the same load on a shared machine; the counters carry the
// sums and their ratio (bare time over the vault's time).

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Totals {
  double ours = 0, bare = 0, sealing = 0;
  // `requests` is the number per iteration, the same for both sides. With 5 s for the vault and 4
  // s bare, ratio is 0.8. BM_OneChanged leaves sealing at zero, so there both ratios are equal.
  void report(benchmark::State& state, double requests) const {
    state.counters["ratio_with_sealing"] = (bare + sealing) / ours;
    state.counters["vault_s"] = ours / static_cast<double>(state.iterations());
    state.counters["bare_s"] = bare / static_cast<double>(state.iterations());
    state.counters["vault_req_per_s"] = requests * static_cast<double>(state.iterations()) / ours;
    state.counters["bare_req_per_s"] = requests * static_cast<double>(state.iterations()) / bare;
    state.counters["ratio"] = bare / ours;
  }
};

void BM_OneChanged(benchmark::State& state, std::string store) {
  auto v = filledVault(store);
  const Sync sync = addSync(*v, "bench/one-" + store);
  // Pushes everything once, untimed, so that the timed runs find a single difference.
  must(v->syncs().SyncNow(kAdmin, {}, sync.id), "first push");
  Bare bare;
  // The bare requests get a repository name of their own, so they do not touch what the sync has
  // pushed.
  const std::string repo = "bench/one-bare-" + store;
  auto bodies = sealedBodies(bare, repo, 1);
  const std::string keyURL = platform().baseURL() + "/repos/" + repo + "/actions/secrets/public-key";
  Totals t;
  int round = 0;
  for (auto _ : state) {
    // The growing round number makes each value new, so every run has something to send. This
    // write falls outside t0 but inside the benchmark's own timing, which is why the results are
    // taken from the counters.
    must(v->secrets().SetSecret(kAdmin, Ref{"web", "dev", "/", "SECRET_0500"}, fmt::format("changed-{}", ++round)),
         "change");
    auto t0 = Clock::now();
    auto r = must(v->syncs().runSync({}, sync.id, "system:sync"), "run");
    t.ours += since(t0);
    if (r.set.size() != 1) die("run", "expected one update");
    t0 = Clock::now();
    bare.request("GET", keyURL, nullptr);
    // The same body is sent in every round: GitHub's API answers 201 when a secret is created and
    // 204 when it is replaced.
    if (long st = bare.request("PUT", bodies[0].first, &bodies[0].second); st != 201 && st != 204) die("bare", "PUT");
    t.bare += since(t0);
  }
  t.report(state, 2);
}

void BM_FirstPush(benchmark::State& state, std::string store) {
  auto v = filledVault(store);
  Bare bare;
  Totals t;
  int round = 0;
  for (auto _ : state) {
    ++round;
    // A repository name not used before in this loop means nothing has been pushed to it, so the
    // run has to set all the secrets.
    const Sync sync = addSync(*v, fmt::format("bench/first-{}-{}", store, round));
    auto t0 = Clock::now();
    auto r = must(v->syncs().runSync({}, sync.id, "system:sync"), "push");
    t.ours += since(t0);
    if (r.set.size() != kSecrets) die("push", "not every secret was set");

    const std::string repo = fmt::format("bench/first-bare-{}-{}", store, round);
    t0 = Clock::now();
    auto bodies = sealedBodies(bare, repo, kSecrets);  // includes one key fetch
    t.sealing += since(t0);
    const std::string keyURL = platform().baseURL() + "/repos/" + repo + "/actions/secrets/public-key";
    t0 = Clock::now();
    // The key is fetched again within the bare time, to match the 1,001 requests of the vault's
    // run.
    bare.request("GET", keyURL, nullptr);
    // Only 201 is accepted, since each name is new to this round's repository.
    for (const auto& [url, body] : bodies)
      if (long st = bare.request("PUT", url, &body); st != 201) die("bare", "PUT");
    t.bare += since(t0);
  }
  t.report(state, kSecrets + 1);
}

class Recorder : public benchmark::ConsoleReporter {
 public:
  // Counter values by full benchmark name, kept for the table main prints after the runs.
  // Aggregate rows such as means are left out.
  std::map<std::string, std::map<std::string, double>> counters;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration)
        for (const auto& [k, c] : r.counters) counters[r.benchmark_name()][k] = c.value;
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // A return of 1 means the library was already initialised, so only negative values are failures.
  if (sodium_init() < 0) die("libsodium", "did not start");
  std::vector<std::string> stores = {"sqlite"};
  if (!pgDSN().empty()) stores.push_back("postgres");
  else std::fprintf(stderr, "sync_bench: CINDERVALE_TEST_PG_DSN not set, PostgreSQL figures skipped\n");

  for (const auto& s : stores) {
    // Iteration counts are fixed, so the library does not pick them by elapsed time: 100 short
    // runs here, but 3 for the push, which sends 1,001 requests a side each time.
    benchmark::RegisterBenchmark(("OneChanged/" + s).c_str(), BM_OneChanged, s)->Iterations(100)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("FirstPush/" + s).c_str(), BM_FirstPush, s)->Iterations(3)->Unit(benchmark::kSecond);
  }
  benchmark::Initialize(&argc, argv);
  Recorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);

  std::printf("\nRatios to the bare requests measured in this run (bare time / vault time; higher is better):\n");
  for (const auto& [name, c] : rec.counters) {
    // Matches by prefix because the recorded name also carries the iteration count, as in
    // OneChanged/sqlite/iterations:100. A benchmark filtered out on the command line has no entry
    // and prints no line.
    if (name.starts_with("OneChanged/"))
      std::printf("%-40s %.2f ms per run vs %.2f ms bare = %.2f (target >= 0.8)\n", name.c_str(), c.at("vault_s") * 1e3,
                  c.at("bare_s") * 1e3, c.at("ratio"));
    else
      std::printf("%-40s %.2f s, %.0f requests/s vs %.0f bare = %.2f (target >= 0.8); %.2f with the bare client"
                  " sealing its values too\n",
                  name.c_str(), c.at("vault_s"), c.at("vault_req_per_s"), c.at("bare_req_per_s"), c.at("ratio"),
                  c.at("ratio_with_sealing"));
  }
  std::filesystem::remove_all(scratch());
  return 0;
}
