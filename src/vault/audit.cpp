// The operation envelope and the hash-chained, signed audit log.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "common/log.h"
#include "common/text.h"
#include "crypto/crypto.h"
#include "crypto/keccak.h"
#include "db/database.h"
#include "metrics/metrics.h"
#include "vault/vault.h"

namespace cv::vault {

namespace {


constexpr std::string_view kEntryColumns = "seq,ts,actor,action,resource,ip,outcome,detail,hash";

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

Entry entryOf(const db::Row& row) {
  Entry e;
  e.seq = row.integer(0);
  e.time = row.integer(1);
  e.actor = row.text(2);
  e.action = row.text(3);
  e.resource = row.text(4);
  e.ip = row.text(5);
  e.outcome = row.text(6);
  e.detail = row.text(7);
  return e;
}

}  // namespace

namespace {

// The hash input of an entry, laid out in one buffer and absorbed at once:
// the sponge takes whole lanes far faster than the many short pieces.
std::array<uint8_t, 32> hashFields(ByteView previous, int64_t seq, int64_t time,
                                   std::initializer_list<std::string_view> fields) {
  constexpr std::string_view label = "cindervale/audit/v1";
  std::size_t size = label.size() + 8 + previous.size() + 16;
  for (std::string_view field : fields) size += 8 + field.size();
  thread_local Bytes input;
  input.resize(size);
  uint8_t* out = input.data();
  auto put = [&out](const void* data, std::size_t n) {
    if (n != 0) std::memcpy(out, data, n);
    out += n;
  };
  auto put64 = [&out](uint64_t v) {
    for (int i = 0; i < 8; ++i) out[7 - i] = static_cast<uint8_t>(v >> (8 * i));
    out += 8;
  };
  put(label.data(), label.size());
  put64(previous.size());
  put(previous.data(), previous.size());
  put64(static_cast<uint64_t>(seq));
  put64(static_cast<uint64_t>(time));
  for (std::string_view field : fields) {
    put64(field.size());
    put(field.data(), field.size());
  }
  std::array<uint8_t, 32> digest{};
  crypto::sha3_256(input, digest);
  return digest;
}

}  // namespace

std::array<uint8_t, 32> entryHash(ByteView previous, const Entry& e) {
  return hashFields(previous, e.seq, e.time, {e.actor, e.action, e.resource, e.ip, e.outcome, e.detail});
}

std::array<uint8_t, 40> checkpointMessage(int64_t seq, ByteView hash) {
  std::array<uint8_t, 40> m{};
  for (int i = 0; i < 8; ++i) m[7 - i] = static_cast<uint8_t>(static_cast<uint64_t>(seq) >> (8 * i));
  std::copy_n(hash.begin(), std::min<std::size_t>(hash.size(), 32), m.begin() + 8);
  return m;
}

// An operation waiting in the envelope: what to run, its audit entry, and
// the answer its caller gets once the batch that holds it is committed.
struct Vault::Pending {
  const Actor& actor;
  std::string_view resource;
  const Need& need;
  const Operation& op;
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

namespace {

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

}  // namespace

Result<void> Vault::do_(const Actor& actor, std::string_view resource, const Need& need, const Operation& op) {
  // The caller's whole time for the operation, its wait in the queue
  // included (an earlier deadline of the thread stays).
  const db::Deadline deadline(db::Clock::now() + storeLimit());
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

bool Vault::leaveQueue(Pending& p) {
  const auto it = std::find(queue_.begin(), queue_.end(), &p);
  if (it == queue_.end()) return false;
  queue_.erase(it);
  return true;
}

Error Vault::waitedPastDeadline() {
  health_->noAnswer();
  return db::notAnswering(fmt::format("the operation waited its whole limit of {} ms for earlier store work",
                                      storeLimit().count()));
}

void Vault::leadBatch(db::Clock::time_point until) {
  // Whatever happens while the batch runs, its members are answered (with
  // the failure they start with unless their commit succeeded) and the
  // next caller may lead.
  std::vector<Pending*> batch;
  struct Answer {
    Vault& v;
    const std::vector<Pending*>& batch;
    ~Answer() {
      std::lock_guard queue(v.queueMu_);
      for (Pending* m : batch) {
        m->done = true;
        m->wake.notify_one();
      }
      v.leading_ = false;
      if (!v.queue_.empty()) v.queue_.front()->wake.notify_one();
    }
  } answer{*this, batch};
  std::unique_lock lock(mu_, until);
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

std::size_t Vault::queuedOperations() {
  std::lock_guard queue(queueMu_);
  return queue_.size();
}

Result<db::Transaction> Vault::beginAudited(AuditHead& head) {
  if (!db_) return fail(Error::internal("the vault is closed"));
  db::Rows rows;
  auto tx = db_->begin(kAuditHead, rows);
  if (!tx) return fail(tx.error());
  head = rows.empty() ? AuditHead{} : AuditHead{rows[0].integer(0), rows[0].blob(1), rows[0].integer(2)};
  // Another process sharing the store may have written it, with a clock of
  // its own: what this transaction writes comes after it.
  raiseFloor(head.ts);
  return tx;
}

Result<db::Transaction> Vault::beginClocked() {
  AuditHead head;
  return beginAudited(head);
}

void Vault::carryHead(const db::Executor& tx, AuditHead head) {
  headTx_ = &tx;
  head_ = std::move(head);
}

void Vault::dropHead() {
  headTx_ = nullptr;
  head_ = {};
}

void Vault::runAlone(Pending& p) {
  Entry& entry = p.entry;
  auto inner = [&]() -> Result<void> {
    if (!p.actor.can(p.need)) return fail(ErrorKind::PermissionDenied);
    if (!storableName(p.resource))
      return fail(ErrorKind::InvalidRequest, "names must be UTF-8 text without zero bytes");
    AuditHead head;
    auto tx = beginAudited(head);
    if (!tx) return fail(tx.error());
    struct Carried {
      Vault& v;
      ~Carried() { v.dropHead(); }
    } carried{*this};
    carryHead(*tx, std::move(head));
    auto detail = p.op(*tx);
    if (!detail) {
      (void)tx->rollback();
      return fail(detail.error());
    }
    entry.outcome = "ok";
    entry.detail = std::move(*detail);
    if (auto r = appendAudit(*tx, entry); !r) {
      (void)tx->rollback();
      return r;
    }
    // The audit insert travels with the commit, which reports its failure.
    if (auto r = tx->commit(); !r) return fail(r.error());
    return {};
  };

  auto result = inner();
  if (result) {
    p.result = {};
    return;
  }
  projectKeys_.clear();  // a key read inside the rolled-back transaction may name nothing stored
  const Error& err = result.error();
  if (unanswered(err)) {
    p.result = std::move(result);
    return;
  }
  failEntry(entry, err);
  if (auto audited = auditOnly(entry); !audited) {
    p.result = fail(unaudited(entry, err, audited.error()));
    return;
  }
  p.result = std::move(result);
}

void Vault::runBatch(const std::vector<Pending*>& batch, Result<db::Transaction> tx, AuditHead head) {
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
  struct Carried {
    Vault& v;
    ~Carried() { v.dropHead(); }
  } carried{*this};
  carryHead(*tx, std::move(head));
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
      auto detail = m.op(*tx);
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
      projectKeys_.clear();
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
  projectKeys_.clear();
  for (std::size_t i = 0; i < batch.size(); ++i) {
    Pending& m = *batch[i];
    const Error err = failures[i] ? *failures[i] : *broken;
    if (unanswered(err)) {
      m.result = fail(err);
      continue;
    }
    failEntry(m.entry, err);
    if (auto audited = auditOnly(m.entry); !audited) {
      m.result = fail(unaudited(m.entry, err, audited.error()));
    } else {
      m.result = fail(err);
    }
  }
}

Result<void> Vault::auditOnly(Entry entry) {
  AuditHead head;
  auto tx = beginAudited(head);
  if (!tx) return fail(tx.error());
  struct Carried {
    Vault& v;
    ~Carried() { v.dropHead(); }
  } carried{*this};
  carryHead(*tx, std::move(head));
  if (auto r = appendAudit(*tx, entry); !r) {
    (void)tx->rollback();
    return r;
  }
  if (auto r = tx->commit(); !r) return fail(r.error());
  return {};
}

Error Vault::refuseSignIn(Entry entry, const Error& err) {
  entry.seq = 0;
  entry.time = 0;
  entry.outcome = "denied";
  entry.detail = err.is(ErrorKind::Unauthenticated) ? err.message : publicError(err);
  if (!err.is(ErrorKind::Unauthenticated)) logTimestamped("internal error: " + err.message);
  if (auto audited = auditOnly(std::move(entry)); !audited) return audited.error();
  return Error::of(ErrorKind::Unauthenticated);
}

Result<void> Vault::appendAudit(db::Executor& tx, Entry& entry) {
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
    lastTS_ = std::max(lastTS_, head.ts);
  } else {
    raiseFloor(head.ts);
  }
  cleanEntry(entry);
  entry.time = tick();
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
  if (CheckpointEvery > 0 && entry.seq % CheckpointEvery == 0) return checkpoint(tx, entry.seq, hash);
  return {};
}

Result<void> Vault::raiseClock(db::Executor& tx) {
  if (headTx_ == &tx) {
    lastTS_ = std::max(lastTS_, head_.ts);
    return {};
  }
  auto last = tx.queryRow("SELECT ts FROM audit ORDER BY seq DESC LIMIT 1");
  if (!last) return fail(last.error());
  if (*last) raiseFloor((*last)->integer(0));
  return {};
}

Result<void> Vault::checkpoint(db::Executor& tx, int64_t seq, ByteView hash) {
  const auto message = checkpointMessage(seq, hash);
  auto sig = crypto::Sign(signPriv_, kCheckpointContext, message);
  if (!sig) return fail(sig.error());
  if (auto r = tx.queue("INSERT INTO audit_checkpoints (seq,hash,sig,created_at) VALUES (?,?,?,?)"
                        " ON CONFLICT(seq) DO UPDATE SET hash=excluded.hash, sig=excluded.sig,"
                        " created_at=excluded.created_at",
                        {seq, hash, *sig, tick()});
      !r)
    return fail(r.error());
  metrics::registry().checkpoints.inc({});
  return {};
}

Result<std::vector<Entry>> Vault::Audit(const Actor& actor, int64_t after, int limit) {
  if (limit < 1 || limit > 1000) limit = 200;
  std::vector<Entry> entries;
  auto r = do_(actor, "audit", Need::unscoped("audit:read"), [&](db::Executor& tx) -> Result<std::string> {
    if (after < 0) {
      auto max = tx.queryRow("SELECT MAX(seq) FROM audit");
      if (!max) return fail(max.error());
      const int64_t newest = *max ? (*max)->integer(0) : 0;
      after = std::max<int64_t>(0, newest - limit);
    }
    auto rows = tx.query(fmt::format("SELECT {} FROM audit WHERE seq>? ORDER BY seq LIMIT ?", kEntryColumns),
                         {after, limit});
    if (!rows) return fail(rows.error());
    entries.reserve(rows->size());
    for (const auto& row : *rows) {
      Entry e = entryOf(row);
      e.hash = toHex(row.blob(8));
      entries.push_back(std::move(e));
    }
    return fmt::format("after={}", after);
  });
  if (!r) return fail(r.error());
  return entries;
}

Result<AuditReport> Vault::VerifyAudit(const Actor& actor) {
  const Need need = Need::unscoped("audit:read");
  // The walk reads a snapshot on a read connection, outside the vault lock:
  // operations go on meanwhile, and what they append is not in the report.
  // Only the entry that records the verification goes through the envelope.
  // A caller who may not read the log is refused there, with nothing walked.
  std::optional<Result<AuditReport>> walked;
  if (actor.can(need)) {
    walked = fail(Error::internal("the audit log was not read"));
    auto read = readOnly(
        [&](db::Executor& q) -> Result<void> {
          walked = verifyChain(q, signPub_, CheckpointEvery, &readers_->stopping());
          return {};
        },
        Readers::Length::Long);
    if (!read) walked = fail(read.error());
  }
  AuditReport report;
  auto r = do_(actor, "audit/verify", need, [&](db::Executor&) -> Result<std::string> {
    if (!walked) return fail(ErrorKind::PermissionDenied);
    if (!*walked) return fail(walked->error());
    report = std::move(**walked);
    if (!report.ok) return std::string("failed");
    return fmt::format("ok head={} covered={}", report.headSeq, report.covered);
  });
  if (!r) return fail(r.error());
  return report;
}

Result<AuditReport> verifyChain(db::Executor& tx, ByteView signerPublic, int64_t every,
                                const std::atomic<bool>* cancel) {
  // The checkpoints are read a page at a time between the pages of entries,
  // and each page's signatures are checked on worker threads while the hash
  // chain is walked: a hybrid verification costs far more than
  // hashing one entry, and there is one per 50 entries. Of each checkpoint
  // only its number, hash and verdict are kept, never all signatures at once.
  // A page of 128 covers more entries than a page of entries does, and its
  // signatures take less time than hashing that page.
  // The stored hash of the entry a checkpoint names comes with it (the
  // chain walk checks every stored hash), so no entry's hash is kept.
  struct Checkpoint {
    int64_t seq = 0;
    std::array<uint8_t, 32> hash{};
    std::array<uint8_t, 32> entryHash{};
    char signatureOK = 0;
  };
  std::vector<Checkpoint> checkpoints;
  constexpr int64_t kCheckpointPage = 128;
  std::optional<int64_t> checkpointAfter;  // none: from the first, whatever its number
  bool checkpointsRead = false;
  db::Rows page;  // the page whose signatures the workers are checking
  // One verifier for the signer key, shared by the workers (it is safe to use
  // from several threads at once): the key is expanded once, not per checkpoint.
  const crypto::SignatureVerifier verifier(signerPublic);
  const std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
  std::atomic<bool> stop{false};
  std::vector<std::jthread> workers;
  // Waits for the page being checked, then reads the next one and starts
  // checking it.
  auto nextCheckpoints = [&]() -> Result<void> {
    workers.clear();
    page.clear();
    if (checkpointsRead) return {};
    constexpr std::string_view kCheckpointRows =
        "SELECT c.seq, c.hash, c.sig, a.hash FROM audit_checkpoints c LEFT JOIN audit a ON a.seq=c.seq";
    auto rows = checkpointAfter
                    ? tx.query(fmt::format("{} WHERE c.seq>? ORDER BY c.seq LIMIT ?", kCheckpointRows),
                               {*checkpointAfter, kCheckpointPage})
                    : tx.query(fmt::format("{} ORDER BY c.seq LIMIT ?", kCheckpointRows), {kCheckpointPage});
    if (!rows) return fail(rows.error());
    page = std::move(*rows);
    checkpointsRead = static_cast<int64_t>(page.size()) < kCheckpointPage;
    const std::size_t base = checkpoints.size();
    for (const auto& row : page) {
      Checkpoint c{.seq = row.integer(0)};
      const std::string_view hash = row[1].bytes();
      if (hash.size() == c.hash.size()) std::copy_n(view(hash).begin(), c.hash.size(), c.hash.begin());
      const std::string_view entryHash = row[3].bytes();
      if (entryHash.size() == c.entryHash.size())
        std::copy_n(view(entryHash).begin(), c.entryHash.size(), c.entryHash.begin());
      checkpoints.push_back(c);
      checkpointAfter = c.seq;
    }
    const std::size_t n = page.size();
    const std::size_t count = std::min<std::size_t>(threads, (n + 15) / 16);
    for (std::size_t t = 0; t < count; ++t)
      workers.emplace_back([&, t, count, n, base] {
        for (std::size_t i = t; i < n && !stop.load(std::memory_order_relaxed); i += count) {
          const auto& row = page[i];
          const std::string_view hash = row[1].bytes();
          if (hash.size() != 32) continue;
          const auto message = checkpointMessage(row.integer(0), view(hash));
          const std::string_view sig = row[2].bytes();
          checkpoints[base + i].signatureOK = verifier.verify(kCheckpointContext, message, view(sig));
        }
      });
    return {};
  };
  // Joins the workers; `abandon` tells them their results are not needed.
  auto finish = [&](AuditReport report, bool abandon = true) {
    if (abandon) stop = true;
    workers.clear();
    return report;
  };

  AuditReport report;
  constexpr int64_t kPage = 4096;
  std::array<uint8_t, 32> previous{};
  // Each entry's link is checked against the stored hash of the entry before
  // it, so the links of a page are independent of one another: they are
  // checked on a few threads, in slices, while this thread reads the next
  // page. A page is accepted only once every link in it verified; the first
  // problem in sequence order is the one reported.
  const std::size_t hashers = std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, 4);
  auto readPage = [&](std::optional<int64_t> after) -> Result<db::Rows> {
    if (cancel != nullptr && cancel->load()) return fail(Error::internal("the vault is closed"));
    if (auto r = nextCheckpoints(); !r) return fail(r.error());
    // The first page has no lower bound, so that a row with a sequence
    // number of 0 or less is read (and reported) like any other.
    return after ? tx.query(fmt::format("SELECT {} FROM audit WHERE seq>? ORDER BY seq LIMIT ?", kEntryColumns),
                            {*after, kPage})
                 : tx.query(fmt::format("SELECT {} FROM audit ORDER BY seq LIMIT ?", kEntryColumns), {kPage});
  };
  auto next = readPage(std::nullopt);
  while (next) {
    const db::Rows rows = std::move(*next);
    // The rows up to the first gap in the sequence numbers are hashed.
    std::size_t contiguous = 0;
    while (contiguous < rows.size() && rows[contiguous].integer(0) == report.entries + 1 + int64_t(contiguous))
      ++contiguous;
    // bad[t] is the first row of slice t whose link does not verify.
    std::vector<std::size_t> bad(hashers, rows.size());
    {
      const ByteView before = report.entries == 0 ? ByteView() : ByteView(previous);
      const std::size_t slice = (contiguous + hashers - 1) / hashers;
      std::vector<std::jthread> slices;
      for (std::size_t t = 0; t < hashers && t * slice < contiguous; ++t)
        slices.emplace_back([&, t, begin = t * slice, end = std::min(contiguous, (t + 1) * slice)] {
          for (std::size_t i = begin; i < end; ++i) {
            // Hashed straight from the row's columns, without copying them.
            const db::Row& row = rows[i];
            const auto computed = hashFields(
                i == 0 ? before : view(rows[i - 1][8].bytes()), row.integer(0), row.integer(1),
                {row[2].bytes(), row[3].bytes(), row[4].bytes(), row[5].bytes(), row[6].bytes(), row[7].bytes()});
            const ByteView stored = view(row[8].bytes());
            if (stored.size() != 32 || !std::equal(computed.begin(), computed.end(), stored.begin())) {
              bad[t] = i;
              return;
            }
          }
        });
      // Read ahead meanwhile (a full page may have more after it).
      if (contiguous == rows.size() && static_cast<int64_t>(rows.size()) == kPage) {
        next = readPage(rows.back().integer(0));
      } else {
        next = db::Rows();
      }
    }
    // Slices are in sequence order, so every link before the first bad
    // one verified.
    const std::size_t firstBad = *std::min_element(bad.begin(), bad.end());
    const std::size_t verified = std::min(firstBad, contiguous);
    if (verified < rows.size()) {
      const int64_t expected = report.entries + 1 + int64_t(verified);
      if (verified > 0) report.entries = rows[verified - 1].integer(0);
      report.problem = firstBad < contiguous ? fmt::format("entry {} does not match the hash chain", expected)
                                             : fmt::format("entry {} is missing", expected);
      return finish(std::move(report));
    }
    if (!rows.empty()) {
      std::copy_n(view(rows.back()[8].bytes()).begin(), previous.size(), previous.begin());
      report.entries = rows.back().integer(0);
    }
    if (static_cast<int64_t>(rows.size()) < kPage) break;
  }
  if (!next) {
    finish({});
    return fail(next.error());
  }
  // A vault's log starts with the vault's creation: an empty one was
  // deleted (or is that of a vault made before its creation was recorded,
  // which cannot be told apart).
  if (report.entries == 0) {
    report.problem = "entry 1 is missing: the audit log is empty (a vault is created with its first entry)";
    return finish(std::move(report));
  }
  report.headSeq = report.entries;
  report.headHash = toHex(previous);
  report.chainOnly = report.entries;
  // The checkpoints not read yet, the later pages of a long log's tail.
  do {
    if (auto r = nextCheckpoints(); !r) {
      finish({});
      return fail(r.error());
    }
  } while (!checkpointsRead);
  finish({}, false);

  std::vector<bool> signedAt(static_cast<std::size_t>(report.entries) + 1, false);
  for (const Checkpoint& c : checkpoints) {
    const int64_t seq = c.seq;
    const ByteView hash(c.hash);
    if (!c.signatureOK) {
      report.problem = fmt::format("checkpoint at entry {} has an invalid signature", seq);
      return report;
    }
    if (seq < 1 || seq > report.entries) {
      report.problem = fmt::format("checkpoint at entry {} refers to an entry that is gone: the log was truncated", seq);
      return report;
    }
    if (!std::equal(hash.begin(), hash.end(), c.entryHash.begin())) {
      report.problem = fmt::format("entry {} was rewritten after it was signed", seq);
      return report;
    }
    ++report.checkpoints;
    report.covered = seq;
    report.chainOnly = report.entries - seq;
    signedAt[seq] = true;
  }
  if (every > 0) {
    for (int64_t seq = every; seq <= report.entries; seq += every) {
      if (!signedAt[seq]) {
        report.problem = fmt::format("the signed checkpoint for entry {} is missing: checkpoints were removed", seq);
        return report;
      }
    }
  }
  report.ok = true;
  return report;
}

}  // namespace cv::vault
