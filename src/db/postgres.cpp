// The PostgreSQL store: one libpq connection. Statements arrive in SQLite's
// dialect, are rewritten by toPostgres and prepared once per text; every
// transaction takes the vault's advisory lock first. Statements whose
// answers can wait are held back in libpq's pipeline mode and travel with
// the next statement that waits (see PgConnection).
#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <thread>
#include <type_traits>
#include <unordered_map>

#include "common/log.h"
#include "db/connection.h"

namespace cv::db {
namespace {

// Type OIDs of the columns and parameters the store converts.
constexpr Oid kBool = 16, kBytea = 17, kName = 19, kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25, kOid = 26,
              kFloat4 = 700, kFloat8 = 701, kUnknown = 705, kBpchar = 1042, kVarchar = 1043, kNumeric = 1700;

constexpr std::size_t kStatementCacheLimit = 512;
// The most statements held back in the pipeline before the connection waits
// for their answers.
constexpr std::size_t kHeldBackLimit = 64;

const std::string kBeginWithLock =
    "BEGIN; SELECT pg_advisory_xact_lock(" + std::to_string(kTransactionLockKey) + ")";

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, ResultDeleter>;

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// libpq's multi-line messages on one line: continuation lines (indented)
// join with a space, separate messages with "; ".
std::string oneLine(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\n' || c == '\r') {
      std::size_t j = i + 1;
      while (j < s.size() && (s[j] == '\n' || s[j] == '\r')) ++j;
      bool continued = j < s.size() && (s[j] == '\t' || s[j] == ' ');
      if (!out.empty() && j < s.size()) out += continued ? " " : "; ";
      i = j - 1;
    } else if (c == '\t' || c == ' ') {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == ';')) out.pop_back();
  return out;
}

bool textLike(Oid t) { return t == kText || t == kVarchar || t == kBpchar || t == kName || t == kUnknown || t == 0; }

std::string decimal(int64_t v) { return std::to_string(v); }

std::string decimal(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, ec == std::errc() ? end : buf);
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Bytes decodeBytea(const char* text, std::size_t n) {
  if (n >= 2 && text[0] == '\\' && text[1] == 'x') {
    Bytes out;
    out.reserve((n - 2) / 2);
    for (std::size_t i = 2; i + 1 < n; i += 2)
      out.push_back(static_cast<uint8_t>(hexDigit(text[i]) * 16 + hexDigit(text[i + 1])));
    return out;
  }
  std::size_t len = 0;  // the older escape format
  unsigned char* raw = PQunescapeBytea(reinterpret_cast<const unsigned char*>(text), &len);
  Bytes out(raw, raw + (raw != nullptr ? len : 0));
  PQfreemem(raw);
  return out;
}

Value column(const PGresult* r, int row, int col) {
  if (PQgetisnull(r, row, col)) return nullptr;
  const char* text = PQgetvalue(r, row, col);
  const auto n = static_cast<std::size_t>(PQgetlength(r, row, col));
  switch (PQftype(r, col)) {
    case kBool: return int64_t{text[0] == 't' ? 1 : 0};
    case kInt2:
    case kInt4:
    case kInt8:
    case kOid: {
      int64_t v = 0;
      std::from_chars(text, text + n, v);
      return v;
    }
    case kNumeric: {
      int64_t v = 0;
      auto [end, ec] = std::from_chars(text, text + n, v);
      if (ec == std::errc() && end == text + n) return v;
      [[fallthrough]];
    }
    case kFloat4:
    case kFloat8: {
      double d = 0;
      std::from_chars(text, text + n, d);
      return d;
    }
    case kBytea: return decodeBytea(text, n);
    default: return std::string(text, n);
  }
}

// Arguments as libpq takes them: strings and blobs go as raw bytes (binary
// format) to text and bytea parameters, everything else as text.
class Params {
 public:
  Result<> add(const Value& v, Oid type) {
    switch (v.type()) {
      case Type::Null: return push(nullptr, 0, 0);
      case Type::Integer: return pushText(decimal(v.integer()));
      case Type::Real: return pushText(decimal(v.real()));
      case Type::Text:
      case Type::Blob: {
        std::string_view b = v.bytes();
        if (type == kBytea || textLike(type)) return push(b.empty() ? "" : b.data(), static_cast<int>(b.size()), 1);
        if (v.type() == Type::Blob) {
          std::string hex = "\\x";
          static constexpr char digits[] = "0123456789abcdef";
          for (unsigned char c : b) {
            hex += digits[c >> 4];
            hex += digits[c & 15];
          }
          return pushText(std::move(hex));
        }
        if (b.find('\0') != std::string_view::npos) return fail(Error::internal("a text argument holds a zero byte"));
        return push(b.data(), 0, 0);  // the Value's string is NUL-terminated
      }
    }
    return {};
  }

  int size() const { return static_cast<int>(values_.size()); }
  const char* const* values() const { return values_.data(); }
  const int* lengths() const { return lengths_.data(); }
  const int* formats() const { return formats_.data(); }

