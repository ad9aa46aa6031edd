// Deadlines for store work, and what the store's health looks like from the
// waits on it.
//
// Every wait for a store (a statement's answer, a commit, a lock held by
// another process) ends by a deadline: the calling thread's Deadline when it
// has one, else the store's limit from the start of the call. A call that
// would begin after the thread's deadline fails at once. Past its deadline a
// wait gives up with ErrorKind::Unavailable ("storage is not answering"); a
// rollback is exempt from the thread's deadline, so that a transaction can
// always be ended, and is bounded by kRollbackGrace instead.
//
// StoreHealth collects what the connections of one store saw: waits in
// flight, a wait that gave up, and failures of the storage itself (disk
// full, a read-only server, a lost connection). It is healthy again once a
// transaction that wrote something commits. Every member may be called
// from any thread; none of them waits for the store.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace cv::db {

using Clock = std::chrono::steady_clock;

// The limit of one store operation unless the server is told otherwise.
inline constexpr std::chrono::milliseconds kDefaultStoreLimit{10'000};
// How long a rollback, and the answer to a cancelled statement, may take.
inline constexpr std::chrono::milliseconds kRollbackGrace{1'000};

// The calling thread's deadline for store work while this object lives. A
// later one inside an earlier one keeps the earlier; objects end in the
// reverse order of their making, as scopes do.
class Deadline {
 public:
  explicit Deadline(Clock::time_point at);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // The thread's deadline, if it has one.
  static std::optional<Clock::time_point> current();

 private:
  std::optional<Clock::time_point> outer_;
};

// "storage is not answering: <detail>".
Error notAnswering(std::string_view detail);

class StoreHealth {
 public:
  explicit StoreHealth(std::chrono::milliseconds limit = kDefaultStoreLimit);
  StoreHealth(const StoreHealth&) = delete;
  StoreHealth& operator=(const StoreHealth&) = delete;

  std::chrono::milliseconds limit() const { return limit_; }

  // Where one connection shows its wait in progress (it waits for one
  // thing at a time); registered with the health while it lives.
  class Slot {
   public:
    explicit Slot(StoreHealth& health);
    ~Slot();
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

   private:
    friend class StoreHealth;
    StoreHealth& health_;
    int index_ = -1;                // its place in StoreHealth::waits_, or -1 beyond them
    std::atomic<int64_t> own_{0};   // its wait when beyond them
    std::atomic<int64_t>* since_;   // steady-clock nanoseconds of the wait's start; 0 while idle
  };

  // One wait for the store in a slot, from construction to destruction.
  class Waiting {
   public:
    explicit Waiting(Slot& slot);
    ~Waiting();
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

   private:
    Slot& slot_;
  };

  // A wait gave up at its deadline.
  void noAnswer();
  // The storage failed or refused a write: `why` says how (for the log).
  void fault(std::string_view why);
  // A transaction that changed something was committed.
  void wrote();

  // Why the store is not healthy now: a wait in flight for longer than the
  // limit, a wait that gave up, or a failure of the storage, each since the
  // last commit that wrote. Nothing when it is healthy.
  std::optional<std::string> trouble() const;
  // Whether a write may tell (a wait gave up, or the storage failed, since
  // the last commit that wrote): what a probing write can clear.
  bool needsProbe() const;

 private:
  // Sets the trouble (under mu_) and logs the change from healthy.
  void troubled(std::string why);

  // The waits of the first kPlaces connections are read without a lock
  // (health asks on every probe); those of more, under mu_.
  static constexpr std::size_t kPlaces = 32;

  const std::chrono::milliseconds limit_;
  mutable std::mutex mu_;
  // A cache line each: connections on many threads mark their waits.
  struct alignas(64) Place {
    std::atomic<int64_t> since{0};
  };
  std::array<Place, kPlaces> waits_{};                 // by Slot::index_; 0 while idle or free
  std::array<bool, kPlaces> taken_{};                  // under mu_
  std::vector<const Slot*> beyond_;                    // under mu_: the connections without a place
  std::atomic<bool> anyBeyond_{false};                 // written under mu_
  std::optional<std::string> trouble_;                 // under mu_: since the last commit that wrote
  std::atomic<bool> troubled_{false};                  // trouble_ is set; written under mu_
};

// The vault's lock: a mutex whose holder's thread gets a Deadline of the
// store limit, counted from the moment it asked for the lock (an earlier
// deadline of the thread stays). Holding the lock is store work, and so a
// holder that waited long for it has that much less time left.
class StoreMutex {
 public:
  void lock();
  void unlock();
  bool try_lock();
  // lock, giving up at `at`.
  bool try_lock_until(Clock::time_point at);
  void setLimit(std::chrono::milliseconds limit) { limit_ = limit; }
  std::chrono::milliseconds limit() const { return limit_; }

 private:
  bool lockedBy(Clock::time_point at);

  std::timed_mutex mu_;
  std::chrono::milliseconds limit_ = kDefaultStoreLimit;  // set before the lock is first used
  std::optional<Deadline> held_;                         // under mu_: the holder's deadline
};

}  // namespace cv::db
