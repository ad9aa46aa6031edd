// Speed of the server on loopback, each figure beside a baseline measured in
// the same run:
//   - TLS 1.3 full handshakes per second with X25519MLKEM768 against the same
//     in-process server with X25519 only (one ECDSA P-256 certificate made at
//     start, no session tickets, every handshake a full one);
//   - GET of one secret from the real `cindervale server` process over HTTPS
//     keep-alive, 16 connections on 16 threads, with p50 and p99 latency,
//     against 16 threads calling Vault::GetSecret on a library vault of its
//     own over SQLite in the same temporary folder;
//   - the server process's resident size idle (after start and one login)
//     and under that load (its peak while the GETs run).
// The server executable is `cindervale` in the build folder above this
// program's; CINDERVALE_BIN names another.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tls/tls.h"
#include "vault/vault.h"

extern char** environ;

namespace {

using namespace cv;
using namespace cv::vault;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kGetThreads = 16;
const char* const kSecretPath = "/v1/projects/web/envs/dev/secrets/DB_URL";

const Actor kAdmin{.id = "id_admin", .name = "admin", .kind = "user", .ip = "127.0.0.1",
                   .rules = {Rule{{"*"}, {"*"}, {"*"}, {"*"}}}};

// The server process, stopped when the benchmark gives up.
std::atomic<pid_t> serverPid{-1};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "server_bench: %s\n", what.c_str());
  if (const pid_t pid = serverPid.exchange(-1); pid > 0) kill(pid, SIGTERM);
  std::exit(1);
}

template <class T>
T must(Result<T> r, const std::string& what) {
  if (!r) die(what + ": " + r.error().message);
  return std::move(*r);
}
void must(Result<void> r, const std::string& what) {
  if (!r) die(what + ": " + r.error().message);
}

std::string sslError() {
  char buf[256] = "unknown";
  if (unsigned long e = ERR_get_error()) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

fs::path scratch() {
  static const fs::path dir = [] {
    auto d = fs::temp_directory_path() / ("cv-sbench-" + std::to_string(getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// ---- the certificate ---------------------------------------------------------

// A self-signed ECDSA P-256 certificate for 127.0.0.1, written as cert.pem
// and key.pem into `dir`.
void writeCertificate(const fs::path& dir) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  if (!key || !cert) die("certificate: " + sslError());
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  if (X509_sign(cert, key, EVP_sha256()) == 0) die("certificate: " + sslError());
  FILE* c = std::fopen((dir / "cert.pem").c_str(), "w");
  FILE* k = std::fopen((dir / "key.pem").c_str(), "w");
  if (!c || !k || !PEM_write_X509(c, cert) || !PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr))
    die("certificate: cannot write PEM files");
  std::fclose(c);
  std::fclose(k);
  X509_free(cert);
  EVP_PKEY_free(key);
}

// ---- sockets -----------------------------------------------------------------

int connectLoopback(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

int listenLoopback(uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 1024) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    die("listen on loopback failed");
  *port = ntohs(addr.sin_port);
  return fd;
}

// A client context with the library's rules; `classicalOnly` narrows the
// offer to X25519. The test certificate is not verified.
SSL_CTX* clientContext(bool classicalOnly) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) die("client context: " + sslError());
  must(tls::configureClient(ctx, classicalOnly), "configureClient");
  if (classicalOnly && SSL_CTX_set1_groups_list(ctx, tls::kClassicalGroup) != 1) die("groups: " + sslError());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  return ctx;
}

uint64_t threadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// ---- the handshake server ------------------------------------------------------

// An in-process TLS server: worker threads accept, complete the handshake,
// and close. The server closes first, so TIME_WAIT stays on its side and the
// clients' ports do not run out.
class HandshakeServer {
 public:
  HandshakeServer(const fs::path& dir, bool classicalOnly, int workers)
      : ctx_(must(tls::serverContext((dir / "cert.pem").string(), (dir / "key.pem").string(), classicalOnly),
                  "server context")) {
    if (classicalOnly && SSL_CTX_set1_groups_list(ctx_.get(), tls::kClassicalGroup) != 1)
      die("groups: " + sslError());
    SSL_CTX_set_num_tickets(ctx_.get(), 0);
    SSL_CTX_set_session_cache_mode(ctx_.get(), SSL_SESS_CACHE_OFF);
    fd_ = listenLoopback(&port_);
    for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { serve(); });
  }
  ~HandshakeServer() {
    shutdown(fd_, SHUT_RDWR);  // wakes the accepting threads
    for (auto& t : threads_) t.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }
  uint64_t failures() const { return failures_; }
  // The server threads' CPU time per completed handshake, in microseconds.
  double cpuMicrosPerHandshake() const { return handshakes_ ? cpuNs_ / 1e3 / static_cast<double>(handshakes_) : 0; }

 private:
  void serve() {
    for (;;) {
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      const uint64_t t0 = threadCpuNs();
      SSL* ssl = SSL_new(ctx_.get());
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) != 1) {
        ++failures_;
        ERR_clear_error();
      } else {
        ++handshakes_;
      }
      SSL_free(ssl);
      close(c);
      cpuNs_ += threadCpuNs() - t0;
    }
  }

  tls::Context ctx_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::vector<std::thread> threads_;
  std::atomic<uint64_t> failures_{0};
  std::atomic<uint64_t> handshakes_{0};
  std::atomic<uint64_t> cpuNs_{0};
};

