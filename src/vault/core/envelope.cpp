// The envelope: group commit of the actors' operations, system work, and
// the only writer of the hash-chained, signed audit log.
#include "vault/core/envelope.h"

#include <algorithm>
#include <future>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/log.h"
#include "common/text.h"
#include "metrics/metrics.h"
#include "vault/core/access_changes.h"
#include "vault/core/keys.h"
#include "vault/core/store.h"

namespace cv::vault::core {
namespace {

// Longest stored audit texts, in bytes: the detail may carry a role's rules,
// the other fields are names and addresses.
constexpr std::size_t kAuditFieldLimit = 1024;
constexpr std::size_t kAuditDetailLimit = 8192;
constexpr std::string_view kCutMarker = "...[cut]";

// `text` with every byte of invalid UTF-8 and every character that does not
// print (control characters, NUL included) as an escape: \xNN for invalid
// bytes and characters below U+0080, \uNNNN or \UNNNNNNNN above. The result
// is UTF-8 without control characters, which both stores keep byte for
// byte and a terminal shows as it is. At most `budget` bytes are written,
// whole characters and escapes only; `cut` tells whether text was left out.
std::string escapeAuditText(std::string_view text, std::size_t budget, bool& cut) {
  std::string out;
  cut = false;
  while (!text.empty()) {
    const Rune r = decodeRune(text);
    const bool invalid = r.value == 0xFFFD && r.size == 1;
    std::string piece;
    if (invalid || r.value < 0x80) {
      const auto byte = static_cast<unsigned char>(text[0]);
      piece = (invalid || !isPrintRune(r.value)) ? fmt::format("\\x{:02x}", byte) : std::string(1, text[0]);
    } else if (isPrintRune(r.value)) {
      piece = std::string(text.substr(0, r.size));
    } else {
      piece = r.value <= 0xFFFF ? fmt::format("\\u{:04x}", static_cast<uint32_t>(r.value))
                                : fmt::format("\\U{:08x}", static_cast<uint32_t>(r.value));
    }
    if (out.size() + piece.size() > budget) {
      cut = true;
      break;
    }
    out += piece;
    text.remove_prefix(r.size);
  }
  return out;
}

// The form in which an audit text is stored and hashed: escaped as above,
// and cut to `limit` bytes ending in "...[cut]" when longer.
std::string auditText(std::string_view text, std::size_t limit) {
  const bool plain = text.size() <= limit && std::all_of(text.begin(), text.end(), [](char c) {
                       return c >= 0x20 && c < 0x7F;
                     });
  if (plain) return std::string(text);
  bool cut = false;
  std::string whole = escapeAuditText(text, limit, cut);
  if (!cut) return whole;
  std::string shortened = escapeAuditText(text, limit - kCutMarker.size(), cut);
  return shortened + std::string(kCutMarker);
}

void cleanEntry(Entry& e) {
  for (std::string* field : {&e.actor, &e.action, &e.resource, &e.ip, &e.outcome})
    *field = auditText(*field, kAuditFieldLimit);
  e.detail = auditText(e.detail, kAuditDetailLimit);
}

// Text that names something stored: UTF-8 without zero bytes. PostgreSQL
// refuses anything else outright and SQLite would look it up, so such
// names are refused before either store sees them.
bool storableName(std::string_view text) {
  while (!text.empty()) {
    const Rune r = decodeRune(text);
    if ((r.value == 0xFFFD && r.size == 1) || r.value == 0) return false;
    text.remove_prefix(r.size);
  }
  return true;
}

// The savepoints of a batch's members, numbered by the place of the member
// that makes them: the one shared by members that only read, and one of a
// member's own.
constexpr std::string_view kSharedSavepoint = "cv_reads";
constexpr std::string_view kMemberSavepoint = "cv_member";

// The newest audit row: sequence number, hash and time.
constexpr std::string_view kAuditHead = "SELECT seq, hash, ts FROM audit ORDER BY seq DESC LIMIT 1";

// An entry's stored hash from its lowercase hex.
std::array<uint8_t, 32> hashOf(const Entry& entry) {
  const auto digit = [](char c) { return static_cast<uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10); };
  std::array<uint8_t, 32> out{};
  for (std::size_t i = 0; i < out.size() && 2 * i + 1 < entry.hash.size(); ++i)
    out[i] = static_cast<uint8_t>(digit(entry.hash[2 * i]) << 4 | digit(entry.hash[2 * i + 1]));
  return out;
}

// The failure entry of an operation that failed with `err`.
void failEntry(Entry& entry, const Error& err) {
  entry.seq = 0;
  entry.time = 0;
  entry.hash.clear();
  entry.outcome = err.is(ErrorKind::PermissionDenied) ? "denied" : "error";
  entry.detail = publicError(err);
}

// What the caller receives when its failure entry could not be written.
Error unaudited(const Entry& entry, const Error& err, const Error& auditError) {
  logTimestamped(fmt::format("cindervale: audit log write failed for {} on {}: {}",
                             auditText(entry.action, kAuditFieldLimit), auditText(entry.resource, kAuditFieldLimit),
                             auditError.message));
  return Error{err.kind, err.message + " (and the audit log could not be written)"};
}

// A store that does not answer cannot take the failure's audit entry
// either: the caller is answered at once, and health tells the operator.
bool unanswered(const Error& err) { return err.is(ErrorKind::Unavailable); }

Error vaultClosed() { return Error::internal("the vault is closed"); }

}  // namespace

