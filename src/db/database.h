// The vault's database: one SQLite file or one PostgreSQL database behind a
// single connection. Statements are written once, in SQLite's dialect with
// "?" placeholders; the PostgreSQL store rewrites them (toPostgres). Read
// connections (openReader) may sit beside the writing one; each reads
// through snapshots, which never wait for a writer nor keep one waiting.
//
// A Database is not thread-safe: its owner serialises every use (the vault
// lock, or a reader's own). A Transaction must end before its Database is
// destroyed.
//
// Errors are cv::Error values of kind Internal, except where a function says
// otherwise, and Unavailable ("storage is not answering") for a wait that
// passed its deadline (db/deadline.h): every wait for the store ends by one. A statement error inside a transaction leaves the transaction
// failed on both stores (as PostgreSQL does): it refuses further statements
// until it is rolled back, or rolled back to a savepoint.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "common/time.h"
#include "db/deadline.h"
#include "db/pgtext.h"

namespace cv::db {

enum class Store { Sqlite, Postgres };
enum class Type { Null, Integer, Real, Text, Blob };

// One argument or column value. Booleans become the integers 1 and 0,
// instants their Unix nanoseconds; an empty optional becomes NULL. Unsigned values above INT64_MAX wrap.
class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(std::nullopt_t) {}
  template <std::integral T>
  Value(T v) : v_(static_cast<int64_t>(v)) {}
  template <std::floating_point T>
  Value(T v) : v_(static_cast<double>(v)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(Bytes b) : v_(std::move(b)) {}
  Value(ByteView b) : v_(Bytes(b.begin(), b.end())) {}
  // An instant is stored as its Unix nanoseconds.
  Value(Instant t) : v_(unixNanos(t)) {}
  template <class T>
  Value(const std::optional<T>& o) {
    if (o) *this = Value(*o);
  }

  Type type() const { return static_cast<Type>(v_.index()); }
  bool isNull() const { return type() == Type::Null; }

  // Read with SQLite's conversions: NULL gives 0, "" or no bytes; numbers
  // give their decimal text; text and blobs give their bytes, and a decimal
  // text its number (0 when it is not one).
  int64_t integer() const;
  double real() const;
  std::string text() const;
  Bytes blob() const;

  // The bytes of a text or blob without a copy; empty for other types.
  std::string_view bytes() const;

  bool operator==(const Value&) const = default;

 private:
  std::variant<std::monostate, int64_t, double, std::string, Bytes> v_;
};

// One result row, read by column index. An index past the end reads as NULL.
class Row {
 public:
  Row() = default;
  explicit Row(std::vector<Value> values) : values_(std::move(values)) {}

  std::size_t size() const { return values_.size(); }
  const Value& operator[](std::size_t i) const;
  bool isNull(std::size_t i) const { return (*this)[i].isNull(); }
  int64_t integer(std::size_t i) const { return (*this)[i].integer(); }
  double real(std::size_t i) const { return (*this)[i].real(); }
  std::string text(std::size_t i) const { return (*this)[i].text(); }
  Bytes blob(std::size_t i) const { return (*this)[i].blob(); }

  const std::vector<Value>& values() const { return values_; }

 private:
  std::vector<Value> values_;
};

using Rows = std::vector<Row>;

namespace detail {
class Connection;
}

// What can run statements: a Database outside a transaction, or an open
// Transaction. Operations that only read and write take an Executor&, so
// they cannot end the transaction they run in.
class Executor {
 public:
  virtual ~Executor() = default;

  // One statement; returns the number of rows it changed.
  Result<int64_t> exec(std::string_view sql, std::initializer_list<Value> args = {}) {
    return run(sql, {args.begin(), args.size()});
  }
  Result<int64_t> exec(std::string_view sql, const std::vector<Value>& args) { return run(sql, args); }

  // One statement's result rows.
  Result<Rows> query(std::string_view sql, std::initializer_list<Value> args = {}) {
    return fetch(sql, {args.begin(), args.size()}, 0);
  }
  Result<Rows> query(std::string_view sql, const std::vector<Value>& args) { return fetch(sql, args, 0); }

