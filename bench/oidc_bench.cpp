// Speed of the OIDC token login, beside a baseline measured in the same run:
//   - LoginOIDC with a cached key set against the same number of bare
//     client-credential Login calls (target: at least 0.8; the signature
//     check is a fraction of the commit both share);
//   - 64 concurrent logins right after the issuer rotated its keys: the
//     discovery and key-set requests per rotation (target: exactly 2).
// The issuer is a small local server (plain HTTP on loopback, allowed by
// the vault's allowInsecureIssuers option) with RS256 tokens signed here.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <boost/json.hpp>

#include "http/server.h"
#include "jose/jose.h"
#include "vault/identity/trusts.h"
#include "vault/vault.h"

namespace {

using namespace cv;
using namespace cv::vault;
namespace bj = boost::json;

// One rule with a wildcard in each of its four fields. The setup in env() acts under this actor
// when it creates the identity and the trust; the timed logins don't use it.
const Actor kAdmin{.id = "id_admin", .name = "admin", .kind = "user", .ip = "127.0.0.1",
                   .rules = {Rule{{"*"}, {"*"}, {"*"}, {"*"}}}};

// Unwraps a result or ends the process with status 1, so a failed setup step or a failed login in
// the Login and LoginOIDC loops stops the run instead of being timed as work.
template <class T>
T must(Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "oidc_bench: %s: %s\n", what, r.error().message.c_str());
    std::exit(1);
  }
  return std::move(*r);
}

