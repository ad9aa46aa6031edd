// The envelope: the one way store work runs under the vault lock.
//
// run() is an operation of an actor: it takes the lock, checks that the
// actor may (Actor::can of the need), runs the operation in a transaction
// and appends the operation's audit entry in that same transaction, then
// commits; a refusal or a failure is audited in a transaction of its own.
// Concurrent operations are committed together (group commit): one caller
// at a time leads, takes the operations queued meanwhile (at most 16), runs
// each in a savepoint of one transaction beside its own entry, commits once
// and then answers them all; a member that fails is rolled back to its
// savepoint alone and its failure audited in its place. Every caller's
// whole time, its wait in the queue included, is the store limit.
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
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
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

 private:
  friend class Envelope;
  Tx(db::Executor& inner, Envelope& envelope) : db::ForwardingExecutor(inner), inner_(inner), envelope_(envelope) {}

  db::Executor& inner_;
  Envelope& envelope_;
};

class Envelope {
 public:
  // The operation's audit detail, or its failure.
  using Operation = FunctionRef<Result<std::string>(Tx&)>;
  using Work = FunctionRef<Result<void>(Tx&)>;

  // A checkpoint is signed every `checkpointEvery` entries (none when 0).
  Envelope(Store& store, Keys& keys, int64_t checkpointEvery)
      : store_(store), keys_(keys), checkpointEvery_(checkpointEvery) {}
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

  int64_t checkpointEvery() const { return checkpointEvery_; }
  // Operations queued and not yet taken into a batch (for tests).
  std::size_t queuedOperations();
  // Runs `meanwhile` holding the vault lock and touching nothing of the
  // store: operations that arrive meanwhile queue, and are taken as one
  // batch once it returns (for tests of the group commit).
  void whileHeld(FunctionRef<void()> meanwhile);

 private:
  friend class Tx;
  struct Pending;
  // The newest audit row as the transaction being run sees it: read with
  // its begin and advanced by every append to it, so that an append need
  // not read it again.
  struct AuditHead {
    int64_t seq = 0;
    Bytes hash;
    int64_t ts = 0;
  };

  // One operation in its own transaction, and its failure audited in
  // another (the caller holds the vault lock).
  void runAlone(Pending& p);
  // The operations of a batch (one or several) in one transaction of
  // savepoints, `tx` begun with `head` read (the caller holds the vault
  // lock); when the begin failed, each member alone.
  void runBatch(const std::vector<Pending*>& batch, Result<db::Transaction> tx, AuditHead head);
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
  Result<void> recordLocked(Entry entry);
  Result<void> appendAudit(db::Executor& tx, Entry& entry);
  Result<void> checkpoint(db::Executor& tx, int64_t seq, ByteView hash);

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
};

}  // namespace cv::vault::core
