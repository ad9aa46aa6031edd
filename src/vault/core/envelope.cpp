// The envelope: group commit of the actors' operations, system work, and
// the only writer of the hash-chained, signed audit log.
#include "vault/core/envelope.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "common/log.h"
#include "common/text.h"
#include "metrics/metrics.h"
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

// The most operations one transaction commits together. Each member's answer
// (a whole listing, an export) is held until the commit, so this also
// bounds the memory a batch of large reads holds at once.
constexpr std::size_t kBatchLimit = 16;
// The savepoint each member of a batch runs in, numbered by its place.
constexpr std::string_view kMemberSavepoint = "cv_member";

// The newest audit row: sequence number, hash and time.
constexpr std::string_view kAuditHead = "SELECT seq, hash, ts FROM audit ORDER BY seq DESC LIMIT 1";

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

Instant Tx::tick() { return envelope_.store_.clock().tick(); }

Instant Tx::last() const { return envelope_.store_.clock().last(); }

Result<void> Tx::append(Entry& entry) { return envelope_.appendAudit(inner_, entry); }

Keys& Tx::keys() { return envelope_.keys_; }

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
      if (!e.queue_.empty()) e.queue_.front()->wake.notify_one();
    }
  } answer{*this, batch};
  std::unique_lock lock(store_.mu_, until);
  if (!lock.owns_lock()) return;
  // The transaction begins before the batch is taken, so that whoever
  // queues while the begin waits joins it: on a store shared with other
  // servers, the begin waits for the chain's advisory lock while they hold
  // it in turn. A batch taken before that wait would hold only those that
  // arrived while the one before it ran, and each server's callers would
  // split into two halves taking turns, every batch half full.
  AuditHead head;
  auto tx = beginAudited(head);
  db::Clock::time_point earliest = db::Clock::time_point::max();
  {
    std::lock_guard take(queueMu_);
    const auto now = db::Clock::now();
    while (!queue_.empty() && batch.size() < kBatchLimit) {
      Pending* m = queue_.front();
      queue_.pop_front();
      if (m->deadline <= now) {
        m->result = fail(waitedPastDeadline());
        m->done = true;
        m->wake.notify_one();
        continue;
      }
      earliest = std::min(earliest, m->deadline);
      batch.push_back(m);
    }
  }
  if (batch.empty()) {
    if (tx) (void)tx->rollback();
    return;
  }
  const db::Deadline deadline(earliest);
  runBatch(batch, std::move(tx), std::move(head));
}

void Envelope::whileHeld(FunctionRef<void()> meanwhile) {
  std::lock_guard lock(store_.mu_);
  meanwhile();
}

std::size_t Envelope::queuedOperations() {
  std::lock_guard queue(queueMu_);
  return queue_.size();
}

Result<db::Transaction> Envelope::beginAudited(AuditHead& head) {
  if (!store_.db_) return fail(vaultClosed());
  db::Rows rows;
  auto tx = store_.db_->begin(kAuditHead, rows);
  if (!tx) return fail(tx.error());
  head = rows.empty() ? AuditHead{} : AuditHead{rows[0].integer(0), rows[0].blob(1), rows[0].integer(2)};
  // Another process sharing the store may have written it, with a clock of
  // its own: what this transaction writes comes after it.
  store_.clock_.raiseFloor(fromUnixNanos(head.ts));
  return tx;
}

void Envelope::carryHead(const db::Executor& tx, AuditHead head) {
  headTx_ = &tx;
  head_ = std::move(head);
}

void Envelope::dropHead() {
  headTx_ = nullptr;
  head_ = {};
}

