// The interface each store implements behind Database and Transaction.
#pragma once

#include "db/database.h"

namespace cv::db::detail {

class Connection {
 public:
  virtual ~Connection() = default;
  virtual Store store() const = 0;

  // One statement with arguments, in SQLite's dialect.
  virtual Result<int64_t> exec(std::string_view sql, std::span<const Value> args) = 0;
  virtual Result<Rows> query(std::string_view sql, std::span<const Value> args, std::size_t limit) = 0;
  // A text of several statements without arguments.
  virtual Result<> script(std::string_view sql) = 0;
  // A statement without arguments or rows (SAVEPOINT and the like).
  virtual Result<> command(std::string_view sql) = 0;

  virtual Result<> begin() = 0;
  virtual Result<> commit() = 0;
  virtual Result<> rollback() = 0;
  virtual Result<> close() = 0;

  // Whether the storage is still the one opened (see Database::checkStorage).
  virtual Result<> checkStorage() { return {}; }

  // How often the connection has waited for a server's answer.
  virtual uint64_t roundTrips() const { return 0; }
};

}  // namespace cv::db::detail
