// The PostgreSQL store: one libpq connection. Statements arrive in SQLite's
// dialect, are rewritten by toPostgres and prepared once per text; every
// transaction takes the vault's advisory lock first. Statements whose
// answers can wait are held back in libpq's pipeline mode and travel with
// the next statement that waits (see PgConnection).
#include <libpq-fe.h>
#include <poll.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_map>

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
class PgConnection final : public detail::Connection {
 public:
  PgConnection(PGconn* conn, std::string url) : conn_(conn), url_(std::move(url)) {}
  ~PgConnection() override { (void)close(); }

  Store store() const override { return Store::Postgres; }

  Result<int64_t> exec(std::string_view sql, std::span<const Value> args) override {
    auto r = execute(sql, args);
    if (!r) return fail(std::move(r.error()));
    const char* n = PQcmdTuples(r->get());
    int64_t count = 0;
    std::from_chars(n, n + std::strlen(n), count);
    return count;
  }

  Result<Rows> query(std::string_view sql, std::span<const Value> args, std::size_t limit) override {
    auto r = execute(sql, args);
    if (!r) return fail(std::move(r.error()));
    return rowsOf(r->get(), limit);
  }

  Result<> queue(std::string_view sql, std::span<const Value> args) override {
    if (!inTransaction_) {
      auto r = exec(sql, args);
      if (!r) return fail(std::move(r.error()));
      return {};
    }
    if (auto ok = ready(); !ok) return ok;
    if (auto ok = makeRoom(); !ok) return ok;
    auto stmt = preparedWithArgs(sql, args);
    if (!stmt) return fail(std::move(stmt.error()));
    return send(*stmt->first, stmt->second, sql);
  }

  Result<> script(std::string_view sql) override {
    if (auto ok = ready(); !ok) return ok;
    // A text of several statements cannot go into a pipeline.
    if (auto ok = settle(); !ok) return ok;
    // A simple-protocol query, so several statements run as one batch.
    return simple(toPostgres(sql));
  }

  Result<> command(std::string_view sql) override {
    if (auto ok = ready(); !ok) return ok;
    if (sent_.empty()) return simple(std::string(sql));
    const bool undoes = sql.starts_with("ROLLBACK");
    Result<> sent = undoes ? syncPoint() : Result<>();
    if (sent) sent = sendText(std::string(sql));
    if (!sent) return sent;
    auto last = outcome(collect(), undoes);
    if (!last) return fail(std::move(last.error()));
    return {};
  }

  Result<> queueCommand(std::string_view sql) override {
    if (!inTransaction_) return command(sql);
    if (auto ok = ready(); !ok) return ok;
    if (auto ok = makeRoom(); !ok) return ok;
    return sendText(std::string(sql));
  }