 private:
  Result<> push(const char* p, int length, int format) {
    values_.push_back(p);
    lengths_.push_back(length);
    formats_.push_back(format);
    return {};
  }
  Result<> pushText(std::string s) {
    texts_.push_back(std::make_unique<std::string>(std::move(s)));
    return push(texts_.back()->c_str(), 0, 0);
  }

  std::vector<std::unique_ptr<std::string>> texts_;
  std::vector<const char*> values_;
  std::vector<int> lengths_, formats_;
};

// Rows of a result, at most `limit` of them (0: all).
Rows rowsOf(const PGresult* res, std::size_t limit) {
  std::size_t n = static_cast<std::size_t>(PQntuples(res));
  if (limit != 0 && n > limit) n = limit;
  const int columns = PQnfields(res);
  Rows rows;
  rows.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<Value> values;
    values.reserve(columns);
    for (int c = 0; c < columns; ++c) values.push_back(column(res, static_cast<int>(i), c));
    rows.emplace_back(std::move(values));
  }
  return rows;
}

// Statements whose answers are not needed at once (queue, queueCommand) are
// held back in pipeline mode and go out with the next call that waits, all
// in one write with one sync point, and their answers come back together:
// one round trip. The server runs them in order; after a failure it skips
// the rest up to the sync point, which leaves the transaction exactly as
// failed as running them one by one would (inside a failed transaction
// they could only have failed). What the waiting call reports is the first
// failure. A rollback, which must run even after a failure, goes after a
// sync point of its own, in the same write.
//
// The connection is non-blocking: every wait for the server is a poll on
// its socket that ends by the call's deadline (db/deadline.h). Past it the
// statement is cancelled (PQcancel, from a thread of its own, since it
// connects to the server anew) and its answer awaited kRollbackGrace
// longer; a connection whose answer still did not come is given up and
// made anew by the next call. A call that gave up fails with "storage is
// not answering"; for a COMMIT that was sent, whether it was stored is
// then unknown, and the log says so.
class PgConnection final : public detail::Connection {
 public:
  // `setup` runs at the start of every session, the first and each one
  // after a reconnection.
  PgConnection(PGconn* conn, std::string url, std::string setup, std::shared_ptr<StoreHealth> health)
      : Connection(std::move(health)), conn_(conn), url_(std::move(url)), setup_(std::move(setup)) {}

  // Runs the session's setup on a connection just made, before it turns
  // non-blocking: a server that has just taken the connection answers a SET
  // at once.
  Result<> startSession() {
    if (!setup_.empty()) {
      PQsetnonblocking(conn_, 0);
      PGresult* r = PQexec(conn_, setup_.c_str());
      const bool ok = r != nullptr && PQresultStatus(r) == PGRES_COMMAND_OK;
      PQclear(r);
      if (!ok) return fail(unreachable());
    }
    PQsetnonblocking(conn_, 1);
    return {};
  }
  ~PgConnection() override { (void)close(); }

  Store store() const override { return Store::Postgres; }

  Result<int64_t> exec(std::string_view sql, std::span<const Value> args) override {
    return timed(false, [&]() -> Result<int64_t> {
      auto r = execute(sql, args);
      if (!r) return fail(std::move(r.error()));
      const char* n = PQcmdTuples(r->get());
      int64_t count = 0;
      std::from_chars(n, n + std::strlen(n), count);
      return count;
    });
  }

  Result<Rows> query(std::string_view sql, std::span<const Value> args, std::size_t limit) override {
    return timed(false, [&]() -> Result<Rows> {
      auto r = execute(sql, args);
      if (!r) return fail(std::move(r.error()));
      return rowsOf(r->get(), limit);
    });
  }

  Result<> queue(std::string_view sql, std::span<const Value> args) override {
    if (!inTransaction_) {
      auto r = exec(sql, args);
      if (!r) return fail(std::move(r.error()));
      return {};
    }
    return timed(false, [&]() -> Result<> {
      if (auto ok = ready(); !ok) return ok;
      if (auto ok = makeRoom(); !ok) return ok;
      auto stmt = preparedWithArgs(sql, args);
      if (!stmt) return fail(std::move(stmt.error()));
      return send(*stmt->first, stmt->second, sql);
    });
  }

  Result<> script(std::string_view sql) override {
    return timed(false, [&]() -> Result<> {
      if (auto ok = ready(); !ok) return ok;
      // A text of several statements cannot go into a pipeline.
      if (auto ok = settle(); !ok) return ok;
      // A simple-protocol query, so several statements run as one batch.
      return simple(toPostgres(sql));
    });
  }

  Result<> command(std::string_view sql) override {
    const bool undoes = sql.starts_with("ROLLBACK");
    return timed(undoes, [&]() -> Result<> {
      if (auto ok = ready(); !ok) return ok;
      if (sent_.empty()) return simple(std::string(sql));
      Result<> sent = undoes ? syncPoint() : Result<>();
      if (sent) sent = sendText(std::string(sql));
      if (!sent) return sent;
      auto last = outcome(collect(), undoes);
      if (!last) return fail(std::move(last.error()));
      return {};
    });
  }

