/*
 * Decides whether a statement may reach the store's Connection and keeps track of what it did
 * there. Database and Transaction share one connection: Database refuses direct statements while a
 * transaction is open, and a Transaction counts as open only while its serial matches the
 * Database's. A statement passes usable, goes to the connection, and its result is then examined:
 * a failure inside a transaction blocks further statements until a rollback, and a successful
 * commit after a write is reported to StoreHealth. Value and Row convert the cells that come back,
 * and the openers at the end pick the store from the location.
 */
#include "db/database.h"

#include <charconv>
#include <cmath>

#include "db/connection.h"

namespace cv::db {
namespace {

// The whole text must be the number: "12" gives 12, while "12abc", " 12" and "" give 0. A number
// too large for T also gives 0, not the nearest limit.
template <class T>
T parseNumber(std::string_view s) {
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() ? v : T{};
}

// Without a precision, to_chars writes the shortest text that reads back as the same double, so
// 0.1 gives "0.1". It adds no terminating zero, hence the string built from the two ends.
std::string decimal(double d) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  return ec == std::errc() ? std::string(buf, end) : std::string();
}

// A call that would start after the thread's deadline (its time went in
// waiting for earlier store work) is refused before the store is reached.
Result<> inTime(StoreHealth& health) {
  const auto deadline = Deadline::current();
  // A thread without a deadline is never refused here.
  if (!deadline || Clock::now() < *deadline) return {};
  health.noAnswer();
  return fail(notAnswering("the operation's time ran out while it waited for earlier store work"));
}

// The name ends up between double quotes in the SQL text. As no quote character passes this test,
// savepointCommand needs no escaping. "a1" and "_x" pass; "1a", "a-b" and "" do not.
bool validSavepointName(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

}  // namespace

// Whether a statement only reads: it begins with SELECT. Anything else
// (INSERT, DELETE ... RETURNING, DDL) counts as a write once it changed a
// row (a statement that changed none may never reach the storage).
bool readsOnly(std::string_view sql) {
  // Opening parentheses are skipped along with white space, so "(SELECT 1)" is recognised as a
  // read.
  const std::size_t start = sql.find_first_not_of(" \t\r\n(");
  if (start == std::string_view::npos) return true;
  sql.remove_prefix(start);
  constexpr std::string_view select = "select";
  if (sql.size() < select.size()) return false;
  // Setting bit 0x20 lowers an ASCII capital: 'S' is 0x53 and becomes 0x73, 's'. Only the start of
  // the text is compared, so a query that begins with WITH is treated as a possible write.
  for (std::size_t i = 0; i < select.size(); ++i)
    if ((sql[i] | 0x20) != select[i]) return false;
  return true;
}

// ---- Value and Row ----

std::string_view Value::bytes() const {
  // The view points into this Value and is valid only while the Value lives unchanged.
  if (auto* s = std::get_if<std::string>(&v_)) return *s;
  if (auto* b = std::get_if<Bytes>(&v_)) return {reinterpret_cast<const char*>(b->data()), b->size()};
  return {};
}

int64_t Value::integer() const {
  switch (type()) {
    case Type::Integer: return std::get<int64_t>(v_);
    case Type::Real: {
      double d = std::get<double>(v_);
      if (std::isnan(d)) return 0;
      // The constant rounds to 2^63 as a double, one more than INT64_MAX, so >= is needed to catch
      // it. Converting an out-of-range or NaN double to int64_t is undefined, hence the checks
      // before the cast, which drops the fraction: -1.9 gives -1.
      if (d >= 9223372036854775807.0) return INT64_MAX;
      if (d <= -9223372036854775808.0) return INT64_MIN;
      return static_cast<int64_t>(d);
    }
    case Type::Text:
    // A text with a fraction is not a whole number to the parser: "1.5" gives 0 here, though a
    // Real of 1.5 gives 1.
    case Type::Blob: return parseNumber<int64_t>(bytes());
    case Type::Null: break;
  }
  return 0;
}

double Value::real() const {
  switch (type()) {
    case Type::Integer: return static_cast<double>(std::get<int64_t>(v_));
    case Type::Real: return std::get<double>(v_);
    case Type::Text:
    case Type::Blob: return parseNumber<double>(bytes());
    case Type::Null: break;
  }
  return 0;
}

std::string Value::text() const {
  switch (type()) {
    case Type::Integer: return std::to_string(std::get<int64_t>(v_));
    case Type::Real: return decimal(std::get<double>(v_));
    case Type::Text: return std::get<std::string>(v_);
    case Type::Blob: return std::string(bytes());
    case Type::Null: break;
  }
  return {};
}

// Types other than Blob go through text(): the integer 12 becomes the two bytes '1' and '2', and
// NULL becomes no bytes.
Bytes Value::blob() const {
  if (auto* b = std::get_if<Bytes>(&v_)) return *b;
  std::string s = text();
  return Bytes(s.begin(), s.end());
}

const Value& Row::operator[](std::size_t i) const {
  // The return type is a reference, so the NULL for a missing column must outlive the call; one
  // shared constant serves for that.
  static const Value null;
  return i < values_.size() ? values_[i] : null;
}

// ---- Executor ----

Result<std::optional<Row>> Executor::first(std::string_view sql, std::span<const Value> args) {
  // fetch is virtual, so the checks of the Database or Transaction behind this Executor apply here
  // too. The limit of 1 asks for no more than the row that is returned.
  auto rows = fetch(sql, args, 1);
  if (!rows) return fail(std::move(rows.error()));
  // No row is a success holding nullopt, distinct from the error above.
  if (rows->empty()) return std::optional<Row>();
  return std::optional<Row>(std::move(rows->front()));
}

Result<> Executor::defer(std::string_view sql, std::span<const Value> args) {
  // Goes through the virtual run and drops only the row count, so a failure inside a transaction
  // still marks it failed.
  auto r = run(sql, args);
  if (!r) return fail(std::move(r.error()));
  return {};
}

// ---- Database ----

Database::Database(std::unique_ptr<detail::Connection> connection) : conn_(std::move(connection)) {}

// After an explicit close this does nothing, because close returns early once conn_ is gone. An
// error has nobody to go to here and is dropped.
Database::~Database() { (void)close(); }

Store Database::store() const { return conn_ ? conn_->store() : Store::Sqlite; }

Result<> Database::usable() const {
  if (!conn_) return fail(Error::internal("the database is closed"));
  // There is one connection, so a statement sent directly now would run inside the open
  // transaction without that Transaction noting its failure or its writes.
  if (inTransaction_) return fail(Error::internal("a transaction is open: run statements through it"));
  return inTime(*conn_->health());
}

const std::shared_ptr<StoreHealth>& Database::health() const {
  // The result is a reference, so a closed database needs an object that lasts; this one is shared
  // by all closed databases and tied to no store.
  static const std::shared_ptr<StoreHealth> none = std::make_shared<StoreHealth>();
  return conn_ ? conn_->health() : none;
}

Result<Transaction> Database::begin() { return start(false); }

Result<Transaction> Database::snapshot() { return start(true); }

Result<Transaction> Database::start(bool snapshot) {
  if (auto ok = usable(); !ok) return fail(std::move(ok.error()));
  if (auto ok = snapshot ? conn_->beginSnapshot() : conn_->begin(); !ok) return fail(std::move(ok.error()));
  // Set only once the store has begun, so a failed begin leaves the Database usable. The new
  // serial makes older handles stale: after transaction 1 ends and 2 begins, handle 1 no longer
  // matches and its destructor cannot roll back 2.
  inTransaction_ = true;
  return Transaction(this, ++serial_);
}

Result<Transaction> Database::begin(std::string_view query, Rows& rows) {
  if (auto ok = usable(); !ok) return fail(std::move(ok.error()));
  // beginWith rolls back by itself when the query fails, so inTransaction_ stays false on that
  // path and `rows` is left untouched.
  auto first = conn_->beginWith(query);
  if (!first) return fail(std::move(first.error()));
  rows = std::move(*first);
  inTransaction_ = true;
  return Transaction(this, ++serial_);
}

Result<Transaction> Database::beginDeferred(std::string_view query) {
  if (auto ok = usable(); !ok) return fail(std::move(ok.error()));
  // Success may only mean that the begin and the query were held back. Their failure can then
  // surface at the next call that waits, and the rows are collected through
  // Transaction::firstRows.
  if (auto ok = conn_->beginDeferred(query); !ok) return fail(std::move(ok.error()));
  inTransaction_ = true;
  return Transaction(this, ++serial_);
}

Result<> Database::close() {
  if (!conn_) return {};
  if (inTransaction_) {
    (void)conn_->rollback();
    // Makes a Transaction handle that is still around count as finished, so its destructor leaves
    // the connection alone.
    inTransaction_ = false;
  }
  auto r = conn_->close();
  // The connection is given up even when closing it reported an error; later calls then find the
  // database closed.
  conn_.reset();
  return r;
}

Result<> Database::checkStorage() {
  // Does not go through usable, so the check also works while a transaction is open or after the
  // thread's deadline.
  if (!conn_) return fail(Error::internal("the database is closed"));
  return conn_->checkStorage();
}

uint64_t Database::roundTrips() const { return conn_ ? conn_->roundTrips() : 0; }

std::function<Result<>()> Database::storageCheck() {
  if (!conn_) return [] { return Result<>(fail(Error::internal("the database is closed"))); };
  return conn_->storageCheck();
}

Result<int64_t> Database::run(std::string_view sql, std::span<const Value> args) {
  if (auto ok = usable(); !ok) return fail(std::move(ok.error()));
  auto r = conn_->exec(sql, args);
  if (r && *r > 0 && !readsOnly(sql)) conn_->health()->wrote();  // committed on its own
  return r;
}

Result<Rows> Database::fetch(std::string_view sql, std::span<const Value> args, std::size_t limit) {
  if (auto ok = usable(); !ok) return fail(std::move(ok.error()));
  auto r = conn_->query(sql, args, limit);
  // There is no count of changed rows here, so returned rows stand for a change, as with DELETE
  // ... RETURNING.
  if (r && !r->empty() && !readsOnly(sql)) conn_->health()->wrote();
  return r;
}

Result<> Database::execScript(std::string_view sql) {
  if (auto ok = usable(); !ok) return fail(std::move(ok.error()));
  return conn_->script(sql);
}

// ---- Transaction ----

Transaction::Transaction(Transaction&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      serial_(other.serial_),
      failed_(other.failed_),
      holdBack_(other.holdBack_),
      wrote_(other.wrote_) {}

Transaction& Transaction::operator=(Transaction&& other) noexcept {
  // The transaction held so far is rolled back before its handle is overwritten; afterwards
  // nothing would refer to it. The source loses its db_, so its own destructor does nothing.
  if (this != &other) {
    (void)rollback();
    db_ = std::exchange(other.db_, nullptr);
    serial_ = other.serial_;
    failed_ = other.failed_;
    holdBack_ = other.holdBack_;
    wrote_ = other.wrote_;
  }
  return *this;
}

Transaction::~Transaction() { (void)rollback(); }

bool Transaction::open() const {
  // False for a moved-from handle, a closed database, a finished transaction, and one whose
  // Database has since begun another.
  return db_ != nullptr && db_->conn_ && db_->inTransaction_ && db_->serial_ == serial_;
}

bool Transaction::active() const { return open() && !failed_; }
bool Transaction::failed() const { return open() && failed_; }

Store Transaction::store() const { return db_ != nullptr ? db_->store() : Store::Sqlite; }

// open() must come first: the last line reaches through db_ and conn_, which it has shown to be
// set.
Result<> Transaction::usable() const {
  if (!open()) return fail(Error::internal("the transaction is finished"));
  if (failed_)
    return fail(Error::internal("the transaction failed on an earlier statement: roll back, or roll back to a savepoint"));
  return inTime(*db_->conn_->health());
}

void Transaction::written(std::string_view sql) {
  // Stays set for the life of the transaction. rollbackTo does not clear it, so writes undone by a
  // savepoint still count.
  if (!wrote_ && !readsOnly(sql)) wrote_ = true;
}

// Takes the results of calls passed on to the connection. A refusal by usable returns earlier, so
// running out of time before a statement is sent does not mark the transaction failed.
template <class T>
Result<T> Transaction::note(Result<T> r) {
  if (!r) failed_ = true;
  return r;
}

Result<int64_t> Transaction::run(std::string_view sql, std::span<const Value> args) {
  if (auto ok = usable(); !ok) return fail(std::move(ok.error()));
  auto r = note(db_->conn_->exec(sql, args));
  if (r && *r > 0) written(sql);
  return r;
}

Result<Rows> Transaction::fetch(std::string_view sql, std::span<const Value> args, std::size_t limit) {
  if (auto ok = usable(); !ok) return fail(std::move(ok.error()));
  auto r = note(db_->conn_->query(sql, args, limit));
  if (r && !r->empty()) written(sql);
  return r;
}

Result<> Transaction::defer(std::string_view sql, std::span<const Value> args) {
  // The inherited version ends in run, which makes the same checks and notes the result itself.
  if (!holdBack_) return Executor::defer(sql, args);
  if (auto ok = usable(); !ok) return fail(std::move(ok.error()));
  // A held-back statement gives no row count, so it is counted as a write before its outcome is
  // known.
  written(sql);
  return note(db_->conn_->queue(sql, args));
}

Result<> Transaction::execScript(std::string_view sql) {
  if (auto ok = usable(); !ok) return fail(std::move(ok.error()));
  written(sql);
  return note(db_->conn_->script(sql));
}

Result<> Transaction::commit() {
  if (!open()) return fail(Error::internal("the transaction is finished"));
  if (failed_) {
    (void)rollback();
    return fail(Error::internal("the transaction failed on an earlier statement and was rolled back"));
  }
  // Nothing of the commit has been sent yet, so the transaction can still be rolled back and its
  // outcome is certain.
  if (auto ok = inTime(*db_->conn_->health()); !ok) {
    (void)rollback();
    return ok;
  }
  // Cleared before the commit is sent, so the handle is finished whatever the answer: the
  // destructor sends no rollback after a failed commit, and a second commit is refused.
  db_->inTransaction_ = false;
  auto r = db_->conn_->commit();
  if (r && wrote_) db_->conn_->health()->wrote();
  return r;
}

Result<> Transaction::rollback() {
  // Rolling back a finished transaction is a success, which lets the destructor and move
  // assignment call this without checking.
  if (!open()) return {};
  db_->inTransaction_ = false;
  return db_->conn_->rollback();
}

bool Transaction::lostAtBegin() const { return db_ != nullptr && db_->conn_->lostAtBegin(); }

Result<Rows> Transaction::firstRows() {
  // Asks for open() only, not usable(), so neither an earlier failure nor a passed deadline stops
  // this call.
  if (!open()) return fail(Error::internal("the transaction is finished"));
  return note(db_->conn_->firstRows());
}

Result<> Transaction::savepointCommand(std::string_view verb, std::string_view name, bool held) {
  // The callers treat this error like one from the store, so an invalid name also leaves the
  // transaction failed.
  if (!validSavepointName(name)) return fail(Error::internal("invalid savepoint name \"" + std::string(name) + "\""));
  // Quoted, so that names which are keywords (INNER, USER) work too.
  std::string sql(verb);
  sql += '"';
  sql += name;
  sql += '"';
  return held ? db_->conn_->queueCommand(sql) : db_->conn_->command(sql);
}

Result<> Transaction::queueSavepoint(std::string_view name) {
  if (auto ok = usable(); !ok) return fail(std::move(ok.error()));
  return note(savepointCommand("SAVEPOINT ", name, true));
}

Result<> Transaction::queueRelease(std::string_view name) {
  if (auto ok = usable(); !ok) return fail(std::move(ok.error()));
  return note(savepointCommand("RELEASE SAVEPOINT ", name, true));
}

Result<> Transaction::savepoint(std::string_view name) {
  if (auto ok = usable(); !ok) return fail(std::move(ok.error()));
  return note(savepointCommand("SAVEPOINT ", name));
}

Result<> Transaction::release(std::string_view name) {
  if (auto ok = usable(); !ok) return fail(std::move(ok.error()));
  return note(savepointCommand("RELEASE SAVEPOINT ", name));
}

Result<> Transaction::rollbackTo(std::string_view name) {
  // usable() would refuse a failed transaction, and this is the call that recovers one. It also
  // skips the deadline check.
  if (!open()) return fail(Error::internal("the transaction is finished"));
  auto r = savepointCommand("ROLLBACK TO SAVEPOINT ", name);
  // Works both ways: success clears an earlier failure, and an error marks even a healthy
  // transaction failed.
  failed_ = !r;
  return r;
}

// ---- Opening ----

bool isPostgresLocation(std::string_view location) {
  return location.starts_with("postgres://") || location.starts_with("postgresql://");
}

Result<std::unique_ptr<Database>> openDB(std::string_view location, bool create, std::shared_ptr<StoreHealth> health) {
  if (!isPostgresLocation(location)) return openSqlite(std::string(location), create, std::move(health));

  auto db = openPostgres(location, std::move(health));
  if (!db) return db;
  // A PostgreSQL database exists before the vault does, so `create` is judged by the meta table,
  // not by the location. Nothing is created here, and an early return closes the new connection
  // with `db`.
  auto exists = pgExists(**db);
  if (!exists) return fail(std::move(exists.error()));
  if (create && *exists) return fail(ErrorKind::AlreadyExists, "that database already holds a vault");
  if (!create && !*exists) return fail(ErrorKind::NotFound, "that database holds no vault; run init first");
  return db;
}

Result<std::unique_ptr<Database>> openReader(std::string_view location, std::shared_ptr<StoreHealth> health) {
  // Unlike openDB, this does not check that the database holds a vault.
  if (isPostgresLocation(location)) return openPostgres(location, std::move(health));
  return openSqliteReadOnly(std::string(location), std::move(health));
}

Result<bool> pgExists(Executor& db) {
  // to_regclass gives NULL for a name it cannot find where a plain cast would raise an error, so a
  // missing table reads as false and an error means the query itself failed.
  auto row = db.queryRow("SELECT to_regclass('meta')::text");
  if (!row) return fail(std::move(row.error()));
  return row->has_value() && !(*row)->isNull(0);
}

bool isUniqueViolation(const Error& e) {
  // The error's text is all there is to go by, so code that rewords store errors must keep these
  // two phrases.
  return e.message.find("SQLSTATE 23505") != std::string::npos ||
         e.message.find("UNIQUE constraint failed") != std::string::npos;
}

}  // namespace cv::db
