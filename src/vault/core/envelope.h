// The envelope: the one way store work runs under the vault lock.
//
// run() is an operation of an actor: it takes the lock, checks that the
// actor may (Actor::can of the need), runs the operation in a transaction
// and appends the operation's audit entry in that same transaction, then
// commits; a refusal or a failure is audited in a transaction of its own.
// Concurrent operations are committed together (group commit): one caller
// at a time leads, takes the operations queued meanwhile, runs them one
// after the other in one transaction, each beside its own entry, takes
// those that queued while they ran (at most kBatchLimit in all), commits
// once and then answers them all. A member that fails is rolled back alone
// and its failure audited in its place: a member that writes runs in a
// savepoint of its own; members that only read share one (they leave
// nothing but their entries, which a rollback to it puts back); the
// transaction's first member needs none (when it must be undone, the
// transaction is rolled back and the others run in a new one). Every
// caller's whole time, its wait in the queue included, is the store limit.
//
// system() is work that is no one actor's operation and audits what it
// chooses itself: sign-ins, provisioning, and the automatic work of
// rotations, leases and syncs. It takes the lock, opens a transaction whose
// clock is raised to the newest stored time, and commits it when the work
// succeeds (a work that wrote nothing is simply ended); a failed work is
// rolled back. Work that must call an outside system never does so inside:
// it prepares in one system() call, calls outside without the lock, and
// records the outcome in another. record() and refuse() write one entry in
// a transaction of their own.
//
// Operations and work receive a core::Tx: the transaction's statements, the
// vault clock and the audit log. They never commit, roll back or keep it.
//
// Every `checkpointEvery`-th entry is signed in a row of audit_checkpoints
// stored by the transaction that appends the entry, as always. The
// signature, a hybrid one and the slowest step of an append, is made on a
// thread of its own from the moment the entry's hash is known, while the
// transaction goes on with its other members (and takes those that queue
// meanwhile); its commit waits for the signature and stores it first. So
// nothing is committed without the checkpoints its entries reached: a crash
// while a signature is being made loses the uncommitted batch (none of its
// callers was answered), and the log verifies as it is.
//
// Listeners are told of the audit entries of each transaction once it has
// committed, in sequence order (the audit forwarders queue them). A
// transaction whose commit failed is not told of, even where the store kept
// it: a listener that needs every entry reads the store for what it missed.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "common/function_ref.h"
#include "common/time.h"
#include "db/database.h"
#include "vault/core/access.h"
#include "vault/core/entry.h"

namespace cv::vault::core {

class Envelope;
class Keys;
class Store;

class BatchSavepoints;

// The most operations one transaction commits together. Each member's answer
// is held until the commit, so this also bounds the memory a batch holds.
// Measured on SQLite at 64 callers, batches of 32 to 48 commit the most per
// second (16: a third fewer; 64 and more: fewer again, a batch then often
// reaching two checkpoints). Under the default interval of 50 a batch
// reaches at most one checkpoint, and on PostgreSQL its members' savepoints
// stay under the 64 subtransactions a session keeps track of cheaply.
inline constexpr std::size_t kBatchLimit = 48;

// The store work of one operation or work, under the vault lock.
class Tx final : public db::ForwardingExecutor {
 public:
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  // The vault clock's next instant (core/clock.h).
  Instant tick();
  // The newest instant the clock has handed out.
  Instant last() const;
  // Appends an entry to the audit log in this transaction, filling its
  // sequence number, time and hash (and signing a checkpoint where one is
  // due). The only writer of the audit log.
  Result<void> append(Entry& entry);
  // The keys, for the project key of an operation (Keys::projectKey).
  Keys& keys();

  Result<> execScript(std::string_view sql) override;

 protected:
  // Every statement passes here: one that may change what an existing token
  // authenticates as is noted, for the envelope to advance the access
  // generation once the transaction is committed, and on PostgreSQL stamped
  // in the transaction for the other servers (core/access.h).
  Result<int64_t> run(std::string_view sql, std::span<const db::Value> args) override;
  Result<db::Rows> fetch(std::string_view sql, std::span<const db::Value> args, std::size_t limit) override;
  Result<> defer(std::string_view sql, std::span<const db::Value> args) override;

 private:
  friend class Envelope;
  Tx(db::Transaction& inner, Envelope& envelope, BatchSavepoints* savepoints = nullptr)
      : db::ForwardingExecutor(inner), inner_(inner), envelope_(envelope), savepoints_(savepoints) {}
  // Before each statement of a member of a batch: the savepoint it needs.
  Result<> before(std::string_view sql);
  Result<void> changedAccess();