struct HandshakeSide {
  std::unique_ptr<HandshakeServer> server;
  SSL_CTX* client = nullptr;
  std::string group;
};
std::map<std::string, HandshakeSide> handshakeSides;

void BM_Handshake(benchmark::State& state, std::string group) {
  HandshakeSide& side = handshakeSides.at(group);
  char sink[256];
  bool checked = false;
  for (auto _ : state) {
    const int fd = connectLoopback(side.server->port());
    if (fd < 0) die("connect to the handshake server failed");
    SSL* ssl = SSL_new(side.client);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) die("handshake failed: " + sslError());
    if (!checked) {
      if (tls::negotiatedGroup(ssl) != side.group) die("negotiated " + tls::negotiatedGroup(ssl) + ", not " + side.group);
      checked = true;
    }
    while (recv(fd, sink, sizeof sink, 0) > 0) {
    }  // until the server closes
    SSL_free(ssl);
    close(fd);
  }
  state.SetItemsProcessed(state.iterations());
}

// ---- the server process ----------------------------------------------------------

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The string value of "key" in a flat JSON object; enough for the login
// answer and the credential file, whose values carry no escapes.
std::string jsonString(const std::string& json, const std::string& key) {
  const auto k = json.find("\"" + key + "\"");
  if (k == std::string::npos) return "";
  const auto open = json.find('"', json.find(':', k) + 1);
  const auto close = json.find('"', open + 1);
  if (open == std::string::npos || close == std::string::npos) return "";
  return json.substr(open + 1, close - open - 1);
}

// The "VmRSS" line of /proc/PID/status, in KiB.
long residentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

struct Answer {
  int status = 0;
  std::string body;
};