  Result<> queueCommand(std::string_view sql) override {
    if (!inTransaction_) return command(sql);
    return timed(false, [&]() -> Result<> {
      if (auto ok = ready(); !ok) return ok;
      if (auto ok = makeRoom(); !ok) return ok;
      return sendText(std::string(sql));
    });
  }

  Result<> begin() override {
    return timed(false, [&]() -> Result<> {
      // Nothing has happened yet when BEGIN fails on a lost connection, so
      // it is safe to try once more on a new one.
      for (int attempt = 0;; ++attempt) {
        if (auto ok = reconnectIfBroken(); !ok) return ok;
        PgResult r = runText(kBeginWithLock);
        if (r && PQresultStatus(r.get()) == PGRES_TUPLES_OK) {
          inTransaction_ = true;
          return {};
        }
        Error e = error(r.get());
        if (PQstatus(conn_) == CONNECTION_BAD && attempt == 0 && !gaveUp_) continue;
        undoOpenTransaction();
        return fail(e.wrap("beginning a transaction"));
      }
    });
  }

  // BEGIN, the lock and the query in one pipeline. Like BEGIN alone, the
  // whole is tried once more on a new connection when the old one turns out
  // to be lost: nothing of the transaction can have happened yet.
  Result<Rows> beginWith(std::string_view sql) override {
    return timed(false, [&]() -> Result<Rows> {
      for (int attempt = 0;; ++attempt) {
        if (auto ok = reconnectIfBroken(); !ok) return fail(std::move(ok.error()));
        auto stmt = prepared(sql);
        if (!stmt) {
          if (PQstatus(conn_) == CONNECTION_BAD && attempt == 0 && !gaveUp_) continue;
          return fail(std::move(stmt.error()));
        }
        if (!(*stmt)->types.empty())
          return fail(Error::internal("the first query of a transaction takes no arguments"));
        inTransaction_ = true;
        Result<> sent = sendText("BEGIN");
        if (sent) sent = sendText(kLock);
        if (sent) sent = send(**stmt, Params(), sql);
        std::vector<Result<PgResult>> answers;
        if (sent) answers = collect();
        if (sent && answers[0] && answers[1] && answers[2]) return rowsOf(answers[2]->get(), 0);
        inTransaction_ = false;
        drop();
        if (!usable() && attempt == 0 && !gaveUp_) continue;
        undoOpenTransaction();
        if (!sent) return fail(std::move(sent.error()).wrap("beginning a transaction"));
        if (!answers[0]) return fail(std::move(answers[0].error()).wrap("beginning a transaction"));
        if (!answers[1]) return fail(std::move(answers[1].error()).wrap("beginning a transaction"));
        return fail(std::move(answers[2].error()));
      }
    });
  }

  // The BEGIN, the lock and the query held back in the pipeline (the query
  // prepared first if it is new to the session): they travel with the next
  // call that waits, whose round trip brings their answers too (collect
  // keeps the query's rows for firstRows). A connection found broken is made
  // anew first; one lost after that fails the call that waits, with the
  // transaction.
  Result<> beginDeferred(std::string_view sql) override {
    return timed(false, [&]() -> Result<> {
      if (auto ok = reconnectIfBroken(); !ok) return ok;
      auto stmt = prepared(sql);
      if (!stmt) return fail(std::move(stmt.error()));
      if (!(*stmt)->types.empty())
        return fail(Error::internal("the first query of a transaction takes no arguments"));
      inTransaction_ = true;
      Result<> sent = sendText("BEGIN");
      if (sent) sent = sendText(kLock);
      if (sent) sent = send(**stmt, Params(), sql);
      if (!sent) {
        inTransaction_ = false;
        drop();
        return fail(std::move(sent.error()).wrap("beginning a transaction"));
      }
      firstPending_ = true;
      lostAtBegin_ = false;
      return {};
    });
  }

  bool lostAtBegin() const override { return lostAtBegin_; }

  Result<Rows> firstRows() override {
    return timed(false, [&]() -> Result<Rows> {
      Result<> settled;
      if (firstPending_) {
        settled = ready();
        if (settled) settled = settle();
      }
      if (firstPending_) {
        firstPending_ = false;
        deferred_ = fail(Error::internal("lost the connection to the database during the transaction"));
      }
      if (!deferred_) return fail(std::move(deferred_.error()));
      if (!settled) return fail(std::move(settled.error()));
      return std::move(*deferred_);
    });
  }