// ---- the work's view of its transaction ----------------------------------------

// The clock's floor is raised by the head: a batch's head, which comes with
// its first statement, is read first. A failure to read it fails the
// transaction, and so the operation.
Instant Tx::tick() {
  (void)envelope_.resolveHead();
  return envelope_.store_.clock().tick();
}

Instant Tx::last() const {
  (void)envelope_.resolveHead();
  return envelope_.store_.clock().last();
}

Result<void> Tx::append(Entry& entry) {
  if (auto r = before("INSERT"); !r) return fail(r.error());
  return envelope_.appendAudit(inner_, entry);
}

Keys& Tx::keys() { return envelope_.keys_; }

void Envelope::forgetProjectKeys() { keys_.forgetProjectKeys(); }

// Stamped at every such statement, not once per transaction: a member of a
// batch rolled back to its savepoint takes its stamp with it.
Result<void> Tx::changedAccess() {
  accessChanged_ = true;
  return stampAuthenticationChange(inner_);
}

Result<int64_t> Tx::run(std::string_view sql, std::span<const db::Value> args) {
  if (auto r = before(sql); !r) return fail(r.error());
  auto changed = ForwardingExecutor::run(sql, args);
  if (changed && *changed > 0 && changesAuthentication(sql))
    if (auto r = changedAccess(); !r) return fail(r.error());
  return changed;
}

Result<db::Rows> Tx::fetch(std::string_view sql, std::span<const db::Value> args, std::size_t limit) {
  if (auto r = before(sql); !r) return fail(r.error());
  auto rows = ForwardingExecutor::fetch(sql, args, limit);
  if (rows && changesAuthentication(sql))
    if (auto r = changedAccess(); !r) return fail(r.error());
  return rows;
}

Result<> Tx::defer(std::string_view sql, std::span<const db::Value> args) {
  if (auto r = before(sql); !r) return r;
  auto queued = ForwardingExecutor::defer(sql, args);
  if (queued && changesAuthentication(sql))
    if (auto r = changedAccess(); !r) return fail(r.error());
  return queued;
}

// A script may change anything.
Result<> Tx::execScript(std::string_view sql) {
  if (auto r = before(sql); !r) return r;
  auto done = ForwardingExecutor::execScript(sql);
  if (auto r = changedAccess(); !r) return fail(r.error());
  return done;
}

void Envelope::publishAccessChanges(const Tx& work) {
  if (work.accessChanged_) store_.accessGeneration_.fetch_add(1, std::memory_order_acq_rel);
}

// ---- the savepoints of a batch ------------------------------------------------------

