// The verdict on what a walk of the audit log found, without a database:
// which problem is reported when several are present, and what the report
// says of a log that verifies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vault/core/chain.h"

namespace cv::vault {
namespace {

// Builds walk results and checkpoint lists by hand and compares the report chainVerdict makes of
// them. hashOf fills a hash with one repeated byte, so two hashes are equal exactly when their
// bytes are, and signedAt uses that to make a checkpoint agree or disagree with its entry. One
// test sets problems against each other, the other checks the figures for an intact log.
std::array<uint8_t, 32> hashOf(uint8_t b) {
  std::array<uint8_t, 32> h{};
  h.fill(b);
  return h;
}

// A checkpoint at `seq` whose hash matches its entry and whose signature
// verified, unless told otherwise.
SeenCheckpoint signedAt(int64_t seq, bool signatureOK = true, bool matches = true) {
  // The sequence number is cut to one byte, so numbers 256 apart would share a hash. A mismatch at
  // 50 compares bytes 50 and 51.
  return SeenCheckpoint{.seq = seq,
                        .hash = hashOf(static_cast<uint8_t>(seq)),
                        .entryHash = hashOf(static_cast<uint8_t>(matches ? seq : seq + 1)),
                        .signatureOK = signatureOK};
}

TEST(ChainVerdict, FirstProblemInItsOrder) {
  const ChainWalk intact{.entries = 120, .head = hashOf(0xab), .problem = {}};
  const struct Case {
    const char* name;
    ChainWalk walk;
    std::vector<SeenCheckpoint> checkpoints;
    // The signing interval: 50 demands checkpoints at 50 and 100 in a log of 120, and 0 demands
    // none.
    int64_t every;
    std::string problem;
  } cases[] = {
      {"a broken link wins over the checkpoints",
       ChainWalk{.entries = 6, .problem = "entry 7 does not match the hash chain"},
       {signedAt(50, false)}, 50, "entry 7 does not match the hash chain"},
      {"an empty log", ChainWalk{}, {}, 50,
       "entry 1 is missing: the audit log is empty (a vault is created with its first entry)"},
      {"a bad signature before a later truncation",
       ChainWalk{.entries = 90, .head = hashOf(1)}, {signedAt(50, false), signedAt(100)}, 50,
       "checkpoint at entry 50 has an invalid signature"},
      {"a checkpoint past the head", ChainWalk{.entries = 90, .head = hashOf(1)}, {signedAt(50), signedAt(100)}, 50,
       "checkpoint at entry 100 refers to an entry that is gone: the log was truncated"},
      {"a rewritten entry", intact, {signedAt(50, true, false), signedAt(100)}, 50,
       "entry 50 was rewritten after it was signed"},
      {"a removed checkpoint", intact, {signedAt(100)}, 50,
       "the signed checkpoint for entry 50 is missing: checkpoints were removed"},
      {"no interval, no checkpoints needed", intact, {}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AuditReport report = chainVerdict(c.walk, c.checkpoints, c.every);
    EXPECT_EQ(report.problem, c.problem);
    // An empty problem text and ok must go together, in failing and passing cases alike.
    EXPECT_EQ(report.ok, c.problem.empty());
    EXPECT_EQ(report.entries, c.walk.entries);
  }
}

TEST(ChainVerdict, AnIntactLogIsReportedWithWhatCoversIt) {
  const ChainWalk walk{.entries = 120, .head = hashOf(0xab), .problem = {}};
  const AuditReport report = chainVerdict(walk, {signedAt(50), signedAt(100)}, 50);
  EXPECT_TRUE(report.ok) << report.problem;
  EXPECT_EQ(report.checkpoints, 2);
  EXPECT_EQ(report.covered, 100);
  // 120 entries less the 100 under the last checkpoint.
  EXPECT_EQ(report.chainOnly, 20);
  // Entries are numbered from 1 without gaps, so the count is also the head's number.
  EXPECT_EQ(report.headSeq, 120);
  EXPECT_EQ(report.headHash, toHex(hashOf(0xab)));
}

}  // namespace
}  // namespace cv::vault