  db::Transaction& inner_;
  Envelope& envelope_;
  BatchSavepoints* savepoints_;  // a batch's, or none
  bool accessChanged_ = false;  // a statement may have changed what a token authenticates as
};

class Envelope {
 public:
  // The operation's audit detail, or its failure.
  using Operation = FunctionRef<Result<std::string>(Tx&)>;
  using Work = FunctionRef<Result<void>(Tx&)>;

  // A checkpoint is signed every `checkpointEvery` entries (none when 0).
  Envelope(Store& store, Keys& keys, int64_t checkpointEvery);
  Envelope(const Envelope&) = delete;
  Envelope& operator=(const Envelope&) = delete;

  // The actor's operation on `resource`, needing `need`, audited with the
  // actor's name and address and the operation's detail.
  Result<void> run(const Actor& actor, std::string_view resource, const Need& need, Operation op);
  // Work that audits itself, in one clocked transaction under the lock.
  Result<void> system(Work work);
  // One entry in a transaction of its own.
  Result<void> record(Entry entry);
  // A refused sign-in step: audits `entry` as "denied" with the refusal's
  // text (the public text for anything but unauthenticated, whose cause is
  // logged) and answers unauthenticated, or the audit write's failure.
  Error refuse(Entry entry, const Error& err);

  // Called right after each commit under the vault lock, with the
  // transaction's entries: it may only copy them, never wait long or call
  // the envelope.
  using Committed = std::function<void(std::span<const Entry>)>;
  // Adds a listener, told of the transactions committed from now on; its id
  // for unlisten.
  int listen(Committed listener);
  // Removes a listener; once it returns, the listener is not called again.
  void unlisten(int id);

  int64_t checkpointEvery() const { return checkpointEvery_; }
  // Operations waiting for the store (for tests): queued and not yet taken
  // into a batch, or in the running batch while its begin, which travels
  // with its first statement, is not answered.
  std::size_t queuedOperations();
  // How long the envelope has held the vault lock, in all (for measurements).
  std::chrono::nanoseconds lockHeld() const { return std::chrono::nanoseconds(heldNanos_.load()); }
  // Runs `meanwhile` holding the vault lock and touching nothing of the
  // store: operations that arrive meanwhile queue, and are taken as one
  // batch once it returns (for tests of the group commit).
  void whileHeld(FunctionRef<void()> meanwhile);
  // Runs `hook` with the sequence number of each checkpoint, on the thread
  // that signs it, before the signature is made: its entry is appended and
  // the transaction not yet committed (for tests: a crash there).
  void beforeSigning(std::function<void(int64_t seq)> hook) { beforeSigning_ = std::move(hook); }

 private:
  friend class Tx;
  friend class BatchSavepoints;
  struct Pending;
  // A checkpoint to store: the sequence number of an entry that is a
  // multiple of the interval, that entry's hash, and its signature as it is
  // being made.
  struct Due {
    int64_t seq = 0;
    std::array<uint8_t, 32> hash{};
    std::shared_future<Result<Bytes>> sig;
  };
  // The newest audit row as the transaction being run sees it: read with
  // its begin and advanced by every append to it, so that an append need
  // not read it again; with the checkpoints the transaction is to store.
  struct AuditHead {
    int64_t seq = 0;
    Bytes hash;
    int64_t ts = 0;
    // The multiples that this transaction's entries reached, in order.
    std::vector<Due> dues;
    // How many of appended_ the transaction had appended.
    std::size_t appended = 0;
  };