// A member that fails is undone before its failure entry takes its place.
// The first member of a transaction makes no savepoint: there is nothing
// before it to keep, so when it must be undone the whole transaction is
// rolled back, and the members after it run in a new one.
// What there is to undo is told by its statements, which pass through
// before(): a member that runs none, or whose reads fail in nothing but its
// own verdict (a secret not found), left only what it read and is undone
// without a rollback. Members that only read share one savepoint, made at
// the first statement of the first of them and kept as long as nothing but
// entries follows it: when a read fails in the store, the transaction goes
// back to that savepoint and the entries of the members after it are put
// back exactly as they were (same numbers, times and hashes). A member that
// writes has a savepoint of its own from its first write on (the shared one
// when it made it itself), is rolled back to it when it fails, and ends the
// shared one when it succeeds, since a rollback to it would undo the write.
//
// Savepoint commands, entries and the statements a member queues are held
// back and travel with the next statement that waits, which may be the next
// member's, or the commit. A failure among held-back statements fails
// whatever call reports it, and then the rollback to a savepoint made after
// it too (the server skipped it): each savepoint has a name of its own, so
// that such a rollback can never reach an earlier one, and the batch fails.
// So a member queues only what cannot fail once its checks have passed (a
// secret's version, whose number it read under the lock), or fails the
// batch, as a failing store does.
class BatchSavepoints {
 public:
  // `first`: the place of the transaction's first member.
  BatchSavepoints(Envelope& envelope, db::Transaction& tx, std::size_t first)
      : envelope_(envelope), tx_(tx), first_(first) {}

  // Before member `i` runs.
  void start(std::size_t i) {
    member_ = i;
    ranStatements_ = false;
    wrote_ = false;
    own_.clear();
    before_ = envelope_.head_;
  }

  // Before each statement of the running member.
  Result<> before(std::string_view sql) {
    if (member_ == first_) {
      ranStatements_ = true;
      wrote_ = wrote_ || !db::readsOnly(sql);
      return {};
    }
    if (!ranStatements_) {
      ranStatements_ = true;
      if (shared_.empty()) {
        shared_ = fmt::format("{}_{}", kSharedSavepoint, member_);
        sharedBy_ = member_;
        atShared_ = before_;
        sinceShared_.clear();
        if (auto r = tx_.queueSavepoint(shared_); !r) return r;
      }
    }
    if (!wrote_ && !db::readsOnly(sql)) {
      wrote_ = true;
      if (sharedBy_ != member_) {
        own_ = fmt::format("{}_{}", kMemberSavepoint, member_);
        if (auto r = tx_.queueSavepoint(own_); !r) return r;
      }
    }
    return {};
  }

  // The running member succeeded, its entry appended.
  Result<> succeeded(const Entry& entry) {
    if (member_ == first_) return {};
    if (!wrote_) {
      kept(entry);
      return {};
    }
    // Its writes are kept, so nothing after it goes back to the shared
    // savepoint any more: it ends (with the member's own inside it), which
    // also lets SQLite drop what it kept to undo it.
    sinceShared_.clear();
    return tx_.queueRelease(std::exchange(shared_, std::string()));
  }

  // The running member failed and is the transaction's first, with writes
  // or a failed statement to undo: only a rollback of the whole
  // transaction undoes it.
  bool undoneOnlyWithTheTransaction() const { return member_ == first_ && (wrote_ || tx_.failed()); }

  // The running member failed: the transaction goes back to where it was
  // before the member began. An error when that failed (the batch fails).
  Result<> undo() {
    if (!own_.empty() || (wrote_ && sharedBy_ == member_)) {
      auto r = tx_.rollbackTo(!own_.empty() ? own_ : shared_);
      envelope_.restoreHead(before_);
      envelope_.forgetProjectKeys();
      return r;
    }
    if (!tx_.failed()) return {};
    if (shared_.empty()) return fail(Error::internal("a statement failed with no savepoint to return to"));
    if (auto r = tx_.rollbackTo(shared_); !r) return r;
    envelope_.restoreHead(atShared_);
    envelope_.forgetProjectKeys();
    for (const Entry* e : sinceShared_)
      if (auto r = envelope_.insertEntry(tx_, *e, hashOf(*e)); !r) return fail(r.error());
    return {};
  }

  // The failure entry of the running member, undone, took its place.
  void audited(const Entry& entry) { kept(entry); }

 private:
  void kept(const Entry& entry) {
    if (!shared_.empty()) sinceShared_.push_back(&entry);
  }

  Envelope& envelope_;
  db::Transaction& tx_;
  const std::size_t first_;
  std::size_t member_ = 0;
  bool ranStatements_ = false;  // the running member has run a statement
  bool wrote_ = false;          // ... one that may write
  std::string own_;             // its own savepoint, when it made one
  Envelope::AuditHead before_;  // the head before it began
  std::string shared_;          // the shared savepoint, while one is kept
  std::size_t sharedBy_ = 0;    // the member that made it
  Envelope::AuditHead atShared_;             // the head when it was made
  std::vector<const Entry*> sinceShared_;   // the entries appended after it
};

