// Verification of the audit log: the hash chain of its entries and the
// signed checkpoints.
//
// verifyChain reads the log a page at a time (readEntries, readCheckpoints)
// and checks each page's links and each checkpoint's signature on a few
// worker threads (core/parallel.h) while it reads the next page. What the
// walk found then goes to chainVerdict, a function of those findings alone,
// which decides the report: the first problem in this order, or none.
//   - "entry N is missing" (a gap in the sequence) or "entry N does not
//     match the hash chain" (a link that does not verify), the first in
//     sequence order; an empty log as entry 1 missing;
//   - for each checkpoint in sequence order: "checkpoint at entry N has an
//     invalid signature", "... refers to an entry that is gone: the log was
//     truncated", "entry N was rewritten after it was signed";
//   - with `every` > 0, "the signed checkpoint for entry N is missing:
//     checkpoints were removed" for the first multiple without one.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "json/json.h"

namespace cv::db {
class Executor;
}  // namespace cv::db

namespace cv::vault {

struct AuditReport {
  bool ok = false;
  int64_t entries = 0;
  int64_t checkpoints = 0;
  int64_t covered = 0;
  int64_t chainOnly = 0;
  int64_t headSeq = 0;
  std::string headHash;
  std::string problem;

  static constexpr auto jsonFields = std::make_tuple(
      json::field("ok", &AuditReport::ok), json::field("entries", &AuditReport::entries),
      json::field("checkpoints", &AuditReport::checkpoints),
      json::field("covered_through_seq", &AuditReport::covered),
      json::field("chain_only_entries", &AuditReport::chainOnly), json::field("head_seq", &AuditReport::headSeq),
      json::field("head_hash", &AuditReport::headHash),
      json::field("problem", &AuditReport::problem, json::omitEmpty));
};

// What the walk of the entries found: the last sequence number whose link
// verified (0 when none did), that entry's stored hash, and the first
// problem among the entries, if any.
struct ChainWalk {
  int64_t entries = 0;
  std::array<uint8_t, 32> head{};
  std::string problem;
};

// One stored checkpoint as read: its sequence number and hash, the stored
// hash of the entry of that number (zeros when there is none), and whether
// its signature verified.
struct SeenCheckpoint {
  int64_t seq = 0;
  std::array<uint8_t, 32> hash{};
  std::array<uint8_t, 32> entryHash{};
  bool signatureOK = false;
};

// The report on a log whose walk found `walk` and whose checkpoints, in
// sequence order, are `checkpoints`.
AuditReport chainVerdict(const ChainWalk& walk, const std::vector<SeenCheckpoint>& checkpoints, int64_t every);

// Verifies the hash chain and the signed checkpoints read through `tx`, a
// page at a time. When `cancel` is given and becomes true, the walk ends
// early with "the vault is closed". A store error ends it with that error.
Result<AuditReport> verifyChain(db::Executor& tx, ByteView signerPublic, int64_t every,
                                const std::atomic<bool>* cancel = nullptr);

}  // namespace cv::vault