  // The first result row, or nullopt when there is none.
  Result<std::optional<Row>> queryRow(std::string_view sql, std::initializer_list<Value> args = {}) {
    return first(sql, {args.begin(), args.size()});
  }
  Result<std::optional<Row>> queryRow(std::string_view sql, const std::vector<Value>& args) {
    return first(sql, args);
  }

  // A text of one or more statements separated by ";", without arguments,
  // run as one batch (the schema migrations).
  virtual Result<> execScript(std::string_view sql) = 0;

  // One statement whose answer is not needed before the next one is sent
  // (an audit insert). Inside a transaction on PostgreSQL it is sent without
  // waiting (pipeline mode) and answered together with the next call that
  // waits for the server: the next statement, savepoint command, commit or
  // rollback. The server runs it exactly in its place among the
  // transaction's statements. Its failure fails the transaction as any
  // statement's would; it is reported at once where nothing is held back
  // (SQLite, or outside a transaction), else by that next call, which fails
  // with the queued statement's own error (the first failure in the order
  // the server ran them); a queue call that finds many statements held back
  // waits for them first, and may report one. A rollback to a savepoint made
  // before it clears the failure, and a commit after it rolls back instead.
  Result<> queue(std::string_view sql, std::initializer_list<Value> args = {}) {
    return defer(sql, {args.begin(), args.size()});
  }

  virtual Store store() const = 0;
  bool isPostgres() const { return store() == Store::Postgres; }

 protected:
  virtual Result<int64_t> run(std::string_view sql, std::span<const Value> args) = 0;
  // limit 0 reads every row.
  virtual Result<Rows> fetch(std::string_view sql, std::span<const Value> args, std::size_t limit) = 0;
  // queue; by default the statement runs at once.
  virtual Result<> defer(std::string_view sql, std::span<const Value> args);

 private:
  friend class ForwardingExecutor;
  Result<std::optional<Row>> first(std::string_view sql, std::span<const Value> args);
};

// An Executor that runs every statement on another one, for types that
// carry a transaction together with something of their own.
class ForwardingExecutor : public Executor {
 public:
  explicit ForwardingExecutor(Executor& inner) : inner_(&inner) {}

  Result<> execScript(std::string_view sql) override { return inner_->execScript(sql); }
  Store store() const override { return inner_->store(); }

 protected:
  Result<int64_t> run(std::string_view sql, std::span<const Value> args) override { return inner_->run(sql, args); }
  Result<Rows> fetch(std::string_view sql, std::span<const Value> args, std::size_t limit) override {
    return inner_->fetch(sql, args, limit);
  }
  Result<> defer(std::string_view sql, std::span<const Value> args) override { return inner_->defer(sql, args); }

 private:
  Executor* inner_;
};

class Transaction;

class Database final : public Executor {
 public:
  explicit Database(std::unique_ptr<detail::Connection> connection);
  ~Database() override;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Opens a transaction. On PostgreSQL it first takes the advisory lock
  // 1668677633 (pg_advisory_xact_lock), so transactions of every process
  // sharing the database run one at a time; a connection found broken is
  // re-established here. On SQLite it is BEGIN IMMEDIATE. Only one
  // transaction is open at a time.
  Result<Transaction> begin();
  // begin, then `query` (without arguments) as the transaction's first
  // statement, its rows put into `rows`; on PostgreSQL the begin, the lock
  // and the query travel in one round trip. When the query fails, the
  // transaction is rolled back and the query's error returned.
  Result<Transaction> begin(std::string_view query, Rows& rows);

  // Opens a read snapshot: every read through it sees the store as of one
  // moment, the newest commit before it began included, and nothing
  // committed later. It takes no advisory lock and no write lock: on SQLite
  // a deferred BEGIN pinned at once by a first read, on PostgreSQL BEGIN
  // ISOLATION LEVEL REPEATABLE READ READ ONLY. End it with rollback (or let
  // it go out of scope). Only one transaction is open at a time.
  Result<Transaction> snapshot();