Result<> Tx::before(std::string_view sql) { return savepoints_ ? savepoints_->before(sql) : Result<>{}; }

// ---- operations of an actor ------------------------------------------------------

// An operation waiting in the envelope: what to run, its audit entry, and
// the answer its caller gets once the batch that holds it is committed.
struct Envelope::Pending {
  const Actor& actor;
  std::string_view resource;
  const Need& need;
  Operation op;
  Entry entry;
  // When its caller's time is up: it is then answered "storage is not
  // answering" if no batch has taken it yet.
  db::Clock::time_point deadline{};
  // Failed until the operation's transaction is known to be committed.
  Result<void> result = fail(Error::internal("the operation did not finish"));
  bool done = false;  // answered (under queueMu_)
  // Woken alone: when answered, or when it is first in the queue as the
  // leader finishes (then it leads). Waking every waiter at the end of each
  // batch would have them all race for queueMu_ only to sleep again.
  std::condition_variable wake;
};

// Adds the time from its making to its end to the envelope's time under
// the vault lock (made once the lock is taken, ended before it is let go).
struct HeldFor {
  std::atomic<int64_t>& total;
  std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
  ~HeldFor() {
    total.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - since).count(),
                    std::memory_order_relaxed);
  }
};

// Drops the carried head when the transaction that carries it ends.
struct Carried {
  Envelope& envelope;
  void (Envelope::*drop)();
  ~Carried() { (envelope.*drop)(); }
};

Result<void> Envelope::run(const Actor& actor, std::string_view resource, const Need& need, Operation op) {
  // The caller's whole time for the operation, its wait in the queue
  // included (an earlier deadline of the thread stays).
  const db::Deadline deadline(db::Clock::now() + store_.limit());
  Pending p{actor, resource, need, op,
            Entry{.actor = actor.name, .action = need.action, .resource = std::string(resource), .ip = actor.ip}};
  p.deadline = *db::Deadline::current();
  std::unique_lock queue(queueMu_);
  queue_.push_back(&p);
  while (!p.done) {
    if (leading_) {
      if (p.wake.wait_until(queue, p.deadline) == std::cv_status::timeout && !p.done) {
        if (leaveQueue(p)) return fail(waitedPastDeadline());
        // A batch has taken it: the answer comes with the batch's, which
        // runs by a deadline no later than this one.
        while (!p.done) p.wake.wait(queue);
      }
      continue;
    }
    if (db::Clock::now() >= p.deadline && leaveQueue(p)) return fail(waitedPastDeadline());
    leading_ = true;
    queue.unlock();
    leadBatch(p.deadline);
    queue.lock();
  }
  return std::move(p.result);
}

bool Envelope::leaveQueue(Pending& p) {
  const auto it = std::find(queue_.begin(), queue_.end(), &p);
  if (it == queue_.end()) return false;
  queue_.erase(it);
  return true;
}

Error Envelope::waitedPastDeadline() {
  store_.health_->noAnswer();
  return db::notAnswering(fmt::format("the operation waited its whole limit of {} ms for earlier store work",
                                      store_.limit().count()));
}

void Envelope::leadBatch(db::Clock::time_point until) {
  // Whatever happens while the batch runs, its members are answered (with
  // the failure they start with unless their commit succeeded) and the
  // next caller may lead.
  std::vector<Pending*> batch;
  struct Answer {
    Envelope& e;
    const std::vector<Pending*>& batch;
    ~Answer() {
      std::lock_guard queue(e.queueMu_);
      for (Pending* m : batch) {
        m->done = true;
        m->wake.notify_one();
      }
      e.leading_ = false;
      e.beginning_ = 0;
      if (!e.queue_.empty()) e.queue_.front()->wake.notify_one();
    }
  } answer{*this, batch};
  std::unique_lock lock(store_.mu_, until);
  if (!lock.owns_lock()) return;
  const HeldFor held{heldNanos_};
  // The batch is taken once the vault lock is ours, so that whoever queued
  // while it was busy joins it; whoever queues while it runs joins it
  // before it commits (runTransaction).
  BatchDeadline deadline;
  if (!takeQueued(batch, deadline)) return;
  runBatch(batch, deadline);
}