  // Reads only, and without the advisory lock: such a transaction never
  // waits for a writer, and REPEATABLE READ keeps one snapshot throughout.
  Result<> beginSnapshot() override {
    return timed(false, [&]() -> Result<> {
      if (auto ok = reconnectIfBroken(); !ok) return ok;
      PgResult r = runText("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
      if (!r || PQresultStatus(r.get()) != PGRES_COMMAND_OK) {
        Error e = error(r.get());
        undoOpenTransaction();
        return fail(e.wrap("beginning a snapshot"));
      }
      inTransaction_ = true;
      return {};
    });
  }

  Result<> commit() override {
    return timed(false, [&]() -> Result<> {
      inTransaction_ = false;
      if (!usable()) {
        drop();
        return fail(lost("lost the connection to the database before the commit; the transaction was rolled back"));
      }
      PgResult r;
      if (sent_.empty()) {
        commitSent_ = true;
        r = runText("COMMIT");
      } else {
        // The statements held back and the COMMIT in one round trip. After a
        // failed one the server skips the COMMIT; the transaction is then
        // rolled back, and that first failure is the commit's error.
        if (auto ok = sendText("COMMIT"); !ok) {
          drop();
          return fail(lost("lost the connection to the database before the commit; the transaction was rolled back"));
        }
        commitSent_ = true;
        auto answers = collect();
        if (!usable())
          return fail(lost("lost the connection to the database during the commit; its outcome is unknown"));
        for (std::size_t i = 0; i + 1 < answers.size(); ++i) {
          if (answers[i]) continue;
          undoOpenTransaction();
          return fail(std::move(answers[i].error()));
        }
        if (!answers.back()) return fail(std::move(answers.back().error()).wrap("committing"));
        r = std::move(*answers.back());
      }
      if (!r || PQresultStatus(r.get()) != PGRES_COMMAND_OK) {
        if (!usable())
          return fail(lost("lost the connection to the database during the commit; its outcome is unknown"));
        return fail(error(r.get()).wrap("committing"));
      }
      // COMMIT of a transaction the server had aborted answers ROLLBACK.
      if (std::string_view(PQcmdStatus(r.get())) != "COMMIT")
        return fail(Error::internal("the server rolled the transaction back"));
      return {};
    });
  }

  Result<> rollback() override {
    return timed(true, [&]() -> Result<> {
      inTransaction_ = false;
      if (!usable()) {  // the server discards it with the connection
        drop();
        return {};
      }
      PgResult r;
      if (sent_.empty()) {
        r = runText("ROLLBACK");
      } else if (syncPoint() && sendText("ROLLBACK")) {
        auto answers = collect();  // whatever the statements before it answered, this undoes them
        if (answers.back()) r = std::move(*answers.back());
      }
      if (r && PQresultStatus(r.get()) == PGRES_COMMAND_OK) return {};
      if (!usable()) {
        drop();
        return {};
      }
      return fail(error(r.get()).wrap("rolling back"));
    });
  }

  uint64_t roundTrips() const override { return trips_; }

  Result<> close() override {
    if (conn_ != nullptr) PQfinish(conn_);
    conn_ = nullptr;
    sent_.clear();
    cache_.clear();
    return {};
  }

 private:
  struct Prepared {
    std::string name;
    std::vector<Oid> types;
  };

  static inline const std::string kLock = "SELECT pg_advisory_xact_lock(" + std::to_string(kTransactionLockKey) + ")";

  // ---- deadlines ----

  // Runs one call of the interface with a deadline. Calls made inside it
  // share its deadline. A call that gave up fails with "storage is not
  // answering", except a rollback: its transaction ends with the
  // connection, which the next call makes anew.
  template <class F>
  std::invoke_result_t<F> timed(bool cleanup, F&& call) {
    if (depth_ > 0) return call();
    struct Depth {
      int& d;
      explicit Depth(int& depth) : d(depth) { ++d; }
      ~Depth() { --d; }
    } depth(depth_);
    deadline_ = deadlineFor(health_->limit(), cleanup);
    started_ = Clock::now();
    gaveUp_ = false;
    commitSent_ = false;
    StoreHealth::Waiting waiting(waits_);
    auto result = call();
    if (!gaveUp_ || cleanup) return result;
    health_->noAnswer();
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_);
    if (commitSent_) {
      const std::string why = "PostgreSQL did not answer a COMMIT before its deadline: whether the transaction was"
                              " stored is unknown";
      logTimestamped("cindervale: " + why);
      return fail(notAnswering(why + " (waited " + std::to_string(waited.count()) + " ms)"));
    }
    return fail(notAnswering("no answer from PostgreSQL within " + std::to_string(waited.count()) + " ms"));
  }

  // Before a rollback that cleans up inside a call: time for it, unless the
  // call already gave up (its connection is then given up too).
  void cleanupTime() {
    if (!gaveUp_) deadline_ = std::max(deadline_, Clock::now() + kRollbackGrace);
  }

  // Ends a transaction the server may have begun when a begin or a commit
  // failed half-way.
  void undoOpenTransaction() {
    if (!usable() || PQtransactionStatus(conn_) == PQTRANS_IDLE) return;
    cleanupTime();
    (void)runText("ROLLBACK");
  }

  // Asks the server to end what it is doing for this connection.
  void cancel() {
    PGcancel* c = PQgetCancel(conn_);
    if (c == nullptr) return;
    std::thread([c] {
      char why[256];
      (void)PQcancel(c, why, sizeof why);
      PQfreeCancel(c);
    }).detach();
  }

