// Batches of statements on outside PostgreSQL servers through libpq (the
// MySQL half is mysql.cpp), the passwords and names the statements carry,
// and the texts that their failures are reduced to before anyone sees them.
#include "vault/external/statements.h"

#include <libpq-fe.h>
#include <openssl/x509.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <expected>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "common/failure_text.h"
#include "crypto/crypto.h"
#include "vault/core/entry.h"
#include "vault/external/mysql.h"
#include "vault/external/targets.h"

namespace cv::vault {

namespace {

constexpr std::string_view kPrepare = "could not prepare the Postgres connection";
constexpr std::string_view kUnreachable = "could not reach the database";

}  // namespace

// ---- running statements ----

namespace {

std::string firstLine(std::string_view text) {
  text = text.substr(0, text.find_first_of("\r\n"));
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

SQLError notConnected(std::string cause) {
  SQLError e;
  e.origin = SQLError::Origin::NotConnected;
  e.serverMessage = firstLine(cause);
  e.error = Error::internal(std::string(kUnreachable) + ": " + e.serverMessage);
  return e;
}

std::optional<SQLError> externalExec(const Context& ctx, const std::string& url,
                                     const std::vector<std::string>& statements, const OutboundTrust& trust) {
  if (isMySQL(url)) return mysqlExec(ctx, url, statements, trust);
  return pgExec(ctx, url, statements, trust);
}

// ---- PostgreSQL ----

namespace {

struct ConnDeleter {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using PgConn = std::unique_ptr<PGconn, ConnDeleter>;
struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, ResultDeleter>;

// A file of the system's roots and the extra ones, for libpq, which takes a
// single root file (no directory); removed when the batch is done.
class RootFile {
 public:
  explicit RootFile(const std::string& extra) {
    const char* system = X509_get_default_cert_file();
    if (extra.empty()) {
      path_ = system;
      return;
    }
    std::string dir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
    std::string templ = dir + "/cv-roots-XXXXXX";
    const int fd = ::mkstemp(templ.data());
    if (fd < 0) return;
    std::ostringstream all;
    for (const std::string& file : {std::string(system), extra}) {
      std::ifstream in(file, std::ios::binary);
      all << in.rdbuf() << "\n";
    }
    const std::string text = all.str();
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!written) {
      ::unlink(templ.c_str());
      return;
    }
    path_ = templ;
    owned_ = true;
  }
  ~RootFile() {
    if (owned_) ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool owned_ = false;
};

// Waits until the socket is ready for `events` or 50 ms pass.
void waitSocket(PGconn* conn, short events) {
  pollfd p{PQsocket(conn), events, 0};
  (void)::poll(&p, 1, 50);
}

std::string oneLine(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n' || c == '\r') {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

SQLError serverError(const PGresult* r, PGconn* conn) {
  SQLError e;
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  if (state && primary) {
    e.origin = SQLError::Origin::Postgres;
    e.sqlstate = state;
    e.serverMessage = primary;
    e.error = Error::internal(fmt::format("{} (SQLSTATE {})", primary, state));
  } else {
    e.origin = SQLError::Origin::Other;
    e.error = Error::internal(oneLine(PQerrorMessage(conn)));
  }
  return e;
}

// Sends one statement and collects its results, giving up (and asking the
// server to cancel it) when the context ends.
std::optional<SQLError> runStatement(PGconn* conn, const std::string& sql, const Context& ctx) {
  if (!PQsendQuery(conn, sql.c_str())) {
    SQLError e;
    e.error = Error::internal(oneLine(PQerrorMessage(conn)));
    return e;
  }
  std::optional<SQLError> failure;
  for (;;) {
    while (PQisBusy(conn)) {
      if (ctx.done()) {
        if (PGcancel* cancel = PQgetCancel(conn)) {
          char buf[256];
          (void)PQcancel(cancel, buf, sizeof buf);
          PQfreeCancel(cancel);
        }
        SQLError e;
        e.error = Error::internal("the statement was cancelled: time is up");
        return e;
      }
      waitSocket(conn, POLLIN);
      if (!PQconsumeInput(conn)) {
        SQLError e;
        e.error = Error::internal(oneLine(PQerrorMessage(conn)));
        return e;
      }
    }
    PgResult r(PQgetResult(conn));
    if (!r) break;
    const ExecStatusType status = PQresultStatus(r.get());
    if (status == PGRES_FATAL_ERROR && !failure) failure = serverError(r.get(), conn);
  }
  return failure;
}

// A path that does not exist stands for "no file" in libpq's settings.
constexpr const char* kNoFile = "/nonexistent/cindervale";

SQLError prepareFailed() {
  SQLError e;
  e.origin = SQLError::Origin::Prepare;
  e.error = Error::internal(std::string(kPrepare));
  return e;
}

// The address the host resolves to, as text; empty when it does not.
std::string resolvedAddress(const std::string& host) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string address;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0 && found) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = found->ai_family == AF_INET6
                          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(found->ai_addr)->sin6_addr)
                          : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr);
    if (::inet_ntop(found->ai_family, raw, text, sizeof text)) address = text;
    ::freeaddrinfo(found);
  }
  return address;
}

using Params = std::vector<std::pair<std::string, std::string>>;

// Every setting that libpq would otherwise take from the environment, so
// neither PG* variables nor a password or service file of this process's
// user can redirect the connection or change how it is checked.
Params connectionParams(const PGTarget& target, long long connectSeconds, const std::string& roots) {
  const bool verify = target.sslmode == "verify-full" || target.sslmode == "verify-ca";
  Params params = {
      {"host", target.host},
      {"port", std::to_string(target.port)},
      {"user", target.user},
      // libpq treats an empty value as "not given" and would take
      // PGPASSWORD from the environment (and send it to this server): a URL
      // without a password gets a random one instead, which a server that
      // asks for a password refuses just as it would refuse none.
      {"password", target.password.empty() ? randomString(32) : target.password},
      {"dbname", target.database},
      {"passfile", kNoFile},
      {"servicefile", kNoFile},
      {"application_name", target.appName},
      {"fallback_application_name", target.appName},
      {"connect_timeout", std::to_string(connectSeconds)},
      {"client_encoding", "UTF8"},
      {"options", "-c statement_timeout=30000 -c TimeZone=UTC"},
      {"sslmode", target.sslmode},
      {"sslrootcert", verify ? roots : std::string(kNoFile)},
      {"sslcert", kNoFile},
      {"sslkey", kNoFile},
      {"sslcrl", kNoFile},
      {"sslcrldir", kNoFile},
      {"sslsni", "1"},
      {"ssl_min_protocol_version", "TLSv1.2"},
      {"ssl_max_protocol_version", "TLSv1.3"},
      {"gssencmode", "disable"},
      {"channel_binding", "prefer"},
      {"target_session_attrs", "any"},
      {"krbsrvname", "postgres"},
  };
  return params;
}

// Starts the connection with the settings this libpq knows (servicefile,
// for one, is newer) and polls it until it is made, keeping the URL's
// connect timeout.
std::expected<PgConn, SQLError> connect(const Params& params, const PGTarget& target, const Context& ctx) {
  static const std::set<std::string> known = [] {
    std::set<std::string> names;
    if (PQconninfoOption* all = PQconndefaults()) {
      for (PQconninfoOption* o = all; o->keyword; ++o) names.insert(o->keyword);
      PQconninfoFree(all);
    }
    return names;
  }();
  std::vector<const char*> keys, values;
  for (const auto& [k, v] : params) {
    if (!known.contains(k)) continue;
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);

  PgConn conn(PQconnectStartParams(keys.data(), values.data(), 0));
  if (!conn) return std::unexpected(prepareFailed());
  if (PQstatus(conn.get()) == CONNECTION_BAD) return std::unexpected(notConnected(PQerrorMessage(conn.get())));
  const Context connecting = ctx.within(std::chrono::seconds(target.connectTimeout));
  for (PostgresPollingStatusType st = PGRES_POLLING_WRITING;;) {
    if (st == PGRES_POLLING_OK) break;
    if (st == PGRES_POLLING_FAILED) return std::unexpected(notConnected(PQerrorMessage(conn.get())));
    if (connecting.done()) return std::unexpected(notConnected("timed out"));
    waitSocket(conn.get(), st == PGRES_POLLING_READING ? POLLIN : POLLOUT);
    st = PQconnectPoll(conn.get());
  }
  return conn;
}

// A failure of a transaction that the server rolled back because another
// one touched the same rows meanwhile: GRANT and REVOKE on one database,
// say, update one catalog row and fail with "tuple concurrently updated"
// when two sessions do it at once.
bool transient(const SQLError& e) {
  return e.origin == SQLError::Origin::Postgres &&
         (e.sqlstate == "40001" || e.sqlstate == "40P01" ||
          (e.sqlstate == "XX000" && e.serverMessage == "tuple concurrently updated"));
}

// The statements in one transaction, rolled back at the first failure.
std::optional<SQLError> runTransaction(PGconn* conn, const std::vector<std::string>& statements, const Context& ctx) {
  if (auto e = runStatement(conn, "BEGIN", ctx)) return e;
  for (const std::string& sql : statements) {
    if (auto e = runStatement(conn, sql, ctx)) {
      (void)runStatement(conn, "ROLLBACK", ctx.within(std::chrono::seconds(5)));
      return e;
    }
  }
  return runStatement(conn, "COMMIT", ctx);
}

}  // namespace