void must(Result<void> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "oidc_bench: %s: %s\n", what, r.error().message.c_str());
    std::exit(1);
  }
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Gives the number as big-endian bytes without leading zeros, the form a JWK's n and e need before
// base64url. The exponent 65537 becomes the three bytes 01 00 01.
std::string bnBytes(const BIGNUM* bn) {
  std::string out(BN_num_bytes(bn), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

// An issuer with one RS256 key at a time.
class Issuer {
 public:
  Issuer() {
    // The first key and key set must exist before the server can answer a request.
    rotate();
    server_ = std::make_unique<http::Server>([this](const http::Request& req, const http::Connection&) {
      http::Response res{boost::beast::http::status::ok, req.version()};
      res.set(boost::beast::http::field::content_type, "application/json");
      // Requests arrive on server threads while a benchmark may rotate or mint, so jwks_ is read
      // under the same lock that rotate() holds to replace it.
      std::lock_guard lock(mu_);
      if (req.target() == "/.well-known/openid-configuration") {
        ++fetches;
        res.body() = bj::serialize(bj::object{{"issuer", url}, {"jwks_uri", url + "/jwks"}, {"token_endpoint", url + "/token"}});
      } else {
        // Any path other than discovery gets the key set and counts as a fetch.
        ++fetches;
        res.body() = jwks_;
      }
      res.prepare_payload();
      return res;
    });
    // Port 0 lets the system pick a free port, so the url can be built only after listen. The
    // thread starts last, when the url that the handler reads is complete.
    must(server_->listen("127.0.0.1", 0), "listen");
    url = "http://127.0.0.1:" + std::to_string(server_->port());
    thread_ = std::thread([this] { (void)server_->run(); });
  }
  ~Issuer() {
    // The server thread has to end before the members its handler uses are destroyed.
    server_->shutdown();
    thread_.join();
    EVP_PKEY_free(key_);
  }

  void rotate() {
    std::lock_guard lock(mu_);
    // On the first call key_ is null, which EVP_PKEY_free accepts. Later calls drop the old key,
    // so tokens signed with it no longer match the published set.
    EVP_PKEY_free(key_);
    key_ = EVP_RSA_gen(2048);
    kid_ = "k" + std::to_string(++generation_);
    // Both start as null so that OpenSSL allocates them; the caller then owns them and frees them
    // below.
    BIGNUM *n = nullptr, *e = nullptr;
    EVP_PKEY_get_bn_param(key_, OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_get_bn_param(key_, OSSL_PKEY_PARAM_RSA_E, &e);
    jwks_ = bj::serialize(bj::object{{"keys", bj::array{bj::object{{"kty", "RSA"}, {"kid", kid_}, {"alg", "RS256"},
                                                                    {"n", jose::base64urlEncode(bnBytes(n))},
                                                                    {"e", jose::base64urlEncode(bnBytes(e))}}}}});
    BN_free(n);
    BN_free(e);
  }

  // Signs a token valid for 300 seconds from the shifted time: with a skew of 61, iat is now + 61
  // and exp is now + 361. Holding the lock throughout keeps the kid in the header and the signing
  // key from the same generation. The serial in jti makes tokens minted in the same second differ.
  std::string mint(int64_t skew = 0) {
    std::lock_guard lock(mu_);
    const int64_t now = unixNow() + skew;
    const std::string input =
        jose::base64urlEncode(bj::serialize(bj::object{{"alg", "RS256"}, {"kid", kid_}})) + "." +
        jose::base64urlEncode(bj::serialize(bj::object{{"iss", url}, {"sub", "repo:org/app:ref:refs/heads/main"},
                                                       {"aud", "bench"}, {"repository", "org/app"},
                                                       {"iat", now}, {"exp", now + 300},
                                                       {"jti", std::to_string(++serial_)}}));
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_);
    std::size_t len = 0;
    // With no output buffer this call only reports the signature size, 256 bytes for a 2048-bit
    // key; the second call signs.
    EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size());
    std::string sig(len, '\0');
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(input.data()), input.size());
    EVP_MD_CTX_free(ctx);
    return input + "." + jose::base64urlEncode(sig);
  }

  std::string url;
  std::atomic<int64_t> fetches{0};

 private:
  std::mutex mu_;
  EVP_PKEY* key_ = nullptr;
  std::string kid_, jwks_;
  int generation_ = 0;
  int64_t serial_ = 0;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

struct Env {
  Bootstrap boot;
  std::unique_ptr<Vault> v;
  Issuer issuer;
  std::atomic<int64_t> offset{0};  // seconds the vault's clock is ahead
};

// Built on first use and shared by all benchmarks, so the clock offset and the issuer's key carry
// over between them. It is never deleted, which keeps the pointer held by the vault's clock
// function valid until exit.
Env& env() {
  static Env* e = [] {
    auto* out = new Env;
    const auto dir = std::filesystem::temp_directory_path() / ("cv-oidc-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string location = (dir / "vault.db").string();
    out->boot = must(Vault::Init(location), "init");
    out->v = must(Vault::Open(location, out->boot.unsealKey,
                              Options{.now = [out] { return systemNow() + seconds(out->offset.load()); },
                                      .allowInsecureIssuers = true}),
                  "open");
    must(out->v->access().CreateIdentity(kAdmin, "ci", "machine"), "identity");
    must(out->v->trusts().AddTrust(kAdmin, "ci", out->issuer.url, "bench", {{"repository", "org/*"}}, Duration{}),
         "trust");
    return out;
  }();
  return *e;
}

void BM_Login(benchmark::State& state) {
  Env& e = env();
  for (auto _ : state)
    benchmark::DoNotOptimize(must(e.v->access().Login(e.boot.clientID, e.boot.clientSecret, "127.0.0.1"), "login"));
  state.SetItemsProcessed(state.iterations());
}

void BM_LoginOIDC(benchmark::State& state) {
  Env& e = env();
  // Runs before the timed loop, so fetching the discovery document and the keys doesn't count
  // towards the rate.
  must(e.v->trusts().LoginOIDC("ci", e.issuer.mint(), "127.0.0.1"), "warm the key cache");
  // Tokens are minted ahead, outside the timing, in batches.
  std::vector<std::string> tokens;
  std::size_t next = 0;
  for (auto _ : state) {
    // Both are 0 at first, so the first iteration mints a batch; the next follows after 256
    // logins. Each token is used once.
    if (next == tokens.size()) {
      state.PauseTiming();
      tokens.clear();
      for (int i = 0; i < 256; ++i) tokens.push_back(e.issuer.mint(e.offset.load()));
      next = 0;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(must(e.v->trusts().LoginOIDC("ci", tokens[next++], "127.0.0.1"), "oidc login"));
  }
  state.SetItemsProcessed(state.iterations());
}

// Each iteration: the issuer rotates, the cached document is over a minute
// old, and 64 logins with the new key arrive at once.
void BM_RefetchAfterRotation(benchmark::State& state) {
  Env& e = env();
  int64_t fetches = 0;
  for (auto _ : state) {
    state.PauseTiming();
    e.issuer.rotate();
    // Moves the vault's clock instead of sleeping. The offset only grows, to 305 seconds after
    // five iterations, so tokens are minted with it to look fresh to the vault.
    e.offset += 61;
    std::vector<std::string> tokens;
    for (int i = 0; i < 64; ++i) tokens.push_back(e.issuer.mint(e.offset.load()));
    const int64_t before = e.issuer.fetches.load();
    state.ResumeTiming();
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    // Each thread copies its token and shares the rest by reference, which holds because all are
    // joined within the iteration. Starting the threads is part of the measured time.
    for (const std::string& t : tokens)
      threads.emplace_back([&, t] {
        if (e.v->trusts().LoginOIDC("ci", t, "127.0.0.1")) ++ok;
      });
    for (auto& t : threads) t.join();
    state.PauseTiming();
    // Failed logins are reported without ending the run, unlike in the other two benchmarks.
    if (ok.load() != 64) std::fprintf(stderr, "oidc_bench: %d of 64 logins failed\n", 64 - ok.load());
    fetches += e.issuer.fetches.load() - before;
    state.ResumeTiming();
  }
  // Ten requests over five iterations give 2.00.
  state.counters["fetches_per_rotation"] = static_cast<double>(fetches) / static_cast<double>(state.iterations());
}

// Prints the usual console table and also keeps the figures main() needs, by benchmark name. With
// repetitions, the last one's value stays.
class Recorder : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> rate;
  std::map<std::string, double> fetches;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      // Skips aggregates such as mean and median, which repetitions add.
      if (r.run_type != Run::RT_Iteration) continue;
      if (auto it = r.counters.find("items_per_second"); it != r.counters.end()) rate[r.benchmark_name()] = it->second;
      if (auto it = r.counters.find("fetches_per_rotation"); it != r.counters.end())
        fetches[r.benchmark_name()] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Real time counts waiting, which CPU time would miss. It also adds "/real_time" to the name,
  // hence the keys looked up below.
  benchmark::RegisterBenchmark("Login", BM_Login)->UseRealTime();
  benchmark::RegisterBenchmark("LoginOIDC", BM_LoginOIDC)->UseRealTime();
  benchmark::RegisterBenchmark("RefetchAfterRotation", BM_RefetchAfterRotation)->Iterations(5)->UseRealTime();
  benchmark::Initialize(&argc, argv);
  Recorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  std::printf("\nRatios to the baselines measured in this run:\n");
  // A command-line filter may have left out either benchmark; reading a missing key would insert 0
  // and spoil the ratio.
  if (rec.rate.count("LoginOIDC/real_time") && rec.rate.count("Login/real_time"))
    std::printf("%-44s %10.0f/s vs %10.0f/s = %5.2f (target >= 0.8)\n", "LoginOIDC (cached keys) / Login",
                rec.rate["LoginOIDC/real_time"], rec.rate["Login/real_time"],
                rec.rate["LoginOIDC/real_time"] / rec.rate["Login/real_time"]);
  for (const auto& [name, f] : rec.fetches)
    std::printf("%-44s %5.2f issuer requests per rotation (target 2: one discovery, one key set)\n", name.c_str(), f);
  benchmark::Shutdown();
  return 0;
}