  // Waits until libpq holds a whole result, so that PQgetResult returns at
  // once, sending what is still buffered meanwhile. At the deadline the
  // statement is cancelled and its answer awaited kRollbackGrace longer;
  // after that the connection is given up. False when nothing may be read
  // (the connection is then out of step); true also when the connection
  // failed, which reading reports.
  bool await() {
    for (;;) {
      if (PQstatus(conn_) != CONNECTION_OK) return true;
      const int flushed = PQflush(conn_);
      if (flushed < 0) {
        if (PQstatus(conn_) != CONNECTION_OK) return true;
        outOfStep_ = true;
        return false;
      }
      if (flushed == 0 && PQisBusy(conn_) == 0) return true;
      const auto now = Clock::now();
      if (now >= deadline_) {
        if (gaveUp_) {
          outOfStep_ = true;
          return false;
        }
        gaveUp_ = true;
        cancel();
        deadline_ = now + kRollbackGrace;
        continue;
      }
      const int socket = PQsocket(conn_);
      if (socket < 0) return true;
      pollfd p{socket, static_cast<short>(POLLIN | (flushed == 1 ? POLLOUT : 0)), 0};
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - now).count();
      const int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 60'000)));
      if (n < 0 && errno != EINTR) {
        outOfStep_ = true;
        return false;
      }
      if (n > 0 && (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0) (void)PQconsumeInput(conn_);
    }
  }

  // The results of what was sent outside a pipeline, as PQexec gives them:
  // the last one, or the first failure; none when the wait was given up.
  PgResult lastResult() {
    ++trips_;
    PgResult kept;
    bool failed = false;
    while (await()) {
      PGresult* r = PQgetResult(conn_);
      if (r == nullptr) return kept;
      if (failed) {
        PQclear(r);
        continue;
      }
      const ExecStatusType status = PQresultStatus(r);
      failed = status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE;
      kept.reset(r);
    }
    return PgResult();
  }

  // A text without arguments (several statements when it has them), by the
  // simple protocol.
  PgResult runText(const std::string& sql) {
    if (PQsendQuery(conn_, sql.c_str()) != 1) return PgResult();
    return lastResult();
  }

  // ---- failures ----

  // The failure a result (or, without one, the connection) reports. A
  // statement the server ended at its statement_timeout, or a lock it did
  // not get in time, is the store not answering; a failure of the storage
  // itself is reported to the store's health.
  Error error(const PGresult* r) const {
    const char* primary = r != nullptr ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    if (primary == nullptr) {
      std::string text = oneLine(PQerrorMessage(conn_));
      if (text.empty()) text = "the PostgreSQL server did not answer";
      if (!gaveUp_) health_->fault(text);
      return Error::internal(text);
    }
    const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
    const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    std::string text = severity != nullptr ? std::string(severity) + ": " : std::string();
    text += primary;
    if (state != nullptr) text += std::string(" (SQLSTATE ") + state + ")";
    const std::string_view code = state != nullptr ? state : "";
    if (code == "57014" || code == "55P03") {
      health_->noAnswer();
      return notAnswering("PostgreSQL ended a statement that waited past the limit: " + std::string(primary));
    }
    if (storageFault(code)) health_->fault(text);
    return Error::internal(text);
  }

  // Classes of SQLSTATE that tell of the server or its storage, not of the
  // statement: insufficient resources (a full disk), system errors,
  // internal errors, connection failures, shutdowns, and a server that only
  // reads (a standby).
  static bool storageFault(std::string_view code) {
    return code.starts_with("53") || code.starts_with("58") || code.starts_with("XX") || code.starts_with("08") ||
           code.starts_with("57P") || code == "25006";
  }

  // A lost connection: reported to the store's health.
  Error lost(std::string text) const {
    health_->fault(text);
    return Error::internal(std::move(text));
  }

  // Reads whatever the server sent while the connection was idle: after a
  // server restart that is a termination notice and the end of the stream,
  // which marks the connection broken before anything is sent on it.
  void notice() {
    for (int i = 0; i < 8 && PQstatus(conn_) == CONNECTION_OK; ++i) {
      pollfd p{PQsocket(conn_), POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) return;
      if (PQconsumeInput(conn_) == 0) return;
    }
  }

  // Connected, and in step with the server.
  bool usable() const { return PQstatus(conn_) == CONNECTION_OK && !outOfStep_; }