  // Rolls back an open transaction and closes the connection.
  Result<> close();

  // An error when the SQLite file (or its write-ahead log) was removed or
  // replaced since it was opened: writes would then go to a file that no
  // longer has a name, and be lost when the process ends. Every commit
  // checks this first and fails instead. Always fine on PostgreSQL.
  Result<> checkStorage();
  // The same check as a function that any thread may call at any time,
  // also while the connection is in use or after it was closed: it looks
  // only at the files' names (under a small lock of its own), never at the
  // connection.
  std::function<Result<>()> storageCheck();

  // How often the connection has sent something and waited for the answer
  // (statements sent together count once); always 0 on SQLite, which has no
  // server. For measurements.
  uint64_t roundTrips() const;

  // What this connection tells about the store, shared with the others
  // opened with the same StoreHealth.
  const std::shared_ptr<StoreHealth>& health() const;

  Result<> execScript(std::string_view sql) override;
  Store store() const override;

 protected:
  Result<int64_t> run(std::string_view sql, std::span<const Value> args) override;
  Result<Rows> fetch(std::string_view sql, std::span<const Value> args, std::size_t limit) override;

 private:
  friend class Transaction;
  Result<Transaction> start(bool snapshot);
  Result<> usable() const;

  std::unique_ptr<detail::Connection> conn_;
  bool inTransaction_ = false;
  uint64_t serial_ = 0;  // numbers transactions, so a stale handle is recognised
};

// An open transaction. Destroying one that is still open rolls it back.
class Transaction final : public Executor {
 public:
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&& other) noexcept;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() override;

  // Commits. A failed transaction is rolled back instead and an error
  // returned. The transaction is finished either way.
  Result<> commit();
  // Rolls back; succeeds also when the connection was lost, since the server
  // then discarded the transaction.
  Result<> rollback();

  // SAVEPOINT, RELEASE SAVEPOINT and ROLLBACK TO SAVEPOINT. Names are SQL
  // identifiers ([A-Za-z_][A-Za-z0-9_]*). Rolling back to a savepoint clears
  // a failure and keeps the savepoint; release it afterwards.
  Result<> savepoint(std::string_view name);
  Result<> release(std::string_view name);
  Result<> rollbackTo(std::string_view name);
  // SAVEPOINT and RELEASE SAVEPOINT held back as queue holds statements
  // back: their failure is reported by the next call that waits. A later
  // rollbackTo fails when the savepoint it names was never made.
  Result<> queueSavepoint(std::string_view name);
  Result<> queueRelease(std::string_view name);
  // Whether queue holds statements back (the default) or runs them at once,
  // for code whose failures must be reported before it hands the
  // transaction on. The savepoint commands above are not affected.
  void holdBack(bool on) { holdBack_ = on; }

  // Open and not failed. A queued statement's failure counts once the call
  // that reports it has returned.
  bool active() const;
  // Open but refusing statements after an error.
  bool failed() const;
  // Whether a statement other than a SELECT changed something in it (one
  // held back by queue counts as having changed something).
  bool wrote() const { return wrote_; }

  Result<> execScript(std::string_view sql) override;
  Store store() const override;

 protected:
  Result<int64_t> run(std::string_view sql, std::span<const Value> args) override;
  Result<Rows> fetch(std::string_view sql, std::span<const Value> args, std::size_t limit) override;
  Result<> defer(std::string_view sql, std::span<const Value> args) override;

 private:
  friend class Database;
  Transaction(Database* db, uint64_t serial) : db_(db), serial_(serial) {}
  bool open() const;
  Result<> usable() const;
  template <class T>
  Result<T> note(Result<T> r);
  Result<> savepointCommand(std::string_view verb, std::string_view name, bool held = false);
  void written(std::string_view sql);

  Database* db_ = nullptr;
  uint64_t serial_ = 0;
  bool failed_ = false;
  bool holdBack_ = true;
  bool wrote_ = false;
};

