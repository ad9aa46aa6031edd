// server and unseal-key: the two commands that open the vault's storage.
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
#include "db/database.h"
#include "http/server.h"
#include "tls/tls.h"
#include "vault/core/keys.h"
#include "vault/syncs/sweep.h"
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
void sweepLoop(vault::Sweeper& sweep, std::chrono::nanoseconds period, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any wake;
  while (!stop.stop_requested()) {
    const auto [summary, ran] = sweep.Sweep(stop);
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

namespace {

// ---- options ----

// The flags, and the checks that need nothing else, in the order their
// refusals have always come; the API bases without a trailing "/".
Result<ServerOptions> serverOptions(std::span<const std::string> args) {
  FlagSet flags("server");
  ServerOptions o;
  declareServer(flags, o);
  parseOrExit(flags, args);
  if (o.connsPerAddress < 0) return fail(Error::internal("--max-conns-per-address must be 0 or more"));
  if (o.db.empty()) return fail(Error::internal("server needs --db"));
  if (auto r = checkAPIBase("github-api", o.githubAPI); !r) return fail(r.error());
  if (auto r = checkAPIBase("fly-api", o.flyAPI); !r) return fail(r.error());
  if (!o.outboundCACert.empty() && ::access(o.outboundCACert.c_str(), R_OK) != 0)
    return fail(osError("open", o.outboundCACert, errno));
  if (o.certFile.empty() != o.keyPem.empty())
    return fail(Error::internal("--tls-cert and --tls-key must be given together"));
  while (!o.githubAPI.empty() && o.githubAPI.back() == '/') o.githubAPI.pop_back();
  while (!o.flyAPI.empty() && o.flyAPI.back() == '/') o.flyAPI.pop_back();
  return o;
}

bool usesTLS(const ServerOptions& o) { return !o.certFile.empty(); }

// ---- the process ----

// What the process needs before the storage opens (the allocator is set in
// main): the hybrid group, registered before any TLS context of the process
// exists, which a Postgres connection may make.
void prepareProcess(const ServerOptions& o) {
  // A failure that every request meets (a store gone away) would otherwise
  // write a line per request.
  foldRepeatedLogLines();
  if (usesTLS(o)) tls::registerHybridGroup();
}

// ---- open ----

// The vault, guarded against its storage going away, with the settings of
// its calls to outside systems.
Result<std::unique_ptr<vault::Vault>> openServed(const ServerOptions& o) {
  // A pooler that hands one connection's statements to several server
  // sessions would lose the sweep lock and the prepared statements between
  // them: such a setup is refused before anything is opened.
  if (db::isPostgresLocation(o.db))
    if (auto r = db::requireSessionPooling(o.db); !r) return fail(r.error());
  return openVault(o.db, o.keyFile,
                   vault::Options{.storeLimit = o.storeLimit,
                                  .outboundCACert = o.outboundCACert,
                                  .githubAPI = o.githubAPI,
                                  .flyAPI = o.flyAPI});
}

// ---- serve ----

using Address = std::pair<std::string, std::uint16_t>;

// Where the API listens, and the metrics when they have an address of their
// own; plain HTTP beyond loopback only when asked for.
struct Addresses {
  Address api;
  std::optional<Address> metrics;
};

Result<Addresses> listenAddresses(const ServerOptions& o) {
  const bool plainAllowed = usesTLS(o) || o.insecureHTTP;
  if (!plainAllowed && !loopbackListen(o.listen))
    return fail(Error::internal(
        "refusing to serve plain HTTP beyond loopback: pass --tls-cert and --tls-key, or --insecure-http if a proxy "
        "terminates TLS"));
  auto api = listenAddress(o.listen);
  if (!api) return fail(api.error());
  Addresses addresses{std::move(*api), std::nullopt};
  if (!o.metricsListen.empty()) {
    if (!plainAllowed && !loopbackListen(o.metricsListen))
      return fail(Error::internal("refusing to serve plain HTTP beyond loopback on --metrics-listen"));
    auto metrics = listenAddress(o.metricsListen);
    if (!metrics) return fail(metrics.error());
    addresses.metrics = std::move(*metrics);
  }
  return addresses;
}

http::Limits serverLimits(const ServerOptions& o) {
  http::Limits limits;
  limits.headerRead = std::chrono::seconds(10);
  limits.wholeRequest = std::chrono::seconds(30);
  limits.responseWrite = std::chrono::seconds(30);
  limits.idle = std::chrono::seconds(120);
  limits.maxPerAddress = static_cast<std::size_t>(o.connsPerAddress);
  // Without a limit per address (behind a proxy every connection has one)
  // there is no share of unsent answers per address either.
  if (o.connsPerAddress == 0) limits.maxUnsentPerAddress = 0;
  limits.shutdownGrace = std::chrono::milliseconds(0);  // requests in flight are not waited for
  return limits;
}

// SIGINT and SIGTERM, blocked in this thread before any other starts, so
// that every thread inherits the mask and they arrive only through a
// descriptor; beside it, the one the serving thread marks when it ends.
class StopSignals {
 public:
  StopSignals() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    signals_ = ::signalfd(-1, &stop, SFD_CLOEXEC);
    served_ = ::eventfd(0, EFD_CLOEXEC);
    if (signals_ < 0 || served_ < 0) error_ = errno;
  }
  ~StopSignals() {
    ::close(signals_);
    ::close(served_);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  Result<void> ready() const {
    if (error_ != 0) return fail(Error::internal("waiting for signals: " + errnoText(error_)));
    return {};
  }
  // From the serving thread, once its server has stopped.
  void served() {
    const uint64_t one = 1;
    (void)!::write(served_, &one, sizeof one);
  }
  // Until a signal comes or the serving thread has ended; true for a signal.
  bool wait() {
    pollfd waits[2] = {{signals_, POLLIN, 0}, {served_, POLLIN, 0}};
    while (::poll(waits, 2, -1) < 0 && errno == EINTR) {
    }
    return (waits[0].revents & POLLIN) != 0;
  }

 private:
  int signals_ = -1;
  int served_ = -1;
  int error_ = 0;
};

// Serves until SIGINT or SIGTERM (then ok) or until the API server fails;
// the sweep runs beside it. Requests in flight are cancelled and every
// thread is joined before it returns.
Result<void> serve(vault::Vault& vault, const ServerOptions& o) {
  const bool useTLS = usesTLS(o);
  api::Server apiServer(vault, o.clientIPHeader);
  apiServer.ServeMetrics = o.serveMetrics && o.metricsListen.empty();
  http::Handlers handlers = apiServer.Handlers();

  tls::Context context;
  if (useTLS) {
    auto ctx = tls::serverContext(o.certFile, o.keyPem, o.allowClassical);
    if (!ctx) return fail(ctx.error());
    context = std::move(*ctx);
  }
  const http::Limits limits = serverLimits(o);
  const Result<Addresses> addresses = listenAddresses(o);
  if (!addresses) return fail(addresses.error());

  StopSignals signals;
  if (auto r = signals.ready(); !r) return r;

  http::Server server(handlers, context.get(), limits, &groupOf);
  Result<void> serving;
  if (auto r = server.listen(addresses->api.first, addresses->api.second); !r) {
    serving = fail(r.error());
  } else {
    logLine(useTLS ? "cindervale: listening on https://" + o.listen + " (TLS 1.3, X25519MLKEM768)"
                   : "cindervale: listening on http://" + o.listen);
  }

  // The metrics on an address of their own, with the same TLS as the API.
  std::optional<http::Server> metricsServer;
  if (serving && addresses->metrics) {
    // A scrape now and then: a thread of each kind does.
    http::Limits metricsLimits = limits;
    metricsLimits.ioThreads = 1;
    metricsLimits.workers = 1;
    metricsServer.emplace(api::metricsHandler(), context.get(), metricsLimits, &groupOf);
    if (auto r = metricsServer->listen(addresses->metrics->first, addresses->metrics->second); !r)
      serving = fail(r.error());
    else
      logLine(std::string("cindervale: metrics on ") + (useTLS ? "https://" : "http://") + o.metricsListen +
              "/metrics");
  }

  std::thread task, metricsTask;
  if (serving) {
    task = std::thread([&] {
      serving = server.run();
      signals.served();
    });
    if (metricsServer) metricsTask = std::thread([&] { (void)metricsServer->run(); });
  }

  std::jthread sweeper;
  if (task.joinable())
    sweeper = std::jthread(
        [&sweep = vault.sweep(), period = sweepInterval()](std::stop_token stop) { sweepLoop(sweep, period, stop); });

  bool signalled = false;
  if (task.joinable()) {
    signalled = signals.wait();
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
  if (signalled) return {};
  return serving;
}

}  // namespace

Result<void> cmdServer(std::span<const std::string> args) {
  const Result<ServerOptions> options = serverOptions(args);
  if (!options) return fail(options.error());
  prepareProcess(*options);
  auto opened = openServed(*options);
  if (!opened) return fail(opened.error());
  std::unique_ptr<vault::Vault> vault = std::move(*opened);
  const Result<void> served = serve(*vault, *options);
  auto closed = vault->Close();
  if (!served) return served;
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