  // One operation in its own transaction, and its failure audited in
  // another (the caller holds the vault lock).
  void runAlone(Pending& p);
  // The earliest deadline among a batch's members, which is the thread's
  // deadline while the batch runs.
  struct BatchDeadline {
    db::Clock::time_point earliest = db::Clock::time_point::max();
    std::optional<db::Deadline> active;
    void lower(db::Clock::time_point at);
  };
  // Takes queued operations into `batch`, up to kBatchLimit in all,
  // answering at once those whose time is up; whether it took any.
  bool takeQueued(std::vector<Pending*>& batch, BatchDeadline& deadline);
  // The operations of a batch (one or several) and those that join it, in
  // as few transactions as their failures allow (the caller holds the vault
  // lock).
  void runBatch(std::vector<Pending*>& batch, BatchDeadline& deadline);
  // The members from `from` on in one transaction begun by beginDeferred,
  // each undone alone when it fails (see BatchSavepoints), with those that
  // queue meanwhile; where the next transaction starts (the batch's size
  // once done). When the begin fails, each member alone. A transaction
  // whose connection was found lost before its begin was answered is run
  // again from `from` while `mayRunAgain` (once a batch).
  std::size_t runTransaction(std::vector<Pending*>& batch, std::size_t from, BatchDeadline& deadline,
                             bool& mayRunAgain);
  // A member's failure audited in a transaction of its own (unless the
  // store did not answer), and given to it as its answer.
  void auditAlone(Pending& m, const Error& err);
  // After the commit of `work`'s transaction (or its attempt, whose outcome
  // may be unknown) and before its callers are answered: advances the
  // access generation when the work may have changed what a token
  // authenticates as, so that the token cache reads it again.
  void publishAccessChanges(const Tx& work);
  // Leads one batch: waits for the vault lock until `until`, takes the
  // queued operations (answering at once those whose time is up), runs them
  // by the earliest deadline among them, and answers them all.
  void leadBatch(db::Clock::time_point until);
  // Takes `p` out of the queue; false when a batch took it already (the
  // caller holds queueMu_).
  bool leaveQueue(Pending& p);
  // The answer of an operation whose time ran out in the queue.
  Error waitedPastDeadline();

  // A transaction whose first statement reads the audit head into `head`,
  // with the clock raised above it; carryHead then attaches the head to the
  // transaction, where it stays until dropHead (the caller holds the vault
  // lock).
  Result<db::Transaction> beginAudited(AuditHead& head);
  void carryHead(const db::Executor& tx, AuditHead head);
  void dropHead();
  // After a rollback to a savepoint: the head as it was there, and the
  // entries appended after it no longer for the listeners.
  void restoreHead(const AuditHead& head);
  // The same for a batch or a lone operation, with the head read as the
  // first member's first statement is: on PostgreSQL the begin, the chain's
  // advisory lock, the head and that statement travel in one round trip.
  // The head is carried from the start and read (and the clock raised) by
  // resolveHead, which whatever needs it calls first.
  Result<db::Transaction> beginDeferred();
  Result<void> resolveHead();
  AuditHead headOf(const db::Rows& rows);
  // After a rollback: a project key read in what was undone may name
  // nothing stored.
  void forgetProjectKeys();
  Result<void> recordLocked(Entry entry);
  Result<void> appendAudit(db::Executor& tx, Entry& entry);
  // Queues the insert of an entry whose sequence number, time and hash are
  // set, and advances the carried head past it.
  Result<void> insertEntry(db::Executor& tx, const Entry& entry, const std::array<uint8_t, 32>& hash);
  Result<void> insertCheckpoint(db::Executor& tx, int64_t seq, const std::array<uint8_t, 32>& hash, ByteView sig);

  // Signs the checkpoint of entry `seq`, whose hash is `hash`, on a thread
  // of its own.
  Due startSigning(int64_t seq, const std::array<uint8_t, 32>& hash);
  // Commits a transaction that carries the head, with the checkpoints its
  // entries reached once they are signed, and tells the listeners of its
  // entries (the caller holds the vault lock).
  Result<void> commitAudited(db::Transaction& tx);

  Store& store_;
  Keys& keys_;
  const int64_t checkpointEvery_;

  // Taken after the vault lock (Store::mu_) when both are held; a thread
  // that holds it never waits for the vault lock.
  std::mutex queueMu_;
  std::deque<Pending*> queue_;  // under queueMu_: operations waiting, in arrival order
  bool leading_ = false;        // under queueMu_: a caller is running a batch

  // Under the vault lock: the transaction that carries the head (only
  // appends to it use head_; every other transaction reads the head itself).
  const db::Executor* headTx_ = nullptr;
  AuditHead head_;  // under the vault lock
  db::Transaction* headToCome_ = nullptr;  // under the vault lock: beginDeferred's, until resolveHead
  // Under the vault lock: the entries appended since the transaction began,
  // for the listeners once it commits.
  std::vector<Entry> appended_;
  std::map<int, Committed> listeners_;  // under the vault lock
  int nextListener_ = 0;                // under the vault lock
  // The members of the running batch while its begin is unanswered (counted
  // by queuedOperations, as still waiting for the store).
  std::atomic<std::size_t> beginning_{0};

  std::function<void(int64_t)> beforeSigning_;  // set before use, for tests
  std::atomic<int64_t> heldNanos_{0};           // see lockHeld
};

}  // namespace cv::vault::core
