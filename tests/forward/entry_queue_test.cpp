// The forwarder's queue on its own: what it takes after a position, and
// what it leaves out when full.
#include <gtest/gtest.h>

#include "vault/forward/entry_queue.h"

namespace cv::vault::forward {
namespace {

// Both ends are included. The hash is just the seq as text, since these tests look at sequence
// numbers alone.
std::vector<Entry> run(int64_t from, int64_t to) {
  std::vector<Entry> out;
  for (int64_t seq = from; seq <= to; ++seq) out.push_back(Entry{.seq = seq, .hash = std::to_string(seq)});
  return out;
}

std::vector<int64_t> seqs(const std::vector<Entry>& entries) {
  std::vector<int64_t> out;
  for (const Entry& e : entries) out.push_back(e.seq);
  return out;
}

// The position is the last entry already forwarded, so a take starts at position + 1 and stops at
// the first missing seq. With 4 and 5 queued and position 1 it gives nothing, because 2 and 3
// would be skipped.
TEST(EntryQueue, TakesWhatFollowsOnFromThePosition) {
  struct Case {
    const char* name;
    std::vector<std::pair<int64_t, int64_t>> pushed;
    int64_t position;
    std::size_t most;
    std::vector<int64_t> taken;
  };
  const Case cases[] = {
      {"from the front", {{1, 5}}, 0, 10, {1, 2, 3, 4, 5}},
      {"at most", {{1, 5}}, 0, 2, {1, 2}},
      {"forwarded ones dropped", {{1, 5}}, 3, 10, {4, 5}},
      {"a front past the position", {{4, 5}}, 1, 10, {}},
      {"up to a hole", {{1, 3}, {6, 7}}, 0, 10, {1, 2, 3}},
      {"past everything", {{1, 3}}, 9, 10, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EntryQueue q(100);
    for (const auto& [from, to] : c.pushed) q.push(run(from, to));
    EXPECT_EQ(seqs(q.take(c.position, c.most)), c.taken);
  }
}

// With room for three, 1 and 2 go in, 3 takes the last place, and 4 to 7 are left out: four
// entries. Reading leftOut resets it, so the second call reports 0.
TEST(EntryQueue, LeavesOutWhatFindsItFullAndTellsOnce) {
  EntryQueue q(3);
  q.push(run(1, 2));
  q.push(run(3, 6));
  q.push(run(7, 7));
  const EntryQueue::LeftOut left = q.leftOut();
  EXPECT_EQ(left.count, 4u);
  EXPECT_EQ(left.first, 4);
  EXPECT_EQ(left.last, 7);
  EXPECT_EQ(q.leftOut().count, 0u);
  EXPECT_EQ(seqs(q.take(0, 10)), (std::vector<int64_t>{1, 2, 3}));
  // Room again once taken.
  q.push(run(8, 8));
  EXPECT_EQ(q.leftOut().count, 0u);
  EXPECT_EQ(seqs(q.take(7, 10)), (std::vector<int64_t>{8}));
}

TEST(EntryQueue, DropsWhatWasSentAndClears) {
  EntryQueue q(3);
  q.push(run(1, 4));
  q.dropThrough(2);
  EXPECT_EQ(seqs(q.take(2, 10)), (std::vector<int64_t>{3}));
  q.push(run(4, 9));
  // leftOut has not been read so far, although both pushes overflowed; clear has to forget that
  // record along with the entries.
  q.clear();
  EXPECT_EQ(q.leftOut().count, 0u);
  EXPECT_TRUE(q.take(0, 10).empty());
}

}  // namespace
}  // namespace cv::vault::forward