void Envelope::runAlone(Pending& p) {
  Entry& entry = p.entry;
  auto inner = [&]() -> Result<void> {
    if (!p.actor.can(p.need)) return fail(ErrorKind::PermissionDenied);
    if (!storableName(p.resource))
      return fail(ErrorKind::InvalidRequest, "names must be UTF-8 text without zero bytes");
    AuditHead head;
    auto tx = beginAudited(head);
    if (!tx) return fail(tx.error());
    const Carried carried{*this, &Envelope::dropHead};
    carryHead(*tx, std::move(head));
    Tx work(*tx, *this);
    auto detail = p.op(work);
    if (!detail) return fail(detail.error());
    entry.outcome = "ok";
    entry.detail = std::move(*detail);
    if (auto r = appendAudit(*tx, entry); !r) return r;
    // The audit insert travels with the commit, which reports its failure.
    return tx->commit();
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

void Envelope::runBatch(const std::vector<Pending*>& batch, Result<db::Transaction> tx, AuditHead head) {
  if (!tx) {
    // A store that does not answer fails the whole batch at once; running
    // the members one by one would have each wait for it again.
    if (unanswered(tx.error())) {
      for (Pending* m : batch) m->result = fail(tx.error());
      return;
    }
    for (Pending* m : batch) runAlone(*m);
    return;
  }
  const Carried carried{*this, &Envelope::dropHead};
  carryHead(*tx, std::move(head));
  Tx work(*tx, *this);
  // Each member runs in its savepoint; a failed one is rolled back to it
  // and its failure entry appended there instead. A savepoint command that
  // fails leaves the transaction unusable, and the whole batch fails.
  //
  // The savepoint, the audit insert and the release are sent without
  // waiting: they travel with the member's first statement, or the next
  // member's, or the commit. A failure among them fails whatever call
  // reports it, and then the rollback to the reporting member's savepoint
  // too, since that savepoint was never made (it came after the failure):
  // each member's savepoint has a name of its own, so that such a rollback
  // can never reach an earlier member's savepoint, and the batch fails.
  std::optional<Error> broken;
  std::vector<char> succeeded(batch.size(), 0);
  std::vector<std::optional<Error>> failures(batch.size());  // the members' own errors
  for (std::size_t i = 0; i < batch.size() && !broken; ++i) {
    Pending& m = *batch[i];
    const std::string savepoint = fmt::format("{}_{}", kMemberSavepoint, i);
    const AuditHead before = head_;  // what a rollback to the savepoint returns to
    if (auto r = tx->queueSavepoint(savepoint); !r) {
      broken = r.error();
      break;
    }
    Result<void> outcome = [&]() -> Result<void> {
      if (!m.actor.can(m.need)) return fail(ErrorKind::PermissionDenied);
      if (!storableName(m.resource))
        return fail(ErrorKind::InvalidRequest, "names must be UTF-8 text without zero bytes");
      // The member's own statements run at once, so that their failure is
      // its own and not reported by the next member's.
      tx->holdBack(false);
      auto detail = m.op(work);
      tx->holdBack(true);
      if (!detail) return fail(detail.error());
      m.entry.outcome = "ok";
      m.entry.detail = std::move(*detail);
      return appendAudit(*tx, m.entry);
    }();
    if (!outcome && unanswered(outcome.error())) {
      broken = outcome.error();
      break;
    }
    if (!outcome) {
      failures[i] = outcome.error();
      if (auto r = tx->rollbackTo(savepoint); !r) {
        broken = r.error();
        break;
      }
      head_ = before;
      keys_.forgetProjectKeys();
      failEntry(m.entry, outcome.error());
      if (auto audited = appendAudit(*tx, m.entry); !audited) {
        if (auto r = tx->rollbackTo(savepoint); !r) {
          broken = r.error();
          break;
        }
        head_ = before;
        m.result = fail(unaudited(m.entry, outcome.error(), audited.error()));
      } else {
        m.result = std::move(outcome);
      }
    } else {
      succeeded[i] = 1;
    }
    if (auto r = tx->queueRelease(savepoint); !r) broken = r.error();
  }
  if (!broken) {
    if (auto r = tx->commit(); !r) {
      broken = r.error();
    } else {
      for (std::size_t i = 0; i < batch.size(); ++i)
        if (succeeded[i]) batch[i]->result = {};
      return;
    }
  }

  // Nothing of the batch was stored: every member fails, and its failure is
  // audited in a transaction of its own (as a lone operation's would be).
  if (tx->active() || tx->failed()) (void)tx->rollback();
  dropHead();
  keys_.forgetProjectKeys();
  for (std::size_t i = 0; i < batch.size(); ++i) {
    Pending& m = *batch[i];
    const Error err = failures[i] ? *failures[i] : *broken;
    if (unanswered(err)) {
      m.result = fail(err);
      continue;
    }
    failEntry(m.entry, err);
    if (auto audited = recordLocked(m.entry); !audited) {
      m.result = fail(unaudited(m.entry, err, audited.error()));
    } else {
      m.result = fail(err);
    }
  }
}

// ---- work that audits itself ----------------------------------------------------------

Result<void> Envelope::system(Work work) {
  std::lock_guard lock(store_.mu_);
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
  return tx->commit();
}

Result<void> Envelope::record(Entry entry) {
  std::lock_guard lock(store_.mu_);
  return recordLocked(std::move(entry));
}

Result<void> Envelope::recordLocked(Entry entry) {
  AuditHead head;
  auto tx = beginAudited(head);
  if (!tx) return fail(tx.error());
  const Carried carried{*this, &Envelope::dropHead};
  carryHead(*tx, std::move(head));
  if (auto r = appendAudit(*tx, entry); !r) return r;
  return tx->commit();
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

Result<void> Envelope::appendAudit(db::Executor& tx, Entry& entry) {
  const bool carried = headTx_ == &tx;
  AuditHead head;
  if (carried) {
    head = head_;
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
  // Nothing needs the insert's answer: it travels with the next statement
  // or the commit, which reports its failure.
  if (auto r = tx.queue("INSERT INTO audit (seq,ts,actor,action,resource,ip,outcome,detail,hash)"
                        " VALUES (?,?,?,?,?,?,?,?,?)",
                        {entry.seq, entry.time, entry.actor, entry.action, entry.resource, entry.ip, entry.outcome,
                         entry.detail, ByteView(hash)});
      !r)
    return fail(r.error());
  if (carried) head_ = AuditHead{entry.seq, Bytes(hash.begin(), hash.end()), entry.time};
  metrics::registry().auditEntries.inc({entry.outcome});
  if (checkpointEvery_ > 0 && entry.seq % checkpointEvery_ == 0) return checkpoint(tx, entry.seq, hash);
  return {};
}

Result<void> Envelope::checkpoint(db::Executor& tx, int64_t seq, ByteView hash) {
  const auto message = checkpointMessage(seq, hash);
  auto sig = keys_.signCheckpoint(message);
  if (!sig) return fail(sig.error());
  if (auto r = tx.queue("INSERT INTO audit_checkpoints (seq,hash,sig,created_at) VALUES (?,?,?,?)"
                        " ON CONFLICT(seq) DO UPDATE SET hash=excluded.hash, sig=excluded.sig,"
                        " created_at=excluded.created_at",
                        {seq, hash, *sig, unixNanos(store_.clock_.tick())});
      !r)
    return fail(r.error());
  metrics::registry().checkpoints.inc({});
  return {};
}

}  // namespace cv::vault::core