// One keep-alive HTTPS connection to the server; requests one at a time.
class Connection {
 public:
  Connection(SSL_CTX* ctx, uint16_t port) {
    fd_ = connectLoopback(port);
    if (fd_ < 0) return;
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) {
      ERR_clear_error();
      SSL_free(ssl_);
      ssl_ = nullptr;
    }
  }
  ~Connection() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  bool ok() const { return ssl_ != nullptr; }
  SSL* ssl() const { return ssl_; }

  Answer request(const std::string& method, const std::string& path, const std::string& token,
                 const std::string& body = "") {
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!token.empty()) req += "Authorization: Bearer " + token + "\r\n";
    if (!body.empty() || method != "GET")
      req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    if (SSL_write(ssl_, req.data(), static_cast<int>(req.size())) != static_cast<int>(req.size()))
      die("write to the server failed: " + sslError());
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) fill();
    Answer a;
    a.status = std::atoi(buf_.c_str() + buf_.find(' ') + 1);
    std::size_t length = 0;
    std::string head = buf_.substr(0, end);
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    if (auto h = head.find("\r\ncontent-length:"); h != std::string::npos)
      length = std::strtoul(head.c_str() + h + 17, nullptr, 10);
    while (buf_.size() < end + 4 + length) fill();
    a.body = buf_.substr(end + 4, length);
    buf_.erase(0, end + 4 + length);
    return a;
  }

 private:
  void fill() {
    char chunk[16384];
    const int n = SSL_read(ssl_, chunk, sizeof chunk);
    if (n <= 0) die("read from the server failed: " + sslError());
    buf_.append(chunk, static_cast<std::size_t>(n));
  }

  int fd_ = -1;
  SSL* ssl_ = nullptr;
  std::string buf_;
};

// `cindervale server` over a vault of its own, with the hybrid group only.
struct ServerProcess {
  pid_t pid = -1;
  uint16_t port = 0;
  SSL_CTX* client = nullptr;
  std::string token;
  long idleKiB = 0;
  std::atomic<long> peakKiB{0};