void Envelope::BatchDeadline::lower(db::Clock::time_point at) {
  if (at >= earliest) return;
  earliest = at;
  active.reset();
  active.emplace(at);
}

bool Envelope::takeQueued(std::vector<Pending*>& batch, BatchDeadline& deadline) {
  std::lock_guard take(queueMu_);
  const auto now = db::Clock::now();
  const std::size_t had = batch.size();
  while (!queue_.empty() && batch.size() < kBatchLimit) {
    Pending* m = queue_.front();
    queue_.pop_front();
    if (m->deadline <= now) {
      m->result = fail(waitedPastDeadline());
      m->done = true;
      m->wake.notify_one();
      continue;
    }
    deadline.lower(m->deadline);
    batch.push_back(m);
  }
  return batch.size() > had;
}

void Envelope::whileHeld(FunctionRef<void()> meanwhile) {
  std::lock_guard lock(store_.mu_);
  meanwhile();
}

std::size_t Envelope::queuedOperations() {
  std::lock_guard queue(queueMu_);
  return queue_.size() + beginning_;
}

Envelope::AuditHead Envelope::headOf(const db::Rows& rows) {
  AuditHead head;
  if (!rows.empty()) {
    const db::Row& row = rows[0];
    head.seq = row.integer(0);
    head.hash = row.blob(1);
    head.ts = row.integer(2);
  }
  // Another process sharing the store may have written it, with a clock of
  // its own: what this transaction writes comes after it.
  store_.clock_.raiseFloor(fromUnixNanos(head.ts));
  return head;
}

Result<db::Transaction> Envelope::beginAudited(AuditHead& head) {
  if (!store_.db_) return fail(vaultClosed());
  db::Rows rows;
  auto tx = store_.db_->begin(kAuditHead, rows);
  if (!tx) return fail(tx.error());
  head = headOf(rows);
  appended_.clear();
  return tx;
}

Result<db::Transaction> Envelope::beginDeferred() {
  if (!store_.db_) return fail(vaultClosed());
  appended_.clear();
  return store_.db_->beginDeferred(kAuditHead);
}

Result<void> Envelope::resolveHead() {
  if (!headToCome_) return {};
  auto rows = std::exchange(headToCome_, nullptr)->firstRows();
  beginning_ = 0;
  if (!rows) return fail(rows.error());
  head_ = headOf(*rows);
  return {};
}

void Envelope::carryHead(const db::Executor& tx, AuditHead head) {
  headTx_ = &tx;
  head_ = std::move(head);
}

void Envelope::restoreHead(const AuditHead& head) {
  head_ = head;
  if (appended_.size() > head.appended) appended_.resize(head.appended);
}

void Envelope::dropHead() {
  beginning_ = 0;
  appended_.clear();
  headTx_ = nullptr;
  headToCome_ = nullptr;
  head_ = {};
}

void Envelope::runAlone(Pending& p) {
  Entry& entry = p.entry;
  auto inner = [&]() -> Result<void> {
    if (!p.actor.can(p.need)) return fail(ErrorKind::PermissionDenied);
    if (!storableName(p.resource))
      return fail(ErrorKind::InvalidRequest, "names must be UTF-8 text without zero bytes");
    auto tx = beginDeferred();
    if (!tx) return fail(tx.error());
    const Carried carried{*this, &Envelope::dropHead};
    carryHead(*tx, AuditHead{});
    headToCome_ = &*tx;
    Tx work(*tx, *this);
    auto detail = p.op(work);
    if (!detail) return fail(detail.error());
    entry.outcome = "ok";
    entry.detail = std::move(*detail);
    if (auto r = appendAudit(*tx, entry); !r) return r;
    // The audit insert travels with the commit, which reports its failure.
    auto committed = commitAudited(*tx);
    publishAccessChanges(work);
    return committed;
  };

  auto result = inner();
  if (result) {
    p.result = {};
    return;
  }
  keys_.forgetProjectKeys();
  const Error& err = result.error();
  if (unanswered(err)) {
    p.result = std::move(result);
    return;
  }
  failEntry(entry, err);
  if (auto audited = recordLocked(entry); !audited) {
    p.result = fail(unaudited(entry, err, audited.error()));
    return;
  }
  p.result = std::move(result);
}

