#include "vault/core/chain.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "crypto/crypto.h"
#include "db/database.h"
#include "vault/core/entry.h"
#include "vault/core/parallel.h"

namespace cv::vault {

AuditReport chainVerdict(const ChainWalk& walk, const std::vector<SeenCheckpoint>& checkpoints, int64_t every) {
  AuditReport report;
  report.entries = walk.entries;
  if (!walk.problem.empty()) {
    report.problem = walk.problem;
    return report;
  }
  // A vault's log starts with the vault's creation: an empty one was
  // deleted (or is that of a vault made before its creation was recorded,
  // which cannot be told apart).
  if (walk.entries == 0) {
    report.problem = "entry 1 is missing: the audit log is empty (a vault is created with its first entry)";
    return report;
  }
  report.headSeq = walk.entries;
  report.headHash = toHex(walk.head);
  report.chainOnly = walk.entries;
  std::vector<bool> signedAt(static_cast<std::size_t>(walk.entries) + 1, false);
  for (const SeenCheckpoint& c : checkpoints) {
    if (!c.signatureOK) {
      report.problem = fmt::format("checkpoint at entry {} has an invalid signature", c.seq);
      return report;
    }
    if (c.seq < 1 || c.seq > walk.entries) {
      report.problem =
          fmt::format("checkpoint at entry {} refers to an entry that is gone: the log was truncated", c.seq);
      return report;
    }
    if (c.hash != c.entryHash) {
      report.problem = fmt::format("entry {} was rewritten after it was signed", c.seq);
      return report;
    }
    ++report.checkpoints;
    report.covered = c.seq;
    report.chainOnly = walk.entries - c.seq;
    signedAt[static_cast<std::size_t>(c.seq)] = true;
  }
  if (every > 0) {
    for (int64_t seq = every; seq <= walk.entries; seq += every) {
      if (!signedAt[static_cast<std::size_t>(seq)]) {
        report.problem = fmt::format("the signed checkpoint for entry {} is missing: checkpoints were removed", seq);
        return report;
      }
    }
  }
  report.ok = true;
  return report;
}

namespace {

using core::Workers;

constexpr int64_t kEntryPage = 4096;
// A page of 128 checkpoints covers more entries than a page of entries does,
// and its signatures take less time than hashing that page.
constexpr int64_t kCheckpointPage = 128;

// The entries after `after` in sequence order, a page of them. The first
// page has no lower bound, so that a row with a sequence number of 0 or
// less is read (and reported) like any other.
Result<db::Rows> readEntries(db::Executor& tx, std::optional<int64_t> after) {
  return after ? tx.query(fmt::format("SELECT {} FROM audit WHERE seq>? ORDER BY seq LIMIT ?", kEntryColumns),
                          {*after, kEntryPage})
               : tx.query(fmt::format("SELECT {} FROM audit ORDER BY seq LIMIT ?", kEntryColumns), {kEntryPage});
}

// The checkpoints after `after`, a page of them, each with the stored hash
// of the entry it names (seq, hash, sig, the entry's hash).
Result<db::Rows> readCheckpoints(db::Executor& tx, std::optional<int64_t> after) {
  constexpr std::string_view kRows =
      "SELECT c.seq, c.hash, c.sig, a.hash FROM audit_checkpoints c LEFT JOIN audit a ON a.seq=c.seq";
  return after ? tx.query(fmt::format("{} WHERE c.seq>? ORDER BY c.seq LIMIT ?", kRows), {*after, kCheckpointPage})
               : tx.query(fmt::format("{} ORDER BY c.seq LIMIT ?", kRows), {kCheckpointPage});
}

// A 32-byte column, or zeros when it has another size.
std::array<uint8_t, 32> hash32(std::string_view column) {
  std::array<uint8_t, 32> out{};
  if (column.size() == out.size()) std::copy_n(view(column).begin(), out.size(), out.begin());
  return out;
}

// One walk over the log. The checkpoints are read a page at a time between
// the pages of entries, and each page's signatures are checked by the
// workers while the chain is walked: a hybrid verification costs far more
// than hashing one entry, and there is one per 50 entries. Of each
// checkpoint only its number, hashes and verdict are kept, never all
// signatures at once; the stored hash of the entry a checkpoint names comes
// with it (the chain walk checks every stored hash), so no entry's hash is
// kept.
class Walk {
 public:
  Walk(db::Executor& tx, ByteView signerPublic, const std::atomic<bool>* cancel, const ChainProgress& progress)
      : tx_(tx),
        cancel_(cancel),
        progress_(progress),
        verifier_(signerPublic),
        workers_(std::clamp<std::size_t>(hardware(), 1, 8)) {}

  Result<AuditReport> run(int64_t every) {
    auto walked = walkEntries();
    if (!walked) return fail(walked.error());
    if (walked->problem.empty() && walked->entries > 0) {
      // The checkpoints not read yet, the later pages of a long log's tail.
      do {
        if (auto r = nextCheckpoints(); !r) return fail(r.error());
      } while (!checkpointsRead_);
      signatures_.wait();
    }
    return chainVerdict(*walked, checkpoints_, every);
  }

  ~Walk() {
    // Results no longer needed: the workers skip what is left.
    stop_ = true;
  }

 private:
  static std::size_t hardware() { return std::thread::hardware_concurrency(); }

