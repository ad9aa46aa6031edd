// The vault's store: its database behind one writing connection and the
// vault lock that serialises every use of that connection, the read pool
// beside it (core/readers.h), the clock (core/clock.h), the schema with its
// migrations, and what the store's health looks like.
//
// Nothing outside the core reaches the writing connection or the lock: an
// operation runs in the envelope (core/envelope.h), which takes the lock and
// hands the operation a core::Tx; a read that needs no lock runs on the read
// pool through read(). The store is made by Store::Init (a new vault) and
// opened by core::Core (core/core.h), which also unseals the keys.
//
// Locks, in the order they may be taken: the vault lock (mu_) first, then
// the envelope's queue lock (Envelope::queueMu_), then the store health's
// own lock (db::StoreHealth). The read pool's connection locks are never
// taken by a holder of the vault lock, nor the vault lock by a reader.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "common/error.h"
#include "db/deadline.h"
#include "vault/core/clock.h"
#include "vault/core/readers.h"

namespace cv::db {
class Database;
class Executor;
class StoreHealth;
}  // namespace cv::db

namespace cv::vault {

// What Init hands to the operator, once.
struct Bootstrap {
  std::string unsealKey;
  std::string clientID;
  std::string clientSecret;
};

namespace core {

inline constexpr int kSchemaVersion = 11;

class Store {
 public:
  // Creates a vault at a location that holds none yet: the schema, the
  // first unseal recipient, the audit signer, the built-in roles, the first
  // administrator with one credential, and the log's first entry.
  static Result<Bootstrap> Init(const std::string& location);

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  bool postgres() const { return postgres_; }
  // Set once the store has begun to close.
  bool closed() const { return closed_; }
  Clock& clock() { return clock_; }
  const Clock& clock() const { return clock_; }
  // The longest any store operation may take; past it the caller gets
  // ErrorKind::Unavailable, "storage is not answering".
  std::chrono::milliseconds limit() const { return mu_.limit(); }

  // Whether the store is still the one that was opened: an error once the
  // SQLite file was removed or replaced under the running process. Takes no
  // vault lock and never waits for one: it looks at the files' names only.
  Result<void> CheckStorage();
  // CheckStorage, and whether the store answers and takes writes: an error
  // while a store operation has waited longer than the store limit, and
  // from a wait that gave up or a failing write (a full disk) until a write
  // succeeds again. While it is an error the store is probed with a
  // harmless write every second, so that it recovers without traffic.
  // Never waits.
  Result<void> CheckHealth();

  // How often the writing connection has waited for the server (for
  // measurements; always 0 on SQLite). Takes the vault lock.
  uint64_t roundTrips() const;

  // Runs `read` on one of the read connections, never under the vault lock
  // (core/readers.h: a short read's statements each see every commit before
  // them and have the store limit as a whole; a long read is one snapshot,
  // its statements each with the limit). "the vault is closed" once the
  // store is closing.
  Result<void> read(const Readers::Read& read, Readers::Length length = Readers::Length::Short);
  // Set once the store has begun to close: a long read ends early on it.
  const std::atomic<bool>& stopping() const;

  // A PostgreSQL session advisory lock on the writing connection: held by
  // one process at a time, released by release() or with the connection.
  // On SQLite, with one process, it is always acquired.
  class SessionLock {
   public:
    SessionLock(SessionLock&& other) noexcept : store_(std::exchange(other.store_, nullptr)), key_(other.key_) {}
    SessionLock& operator=(SessionLock&&) = delete;
    ~SessionLock() { release(); }
    // Releases it now, also while the store is closing.
    void release();

   private:
    friend class Store;
    SessionLock(Store* store, int64_t key) : store_(store), key_(key) {}
    Store* store_;  // none for SQLite, or once released
    int64_t key_;
  };
  std::optional<SessionLock> trySessionLock(int64_t key);

 private:
  friend class Core;
  friend class Envelope;

  explicit Store(Clock::Source now);

  // While the store is in trouble, a write that changes nothing (taking
  // mu_, with the store limit).
  void probe();
  // Starts the read pool and the prober (once opened).
  void start(const std::string& location);
  // Ends the prober and the reads, then, under mu_, runs `lastly` and
  // closes the writing connection. Idempotent.
  Result<void> close(const std::function<void()>& lastly);

  // The vault lock: its holder's store work has the store limit from the
  // moment it asked for it (db::StoreMutex). It guards the writing
  // connection below and every statement on it, the clock's floor and last
  // instant, the envelope's carried audit head (Envelope::head_, headTx_)
  // and the keys' project-key cache (Keys::projectKeys_). Taken by the
  // envelope, by probe() and the session lock, and by close().
  mutable db::StoreMutex mu_;
  std::unique_ptr<db::Database> db_;  // under mu_: the writing connection, none once closed
  bool postgres_ = false;             // set when opened, before any thread may use the store
  Clock clock_;                       // its floor and last instant under mu_
  // Set when opened and kept until destroyed: each has a lock of its own,
  // or none, and may be used from any thread.
  std::shared_ptr<db::StoreHealth> health_;
  std::unique_ptr<Readers> readers_;
  std::function<Result<void>()> storageCheck_;  // the store's own, callable from any thread
  std::atomic<bool> closed_{false};             // set once close() has begun
  std::jthread prober_;
};

}  // namespace core
}  // namespace cv::vault