void Envelope::runBatch(std::vector<Pending*>& batch, BatchDeadline& deadline) {
  std::size_t from = 0;
  bool mayRunAgain = true;
  while (from < batch.size()) from = runTransaction(batch, from, deadline, mayRunAgain);
}

std::size_t Envelope::runTransaction(std::vector<Pending*>& batch, std::size_t from, BatchDeadline& deadline,
                                     bool& mayRunAgain) {
  auto tx = beginDeferred();
  if (!tx) {
    // A store that does not answer fails the whole batch at once; running
    // the members one by one would have each wait for it again.
    for (std::size_t i = from; i < batch.size(); ++i) {
      if (unanswered(tx.error())) {
        batch[i]->result = fail(tx.error());
      } else {
        runAlone(*batch[i]);
      }
    }
    return batch.size();
  }
  const Carried carried{*this, &Envelope::dropHead};
  carryHead(*tx, AuditHead{});
  headToCome_ = &*tx;
  beginning_ = batch.size() - from;
  // Each member is undone alone when it fails (BatchSavepoints), and its
  // failure entry appended instead. A savepoint command that fails leaves
  // the transaction unusable, and the whole batch fails.
  BatchSavepoints savepoints(*this, *tx, from);
  Tx work(*tx, *this, &savepoints);
  std::optional<Error> broken;
  // The members' own errors, and which of them succeeded, by place in the batch.
  std::vector<std::optional<Error>> failures(batch.size());
  std::vector<char> succeeded(batch.size(), 0);
  // A connection found lost before the server answered the begin (one the
  // server ended while it was idle, say) ran nothing of the transaction:
  // it is run again once from its start, on a new connection, as a begin
  // that waits for its answer would be.
  const auto runAgain = [&] {
    if (!mayRunAgain || !tx->lostAtBegin()) return false;
    mayRunAgain = false;
    (void)tx->rollback();
    dropHead();
    keys_.forgetProjectKeys();
    return true;
  };
  // The transaction's first member is undone with the whole transaction,
  // and the members after it run in a new one.
  const auto undoneWithTheTransaction = [&](Pending& m, const Error& err) {
    (void)tx->rollback();
    dropHead();
    keys_.forgetProjectKeys();
    auditAlone(m, err);
  };
  for (std::size_t i = from; !broken; ++i) {
    // Whoever queued while the batch ran joins it, up to kBatchLimit: on a
    // store shared with other servers, also those that queued while the
    // begin (travelling with the first member's first statement) waited for
    // the chain's advisory lock, held by the others in turn. Taken only at
    // the batch's start, those would make the next batch, and each server's
    // callers would split into two halves taking turns, every batch half full.
    if (i == batch.size()) {
      if (!takeQueued(batch, deadline)) break;
      failures.resize(batch.size());
      succeeded.resize(batch.size(), 0);
    }
    Pending& m = *batch[i];
    savepoints.start(i);
    Result<void> outcome = [&]() -> Result<void> {
      if (!m.actor.can(m.need)) return fail(ErrorKind::PermissionDenied);
      if (!storableName(m.resource))
        return fail(ErrorKind::InvalidRequest, "names must be UTF-8 text without zero bytes");
      auto detail = m.op(work);
      if (!detail) return fail(detail.error());
      m.entry.outcome = "ok";
      m.entry.detail = std::move(*detail);
      return appendAudit(*tx, m.entry);
    }();
    if (!outcome && unanswered(outcome.error())) {
      broken = outcome.error();
      break;
    }
    if (outcome) {
      succeeded[i] = 1;
      if (auto r = savepoints.succeeded(m.entry); !r) broken = r.error();
      continue;
    }
    if (savepoints.undoneOnlyWithTheTransaction() && runAgain()) return from;
    failures[i] = outcome.error();
    if (savepoints.undoneOnlyWithTheTransaction()) {
      undoneWithTheTransaction(m, outcome.error());
      return i + 1;
    }
    if (auto r = savepoints.undo(); !r) {
      broken = r.error();
      break;
    }
    failEntry(m.entry, outcome.error());
    if (auto audited = appendAudit(*tx, m.entry); !audited) {
      if (savepoints.undoneOnlyWithTheTransaction()) {
        undoneWithTheTransaction(m, outcome.error());
        return i + 1;
      }
      if (auto r = savepoints.undo(); !r) {
        broken = r.error();
        break;
      }
      m.result = fail(unaudited(m.entry, outcome.error(), audited.error()));
    } else {
      savepoints.audited(m.entry);
      m.result = std::move(outcome);
    }
  }
  if (!broken) {
    auto committed = commitAudited(*tx);
    publishAccessChanges(work);
    if (!committed) {
      broken = committed.error();
    } else {
      for (std::size_t i = from; i < batch.size(); ++i)
        if (succeeded[i]) batch[i]->result = {};
      return batch.size();
    }
  }

  if (runAgain()) {
    for (std::size_t i = from; i < batch.size(); ++i) failures[i].reset();
    return from;
  }
  // Nothing of the transaction was stored: every member in it fails, and
  // its failure is audited in a transaction of its own (as a lone
  // operation's would be). Members taken but not run fail with it.
  if (tx->active() || tx->failed()) (void)tx->rollback();
  dropHead();
  keys_.forgetProjectKeys();
  for (std::size_t i = from; i < batch.size(); ++i) auditAlone(*batch[i], failures[i] ? *failures[i] : *broken);
  return batch.size();
}