  // A connection that is lost or out of step is made anew (by the call's
  // deadline), without waiting for its old answers.
  Result<> reconnectIfBroken() {
    if (conn_ == nullptr) return fail(Error::internal("the database is closed"));
    notice();
    if (usable()) return {};
    drop();
    outOfStep_ = false;
    cache_.clear();  // prepared statements belong to the old session
    ++trips_;
    if (PQresetStart(conn_) != 1) return fail(unreachable());
    for (PostgresPollingStatusType step = PGRES_POLLING_WRITING;
         step != PGRES_POLLING_OK && step != PGRES_POLLING_FAILED; step = PQresetPoll(conn_)) {
      const auto now = Clock::now();
      if (now >= deadline_) {
        gaveUp_ = true;
        return fail(unreachable());
      }
      pollfd p{PQsocket(conn_), static_cast<short>(step == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - now).count();
      if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 60'000))) < 0 && errno != EINTR) break;
    }
    if (PQpipelineStatus(conn_) != PQ_PIPELINE_OFF) (void)PQexitPipelineMode(conn_);
    if (PQstatus(conn_) != CONNECTION_OK) return fail(unreachable());
    return startSession();
  }

  Error unreachable() const {
    return lost("cannot reach the Postgres database: " + scrubDSN(oneLine(PQerrorMessage(conn_)), url_));
  }

  // Forgets what was sent on a connection that is lost (its answers will
  // never come) and leaves pipeline mode.
  void drop() {
    sent_.clear();
    if (firstPending_) {
      firstPending_ = false;
      deferred_ = fail(Error::internal("lost the connection to the database during the transaction"));
    }
    if (PQpipelineStatus(conn_) != PQ_PIPELINE_OFF) (void)PQexitPipelineMode(conn_);
  }

  // Outside a transaction a broken connection is re-established; inside
  // one the transaction is gone with it, and the statement fails.
  Result<> ready() {
    if (conn_ == nullptr) return fail(Error::internal("the database is closed"));
    if (!inTransaction_) return reconnectIfBroken();
    if (!usable()) {
      drop();
      return fail(lost("lost the connection to the database during the transaction"));
    }
    return {};
  }

  Result<> simple(const std::string& sql) {
    PgResult r = runText(sql);
    ExecStatusType status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) return fail(error(r.get()));
    return {};
  }

  Result<const Prepared*> prepared(std::string_view sql) {
    if (auto it = cache_.find(sql); it != cache_.end()) return &it->second;
    // Preparing waits for the server, which a pipeline in flight does not
    // allow: its answers come first.
    if (auto ok = settle(); !ok) return fail(std::move(ok.error()));
    // Past the cache limit the unnamed statement is used, prepared anew each time.
    const bool keep = cache_.size() < kStatementCacheLimit;
    Prepared p{keep ? "cv" + std::to_string(++names_) : std::string(), {}};
    std::string text = toPostgres(sql);
    PgResult r;
    if (PQsendPrepare(conn_, p.name.c_str(), text.c_str(), 0, nullptr) == 1) r = lastResult();
    if (!r || PQresultStatus(r.get()) != PGRES_COMMAND_OK) return fail(error(r.get()));
    PgResult d;
    if (PQsendDescribePrepared(conn_, p.name.c_str()) == 1) d = lastResult();
    if (!d || PQresultStatus(d.get()) != PGRES_COMMAND_OK) return fail(error(d.get()));
    for (int i = 0; i < PQnparams(d.get()); ++i) p.types.push_back(PQparamtype(d.get(), i));
    if (!keep) {
      unnamed_ = std::move(p);
      return &unnamed_;
    }
    return &cache_.emplace(std::string(sql), std::move(p)).first->second;
  }

  // The prepared statement and its arguments, converted for its parameters.
  Result<std::pair<const Prepared*, Params>> preparedWithArgs(std::string_view sql, std::span<const Value> args) {
    auto p = prepared(sql);
    if (!p) return fail(std::move(p.error()));
    const Prepared& stmt = **p;
    if (stmt.types.size() != args.size())
      return fail(Error::internal("the statement takes " + std::to_string(stmt.types.size()) + " arguments, " +
                                  std::to_string(args.size()) + " given"));
    Params params;
    for (std::size_t i = 0; i < args.size(); ++i)
      if (auto ok = params.add(args[i], stmt.types[i]); !ok) return fail(std::move(ok.error()));
    return std::pair{&stmt, std::move(params)};
  }

  // A statement's failure; a plan invalidated by a schema change, or a
  // statement the session no longer knows, is prepared again next time.
  Error failure(const PGresult* r, std::string_view sql) {
    const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    if (state != nullptr && (std::string_view(state) == "0A000" || std::string_view(state) == "26000"))
      if (auto it = cache_.find(sql); it != cache_.end()) cache_.erase(it);
    return error(r);
  }

  Result<PgResult> execute(std::string_view sql, std::span<const Value> args) {
    if (auto ok = ready(); !ok) return fail(std::move(ok.error()));
    auto stmt = preparedWithArgs(sql, args);
    if (!stmt) return fail(std::move(stmt.error()));
    const auto& [p, params] = *stmt;
    if (!sent_.empty()) {
      if (auto ok = send(*p, params, sql); !ok) return fail(std::move(ok.error()));
      return outcome(collect(), false);
    }
    PgResult r;
    if (PQsendQueryPrepared(conn_, p->name.c_str(), params.size(), params.values(), params.lengths(), params.formats(),
                            0) == 1)
      r = lastResult();
    ExecStatusType status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return r;
    return fail(failure(r.get(), sql));
  }

