// The vault's read connections: a small pool beside the one connection that
// writes, for the reads that change nothing (authentication, the audit
// walk). Each connection has its own lock, held by one read at a time; the
// pool never takes the vault lock, so reads go on while an operation or a
// batch holds it, and an operation never waits for a read.
//
// A short read runs its statements on the connection outside any
// transaction: each statement sees every commit made before it. A long read
// runs in one snapshot (db::Database::snapshot), and long reads never hold
// the first connection, which stays for the short ones.
//
// Connections are opened when first needed. After close() every read fails
// with "the vault is closed"; close() waits for the reads in flight, which
// may watch stopping() to end early.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "common/error.h"

namespace cv::db {
class Database;
class Executor;
}  // namespace cv::db

namespace cv::vault::core {

class Readers {
 public:
  using Opener = std::function<Result<std::unique_ptr<db::Database>>()>;
  using Read = std::function<Result<void>(db::Executor&)>;
  enum class Length { Short, Long };

  // `open` makes one read connection; it is called from the reading threads.
  Readers(Opener open, std::size_t size);
  ~Readers();
  Readers(const Readers&) = delete;
  Readers& operator=(const Readers&) = delete;

  // The pool size for this machine: one connection per core, at least two
  // (one that long reads leave free) and at most four.
  static std::size_t defaultSize();

  // Runs `read` on a free connection, waiting for one when all are busy;
  // returns the read's error, a connection's error, or "the vault is closed".
  Result<void> run(const Read& read, Length length = Length::Short);

  // Refuses new reads, waits for those in flight and closes the
  // connections. Idempotent.
  void close();
  // Set once close() has begun: long reads stop early when they see it.
  const std::atomic<bool>& stopping() const { return stopping_; }

 private:
  struct Slot {
    std::mutex mu;  // held by the read using the connection
    std::unique_ptr<db::Database> connection;
    bool closed = false;
  };
  Result<void> runOn(Slot& slot, const Read& read, Length length);

  Opener open_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::atomic<bool> stopping_{false};
};

}  // namespace cv::vault::core