void Envelope::auditAlone(Pending& m, const Error& err) {
  if (unanswered(err)) {
    m.result = fail(err);
    return;
  }
  failEntry(m.entry, err);
  if (auto audited = recordLocked(m.entry); !audited) {
    m.result = fail(unaudited(m.entry, err, audited.error()));
  } else {
    m.result = fail(err);
  }
}

// ---- work that audits itself ----------------------------------------------------------

Result<void> Envelope::system(Work work) {
  std::lock_guard lock(store_.mu_);
  const HeldFor held{heldNanos_};
  AuditHead head;
  auto tx = beginAudited(head);
  if (!tx) return fail(tx.error());
  const Carried carried{*this, &Envelope::dropHead};
  carryHead(*tx, std::move(head));
  Tx t(*tx, *this);
  if (auto r = work(t); !r) {
    keys_.forgetProjectKeys();
    return r;  // the transaction's destructor rolls it back
  }
  // Work that only read is ended without a commit, so that it needs no
  // more of the storage than a read does.
  if (!tx->wrote()) {
    (void)tx->rollback();
    return {};
  }
  auto committed = commitAudited(*tx);
  publishAccessChanges(t);
  return committed;
}

Result<void> Envelope::record(Entry entry) {
  std::lock_guard lock(store_.mu_);
  const HeldFor held{heldNanos_};
  return recordLocked(std::move(entry));
}

Result<void> Envelope::recordLocked(Entry entry) {
  AuditHead head;
  auto tx = beginAudited(head);
  if (!tx) return fail(tx.error());
  const Carried carried{*this, &Envelope::dropHead};
  carryHead(*tx, std::move(head));
  if (auto r = appendAudit(*tx, entry); !r) return r;
  return commitAudited(*tx);
}

int Envelope::listen(Committed listener) {
  std::lock_guard lock(store_.mu_);
  listeners_.emplace(nextListener_, std::move(listener));
  return nextListener_++;
}

void Envelope::unlisten(int id) {
  std::lock_guard lock(store_.mu_);
  listeners_.erase(id);
}

Error Envelope::refuse(Entry entry, const Error& err) {
  entry.seq = 0;
  entry.time = 0;
  entry.outcome = "denied";
  entry.detail = err.is(ErrorKind::Unauthenticated) ? err.message : publicError(err);
  if (!err.is(ErrorKind::Unauthenticated)) logTimestamped("internal error: " + err.message);
  if (auto audited = record(std::move(entry)); !audited) return audited.error();
  return Error::of(ErrorKind::Unauthenticated);
}

// ---- the audit log --------------------------------------------------------------------

Envelope::Envelope(Store& store, Keys& keys, int64_t checkpointEvery)
    : store_(store), keys_(keys), checkpointEvery_(checkpointEvery) {}

