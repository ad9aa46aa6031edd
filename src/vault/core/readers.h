// The vault's read connections, beside the one connection that writes, for
// the reads that change nothing: a pool for the short reads
// (authentication, one secret's past) and connections of their own for the
// long ones (the audit walk, listings, exports, a secret's history). The
// pools never take the vault lock, so reads go on while an operation or a
// batch holds it, and an operation never waits for a read.
//
// A short read runs its statements on a connection outside any
// transaction: each statement sees every commit made before it. It takes
// whichever short connection is free first, and when none is, waits for the
// first that becomes free; it never waits for a long read, which runs on
// the long pool. A long read runs in one snapshot (db::Database::snapshot):
// either inside run(), or held by its caller (hold()) for as long as the
// caller keeps the Held, across threads if need be. A reader that reads now
// and then over a long time (a listing while its answer is written) holds a
// Pin instead, which keeps no connection.
//
// Connections are opened when first needed and kept for the next read;
// one whose snapshot could not be started or ended is dropped. A wait for a
// connection gives up at the caller's time ("storage is not answering").
// After close() every read fails with "the vault is closed"; close() waits
// for the reads in flight and for every Held and Pin to be given back, and
// long reads may watch stopping() to end early.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/error.h"
#include "db/database.h"
#include "db/deadline.h"

namespace cv::vault::core {

class Readers {
 public:
  using Opener = std::function<Result<std::unique_ptr<db::Database>>()>;
  using Read = std::function<Result<void>(db::Executor&)>;
  enum class Length { Short, Long };

  // `open` makes one read connection; it is called from the reading
  // threads. `size` connections serve the short reads, and twice as many at
  // most the long ones.
  Readers(Opener open, std::size_t size);
  ~Readers();
  Readers(const Readers&) = delete;
  Readers& operator=(const Readers&) = delete;

  // The short pool's size for this machine: one connection per core, at
  // least two and at most four.
  static std::size_t defaultSize();

  // A long read's snapshot on a connection of the long pool, held until
  // destroyed (or moved from); usable from one thread at a time.
  class Held {
   public:
    Held(Held&& other) noexcept
        : readers_(std::exchange(other.readers_, nullptr)),
          connection_(std::move(other.connection_)),
          snapshot_(std::move(other.snapshot_)) {}
    Held& operator=(Held&&) = delete;
    // Ends the snapshot and gives the connection back.
    ~Held();
    db::Executor& executor() { return *snapshot_; }

   private:
    friend class Readers;
    Held(Readers& readers, std::unique_ptr<db::Database> connection, db::Transaction snapshot)
        : readers_(&readers), connection_(std::move(connection)), snapshot_(std::move(snapshot)) {}

    Readers* readers_;  // none once moved from
    std::unique_ptr<db::Database> connection_;
    std::optional<db::Transaction> snapshot_;
  };

  // Keeps close() waiting until destroyed (or moved from), without a
  // connection: for a reader that goes on with short reads now and then,
  // as a listing does while its answer is written.
  class Pin {
   public:
    Pin(Pin&& other) noexcept : readers_(std::exchange(other.readers_, nullptr)) {}
    Pin& operator=(Pin&&) = delete;
    ~Pin();

   private:
    friend class Readers;
    explicit Pin(Readers& readers) : readers_(&readers) {}
    Readers* readers_;  // none once moved from
  };

  // Runs `read` on a free connection of its length's pool, waiting until
  // `until` for one; returns the read's error, a connection's error,
  // "storage is not answering" when none was free in time, or "the vault
  // is closed".
  Result<void> run(const Read& read, Length length, db::Clock::time_point until);
  // A snapshot on a connection of the long pool, waiting until `until` for
  // one.
  Result<Held> hold(db::Clock::time_point until);
  // A Pin, unless close() has begun.
  Result<Pin> pin();

  // Refuses new reads, waits for those in flight and every Held, and
  // closes the connections. Idempotent.
  void close();
  // Set once close() has begun: long reads stop early when they see it.
  const std::atomic<bool>& stopping() const { return stopping_; }

 private:
  struct Pool {
    std::size_t size = 0;
    std::size_t lent = 0;                              // under mu_: taken and not given back
    std::vector<std::unique_ptr<db::Database>> idle;  // under mu_: opened and free
  };
  // A free connection of `pool` (opened when the pool has room and none is
  // free), waiting until `until`.
  Result<std::unique_ptr<db::Database>> take(Pool& pool, db::Clock::time_point until);
  // Puts a connection back; none when it was dropped.
  void give(Pool& pool, std::unique_ptr<db::Database> connection);

  Opener open_;
  std::mutex mu_;
  std::condition_variable freed_;  // a connection was given back, or close() began
  Pool short_;                     // under mu_
  Pool long_;                      // under mu_
  std::size_t pins_ = 0;           // under mu_
  std::atomic<bool> stopping_{false};
};

}  // namespace cv::vault::core
