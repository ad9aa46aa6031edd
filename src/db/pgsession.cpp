// Whether a PostgreSQL connection keeps one server session for its whole
// life. Straight to the server it always does. Through a pooler it does in
// session pooling only: in transaction or statement pooling a connection
// that sits between transactions has no server session of its own, and
// whatever belongs to a session (a session advisory lock, a prepared
// statement) stays behind on a server connection that someone else gets.
//
// A pooler gives its clients a cancel key of its own, so a connection whose
// cancel key does not name its server process is behind one. Its pooling is
// then tried: while a second connection holds a transaction open, the first
// must still answer from the same server process, and the second must have
// been given another one.
#include <libpq-fe.h>
#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>

#include "db/database.h"

namespace cv::db {
namespace {

using Clock = std::chrono::steady_clock;

// How long a probe waits for an answer that a connection with a session of
// its own gives at once.
constexpr std::chrono::milliseconds kAnswerWait{2'000};
constexpr int kRounds = 3;

struct ConnDeleter {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using Conn = std::unique_ptr<PGconn, ConnDeleter>;

struct Reply {
  bool answered = false;  // false: no answer within the wait
  bool ok = false;
  std::string value;  // the first column of the first row
  std::string error;
};

// Sends `sql` and waits up to kAnswerWait for all of its answer.
Reply ask(PGconn* c, const char* sql) {
  Reply reply;
  if (PQsendQuery(c, sql) != 1) {
    reply.answered = true;
    reply.error = PQerrorMessage(c);
    return reply;
  }
  const auto deadline = Clock::now() + kAnswerWait;
  for (;;) {
    if (PQconsumeInput(c) != 1) {
      reply.answered = true;
      reply.error = PQerrorMessage(c);
      return reply;
    }
    if (!PQisBusy(c)) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return reply;
    pollfd p{PQsocket(c), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left.count()));
  }
  reply.answered = true;
  reply.ok = true;
  while (PGresult* r = PQgetResult(c)) {
    const ExecStatusType status = PQresultStatus(r);
    if (status == PGRES_TUPLES_OK && PQntuples(r) > 0 && reply.value.empty()) reply.value = PQgetvalue(r, 0, 0);
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
      reply.ok = false;
      if (reply.error.empty()) reply.error = PQresultErrorMessage(r);
    }
    PQclear(r);
  }
  return reply;
}

Result<Conn> connect(const std::string& url) {
  const char* keys[] = {"connect_timeout", "dbname", nullptr};
  const char* values[] = {"10", url.c_str(), nullptr};
  Conn c(PQconnectdbParams(keys, values, 1));
  if (!c) return fail(Error::internal("cannot reach the Postgres database: out of memory"));
  if (PQstatus(c.get()) != CONNECTION_OK)
    return fail(Error::internal("cannot reach the Postgres database: " + scrubDSN(PQerrorMessage(c.get()), url)));
  return c;
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

Error noSession(std::string_view why) {
  return Error::internal(
      "the Postgres connection does not keep a server session of its own (" + std::string(why) +
      "), as behind a pooler in transaction or statement pooling mode; the server needs session pooling "
      "(pool_mode = session): its sweep lock is a session advisory lock and its prepared statements belong to "
      "the session that prepared them");
}

}  // namespace

Result<void> requireSessionPooling(std::string_view location) {
  const std::string url(location);
  auto first = connect(url);
  if (!first) return fail(first.error());
  PGconn* a = first->get();
  const Reply own = ask(a, "SELECT pg_backend_pid()");
  if (!own.answered || !own.ok) return fail(Error::internal("probing the Postgres connection: " + trimmed(own.error)));
  if (std::atoi(own.value.c_str()) == PQbackendPID(a)) return {};  // straight to the server

  auto second = connect(url);
  if (!second) return fail(second.error());
  PGconn* b = second->get();
  for (int round = 0; round < kRounds; ++round) {
    const Reply before = ask(a, "SELECT pg_backend_pid()");
    if (!before.answered) return fail(noSession("a query outside a transaction was not answered"));
    const Reply begun = ask(b, "BEGIN");
    if (!begun.answered || !begun.ok) return fail(noSession("a transaction could not be opened"));
    const Reply other = ask(b, "SELECT pg_backend_pid()");
    if (!other.answered)
      return fail(Error::internal(
          "the Postgres pooler gave a second connection no server session within 2s: its pool is too small "
          "(each server process keeps one connection for writes and up to four for reads)"));
    const Reply after = ask(a, "SELECT pg_backend_pid()");
    const Reply ended = ask(b, "ROLLBACK");
    if (!after.answered) return fail(noSession("a connection waited for a server session while another was busy"));
    if (!ended.answered || !ended.ok) return fail(noSession("a transaction could not be ended"));
    if (after.value != before.value) return fail(noSession("a connection moved to another server process"));
    if (other.value == before.value) return fail(noSession("two connections shared one server process"));
  }
  return {};
}

}  // namespace cv::db
