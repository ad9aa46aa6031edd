// What the server benchmarks share: a self-signed certificate, loopback
// sockets, one keep-alive HTTPS connection that sends a request and reads
// its answer, and the real `cindervale server` process started over a vault
// folder and logged in to.
//
// Failures end the benchmark (die), stopping every process it started.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tls/tls.h"

extern char** environ;

namespace cvbench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The program's name in messages; main sets it.
inline const char* benchName = "bench";

// Processes to stop when the benchmark gives up or is interrupted: a fixed
// table of slots, so that a signal handler can walk it.
inline constexpr int kChildSlots = 16;
inline std::atomic<pid_t> children[kChildSlots];

inline void adopt(pid_t pid) {
  for (auto& slot : children) {
    pid_t empty = 0;
    if (slot.compare_exchange_strong(empty, pid)) return;
  }
}
inline void release(pid_t pid) {
  for (auto& slot : children) {
    pid_t mine = pid;
    slot.compare_exchange_strong(mine, 0);
  }
}
inline void stopChildren() {
  for (auto& slot : children)
    if (const pid_t pid = slot.exchange(0); pid > 0) kill(pid, SIGTERM);
}

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", benchName, what.c_str());
  stopChildren();
  std::exit(1);
}

// An interrupt or SIGTERM stops the children too.
inline void stopChildrenOnSignals() {
  struct sigaction sa {};
  sa.sa_handler = [](int) {
    stopChildren();
    _exit(130);
  };
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

template <class T>
T must(cv::Result<T> r, const std::string& what) {
  if (!r) die(what + ": " + r.error().message);
  return std::move(*r);
}
inline void must(cv::Result<void> r, const std::string& what) {
  if (!r) die(what + ": " + r.error().message);
}

inline std::string sslError() {
  char buf[256] = "unknown";
  if (unsigned long e = ERR_get_error()) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

inline std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The string value of "key" in a flat JSON object; enough for the login
// answer and the credential file, whose values carry no escapes.
inline std::string jsonString(const std::string& json, const std::string& key) {
  const auto k = json.find("\"" + key + "\"");
  if (k == std::string::npos) return "";
  const auto open = json.find('"', json.find(':', k) + 1);
  const auto close = json.find('"', open + 1);
  if (open == std::string::npos || close == std::string::npos) return "";
  return json.substr(open + 1, close - open - 1);
}

// The number after "key": in a JSON text, or -1.
inline long long jsonNumber(const std::string& json, const std::string& key) {
  const auto k = json.find("\"" + key + "\"");
  if (k == std::string::npos) return -1;
  return std::strtoll(json.c_str() + json.find(':', k) + 1, nullptr, 10);
}

// A line "Name:  N kB" of /proc/PID/status (VmRSS, VmHWM), in KiB.
inline long statusKiB(pid_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  const std::string prefix = std::string(name) + ":";
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  return -1;
}
inline long residentKiB(pid_t pid) { return statusKiB(pid, "VmRSS"); }
inline long peakResidentKiB(pid_t pid) { return statusKiB(pid, "VmHWM"); }

// ---- the certificate -----------------------------------------------------

// A self-signed ECDSA P-256 certificate for 127.0.0.1, written as cert.pem
// and key.pem into `dir`.
inline void writeCertificate(const fs::path& dir) {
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

// ---- cores and what a process spent ----------------------------------------

// A set of cores, as "0-3,6" names it.
struct Cores {
  cpu_set_t set{};
  std::string text;

  int count() const { return CPU_COUNT(&set); }
  bool has(int cpu) const { return CPU_ISSET(cpu, &set); }

  // Dies on a malformed list.
  static Cores parse(const std::string& list) {
    Cores c;
    CPU_ZERO(&c.set);
    std::stringstream in(list);
    std::string piece;
    while (std::getline(in, piece, ',')) {
      char* end = nullptr;
      const long lo = std::strtol(piece.c_str(), &end, 10);
      long hi = lo;
      if (*end == '-') hi = std::strtol(end + 1, &end, 10);
      if (piece.empty() || *end != '\0' || lo < 0 || hi < lo || hi >= CPU_SETSIZE) die("bad core list: " + list);
      for (long cpu = lo; cpu <= hi; ++cpu) CPU_SET(static_cast<int>(cpu), &c.set);
    }
    c.text = list;
    return c;
  }
  // The cores this process may run on.
  static Cores allowed() {
    Cores c;
    if (sched_getaffinity(0, sizeof c.set, &c.set) != 0) die("sched_getaffinity failed");
    c.text = describe(c.set);
    return c;
  }
  static std::string describe(const cpu_set_t& set) {
    std::string out;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(cpu, &set)) continue;
      int last = cpu;
      while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &set)) ++last;
      out += (out.empty() ? "" : ",") + std::to_string(cpu) + (last > cpu ? "-" + std::to_string(last) : "");
      cpu = last;
    }
    return out;
  }
};