Result<void> Envelope::appendAudit(db::Executor& tx, Entry& entry) {
  const bool carried = headTx_ == &tx;
  if (carried)
    if (auto r = resolveHead(); !r) return r;
  AuditHead head;
  if (carried) {
    head.seq = head_.seq;
    head.hash = head_.hash;
    head.ts = head_.ts;
  } else {
    auto last = tx.queryRow(kAuditHead);
    if (!last) return fail(last.error());
    if (*last) head = AuditHead{(*last)->integer(0), (*last)->blob(1), (*last)->integer(2)};
  }
  // Another process sharing the store may have written it, with a clock
  // of its own: this entry's time comes after it. A carried head was read
  // when the transaction began, and raised the floor then.
  if (carried) {
    store_.clock_.keepAbove(fromUnixNanos(head.ts));
  } else {
    store_.clock_.raiseFloor(fromUnixNanos(head.ts));
  }
  cleanEntry(entry);
  entry.time = unixNanos(store_.clock_.tick());
  entry.seq = head.seq + 1;
  const auto hash = entryHash(head.hash, entry);
  entry.hash = toHex(hash);
  if (auto r = insertEntry(tx, entry, hash); !r) return r;
  metrics::registry().auditEntries.inc({entry.outcome});
  return {};
}

Result<void> Envelope::insertEntry(db::Executor& tx, const Entry& entry, const std::array<uint8_t, 32>& hash) {
  // Nothing needs the insert's answer: it travels with the next statement
  // or the commit, which reports its failure.
  if (auto r = tx.queue("INSERT INTO audit (seq,ts,actor,action,resource,ip,outcome,detail,hash)"
                        " VALUES (?,?,?,?,?,?,?,?,?)",
                        {entry.seq, entry.time, entry.actor, entry.action, entry.resource, entry.ip, entry.outcome,
                         entry.detail, ByteView(hash)});
      !r)
    return fail(r.error());
  if (!listeners_.empty()) appended_.push_back(entry);
  const bool due = checkpointEvery_ > 0 && entry.seq % checkpointEvery_ == 0;
  if (headTx_ != &tx) {
    // A transaction that does not carry the head signs its checkpoint at once.
    if (!due) return {};
    auto sig = keys_.signCheckpoint(checkpointMessage(entry.seq, hash));
    if (!sig) return fail(sig.error());
    return insertCheckpoint(tx, entry.seq, hash, *sig);
  }
  head_.seq = entry.seq;
  head_.hash.assign(hash.begin(), hash.end());
  head_.ts = entry.time;
  head_.appended = appended_.size();
  if (due) head_.dues.push_back(startSigning(entry.seq, hash));
  return {};
}

Result<void> Envelope::insertCheckpoint(db::Executor& tx, int64_t seq, const std::array<uint8_t, 32>& hash,
                                        ByteView sig) {
  if (auto r = tx.queue("INSERT INTO audit_checkpoints (seq,hash,sig,created_at) VALUES (?,?,?,?)"
                        " ON CONFLICT(seq) DO UPDATE SET hash=excluded.hash, sig=excluded.sig,"
                        " created_at=excluded.created_at",
                        {seq, ByteView(hash), sig, unixNanos(store_.clock_.tick())});
      !r)
    return fail(r.error());
  metrics::registry().checkpoints.inc({});
  return {};
}

// ---- checkpoints, signed beside the batch (see envelope.h) -------------------------

Envelope::Due Envelope::startSigning(int64_t seq, const std::array<uint8_t, 32>& hash) {
  Due due{.seq = seq, .hash = hash, .sig = {}};
  auto sign = [this, seq, hash]() -> Result<Bytes> {
    if (beforeSigning_) beforeSigning_(seq);
    return keys_.signCheckpoint(checkpointMessage(seq, hash));
  };
  try {
    due.sig = std::async(std::launch::async, sign).share();
  } catch (const std::system_error&) {
    // No thread to be had: signed here and now instead.
    std::promise<Result<Bytes>> made;
    made.set_value(sign());
    due.sig = made.get_future().share();
  }
  return due;
}

Result<void> Envelope::commitAudited(db::Transaction& tx) {
  if (auto r = resolveHead(); !r) return r;
  for (const Due& due : head_.dues) {
    const Result<Bytes>& sig = due.sig.get();
    if (!sig) return fail(sig.error());
    if (auto r = insertCheckpoint(tx, due.seq, due.hash, *sig); !r) return r;
  }
  auto committed = tx.commit();
  if (committed && !appended_.empty())
    for (const auto& [id, listener] : listeners_) listener(appended_);
  appended_.clear();
  return committed;
}

}  // namespace cv::vault::core
