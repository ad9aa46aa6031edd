// The vault's read connections: a small pool beside the one connection that
// writes, for the reads that change nothing (authentication, the audit
// walk). Each read runs in a snapshot of its own (db::Database::snapshot) on
// a connection nobody else uses meanwhile; the pool has its own lock and
// never takes the vault lock, so reads go on while an operation or a batch
// holds it, and an operation never waits for a read.
//
// Connections are opened when first needed, up to the pool's size. A long
// read (the audit walk) may hold all but one of them, so short reads always
// find a connection soon. After close() every read fails with "the vault
// is closed"; close() waits for the reads in flight, which may watch
// stopping() to end early.
#pragma once

#include <atomic>
#include <condition_variable>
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

namespace cv::vault {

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
  // (so that a long read leaves one for the others) and at most four.
  static std::size_t defaultSize();

  // Runs `read` in a snapshot on a free connection, waiting for one when all
  // are busy; the read's error, a connection's error, or "the vault is
  // closed". The snapshot is rolled back afterwards: reads change nothing.
  Result<void> run(const Read& read, Length length = Length::Short);

  // Refuses new reads, waits for those in flight and closes the
  // connections. Idempotent.
  void close();
  // Set once close() has begun: long reads stop early when they see it.
  const std::atomic<bool>& stopping() const { return stopping_; }

 private:
  Result<std::unique_ptr<db::Database>> take(Length length);
  void give(std::unique_ptr<db::Database> connection, Length length);

  Opener open_;
  const std::size_t size_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::unique_ptr<db::Database>> idle_;
  std::size_t opened_ = 0;  // idle, in use or being opened
  std::size_t long_ = 0;    // long reads in flight
};

}  // namespace cv::vault
