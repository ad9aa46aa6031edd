// server and unseal-key: the two commands that open the vault's storage.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <poll.h>
#include <unistd.h>

#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <mutex>
#include <thread>

#include "api/address.h"
#include "api/server.h"
#include "cli/cli.h"
#include "cli/flags.h"
#include "common/log.h"
#include "common/text.h"
#include "http/server.h"
#include "tls/tls.h"
#include "vault/core/keys.h"
#include "vault/vault.h"

namespace cv::cli {
namespace {

constexpr const char* kDbUsage = "vault database file; for Postgres set CINDERVALE_DB=postgres://... instead";

// The "db" flag, whose default is CINDERVALE_DB. The usage listing names the
// variable rather than showing its value, which may hold a password.
void dbFlag(FlagSet& flags, std::string* target) {
  const char* env = std::getenv("CINDERVALE_DB");
  const std::string fromEnv = env ? env : "";
  flags.text("db", target, fromEnv, kDbUsage,
             fromEnv.empty() ? std::optional<std::string>{} : std::optional<std::string>{"$CINDERVALE_DB"});
}

// With CINDERVALE_DEBUG_TLS=1 the server writes one line per TLS handshake
// naming the negotiated key-exchange group:
//   cindervale: tls handshake: group X25519MLKEM768
bool debugTLS() {
  static const bool on = [] {
    const char* v = std::getenv("CINDERVALE_DEBUG_TLS");
    return v && std::string_view(v) == "1";
  }();
  return on;
}

// Fills Connection::tlsGroup once the handshake of a connection is done.
std::string groupOf(SSL* ssl) {
  std::string group = tls::negotiatedGroup(ssl);
  if (debugTLS()) logLine("cindervale: tls handshake: group " + group);
  return group;
}

// The plain-HTTP guard: "localhost" or a literal loopback address, with a port.
bool loopbackListen(std::string_view listen) {
  auto hp = api::splitHostPort(listen);
  if (!hp) return false;
  if (hp->host == "localhost") return true;
  auto addr = api::parseAddr(hp->host);
  return addr && addr->zone.empty() && api::normalised(*addr).loopback();
}

Result<std::pair<std::string, std::uint16_t>> listenAddress(std::string_view listen) {
  auto hp = api::splitHostPort(listen);
  if (!hp) return fail(Error::internal("listen tcp " + std::string(listen) + ": missing port in address"));
  unsigned port = 0;
  if (!hp->port.empty()) {
    auto [end, ec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
    if (ec != std::errc{} || end != hp->port.data() + hp->port.size() || port > 65535)
      return fail(Error::internal("listen tcp " + std::string(listen) + ": unknown port"));
  }
  return std::pair{std::string(hp->host), static_cast<std::uint16_t>(port)};
}

// Opens the vault with the key from readUnsealKey; the key text is wiped.
Result<std::unique_ptr<vault::Vault>> openVault(const std::string& db, const std::string& keyFile,
                                                vault::Options options = {}) {
  auto key = readUnsealKey(keyFile);
  if (!key) return fail(key.error());
  return vault::Vault::Open(db, std::string_view(*key), std::move(options));
}

// The bounds of --store-timeout.
constexpr std::chrono::milliseconds kStoreLimitLeast{1'000};
constexpr std::chrono::milliseconds kStoreLimitMost{600'000};

// ---- the background sweep ----

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The sweep's period: 30 seconds. Tests shorten it with the undocumented
// CINDERVALE_TEST_SWEEP_INTERVAL (a duration such as 500ms).
std::chrono::nanoseconds sweepInterval() {
  const std::string text = envOr("CINDERVALE_TEST_SWEEP_INTERVAL");
  if (!text.empty())
    if (auto d = parseDuration(text); d && *d > 0) return std::chrono::nanoseconds(*d);
  return std::chrono::seconds(30);
}

// Sweeps at once and then every period until stopped; a sweep in progress
// is handed the stop.
void sweepLoop(vault::Vault& vault, std::chrono::nanoseconds period, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any wake;
  while (!stop.stop_requested()) {
    const auto [summary, ran] = vault.Sweep(stop);
    if (!summary.empty()) logLine("cindervale: " + summary + " (see the audit log)");
    std::unique_lock lock(mu);
    wake.wait_for(lock, stop, period, [] { return false; });
  }
}

Result<void> checkAPIBase(std::string_view flag, std::string_view url) {
  if (url.empty() || url.starts_with("https://")) return {};
  return fail(Error::internal("--" + std::string(flag) + " must be an https:// URL"));
}

struct ServerOptions {
  std::string db, keyFile, listen, certFile, keyPem, clientIPHeader;
  bool allowClassical = false, insecureHTTP = false;
  int64_t connsPerAddress = 0;
  bool serveMetrics = false;
  std::string metricsListen, outboundCACert, githubAPI, flyAPI;
  std::chrono::milliseconds storeLimit = db::kDefaultStoreLimit;
};

void declareServer(FlagSet& flags, ServerOptions& o) {
  dbFlag(flags, &o.db);
  flags.text("unseal-key-file", &o.keyFile, "", "file holding the unseal key (or set CINDERVALE_UNSEAL_KEY)");
  flags.text("listen", &o.listen, "127.0.0.1:8200", "address to listen on");
  flags.text("tls-cert", &o.certFile, "", "TLS certificate chain (PEM)");
  flags.text("tls-key", &o.keyPem, "", "TLS private key (PEM)");
  flags.boolean("tls-allow-classical", &o.allowClassical, false,
                "also accept clients that cannot do the post-quantum hybrid key exchange");
  flags.boolean("insecure-http", &o.insecureHTTP, false,
                "serve plain HTTP on a non-loopback address (only behind a TLS-terminating proxy)");
  flags.text("client-ip-header", &o.clientIPHeader, "",
             "header a trusted proxy sets to the client address, e.g. Fly-Client-IP");
  flags.boolean("metrics", &o.serveMetrics, false, "answer GET /metrics (Prometheus text format) on --listen");
  flags.text("metrics-listen", &o.metricsListen, "",
             "serve GET /metrics on this address instead, off the public port, e.g. 127.0.0.1:9200 (HTTPS with "
             "the API's certificate when it has one)");
  flags.text("outbound-cacert", &o.outboundCACert, envOr("CINDERVALE_OUTBOUND_CACERT"),
             "extra PEM roots for outside systems (or set CINDERVALE_OUTBOUND_CACERT)");
  flags.text("github-api", &o.githubAPI, envOr("CINDERVALE_GITHUB_API"),
             "GitHub API base URL, e.g. https://HOST/api/v3 (or CINDERVALE_GITHUB_API)");
  flags.text("fly-api", &o.flyAPI, envOr("CINDERVALE_FLY_API"), "Fly Machines API base URL (or CINDERVALE_FLY_API)");
  flags.integer("max-conns-per-address", &o.connsPerAddress, static_cast<int64_t>(http::Limits{}.maxPerAddress),
                "most open connections from one client address (IPv6: one /64); 0 for no limit");
  flags.custom(
      "store-timeout",
      [&o](std::string_view text) -> Result<void> {
        auto d = parseDuration(text);
        const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(d ? *d : 0));
        if (!d || limit < kStoreLimitLeast || limit > kStoreLimitMost)
          return fail(Error::internal("want a duration from 1s to 10m, like 10s"));
        o.storeLimit = limit;
        return {};
      },
      "longest wait for the vault's database in one request, e.g. 10s (default 10s): past it the request is answered"
      " 503 and /v1/health 503 until the database answers and takes writes again");
}

struct UnsealKeyOptions {
  std::string db, keyFile, label, out;
};

void declareUnsealKey(FlagSet& flags, UnsealKeyOptions& o) {
  dbFlag(flags, &o.db);
  flags.text("unseal-key-file", &o.keyFile, "", "an existing unseal key");
  flags.text("label", &o.label, "", "name for the new key, e.g. offline-backup");
  flags.text("out", &o.out, "", "file to write the new unseal key to");
}

}  // namespace

void serverFlags(FlagSet& flags) { describeWith<ServerOptions>(flags, declareServer); }
void unsealKeyFlags(FlagSet& flags) { describeWith<UnsealKeyOptions>(flags, declareUnsealKey); }

Result<void> cmdServer(std::span<const std::string> args) {
  // By default every worker thread gets a malloc arena of its own, and an
  // arena keeps the peak of the requests it served: with many workers
  // building large answers that is hundreds of MiB held for nothing. Two
  // arenas keep the server's size near what it uses (the vault serialises
  // the work anyway).
  ::mallopt(M_ARENA_MAX, 2);
  FlagSet flags("server");
  ServerOptions o;
  declareServer(flags, o);
  parseOrExit(flags, args);
  auto& [db, keyFile, listen, certFile, keyPem, clientIPHeader, allowClassical, insecureHTTP, connsPerAddress,
         serveMetrics, metricsListen, outboundCACert, githubAPI, flyAPI, storeLimit] = o;
  if (connsPerAddress < 0) return fail(Error::internal("--max-conns-per-address must be 0 or more"));

  if (db.empty()) return fail(Error::internal("server needs --db"));
  if (auto r = checkAPIBase("github-api", githubAPI); !r) return r;
  if (auto r = checkAPIBase("fly-api", flyAPI); !r) return r;
  if (!outboundCACert.empty() && ::access(outboundCACert.c_str(), R_OK) != 0)
    return fail(osError("open", outboundCACert, errno));
  // Handler threads would otherwise each get a malloc arena of their own,
  // which keeps the memory of every large answer (an export, a listing)
  // resident per thread: a few shared arenas keep the resident size flat.
  // A fixed mmap threshold keeps large blocks (values, listings, answers)
  // out of the arenas, so they go back to the system when freed instead of
  // raising the threshold and staying resident.
  mallopt(M_ARENA_MAX, 4);
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  if (certFile.empty() != keyPem.empty()) return fail(Error::internal("--tls-cert and --tls-key must be given together"));
  const bool useTLS = !certFile.empty();
  // Before any TLS context of the process exists (a Postgres connection may
  // make one).
  if (useTLS) tls::registerHybridGroup();

  while (!githubAPI.empty() && githubAPI.back() == '/') githubAPI.pop_back();
  while (!flyAPI.empty() && flyAPI.back() == '/') flyAPI.pop_back();
  auto opened = openVault(db, keyFile,
                          vault::Options{.storeLimit = storeLimit,
                                         .outboundCACert = outboundCACert,
                                         .githubAPI = githubAPI,
                                         .flyAPI = flyAPI});
  if (!opened) return fail(opened.error());
  std::unique_ptr<vault::Vault> vault = std::move(*opened);
  // Every way out below closes the vault (the destructor does it too).
  vault->GuardStorage(db);

  api::Server apiServer(*vault, clientIPHeader);
  apiServer.ServeMetrics = serveMetrics && metricsListen.empty();
  http::Handlers handlers = apiServer.Handlers();

  tls::Context context;
  if (useTLS) {
    auto ctx = tls::serverContext(certFile, keyPem, allowClassical);
    if (!ctx) return fail(ctx.error());
    context = std::move(*ctx);
  }

  http::Limits limits;
  limits.headerRead = std::chrono::seconds(10);
  limits.wholeRequest = std::chrono::seconds(30);
  limits.responseWrite = std::chrono::seconds(30);
  limits.idle = std::chrono::seconds(120);
  limits.maxPerAddress = static_cast<std::size_t>(connsPerAddress);
  limits.shutdownGrace = std::chrono::milliseconds(0);  // requests in flight are not waited for

  if (!useTLS && !insecureHTTP && !loopbackListen(listen))
    return fail(Error::internal(
        "refusing to serve plain HTTP beyond loopback: pass --tls-cert and --tls-key, or --insecure-http if a proxy "
        "terminates TLS"));
  auto address = listenAddress(listen);
  if (!address) return fail(address.error());
  std::optional<std::pair<std::string, uint16_t>> metricsAddress;
  if (!metricsListen.empty()) {
    if (!useTLS && !insecureHTTP && !loopbackListen(metricsListen))
      return fail(Error::internal("refusing to serve plain HTTP beyond loopback on --metrics-listen"));
    auto a = listenAddress(metricsListen);
    if (!a) return fail(a.error());
    metricsAddress = std::move(*a);
  }

  // The signals are blocked in this thread before any other starts, so every
  // thread inherits the mask and they arrive only through the signal fd.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  const int signals = ::signalfd(-1, &stopSignals, SFD_CLOEXEC);
  const int served = ::eventfd(0, EFD_CLOEXEC);
  if (signals < 0 || served < 0) return fail(Error::internal("waiting for signals: " + errnoText(errno)));
  struct Fds {
    int a, b;
    ~Fds() {
      ::close(a);
      ::close(b);
    }
  } fds{signals, served};

  http::Server server(handlers, context.get(), limits, &groupOf);
  Result<void> serving;
  if (auto r = server.listen(address->first, address->second); !r) {
    serving = fail(r.error());
  } else {
    logLine(useTLS ? "cindervale: listening on https://" + listen + " (TLS 1.3, X25519MLKEM768)"
                   : "cindervale: listening on http://" + listen);
  }

  // The metrics on an address of their own, with the same TLS as the API.
  std::optional<http::Server> metricsServer;
  if (serving && metricsAddress) {
    // A scrape now and then: a thread of each kind does.
    http::Limits metricsLimits = limits;
    metricsLimits.ioThreads = 1;
    metricsLimits.workers = 1;
    metricsServer.emplace(api::metricsHandler(), context.get(), metricsLimits, &groupOf);
    if (auto r = metricsServer->listen(metricsAddress->first, metricsAddress->second); !r)
      serving = fail(r.error());
    else
      logLine(std::string("cindervale: metrics on ") + (useTLS ? "https://" : "http://") + metricsListen + "/metrics");
  }

  std::thread task, metricsTask;
  if (serving) {
    task = std::thread([&] {
      serving = server.run();
      const uint64_t one = 1;
      (void)!::write(served, &one, sizeof one);
    });
    if (metricsServer) metricsTask = std::thread([&] { (void)metricsServer->run(); });
  }

  std::jthread sweeper;
  if (task.joinable())
    sweeper = std::jthread([&vault, period = sweepInterval()](std::stop_token stop) { sweepLoop(*vault, period, stop); });

  bool signalled = false;
  if (task.joinable()) {
    pollfd waits[2] = {{signals, POLLIN, 0}, {served, POLLIN, 0}};
    while (::poll(waits, 2, -1) < 0 && errno == EINTR) {
    }
    signalled = (waits[0].revents & POLLIN) != 0;
    if (signalled) server.shutdown();
    apiServer.cancelRequests();
    sweeper.request_stop();
    task.join();
  }
  if (metricsTask.joinable()) {
    metricsServer->shutdown();
    metricsTask.join();
  }
  if (sweeper.joinable()) sweeper.join();

  auto closed = vault->Close();
  if (signalled) return closed;
  if (!serving) return serving;
  return closed;
}

Result<void> cmdUnsealKey(std::span<const std::string> args) {
  FlagSet flags("unseal-key");
  UnsealKeyOptions o;
  declareUnsealKey(flags, o);
  parseOrExit(flags, args);
  const auto& [db, keyFile, label, out] = o;
  if (db.empty() || label.empty() || out.empty())
    return fail(Error::internal("unseal-key needs --db, --label and --out"));

  auto opened = openVault(db, keyFile);
  if (!opened) return fail(opened.error());
  std::unique_ptr<vault::Vault> vault = std::move(*opened);

  auto fresh = vault::NewUnsealKey();
  if (!fresh) return fail(fresh.error());
  auto& [text, publicKey] = *fresh;
  SecretText line(text.begin(), text.end());
  line += '\n';
  wipe(text.data(), text.size());
  if (auto r = writeSecretFile(out, view(std::string_view(line))); !r) return r;
  if (auto r = vault->AddUnsealRecipient(label, publicKey); !r) {
    ::unlink(out.c_str());
    return r;
  }
  const std::string report = "Added unseal key " + quoteGo(label) + "; written to " + out + "\n";
  std::fwrite(report.data(), 1, report.size(), stdout);
  (void)vault->Close();
  return {};
}

}  // namespace cv::cli
