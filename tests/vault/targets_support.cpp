/*
 * Gives the tests plain client access to the PostgreSQL and MariaDB test servers, and a TCP relay
 * that can be cut off. Server URLs are taken apart by urlBits, and the admin and login helpers
 * hand the pieces to pgRun or mysqlRun, which open one connection per call and report a failure as
 * text. The PostgreSQL helpers connect to the database that pgTargetURL creates, so that function
 * has to run first. Relay uses one thread to accept and one more for each connection, and they
 * watch running_ to learn when to end.
 */
#include "vault/targets_support.h"

#include <arpa/inet.h>
#include <libpq-fe.h>
#include <mysql.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "support/fatal.h"
#include "vault/fixture.h"
#include "vault/external/targets.h"

namespace cv::vault::test {

// The scheme picks the default port, 3306 for "mysql" and 5432 otherwise. Text without "://", or
// that splitURL rejects, gives empty strings and port 0.
URLBits urlBits(const std::string& url) {
  const std::size_t scheme = url.find("://");
  const uint16_t port = url.starts_with("mysql") ? 3306 : 5432;
  auto parts = detail::splitURL(url, port);
  if (!parts || scheme == std::string::npos) return {};
  return URLBits{parts->user, parts->password, parts->host, parts->path, parts->port};
}

// Ten letters out of 26 give about 1.4e14 suffixes, so two tests on one server are very unlikely
// to meet.
std::string uniqueSuffix() {
  std::random_device rd;
  std::string s;
  for (int i = 0; i < 10; ++i) s += static_cast<char>('a' + rd() % 26);
  return s;
}

namespace {

constexpr const char* kTargetDB = "cv_target";

// Only the host and port are used from `b`; the database is passed separately because CREATE
// DATABASE has to run from one that already exists.
std::string pgRun(const URLBits& b, const std::string& database, const std::string& user, const std::string& password,
                  const std::string& sql) {
  const std::string port = std::to_string(b.port);
  // The two arrays are matched by position and both end in a null pointer, so an entry added to
  // one needs its partner in the other.
  const char* keys[] = {"host", "port", "dbname", "user", "password", "sslmode", "connect_timeout", nullptr};
  const char* values[] = {b.host.c_str(), port.c_str(), database.c_str(), user.c_str(), password.c_str(),
                          "disable", "10", nullptr};
  PGconn* c = PQconnectdbParams(keys, values, 0);
  std::string out;
  if (PQstatus(c) != CONNECTION_OK) {
    out = PQerrorMessage(c);
    // An empty return means success, so a failure without a message still needs some text.
    if (out.empty()) out = "connection failed";
  } else if (!sql.empty()) {
    PGresult* r = PQexec(c, sql.c_str());
    const ExecStatusType st = PQresultStatus(r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) out = PQresultErrorMessage(r);
    if (out.empty() && st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) out = "statement failed";
    PQclear(r);
  }
  // libpq requires this even for a connection that failed, since the object is allocated either
  // way.
  PQfinish(c);
  return out;
}

// No default database is selected, so statements have to qualify their table names.
std::string mysqlRun(const URLBits& b, const std::string& user, const std::string& password, const std::string& sql) {
  MYSQL* m = mysql_init(nullptr);
  const unsigned timeout = 10;
  mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  std::string out;
  if (!mysql_real_connect(m, b.host.c_str(), user.c_str(), password.c_str(), nullptr, b.port, nullptr, 0)) {
    out = mysql_error(m);
    if (out.empty()) out = "connection failed";
  } else if (!sql.empty()) {
    if (mysql_query(m, sql.c_str()) != 0) {
      out = mysql_error(m);
    } else {
      // mysql_store_result returns null for a statement without rows, hence the test before
      // freeing; mysql_next_result returns 0 only while another result follows.
      do {
        if (MYSQL_RES* r = mysql_store_result(m)) mysql_free_result(r);
      } while (mysql_next_result(m) == 0);
    }
  }
  mysql_close(m);
  return out;
}

URLBits pgBits() { return urlBits(Store::postgresDSN()); }

}  // namespace

std::string pgTargetURL() {
  const std::string dsn = Store::postgresDSN();
  if (dsn.empty()) return {};
  const URLBits b = urlBits(dsn);
  // One attempt per process: a failure is reported by the first call, and later calls just build
  // the URL.
  static std::once_flag made;
  std::call_once(made, [&] {
    // Another test binary may make it at the same moment.
    const std::string e = pgRun(b, b.database, b.user, b.password, std::string("CREATE DATABASE ") + kTargetDB);
    // A database left from an earlier run says "already exists"; two servers' sessions creating it
    // at once can instead collide on the catalog's unique index, which says "duplicate key".
    if (!e.empty() && e.find("already exists") == std::string::npos && e.find("duplicate") == std::string::npos)
      ADD_FAILURE() << e;
  });
  return pgURLWith(b.host, b.port, "sslmode=disable");
}

std::string pgURLWith(const std::string& host, int port, const std::string& query) {
  const URLBits b = pgBits();
  return "postgresql://" + b.user + ":" + b.password + "@" + host + ":" + std::to_string(port) + "/" + kTargetDB +
         (query.empty() ? "" : "?" + query);
}

// An unset and an empty DSN count alike. Only the exact value "skip" avoids the fatal failure, and
// the empty URL then tells the caller there is no server.
std::string mysqlTargetURL(const std::string& tls) {
  const char* dsn = std::getenv("CINDERVALE_TEST_MYSQL_DSN");
  if (!dsn || !*dsn) {
    const char* opt = std::getenv("CINDERVALE_TEST_MYSQL");
    if (!(opt && std::string_view(opt) == "skip"))
      cv::test::failFatally("CINDERVALE_TEST_MYSQL_DSN is not set: run the tests through `make test`, which starts a "
                            "MariaDB server, or set CINDERVALE_TEST_MYSQL=skip to skip the MySQL tests");
    return {};
  }
  const URLBits b = urlBits(dsn);
  return mysqlURLWith(b.host, b.port, tls);
}

// Keeps the database named in the DSN, whereas pgURLWith puts in kTargetDB.
std::string mysqlURLWith(const std::string& host, int port, const std::string& tls) {
  const URLBits b = urlBits(std::getenv("CINDERVALE_TEST_MYSQL_DSN") ? std::getenv("CINDERVALE_TEST_MYSQL_DSN") : "");
  return "mysql://" + b.user + ":" + b.password + "@" + host + ":" + std::to_string(port) + "/" + b.database +
         (tls.empty() ? "" : "?tls=" + tls);
}

std::string pgAdmin(const std::string& sql) {
  const URLBits b = pgBits();
  return pgRun(b, kTargetDB, b.user, b.password, sql);
}

std::string pgLogin(const std::string& user, const std::string& password, const std::string& sql) {
  return pgRun(pgBits(), kTargetDB, user, password, sql);
}

std::string mysqlAdmin(const std::string& sql) {
  const URLBits b = urlBits(std::getenv("CINDERVALE_TEST_MYSQL_DSN"));
  return mysqlRun(b, b.user, b.password, sql);
}

// A NULL comes back as an empty string, so callers can't tell the two apart.
std::vector<std::string> mysqlColumn(const std::string& sql) {
  const URLBits b = urlBits(std::getenv("CINDERVALE_TEST_MYSQL_DSN"));
  MYSQL* m = mysql_init(nullptr);
  const unsigned timeout = 10;
  mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  std::vector<std::string> out;
  if (!mysql_real_connect(m, b.host.c_str(), b.user.c_str(), b.password.c_str(), nullptr, b.port, nullptr, 0) ||
      mysql_query(m, sql.c_str()) != 0) {
    ADD_FAILURE() << sql << ": " << mysql_error(m);
  } else if (MYSQL_RES* r = mysql_store_result(m)) {
    while (MYSQL_ROW row = mysql_fetch_row(r)) {
      // The lengths belong to the row just fetched, so they are read anew each time; with them a
      // value may contain zero bytes.
      const unsigned long* lengths = mysql_fetch_lengths(r);
      out.emplace_back(row[0] ? std::string(row[0], lengths[0]) : std::string());
    }
    mysql_free_result(r);
  }
  mysql_close(m);
  return out;
}

std::string mysqlLogin(const std::string& user, const std::string& password, const std::string& sql) {
  return mysqlRun(urlBits(std::getenv("CINDERVALE_TEST_MYSQL_DSN")), user, password, sql);
}

// ---- the relay ----

Relay::Relay(int targetPort) : target_(targetPort) { start(); }

// Destroying a std::thread that is still joinable would terminate the program.
Relay::~Relay() { stop(); }

// The first call binds port 0, and the port the kernel picks is kept in port_, so a later call
// binds the same number. Expects a relay that is not running.
void Relay::start() {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 64) != 0) {
    ADD_FAILURE() << "the relay could not listen";
    return;
  }
  socklen_t len = sizeof addr;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Set before the thread starts, or serve() could find it false and return at once.
  running_ = true;
  thread_ = std::thread([this] { serve(); });
}