  void start(const fs::path& exe, const fs::path& dir) {
    const fs::path vaultDir = dir / "server-vault";
    run(exe, {"init", "--dir", vaultDir.string()}, dir / "init.log");
    {
      const int probe = listenLoopback(&port);  // a free port, for the server to take
      close(probe);
    }
    pid = spawn(exe,
                {"server", "--db", (vaultDir / "vault.db").string(), "--unseal-key-file",
                 (vaultDir / "unseal.key").string(), "--listen", "127.0.0.1:" + std::to_string(port), "--tls-cert",
                 (dir / "cert.pem").string(), "--tls-key", (dir / "key.pem").string()},
                dir / "server.log");
    serverPid = pid;
    client = clientContext(false);
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    for (;;) {
      int status;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = serverPid = -1;
        die("the server exited at start; see " + (dir / "server.log").string() + ":\n" + readFile(dir / "server.log"));
      }
      if (Connection c(client, port); c.ok()) {
        if (tls::negotiatedGroup(c.ssl()) != tls::kHybridGroup) die("the server did not negotiate the hybrid group");
        break;
      }
      if (Clock::now() > deadline) die("the server did not come up");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::string cred = readFile(vaultDir / "admin.cred");
    Connection c(client, port);
    Answer login = c.request("POST", "/v1/auth/login", "",
                             fmt::format(R"({{"client_id":"{}","client_secret":"{}"}})", jsonString(cred, "client_id"),
                                         jsonString(cred, "client_secret")));
    token = jsonString(login.body, "token");
    if (login.status != 200 || token.empty()) die(fmt::format("login: {} {}", login.status, login.body));
    idleKiB = residentKiB(pid);
    Answer project = c.request("POST", "/v1/projects", token, R"({"name":"web","environments":["dev"]})");
    if (project.status / 100 != 2) die(fmt::format("create project: {} {}", project.status, project.body));
    Answer put = c.request("PUT", kSecretPath, token, R"({"value":"postgres://db/app"})");
    if (put.status / 100 != 2) die(fmt::format("set secret: {} {}", put.status, put.body));
    Answer get = c.request("GET", kSecretPath, token);
    if (get.status != 200 || get.body.find("postgres://db/app") == std::string::npos)
      die(fmt::format("get secret: {} {}", get.status, get.body));
  }

  void stop() {
    if (pid <= 0) return;
    serverPid = -1;
    kill(pid, SIGTERM);
    int status;
    waitpid(pid, &status, 0);
    pid = -1;
  }

  static pid_t spawn(const fs::path& exe, const std::vector<std::string>& args, const fs::path& log) {
    std::vector<std::string> all{exe.string()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t child;
    if (posix_spawn(&child, exe.c_str(), &fa, nullptr, argv.data(), environ) != 0) die("cannot start " + exe.string());
    posix_spawn_file_actions_destroy(&fa);
    return child;
  }

  static void run(const fs::path& exe, const std::vector<std::string>& args, const fs::path& log) {
    int status;
    if (waitpid(spawn(exe, args, log), &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      die(exe.string() + " " + args[0] + " failed:\n" + readFile(log));
  }
};
ServerProcess server;

// Latencies of the longest run of a benchmark (Google Benchmark calls the
// function several times while it finds the iteration count).
struct Latencies {
  std::mutex mu;
  benchmark::IterationCount run = 0;
  std::vector<double> us;

  void add(benchmark::IterationCount iterations, std::vector<double>& mine) {
    std::lock_guard lock(mu);
    if (iterations < run) return;
    if (iterations > run) us.clear();
    run = iterations;
    us.insert(us.end(), mine.begin(), mine.end());
  }
  double percentile(double p) {
    std::lock_guard lock(mu);
    if (us.empty()) return 0;
    std::sort(us.begin(), us.end());
    return us[std::min(us.size() - 1, static_cast<std::size_t>(p * static_cast<double>(us.size())))];
  }
};
Latencies httpsLatency;

void BM_HttpsGet(benchmark::State& state) {
  Connection c(server.client, server.port);
  if (!c.ok()) die("connect to the server failed");
  std::vector<double> mine;
  mine.reserve(1 << 16);
  for (auto _ : state) {
    const auto t0 = Clock::now();
    Answer a = c.request("GET", kSecretPath, server.token);
    mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (a.status != 200) die(fmt::format("GET: {} {}", a.status, a.body));
  }
  state.SetItemsProcessed(state.iterations());
  httpsLatency.add(state.max_iterations, mine);
}

// ---- the library baseline ------------------------------------------------------

struct LibraryVault {
  std::unique_ptr<Vault> v;
};
LibraryVault library;

void openLibraryVault(const fs::path& dir) {
  fs::create_directories(dir / "library-vault");
  const std::string location = (dir / "library-vault" / "vault.db").string();
  Bootstrap boot = must(Vault::Init(location), "init");
  library.v = must(Vault::Open(location, boot.unsealKey), "open");
  must(library.v->CreateProject(kAdmin, "web", {"dev"}), "project");
  must(library.v->SetSecret(kAdmin, Ref{"web", "dev", "/", "DB_URL"}, "postgres://db/app"), "secret");
}

Latencies directLatency;

void BM_GetSecretDirect(benchmark::State& state) {
  std::vector<double> mine;
  mine.reserve(1 << 16);
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(must(library.v->GetSecret(kAdmin, Ref{"web", "dev", "/", "DB_URL"}, 0, std::nullopt), "get"));
    mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  state.SetItemsProcessed(state.iterations());
  directLatency.add(state.max_iterations, mine);
}

// ---- the table -----------------------------------------------------------------

// Each figure and its baseline run in alternating rounds, so that a change
// of load on the machine touches both alike; a figure is its rounds' mean.
class Recorder : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, std::vector<double>> rates;  // items per second, by name, one per round
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration)
        if (auto it = r.counters.find("items_per_second"); it != r.counters.end())
          rates[r.run_name.function_name].push_back(it->second);
    ConsoleReporter::ReportRuns(runs);
  }
  double mean(const std::string& name) const {
    auto it = rates.find(name);
    if (it == rates.end() || it->second.empty()) return 0;
    double sum = 0;
    for (double r : it->second) sum += r;
    return sum / static_cast<double>(it->second.size());
  }
};

void ratio(const Recorder& rec, const std::string& label, const std::string& ours, const std::string& base,
           const char* target) {
  const double a = rec.mean(ours), b = rec.mean(base);
  if (a == 0 || b == 0) return;
  std::printf("%-44s %10.0f/s vs %10.0f/s = %5.2f (target %s)\n", label.c_str(), a, b, a / b, target);
}

fs::path serverExecutable(const char* argv0) {
  if (const char* bin = std::getenv("CINDERVALE_BIN")) return bin;
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) self = fs::absolute(argv0);
  return self.parent_path().parent_path() / "cindervale";
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  tls::registerHybridGroup();
  const fs::path dir = scratch();
  const fs::path exe = serverExecutable(argv[0]);
  if (!fs::exists(exe)) die(exe.string() + " not found (build the cindervale target, or set CINDERVALE_BIN)");
  writeCertificate(dir);

