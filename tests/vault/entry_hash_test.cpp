// The audit entry hash byte for byte: the label, the previous hash with its
// length, the sequence number and time, then each text with its length,
// all integers as 64-bit big-endian (answers computed independently).
#include <gtest/gtest.h>

#include "common/text.h"
#include "vault/core/entry.h"

namespace cv::vault {
namespace {

TEST(EntryHash, KnownAnswers) {
  Bytes previous(32);
  for (std::size_t i = 0; i < previous.size(); ++i) previous[i] = static_cast<uint8_t>(i);
  const struct {
    const char* name;
    Bytes previous;
    Entry entry;
    std::string hash;
  } cases[] = {
      {"an entry after another", previous,
       Entry{.seq = 7, .time = 1'700'000'000'000'000'000, .actor = "admin", .action = "secrets:read",
             .resource = "web/dev/db/URL", .ip = "10.0.0.1", .outcome = "ok", .detail = "version=3"},
       "363ac10475f4a405c45200762a0de07a5acc8f5b23b17c7e1413ae0841722ef5"},
      {"the first entry, empty texts", {},
       Entry{.seq = 1, .time = 5, .actor = "a", .action = "b", .outcome = "ok"},
       "9656d621bf9fc9f4b9da131acf279279b47875d442f953de1feb699c595cc97f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(toHex(entryHash(c.previous, c.entry)), c.hash);
  }
}

}  // namespace
}  // namespace cv::vault