// Runs the calling thread on `cores` (the threads it starts afterwards
// inherit them).
inline void pinThread(const Cores& cores) {
  if (sched_setaffinity(0, sizeof cores.set, &cores.set) != 0) die("sched_setaffinity " + cores.text + " failed");
}

// Runs `fn` with the calling thread on `cores`, then puts the thread back.
template <class Fn>
auto onCores(const Cores& cores, Fn&& fn) {
  cpu_set_t before;
  sched_getaffinity(0, sizeof before, &before);
  pinThread(cores);
  struct Restore {
    cpu_set_t set;
    ~Restore() { sched_setaffinity(0, sizeof set, &set); }
  } restore{before};
  return fn();
}

// The fields of /proc/PID/stat after the command's name (the state is the
// first), or nothing once the process is gone.
inline std::vector<std::string> statFields(pid_t pid) {
  std::string text = [&] {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }();
  const auto close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::stringstream rest(text.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}

// What processes spent so far: CPU time (user and system, every thread's)
// and context switches (voluntary and not, summed over their threads).
struct Usage {
  double cpuSeconds = 0;
  uint64_t switches = 0;
  Usage operator-(const Usage& o) const { return {cpuSeconds - o.cpuSeconds, switches - o.switches}; }
};

inline Usage usageOf(pid_t pid) {
  Usage u;
  const auto fields = statFields(pid);
  // utime and stime are fields 14 and 15 of the whole line.
  if (fields.size() > 13)
    u.cpuSeconds = static_cast<double>(std::stoull(fields[11]) + std::stoull(fields[12])) /
                   static_cast<double>(sysconf(_SC_CLK_TCK));
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = opendir(tasks.c_str())) {
    while (const dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream in(tasks + "/" + e->d_name + "/status");
      for (std::string line; std::getline(in, line);)
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
          u.switches += std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
    }
    closedir(d);
  }
  return u;
}

inline Usage usageOf(const std::vector<pid_t>& pids) {
  Usage all;
  for (pid_t p : pids) {
    const Usage u = usageOf(p);
    all.cpuSeconds += u.cpuSeconds;
    all.switches += u.switches;
  }
  return all;
}

// `pid` and the processes whose parent it is.
inline std::vector<pid_t> withChildren(pid_t pid) {
  std::vector<pid_t> out{pid};
  if (DIR* d = opendir("/proc")) {
    while (const dirent* e = readdir(d)) {
      if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
      const pid_t p = static_cast<pid_t>(std::atol(e->d_name));
      const auto fields = statFields(p);
      if (fields.size() > 1 && std::atol(fields[1].c_str()) == pid) out.push_back(p);
    }
    closedir(d);
  }
  return out;
}

// ---- sockets -------------------------------------------------------------

// A connection to 127.0.0.1:`port`, from the loopback address `from` when
// given (each address has its own share of the server's connections).
inline int connectLoopback(uint16_t port, const char* from = nullptr) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (from) {
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, from, &src.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
      close(fd);
      return -1;
    }
  }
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

inline int listenLoopback(uint16_t* port) {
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

// A loopback port that was free a moment ago, for a server to take.
inline uint16_t freePort() {
  uint16_t port = 0;
  close(listenLoopback(&port));
  return port;
}

// A client context with the library's rules; `classicalOnly` narrows the
// offer to X25519. The test certificate is not verified.
inline SSL_CTX* clientContext(bool classicalOnly) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) die("client context: " + sslError());
  must(cv::tls::configureClient(ctx, classicalOnly), "configureClient");
  if (classicalOnly && SSL_CTX_set1_groups_list(ctx, cv::tls::kClassicalGroup) != 1) die("groups: " + sslError());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  return ctx;
}

// ---- one connection ------------------------------------------------------

struct Answer {
  int status = 0;
  std::string body;
};

// One keep-alive HTTPS connection; requests one at a time.
class Connection {
 public:
  Connection(SSL_CTX* ctx, uint16_t port, const char* from = nullptr) {
    fd_ = connectLoopback(port, from);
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
    buf_.erase(0, end + 4);
    if (head.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
      a.body = chunkedBody();
      return a;
    }
    if (auto h = head.find("\r\ncontent-length:"); h != std::string::npos)
      length = std::strtoul(head.c_str() + h + 17, nullptr, 10);
    while (buf_.size() < length) fill();
    a.body = buf_.substr(0, length);
    buf_.erase(0, length);
    return a;
  }