  const int cores = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
  const int clients = std::max(1, cores / 2);
  for (const bool classical : {true, false}) {
    HandshakeSide side;
    side.group = classical ? tls::kClassicalGroup : tls::kHybridGroup;
    side.server = std::make_unique<HandshakeServer>(dir, classical, clients + 2);
    side.client = clientContext(classical);
    handshakeSides[side.group] = std::move(side);
  }
  server.start(exe, dir);
  openLibraryVault(dir);

  for (int round = 0; round < 3; ++round)
    for (const char* group : {tls::kClassicalGroup, tls::kHybridGroup})
      benchmark::RegisterBenchmark((std::string("Handshake/") + group).c_str(), BM_Handshake, std::string(group))
          ->Threads(clients)->UseRealTime()->MinTime(2);
  for (int round = 0; round < 2; ++round) {
    benchmark::RegisterBenchmark("GetSecretDirect/sqlite", BM_GetSecretDirect)
        ->Threads(kGetThreads)->UseRealTime()->MinTime(3);
    benchmark::RegisterBenchmark("HttpsGet/keepalive", BM_HttpsGet)->Threads(kGetThreads)->UseRealTime()->MinTime(3);
  }

  // The server's peak resident size while the benchmarks run.
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      server.peakKiB = std::max(server.peakKiB.load(), residentKiB(server.pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  benchmark::Initialize(&argc, argv);
  Recorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  sampling = false;
  sampler.join();
  const long endKiB = residentKiB(server.pid);
  server.stop();

  std::printf("\nRatios to the baselines measured in this run:\n");
  ratio(rec, fmt::format("Handshake {} / {} ({} clients)", tls::kHybridGroup, tls::kClassicalGroup, clients),
        std::string("Handshake/") + tls::kHybridGroup, std::string("Handshake/") + tls::kClassicalGroup, ">= 0.9");
  ratio(rec, fmt::format("HTTPS GET / GetSecret direct ({} threads)", kGetThreads), "HttpsGet/keepalive",
        "GetSecretDirect/sqlite", ">= 0.9");
  std::printf("%-44s p50 %8.1f us  p99 %8.1f us\n", "HTTPS GET latency", httpsLatency.percentile(0.50),
              httpsLatency.percentile(0.99));
  std::printf("%-44s p50 %8.1f us  p99 %8.1f us\n", "GetSecret direct latency", directLatency.percentile(0.50),
              directLatency.percentile(0.99));
  std::printf("%-44s %8.1f MiB (target < 40 MiB)\n", "Server resident size idle", server.idleKiB / 1024.0);
  std::printf("%-44s %8.1f MiB peak, %.1f MiB at the end (target < 120 MiB)\n", "Server resident size loaded",
              server.peakKiB / 1024.0, endKiB / 1024.0);
  for (const char* group : {tls::kClassicalGroup, tls::kHybridGroup})
    std::printf("%-44s %8.1f us\n", fmt::format("Server CPU per handshake, {}", group).c_str(),
                handshakeSides.at(group).server->cpuMicrosPerHandshake());
  for (const auto& [group, side] : handshakeSides)
    if (side.server->failures()) std::printf("handshake server %s: %lu failed handshakes\n", group.c_str(),
                                             static_cast<unsigned long>(side.server->failures()));
  handshakeSides.clear();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