  // Waits for the page of checkpoints being checked, then reads the next
  // one and starts checking its signatures.
  Result<void> nextCheckpoints() {
    signatures_.wait();
    page_.clear();
    if (checkpointsRead_) return {};
    auto rows = readCheckpoints(tx_, checkpointAfter_);
    if (!rows) return fail(rows.error());
    page_ = std::move(*rows);
    checkpointsRead_ = static_cast<int64_t>(page_.size()) < kCheckpointPage;
    const std::size_t base = checkpoints_.size();
    for (const auto& row : page_) {
      checkpoints_.push_back(
          SeenCheckpoint{.seq = row.integer(0), .hash = hash32(row[1].bytes()), .entryHash = hash32(row[3].bytes())});
      checkpointAfter_ = row.integer(0);
    }
    const std::size_t n = page_.size();
    const std::size_t tasks = std::min<std::size_t>(std::clamp<std::size_t>(hardware(), 1, 8), (n + 15) / 16);
    signatures_ = workers_.run(tasks, [this, tasks, n, base](std::size_t t) {
      for (std::size_t i = t; i < n && !stop_.load(std::memory_order_relaxed); i += tasks) {
        const auto& row = page_[i];
        const std::string_view hash = row[1].bytes();
        if (hash.size() != 32) continue;
        const auto message = checkpointMessage(row.integer(0), view(hash));
        checkpoints_[base + i].signatureOK = verifier_.verify(kCheckpointContext, message, view(row[2].bytes()));
      }
    });
    return {};
  }

  Result<db::Rows> readPage(std::optional<int64_t> after) {
    if (cancel_ != nullptr && cancel_->load()) return fail(Error::internal("the vault is closed"));
    if (auto r = nextCheckpoints(); !r) return fail(r.error());
    return readEntries(tx_, after);
  }

  // Each entry's link is checked against the stored hash of the entry before
  // it, so the links of a page are independent of one another: they are
  // checked by the workers, in slices, while this thread reads the next
  // page. A page is accepted only once every link in it verified; the first
  // problem in sequence order is the one reported.
  Result<ChainWalk> walkEntries() {
    ChainWalk walk;
    const std::size_t slices = std::clamp<std::size_t>(hardware() / 2, 1, 4);
    auto next = readPage(std::nullopt);
    while (next) {
      const db::Rows rows = std::move(*next);
      // The rows up to the first gap in the sequence numbers are hashed.
      std::size_t contiguous = 0;
      while (contiguous < rows.size() && rows[contiguous].integer(0) == walk.entries + 1 + int64_t(contiguous))
        ++contiguous;
      // bad[t] is the first row of slice t whose link does not verify.
      std::vector<std::size_t> bad(slices, rows.size());
      {
        const ByteView before = walk.entries == 0 ? ByteView() : ByteView(walk.head);
        const std::size_t slice = (contiguous + slices - 1) / slices;
        const std::size_t used = slice == 0 ? 0 : (contiguous + slice - 1) / slice;
        Workers::Batch links = workers_.run(used, [&, slice](std::size_t t) {
          const std::size_t end = std::min(contiguous, (t + 1) * slice);
          for (std::size_t i = t * slice; i < end; ++i) {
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
        if (contiguous == rows.size() && static_cast<int64_t>(rows.size()) == kEntryPage) {
          next = readPage(rows.back().integer(0));
        } else {
          next = db::Rows();
        }
        links.wait();
      }
      // Slices are in sequence order, so every link before the first bad
      // one verified.
      const std::size_t firstBad = *std::min_element(bad.begin(), bad.end());
      const std::size_t verified = std::min(firstBad, contiguous);
      if (verified < rows.size()) {
        const int64_t expected = walk.entries + 1 + int64_t(verified);
        if (verified > 0) walk.entries = rows[verified - 1].integer(0);
        walk.problem = firstBad < contiguous ? fmt::format("entry {} does not match the hash chain", expected)
                                             : fmt::format("entry {} is missing", expected);
        return walk;
      }
      if (!rows.empty()) {
        walk.head = hash32(rows.back()[8].bytes());
        walk.entries = rows.back().integer(0);
        if (progress_) progress_(walk.entries);
      }
      if (static_cast<int64_t>(rows.size()) < kEntryPage) break;
    }
    if (!next) return fail(next.error());
    return walk;
  }

  db::Executor& tx_;
  const std::atomic<bool>* cancel_;
  const ChainProgress& progress_;
  // One verifier for the signer key, shared by the workers (it is safe to use
  // from several threads at once): the key is expanded once, not per checkpoint.
  const crypto::SignatureVerifier verifier_;
  std::atomic<bool> stop_{false};
  std::vector<SeenCheckpoint> checkpoints_;
  std::optional<int64_t> checkpointAfter_;  // none: from the first, whatever its number
  bool checkpointsRead_ = false;
  db::Rows page_;  // the page whose signatures the workers are checking
  Workers workers_;
  Workers::Batch signatures_;  // declared after what its tasks use, so it ends first
};

}  // namespace

Result<AuditReport> verifyChain(db::Executor& tx, ByteView signerPublic, int64_t every,
                                const std::atomic<bool>* cancel, const ChainProgress& progress) {
  Walk walk(tx, signerPublic, cancel, progress);
  return walk.run(every);
}

}  // namespace cv::vault