 private:
  // A chunked body (without extensions or trailers, as the server sends it).
  std::string chunkedBody() {
    std::string body;
    for (;;) {
      std::size_t line;
      while ((line = buf_.find("\r\n")) == std::string::npos) fill();
      const std::size_t size = std::strtoul(buf_.c_str(), nullptr, 16);
      while (buf_.size() < line + 2 + size + 2) fill();
      body.append(buf_, line + 2, size);
      buf_.erase(0, line + 2 + size + 2);
      if (size == 0) return body;
    }
  }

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

// ---- processes -----------------------------------------------------------

// Starts `exe args...` with standard output and error going to `log`.
inline pid_t spawn(const fs::path& exe, const std::vector<std::string>& args, const fs::path& log);

// As spawn, on `cores` from its first instruction on (a child takes the
// affinity of the thread that starts it).
inline pid_t spawnOn(const Cores* cores, const fs::path& exe, const std::vector<std::string>& args,
                     const fs::path& log) {
  if (!cores) return spawn(exe, args, log);
  return onCores(*cores, [&] { return spawn(exe, args, log); });
}

inline pid_t spawn(const fs::path& exe, const std::vector<std::string>& args, const fs::path& log) {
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

// Runs `exe args...` to its end; anything but exit status 0 ends the benchmark.
inline void run(const fs::path& exe, const std::vector<std::string>& args, const fs::path& log) {
  int status;
  if (waitpid(spawn(exe, args, log), &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    die(exe.string() + " " + args[0] + " failed:\n" + readFile(log));
}

// Stops a child with `sig` and waits for it.
inline void stopChild(pid_t pid, int sig = SIGTERM) {
  if (pid <= 0) return;
  release(pid);
  kill(pid, sig);
  int status;
  waitpid(pid, &status, 0);
}

// The `cindervale` executable: CINDERVALE_BIN, or the one in the build
// folder above this program's.
inline fs::path serverExecutable(const char* argv0) {
  if (const char* bin = std::getenv("CINDERVALE_BIN")) return bin;
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) self = fs::absolute(argv0);
  return self.parent_path().parent_path() / "cindervale";
}

// Waits until a TLS handshake on `port` succeeds; dies when `pid` exits or
// after 20 seconds. Returns the negotiated group.
inline std::string awaitTLS(pid_t pid, SSL_CTX* ctx, uint16_t port, const fs::path& log) {
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  for (;;) {
    int status;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      release(pid);
      die("a server exited at start; see " + log.string() + ":\n" + readFile(log));
    }
    if (Connection c(ctx, port); c.ok()) return cv::tls::negotiatedGroup(c.ssl());
    if (Clock::now() > deadline) die("a server did not come up; see " + log.string());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// `cindervale server` over the vault in a folder that `cindervale init
// --dir` made (vault.db, unseal.key, admin.cred), with the hybrid group
// only, logged in as the first administrator.
struct ServerProcess {
  pid_t pid = -1;
  uint16_t port = 0;
  SSL_CTX* client = nullptr;
  std::string token;
  long idleKiB = 0;  // resident size after start and one login
  const Cores* cores = nullptr;  // where the process runs, when set before start
  // The SQLite file in the vault's folder, unless the store is the one that
  // CINDERVALE_DB names in this process's environment, which the server
  // inherits.
  bool storeFromEnvironment = false;
  std::string logName = "server.log";

  void start(const fs::path& exe, const fs::path& vaultDir, const fs::path& certDir) {
    port = freePort();
    const fs::path log = vaultDir / logName;
    std::vector<std::string> args = {"server"};
    if (!storeFromEnvironment) args.insert(args.end(), {"--db", (vaultDir / "vault.db").string()});
    args.insert(args.end(), {"--unseal-key-file", (vaultDir / "unseal.key").string(), "--listen",
                             "127.0.0.1:" + std::to_string(port), "--tls-cert", (certDir / "cert.pem").string(),
                             "--tls-key", (certDir / "key.pem").string()});
    pid = spawnOn(cores, exe, args, log);
    adopt(pid);
    if (!client) client = clientContext(false);
    if (awaitTLS(pid, client, port, log) != cv::tls::kHybridGroup) die("the server did not negotiate the hybrid group");
    const std::string cred = readFile(vaultDir / "admin.cred");
    Connection c(client, port);
    Answer login = c.request("POST", "/v1/auth/login", "",
                             fmt::format(R"({{"client_id":"{}","client_secret":"{}"}})", jsonString(cred, "client_id"),
                                         jsonString(cred, "client_secret")));
    token = jsonString(login.body, "token");
    if (login.status != 200 || token.empty()) die(fmt::format("login: {} {}", login.status, login.body));
    idleKiB = residentKiB(pid);
  }

  // A request on a connection of its own; anything but a 2xx answer ends
  // the benchmark.
  Answer call(const std::string& method, const std::string& path, const std::string& body = "") {
    Connection c(client, port);
    if (!c.ok()) die("connect to the server failed");
    Answer a = c.request(method, path, token, body);
    if (a.status / 100 != 2) die(fmt::format("{} {}: {} {}", method, path, a.status, a.body));
    return a;
  }

  void stop() {
    stopChild(pid);
    pid = -1;
  }
};

}  // namespace cvbench