void Relay::serve() {
  while (running_) {
    pollfd p{listener_, POLLIN, 0};
    // The 50 ms limit bounds how long stop() waits for the loop to see running_ change.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0) continue;
    const int upstream = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(target_));
    // With the target down, the client sees its connection open and then close.
    if (::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(client);
      ::close(upstream);
      continue;
    }
    std::lock_guard lock(mu_);
    sockets_.push_back(client);
    sockets_.push_back(upstream);
    pipes_.emplace_back([this, client, upstream] {
      pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
      char buf[16384];
      while (running_) {
        if (::poll(fds, 2, 50) <= 0) continue;
        bool done = false;
        for (int i = 0; i < 2; ++i) {
          // Hang-ups and errors also lead to the read, whose result then ends the pipe.
          if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
          if (n <= 0 || ::write(fds[1 - i].fd, buf, static_cast<std::size_t>(n)) != n) done = true;
        }
        // Either side ending ends both directions. The sockets are then only shut down; their
        // descriptors stay open until stop() closes them, so the kernel can't reuse a number still
        // listed in sockets_.
        if (done) break;
      }
      ::shutdown(client, SHUT_RDWR);
      ::shutdown(upstream, SHUT_RDWR);
    });
  }
}

// The order matters: the accepting thread is joined first so no pipe can be added, then the pipes
// are joined, and only then are the descriptors they used closed. A second call returns at once.
void Relay::stop() {
  if (!running_) return;
  running_ = false;
  if (thread_.joinable()) thread_.join();
  ::close(listener_);
  listener_ = -1;
  std::vector<std::thread> pipes;
  {
    std::lock_guard lock(mu_);
    pipes.swap(pipes_);
  }
  for (auto& t : pipes) t.join();
  std::lock_guard lock(mu_);
  for (const int s : sockets_) ::close(s);
  sockets_.clear();
}

}  // namespace cv::vault::test