  // ---- the pipeline ----

  Result<> pipeline() {
    if (PQpipelineStatus(conn_) == PQ_PIPELINE_OFF && PQenterPipelineMode(conn_) != 1) return fail(error(nullptr));
    return {};
  }

  // Puts a prepared statement, or a text without arguments, into the
  // pipeline; it goes out with the next sync point.
  Result<> send(const Prepared& stmt, const Params& params, std::string_view sql) {
    if (auto ok = pipeline(); !ok) return ok;
    if (PQsendQueryPrepared(conn_, stmt.name.c_str(), params.size(), params.values(), params.lengths(),
                            params.formats(), 0) != 1)
      return lostWhileSending();
    sent_.push_back(Sent{std::string(sql), false});
    return {};
  }
  Result<> sendText(const std::string& sql) {
    if (auto ok = pipeline(); !ok) return ok;
    if (PQsendQueryParams(conn_, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) != 1)
      return lostWhileSending();
    sent_.push_back(Sent{sql, false});
    return {};
  }
  // A sync point, which also sends everything put into the pipeline.
  Result<> syncPoint() {
    if (auto ok = pipeline(); !ok) return ok;
    if (PQpipelineSync(conn_) != 1) return lostWhileSending();
    sent_.push_back(Sent{{}, true});
    return {};
  }
  Result<> lostWhileSending() {
    Error e = error(nullptr);
    if (PQstatus(conn_) != CONNECTION_OK) {
      drop();
      return fail(lost("lost the connection to the database during the transaction: " + e.message));
    }
    return fail(std::move(e));
  }

  // Nothing more comes from a server that has gone, or whose answer did not
  // come in time. An answer out of step leaves the rest impossible to tell
  // apart: the session is given up (and the transaction with it) as if it
  // were lost.
  Error unanswered() {
    std::string why = oneLine(PQerrorMessage(conn_));
    if (PQstatus(conn_) == CONNECTION_OK) {
      outOfStep_ = true;
      if (gaveUp_) return Error::internal("no answer from the PostgreSQL server in time");
      return Error::internal("unexpected answer from the PostgreSQL server" + (why.empty() ? "" : ": " + why));
    }
    return lost("lost the connection to the database during the transaction" + (why.empty() ? "" : ": " + why));
  }

  // The answer to one statement: its result and the end of its results.
  Result<PgResult> answer(std::string_view sql) {
    if (!await()) return fail(unanswered());
    PgResult r(PQgetResult(conn_));
    if (!r || PQresultStatus(r.get()) == PGRES_PIPELINE_SYNC) return fail(unanswered());
    while (await()) {
      PGresult* more = PQgetResult(conn_);
      if (more == nullptr) break;
      PQclear(more);
    }
    switch (PQresultStatus(r.get())) {
      case PGRES_COMMAND_OK:
      case PGRES_TUPLES_OK: return r;
      case PGRES_PIPELINE_ABORTED: return fail(Error::internal("not run: an earlier statement failed"));
      default: return fail(failure(r.get(), sql));
    }
  }

  // Ends what was sent with a sync point (unless it ends with one), reads
  // every answer in order, one per statement, and leaves pipeline mode: one
  // round trip, whatever the number of statements.
  std::vector<Result<PgResult>> collect() {
    std::vector<Result<PgResult>> answers;
    if (sent_.empty()) return answers;
    if (!sent_.back().sync && !syncPoint()) {
      for (const Sent& s : sent_)
        if (!s.sync) answers.push_back(fail(lost("lost the connection to the database during the transaction")));
      sent_.clear();
      drop();
      return answers;
    }
    ++trips_;
    for (const Sent& s : sent_) {
      if (!usable()) {
        if (!s.sync) answers.push_back(fail(unanswered()));
        continue;
      }
      if (!s.sync) {
        answers.push_back(answer(s.sql));
        continue;
      }
      PgResult r(await() ? PQgetResult(conn_) : nullptr);
      if (!r || PQresultStatus(r.get()) != PGRES_PIPELINE_SYNC) {
        Error e = unanswered();
        // The statement whose answer this was is not known: the last one
        // stands for it.
        if (!answers.empty() && answers.back()) answers.back() = fail(std::move(e));
      }
    }
    sent_.clear();
    keepFirst(answers);
    if (usable()) (void)PQexitPipelineMode(conn_);
    else drop();
    return answers;
  }

  // After beginDeferred, the first answers are the BEGIN's, the lock's and
  // the first query's: its rows, or the first failure among the three.
  void keepFirst(const std::vector<Result<PgResult>>& answers) {
    if (!firstPending_) return;
    firstPending_ = false;
    lostAtBegin_ = PQstatus(conn_) != CONNECTION_OK && (answers.empty() || !answers[0]);
    for (std::size_t i = 0; i < 3; ++i) {
      if (i >= answers.size()) {
        deferred_ = fail(Error::internal("lost the connection to the database during the transaction"));
        return;
      }
      if (!answers[i]) {
        deferred_ = fail(answers[i].error());
        return;
      }
    }
    deferred_ = rowsOf(answers[2]->get(), 0);
  }