  Result<> begin() override {
    // Nothing has happened yet when BEGIN fails on a lost connection, so it
    // is safe to try once more on a new one.
    for (int attempt = 0;; ++attempt) {
      if (auto ok = reconnectIfBroken(); !ok) return ok;
      PgResult r(waited(PQexec(conn_, kBeginWithLock.c_str())));
      if (r && PQresultStatus(r.get()) == PGRES_TUPLES_OK) {
        inTransaction_ = true;
        return {};
      }
      Error e = error(r.get());
      if (PQstatus(conn_) == CONNECTION_BAD && attempt == 0) continue;
      if (PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) != PQTRANS_IDLE)
        PgResult(waited(PQexec(conn_, "ROLLBACK")));
      return fail(e.wrap("beginning a transaction"));
    }
  }

  // BEGIN, the lock and the query in one pipeline. Like BEGIN alone, the
  // whole is tried once more on a new connection when the old one turns out
  // to be lost: nothing of the transaction can have happened yet.
  Result<Rows> beginWith(std::string_view sql) override {
    for (int attempt = 0;; ++attempt) {
      if (auto ok = reconnectIfBroken(); !ok) return fail(std::move(ok.error()));
      auto stmt = prepared(sql);
      if (!stmt) {
        if (PQstatus(conn_) == CONNECTION_BAD && attempt == 0) continue;
        return fail(std::move(stmt.error()));
      }
      if (!(*stmt)->types.empty()) return fail(Error::internal("the first query of a transaction takes no arguments"));
      inTransaction_ = true;
      Result<> sent = sendText("BEGIN");
      if (sent) sent = sendText(kLock);
      if (sent) sent = send(**stmt, Params(), sql);
      std::vector<Result<PgResult>> answers;
      if (sent) answers = collect();
      if (sent && answers[0] && answers[1] && answers[2]) return rowsOf(answers[2]->get(), 0);
      inTransaction_ = false;
      drop();
      if (!usable() && attempt == 0) continue;
      if (usable() && PQtransactionStatus(conn_) != PQTRANS_IDLE) PgResult(waited(PQexec(conn_, "ROLLBACK")));
      if (!sent) return fail(std::move(sent.error()).wrap("beginning a transaction"));
      if (!answers[0]) return fail(std::move(answers[0].error()).wrap("beginning a transaction"));
      if (!answers[1]) return fail(std::move(answers[1].error()).wrap("beginning a transaction"));
      return fail(std::move(answers[2].error()));
    }
  }

  // Reads only, and without the advisory lock: such a transaction never
  // waits for a writer, and REPEATABLE READ keeps one snapshot throughout.
  Result<> beginSnapshot() override {
    if (auto ok = reconnectIfBroken(); !ok) return ok;
    PgResult r(waited(PQexec(conn_, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY")));
    if (!r || PQresultStatus(r.get()) != PGRES_COMMAND_OK) return fail(error(r.get()).wrap("beginning a snapshot"));
    inTransaction_ = true;
    return {};
  }

  Result<> commit() override {
    inTransaction_ = false;
    if (!usable()) {
      drop();
      return fail(Error::internal("lost the connection to the database before the commit; the transaction was rolled back"));
    }
    PgResult r;
    if (sent_.empty()) {
      r.reset(waited(PQexec(conn_, "COMMIT")));
    } else {
      // The statements held back and the COMMIT in one round trip. After a
      // failed one the server skips the COMMIT; the transaction is then
      // rolled back, and that first failure is the commit's error.
      if (auto ok = sendText("COMMIT"); !ok) {
        drop();
        return fail(Error::internal("lost the connection to the database before the commit; the transaction was rolled back"));
      }
      auto answers = collect();
      if (!usable())
        return fail(Error::internal("lost the connection to the database during the commit; its outcome is unknown"));
      for (std::size_t i = 0; i + 1 < answers.size(); ++i) {
        if (answers[i]) continue;
        if (PQtransactionStatus(conn_) != PQTRANS_IDLE) PgResult(waited(PQexec(conn_, "ROLLBACK")));
        return fail(std::move(answers[i].error()));
      }
      if (!answers.back()) return fail(std::move(answers.back().error()).wrap("committing"));
      r = std::move(*answers.back());
    }
    if (!r || PQresultStatus(r.get()) != PGRES_COMMAND_OK) {
      if (PQstatus(conn_) == CONNECTION_BAD)
        return fail(Error::internal("lost the connection to the database during the commit; its outcome is unknown"));
      return fail(error(r.get()).wrap("committing"));
    }
    // COMMIT of a transaction the server had aborted answers ROLLBACK.
    if (std::string_view(PQcmdStatus(r.get())) != "COMMIT")
      return fail(Error::internal("the server rolled the transaction back"));
    return {};
  }

  Result<> rollback() override {
    inTransaction_ = false;
    if (!usable()) {  // the server discards it with the connection
      drop();
      return {};
    }
    PgResult r;
    if (sent_.empty()) {
      r.reset(waited(PQexec(conn_, "ROLLBACK")));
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

  // A blocking call's result, counted as one round trip.
  PGresult* waited(PGresult* r) {
    ++trips_;
    return r;
  }

  Error error(const PGresult* r) const {
    const char* primary = r != nullptr ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    if (primary == nullptr) {
      std::string text = oneLine(PQerrorMessage(conn_));
      return Error::internal(text.empty() ? "the PostgreSQL server did not answer" : text);
    }
    const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
    const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    std::string text = severity != nullptr ? std::string(severity) + ": " : std::string();
    text += primary;
    if (state != nullptr) text += std::string(" (SQLSTATE ") + state + ")";
    return Error::internal(text);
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

  Result<> reconnectIfBroken() {
    if (conn_ == nullptr) return fail(Error::internal("the database is closed"));
    notice();
    if (usable()) return {};
    drop();
    outOfStep_ = false;
    cache_.clear();  // prepared statements belong to the old session
    ++trips_;
    PQreset(conn_);
    if (PQpipelineStatus(conn_) != PQ_PIPELINE_OFF) (void)PQexitPipelineMode(conn_);
    if (PQstatus(conn_) != CONNECTION_OK)
      return fail(Error::internal("cannot reach the Postgres database: " + scrubDSN(oneLine(PQerrorMessage(conn_)), url_)));
    return {};
  }

  // Forgets what was sent on a connection that is lost (its answers will
  // never come) and leaves pipeline mode.
  void drop() {
    sent_.clear();
    if (PQpipelineStatus(conn_) != PQ_PIPELINE_OFF) (void)PQexitPipelineMode(conn_);
  }

  // Outside a transaction a broken connection is re-established; inside
  // one the transaction is gone with it, and the statement fails.
  Result<> ready() {
    if (conn_ == nullptr) return fail(Error::internal("the database is closed"));
    if (!inTransaction_) return reconnectIfBroken();
    if (!usable()) {
      drop();
      return fail(Error::internal("lost the connection to the database during the transaction"));
    }
    return {};
  }

  Result<> simple(const std::string& sql) {
    PgResult r(waited(PQexec(conn_, sql.c_str())));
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
    PgResult r(waited(PQprepare(conn_, p.name.c_str(), text.c_str(), 0, nullptr)));
    if (!r || PQresultStatus(r.get()) != PGRES_COMMAND_OK) return fail(error(r.get()));
    PgResult d(waited(PQdescribePrepared(conn_, p.name.c_str())));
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
    PgResult r(waited(PQexecPrepared(conn_, p->name.c_str(), params.size(), params.values(), params.lengths(),
                                     params.formats(), 0)));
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
      return fail(Error::internal("lost the connection to the database during the transaction: " + e.message));
    }
    return fail(std::move(e));
  }

  // Nothing more comes from a server that has gone. An answer out of step
  // leaves the rest impossible to tell apart: the session is given up (and
  // the transaction with it) as if it were lost.
  Error unanswered() {
    std::string why = oneLine(PQerrorMessage(conn_));
    if (PQstatus(conn_) == CONNECTION_OK) {
      outOfStep_ = true;
      return Error::internal("unexpected answer from the PostgreSQL server" + (why.empty() ? "" : ": " + why));
    }
    return Error::internal("lost the connection to the database during the transaction" +
                           (why.empty() ? "" : ": " + why));
  }

  // The answer to one statement: its result and the end of its results.
  Result<PgResult> answer(std::string_view sql) {
    PgResult r(PQgetResult(conn_));
    if (!r || PQresultStatus(r.get()) == PGRES_PIPELINE_SYNC) return fail(unanswered());
    while (PGresult* more = PQgetResult(conn_)) PQclear(more);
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
        if (!s.sync) answers.push_back(fail(Error::internal("lost the connection to the database during the transaction")));
      sent_.clear();
      drop();
      return answers;
    }
    ++trips_;
    for (const Sent& s : sent_) {
      if (!usable()) {
        if (!s.sync) answers.push_back(fail(Error::internal("lost the connection to the database during the transaction")));
        continue;
      }
      if (!s.sync) {
        answers.push_back(answer(s.sql));
        continue;
      }
      PgResult r(PQgetResult(conn_));
      if (!r || PQresultStatus(r.get()) != PGRES_PIPELINE_SYNC) {
        Error e = unanswered();
        // The statement whose answer this was is not known: the last one
        // stands for it.
        if (!answers.empty() && answers.back()) answers.back() = fail(std::move(e));
      }
    }
    sent_.clear();
    if (usable()) (void)PQexitPipelineMode(conn_);
    else drop();
    return answers;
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
  bool inTransaction_ = false;
  bool outOfStep_ = false;  // an answer came that was not the one expected
  uint64_t names_ = 0;
  uint64_t trips_ = 0;
  std::vector<Sent> sent_;  // what is in the pipeline, its answers still to be read
  std::unordered_map<std::string, Prepared, TextHash, std::equal_to<>> cache_;
  Prepared unnamed_;
};

void ignoreNotice(void*, const char*) {}

}  // namespace

Result<std::unique_ptr<Database>> openPostgres(std::string_view url) {
  const std::string dsn(url);
  // Defaults first; the URL's own parameters override them, and the client
  // encoding is always UTF-8. Keepalives notice a vanished server.
  const char* keys[] = {"connect_timeout", "keepalives_idle", "keepalives_interval", "keepalives_count",
                        "dbname",          "client_encoding", nullptr};
  const char* values[] = {"10", "30", "10", "3", dsn.c_str(), "UTF8", nullptr};
  PGconn* conn = PQconnectdbParams(keys, values, 1);
  if (conn == nullptr) return fail(Error::internal("cannot reach the Postgres database: out of memory"));
  if (PQstatus(conn) != CONNECTION_OK) {
    std::string why = scrubDSN(oneLine(PQerrorMessage(conn)), dsn);
    PQfinish(conn);
    return fail(Error::internal("cannot reach the Postgres database: " + why));
  }
  PQsetNoticeProcessor(conn, ignoreNotice, nullptr);
  auto db = std::make_unique<Database>(std::make_unique<PgConnection>(conn, dsn));
  if (auto ping = db->query("SELECT 1"); !ping)
    return fail(Error::internal("cannot reach the Postgres database: " + scrubDSN(ping.error().message, dsn)));
  return db;
}

}  // namespace cv::db
