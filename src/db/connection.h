// The interface each store implements behind Database and Transaction.
#pragma once

#include "db/database.h"

namespace cv::db::detail {

class Connection {
 public:
  explicit Connection(std::shared_ptr<StoreHealth> health)
      : health_(health ? std::move(health) : std::make_shared<StoreHealth>()) {}
  virtual ~Connection() = default;
  virtual Store store() const = 0;
  const std::shared_ptr<StoreHealth>& health() const { return health_; }

  // One statement with arguments, in SQLite's dialect.
  virtual Result<int64_t> exec(std::string_view sql, std::span<const Value> args) = 0;
  virtual Result<Rows> query(std::string_view sql, std::span<const Value> args, std::size_t limit) = 0;
  // A text of several statements without arguments.
  virtual Result<> script(std::string_view sql) = 0;
  // A statement without arguments or rows (SAVEPOINT and the like).
  virtual Result<> command(std::string_view sql) = 0;

  // A statement whose answer the caller does not wait for: a store that can
  // hold it back sends it with the next call that waits, which then reports
  // its failure. The default runs it at once.
  virtual Result<> queue(std::string_view sql, std::span<const Value> args) {
    auto r = exec(sql, args);
    if (!r) return fail(std::move(r.error()));
    return {};
  }
  // command, held back as queue holds statements back.
  virtual Result<> queueCommand(std::string_view sql) { return command(sql); }

  virtual Result<> begin() = 0;
  // begin, then a query without arguments as the transaction's first
  // statement. When the query fails the transaction is rolled back.
  virtual Result<Rows> beginWith(std::string_view sql) {
    if (auto ok = begin(); !ok) return fail(std::move(ok.error()));
    auto rows = query(sql, {}, 0);
    if (!rows) (void)rollback();
    return rows;
  }

  // beginWith, its rows kept for firstRows (see Database::beginDeferred);
  // a store that holds statements back sends all three with the next call
  // that waits.
  virtual Result<> beginDeferred(std::string_view sql) {
    auto rows = beginWith(sql);
    if (!rows) return fail(std::move(rows.error()));
    first_ = std::move(*rows);
    return {};
  }
  // The rows of beginDeferred's query (once).
  virtual Result<Rows> firstRows() { return std::move(first_); }
  // Whether the connection was found lost by the first call that waited
  // after beginDeferred, before the server answered the BEGIN: nothing of
  // the transaction happened, and it may be run again from its start.
  virtual bool lostAtBegin() const { return false; }

  // A read-only snapshot, without the store's write locks (see
  // Database::snapshot); commit and rollback end it.
  virtual Result<> beginSnapshot() = 0;
  virtual Result<> commit() = 0;
  virtual Result<> rollback() = 0;
  virtual Result<> close() = 0;

  // Whether the storage is still the one opened (see Database::checkStorage).
  virtual Result<> checkStorage() { return {}; }
  // The same, callable from any thread at any time (see Database::storageCheck).
  virtual std::function<Result<>()> storageCheck() {
    return [] { return Result<>{}; };
  }

  // How often the connection has waited for a server's answer.
  virtual uint64_t roundTrips() const { return 0; }

 protected:
  // When a wait that starts now must end: the thread's Deadline, but never
  // later than `most` from now (the store limit unless a caller asks less);
  // a rollback (`cleanup`) ignores the thread's deadline.
  Clock::time_point deadlineFor(std::chrono::milliseconds most, bool cleanup = false) const {
    const Clock::time_point own = Clock::now() + most;
    const auto thread = Deadline::current();
    return cleanup || !thread || *thread > own ? own : *thread;
  }

  std::shared_ptr<StoreHealth> health_;
  StoreHealth::Slot waits_{*health_};  // this connection's wait in progress
  Rows first_;                         // the rows of beginDeferred's query
};

}  // namespace cv::db::detail