  // Waits for what was sent once the pipeline holds kHeldBackLimit
  // statements: the server answers while it reads, and a client that sends
  // without ever reading would fill both directions of the connection and
  // wait for ever.
  Result<> makeRoom() {
    if (sent_.size() < kHeldBackLimit) return {};
    return settle();
  }

  // Waits for everything sent; the first failure among it.
  Result<> settle() {
    for (auto& a : collect())
      if (!a) return fail(std::move(a.error()));
    return {};
  }

  // What a waiting call reports: the first failure, in the order the server
  // ran the statements, else the last statement's result; a rollback that
  // succeeded (`undoes`) reports its own success.
  Result<PgResult> outcome(std::vector<Result<PgResult>> answers, bool undoes) {
    if (undoes && answers.back()) return std::move(answers.back());
    for (auto& a : answers)
      if (!a) return fail(std::move(a.error()));
    return std::move(answers.back());
  }

  // A statement in the pipeline, or a sync point.
  struct Sent {
    std::string sql;
    bool sync = false;
  };

  PGconn* conn_;
  std::string url_;
  std::string setup_;
  bool inTransaction_ = false;
  bool outOfStep_ = false;  // an answer came that was not the one expected, or none came in time
  uint64_t names_ = 0;
  uint64_t trips_ = 0;
  std::vector<Sent> sent_;  // what is in the pipeline, its answers still to be read
  std::unordered_map<std::string, Prepared, TextHash, std::equal_to<>> cache_;
  Prepared unnamed_;
  // The call in progress (see timed).
  int depth_ = 0;
  Clock::time_point deadline_;
  Clock::time_point started_;
  bool gaveUp_ = false;      // its deadline passed and the statement was cancelled
  bool commitSent_ = false;  // it sent a COMMIT
  // beginDeferred's BEGIN, lock and query are in the pipeline, unanswered;
  // once answered, the query's rows or their failure.
  bool firstPending_ = false;
  bool lostAtBegin_ = false;  // see lostAtBegin
  Result<Rows> deferred_;
};

void ignoreNotice(void*, const char*) {}

// One parameter of a connection URL or string as libpq reads it; empty
// when it is not set or the text does not parse.
std::string urlParameter(const std::string& dsn, std::string_view name) {
  PQconninfoOption* parsed = PQconninfoParse(dsn.c_str(), nullptr);
  if (parsed == nullptr) return {};
  std::string value;
  for (const PQconninfoOption* o = parsed; o->keyword != nullptr; ++o)
    if (name == o->keyword && o->val != nullptr) value = o->val;
  PQconninfoFree(parsed);
  return value;
}

}  // namespace

Result<std::unique_ptr<Database>> openPostgres(std::string_view url, std::shared_ptr<StoreHealth> health) {
  if (!health) health = std::make_shared<StoreHealth>();
  const std::string dsn(url);
  const auto limit = health->limit();
  // Connecting may take the store limit, within the 2 to 10 seconds libpq
  // is given by default here.
  const auto seconds = std::clamp<int64_t>(std::chrono::ceil<std::chrono::seconds>(limit).count(), 2, 10);
  const std::string connectTimeout = std::to_string(seconds);
  // The time-out is set by a statement at the start of each session rather
  // than as a startup option, which connection poolers refuse; a time-out
  // the URL's own options set wins.
  std::string setup;
  if (urlParameter(dsn, "options").find("statement_timeout") == std::string::npos)
    setup = "SET statement_timeout = " + std::to_string(limit.count());
  // Defaults first; the URL's own parameters override them, and the client
  // encoding is always this. Keepalives notice a vanished server.
  const char* keys[] = {"connect_timeout", "keepalives_idle", "keepalives_interval", "keepalives_count",
                        "dbname",          "client_encoding", nullptr};
  const char* values[] = {connectTimeout.c_str(), "30", "10", "3", dsn.c_str(), "UTF8", nullptr};
  PGconn* conn = PQconnectdbParams(keys, values, 1);
  if (conn == nullptr) return fail(Error::internal("cannot reach the Postgres database: out of memory"));
  if (PQstatus(conn) != CONNECTION_OK) {
    std::string why = scrubDSN(oneLine(PQerrorMessage(conn)), dsn);
    PQfinish(conn);
    return fail(Error::internal("cannot reach the Postgres database: " + why));
  }
  PQsetNoticeProcessor(conn, ignoreNotice, nullptr);
  auto connection = std::make_unique<PgConnection>(conn, dsn, std::move(setup), std::move(health));
  if (auto r = connection->startSession(); !r) return fail(r.error());
  auto db = std::make_unique<Database>(std::move(connection));
  if (auto ping = db->query("SELECT 1"); !ping)
    return fail(Error::internal("cannot reach the Postgres database: " + scrubDSN(ping.error().message, dsn)));
  return db;
}

}  // namespace cv::db