// True when the location names a PostgreSQL database ("postgres://" or
// "postgresql://", case-sensitive); anything else is a SQLite file path.
bool isPostgresLocation(std::string_view location);

// Opens the vault's database. A file location with `create` set must not
// exist yet (AlreadyExists "already exists: <path>"); the file is then made
// exclusively with permission 0600 before SQLite opens it. Without `create`
// the file must exist (NotFound "not found: <path>"). A PostgreSQL location
// with `create` must hold no vault yet (AlreadyExists "...: that database
// already holds a vault"); without it, it must hold one (NotFound "...: that
// database holds no vault; run init first").
//
// Each opener takes the StoreHealth its connection reports to and whose
// limit bounds its waits; without one it makes its own with the default.
Result<std::unique_ptr<Database>> openDB(std::string_view location, bool create,
                                         std::shared_ptr<StoreHealth> health = {});

// The SQLite file branch of openDB: write-ahead logging, foreign keys on, a
// busy wait for another connection's write lock of 5000 ms at most (and
// never past the deadline), synchronous FULL, one connection.
Result<std::unique_ptr<Database>> openSqlite(const std::string& path, bool create,
                                             std::shared_ptr<StoreHealth> health = {});

// A read connection to the vault's store, beside the one that writes: on
// SQLite a read-only connection to the file (openSqliteReadOnly), which
// sees every commit of the writer at its next read transaction; on
// PostgreSQL a connection of its own (openPostgres). Read through snapshot().
Result<std::unique_ptr<Database>> openReader(std::string_view location, std::shared_ptr<StoreHealth> health = {});

// ---- offline tools ----
// Opens an existing SQLite vault file for reading only (no schema change,
// no journal mode change); a live server may go on writing meanwhile.
Result<std::unique_ptr<Database>> openSqliteReadOnly(const std::string& path,
                                                     std::shared_ptr<StoreHealth> health = {});
// Opens a SQLite file that anyone may have written, for reading only, with
// nothing of its schema trusted: views and triggers do not run, functions
// with side effects are refused wherever the schema would call them,
// defensive mode is on, every cell's size is checked as it is read, and a
// statement is interrupted ("interrupted") once it has run
// `stepsPerStatement` virtual machine steps, so that a file made to keep a
// reader busy forever cannot.
inline constexpr uint64_t kUntrustedStatementSteps = 100'000'000;
Result<std::unique_ptr<Database>> openSqliteUntrusted(const std::string& path,
                                                      uint64_t stepsPerStatement = kUntrustedStatementSteps);
// Copies a live SQLite vault to `to`, created exclusively with permission
// 0600, as one consistent snapshot through SQLite's online backup; the copy
// is a self-contained file made durable before success is reported. On
// failure nothing is left at `to`.
Result<void> backupSqlite(const std::string& from, const std::string& to);

// Connects to a PostgreSQL database by URL and checks it answers. Failures
// read "cannot reach the Postgres database: <reason>", with the URL and its
// password scrubbed from the reason. The session's statement_timeout is the
// store limit (unless the URL sets options of its own): the server ends a
// statement that runs longer. A commit that waits for a synchronous standby
// is not ended that way; the client's own deadline cancels it, and its
// outcome is then unknown.
Result<std::unique_ptr<Database>> openPostgres(std::string_view url, std::shared_ptr<StoreHealth> health = {});

// Fails unless every connection to `url` keeps one server session for its
// life: always so straight to the server, and behind a pooler only in
// session pooling. Its error says why the server needs that. Opens two
// connections of its own for the test and closes them.
Result<void> requireSessionPooling(std::string_view url);

// Whether the PostgreSQL database already holds a vault (a visible table
// named meta).
Result<bool> pgExists(Executor& db);

// A unique or primary-key violation: its text carries "SQLSTATE 23505"
// (PostgreSQL) or "UNIQUE constraint failed" (SQLite).
bool isUniqueViolation(const Error& e);

// The advisory lock key every PostgreSQL transaction takes.
inline constexpr int64_t kTransactionLockKey = 1668677633;

}  // namespace cv::db