std::optional<SQLError> pgExec(const Context& outer, const std::string& url, const std::vector<std::string>& statements,
                               const OutboundTrust& trust) {
  auto target = parsePGURL(url);
  if (!target) {
    SQLError e;
    e.origin = SQLError::Origin::Invalid;
    e.error = target.error();
    return e;
  }
  const Context ctx = outer.within(std::chrono::seconds(30));
  const long long connectSeconds = std::max<long long>(
      1, std::min<long long>(target->connectTimeout, ctx.remaining(std::chrono::seconds(30)).count() / 1000 + 1));
  const RootFile roots(trust.caFile);
  const bool verify = target->sslmode == "verify-full" || target->sslmode == "verify-ca";
  if (verify && roots.path().empty()) return prepareFailed();
  Params params = connectionParams(*target, connectSeconds, roots.path());
  // PGHOSTADDR would bypass the host's resolution.
  if (std::getenv("PGHOSTADDR") != nullptr) {
    const std::string address = resolvedAddress(target->host);
    if (address.empty()) return notConnected("could not resolve the host name");
    params.emplace_back("hostaddr", address);
  }
  auto conn = connect(params, *target, ctx);
  if (!conn) return conn.error();

  // Nothing of a rolled-back attempt was kept, so running a transaction
  // that failed transiently again, a few times, is safe.
  for (int attempt = 1;; ++attempt) {
    std::optional<SQLError> failure = runTransaction(conn->get(), statements, ctx);
    if (!failure || !transient(*failure) || attempt == 8 || ctx.done()) return failure;
    std::this_thread::sleep_for(std::chrono::milliseconds(10 * attempt + randombytes_uniform(20)));
  }
}

// ---- passwords as the servers store them ----

Result<std::string> pgPasswordVerifier(std::string_view password) {
  // libpq computes a verifier only for a connection object; one whose
  // settings it refuses before any attempt to connect (an sslmode it does
  // not know) serves, and nothing leaves the process.
  const char* keys[] = {"sslmode", nullptr};
  const char* values[] = {"none", nullptr};
  PgConn conn(PQconnectStartParams(keys, values, 0));
  if (!conn) return fail(Error::internal("could not compute the password verifier: out of memory"));
  std::string clear(password);
  char* verifier = PQencryptPasswordConn(conn.get(), clear.c_str(), "", "scram-sha-256");
  wipe(clear.data(), clear.size());
  if (!verifier)
    return fail(Error::internal("could not compute the password verifier: " + oneLine(PQerrorMessage(conn.get()))));
  std::string out(verifier);
  PQfreemem(verifier);
  return out;
}

// ---- texts and names ----

std::string externalError(const SQLError& err, const std::vector<std::string>& hide) {
  switch (err.origin) {
    case SQLError::Origin::Invalid: return publicError(err.error);
    case SQLError::Origin::Postgres:
      return cleanText(scrub(fmt::format("{} (SQLSTATE {})", err.serverMessage, err.sqlstate), hide), 300);
    case SQLError::Origin::MySQL:
      return cleanText(scrub(fmt::format("{} (MySQL error {})", err.serverMessage, err.mysqlCode), hide), 300);
    case SQLError::Origin::NotConnected:
      // A MySQL server that refused the connection (a wrong password, say)
      // has said why.
      if (err.mysqlCode != 0 && err.mysqlCode < 2000)
        return cleanText(scrub(fmt::format("{} (MySQL error {})", err.serverMessage, err.mysqlCode), hide), 300);
      // Else the client's own first line: no TLS, an unknown CA, a closed
      // port, a refused password.
      if (err.serverMessage.empty()) return std::string(kUnreachable);
      return cleanText(scrub(fmt::format("{}: {}", kUnreachable, err.serverMessage), hide), 300);
    case SQLError::Origin::Prepare: return std::string(kPrepare);
    case SQLError::Origin::Other: break;
  }
  return std::string(kUnreachable);
}

bool roleIsGone(const SQLError& err) {
  return (err.origin == SQLError::Origin::Postgres && err.sqlstate == "42704") ||
         (err.origin == SQLError::Origin::MySQL && err.mysqlCode == 1396);
}

std::string randomString(std::size_t n) {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    const Bytes raw = crypto::RandomBytes(n);
    for (const uint8_t b : raw) {
      if (b >= 248) continue;  // 248 = 4 * 62: keeps every character equally likely
      out += kAlphabet[b % 62];
      if (out.size() == n) break;
    }
  }
  return out;
}

std::string quoteIdent(std::string_view name) {
  std::string out = "\"";
  for (const char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}


}  // namespace cv::vault
