// The throttle against a fake clock: the 60-second window, allow, shared
// IPv6 networks, the once-a-minute pruning and the 20,000-key bound.
#include <gtest/gtest.h>

#include "api/throttle.h"
#include "support/time.h"

namespace cv::api {
namespace {

using ::cv::test::kSecond;

class ThrottleTest : public ::testing::Test {
 protected:
  int64_t now_ = 1000 * kSecond;
  Throttle throttle_{[this] { return now_; }};

  void fill(std::size_t n, std::string_view prefix) {
    for (std::size_t i = 0; i < n; ++i)
      throttle_.record("login", std::string(prefix) + std::to_string(i));
  }
};

TEST_F(ThrottleTest, WindowKeepsTheLastSixtySeconds) {
  EXPECT_EQ(throttle_.count("login", "192.0.2.1"), 0u);
  EXPECT_EQ(throttle_.keys(), 0u);  // counting creates no key
  const int64_t start = now_;
  for (int i = 0; i < 3; ++i) {
    now_ = start + i * 10 * kSecond;
    throttle_.record("login", "192.0.2.1");
  }
  const std::pair<int64_t, std::size_t> cases[] = {
      {59 * kSecond, 3},
      {60 * kSecond - 1, 3},
      {60 * kSecond, 2},  // only instants strictly after now minus 60 s count
      {79 * kSecond, 1},
      {80 * kSecond, 0},
  };
  for (const auto& [offset, want] : cases) {
    now_ = start + offset;
    EXPECT_EQ(throttle_.count("login", "192.0.2.1"), want) << offset;
  }
  EXPECT_EQ(throttle_.keys(), 0u);  // the emptied key is gone
}

TEST_F(ThrottleTest, AllowRecordsOnlyBelowTheLimit) {
  EXPECT_TRUE(throttle_.allow("sso", "192.0.2.1", 2));
  EXPECT_TRUE(throttle_.allow("sso", "192.0.2.1", 2));
  EXPECT_FALSE(throttle_.allow("sso", "192.0.2.1", 2));
  EXPECT_EQ(throttle_.count("sso", "192.0.2.1"), 2u);  // the refusal recorded nothing
  EXPECT_EQ(throttle_.count("login", "192.0.2.1"), 0u);  // kinds count apart
  now_ += 60 * kSecond;
  EXPECT_TRUE(throttle_.allow("sso", "192.0.2.1", 2));
}

TEST_F(ThrottleTest, IPv6NetworksShareOneCount) {
  throttle_.record("login", "2001:db8:1:2::1");
  throttle_.record("login", "2001:db8:1:2:ffff::2");
  throttle_.record("login", "192.0.2.1");
  EXPECT_EQ(throttle_.count("login", "2001:db8:1:2::3"), 2u);
  EXPECT_EQ(throttle_.count("login", "2001:db8:1:3::1"), 0u);
  EXPECT_EQ(throttle_.count("login", "192.0.2.1"), 1u);
  EXPECT_EQ(throttle_.count("login", "192.0.2.2"), 0u);
}

TEST_F(ThrottleTest, PrunesEveryKeyOnceAMinute) {
  const int64_t start = now_;
  fill(100, "10.0.0.");  // the first record also sets the time of the last pruning
  now_ = start + 59 * kSecond;
  throttle_.record("login", "192.0.2.1");
  EXPECT_EQ(throttle_.count("login", "192.0.2.9"), 0u);
  EXPECT_EQ(throttle_.keys(), 101u);  // not yet a minute since the last pruning
  now_ = start + 60 * kSecond;
  EXPECT_EQ(throttle_.count("login", "192.0.2.9"), 0u);
  EXPECT_EQ(throttle_.keys(), 1u);
}

TEST_F(ThrottleTest, FullMapDropsTheKeyWithTheOldestNewestInstant) {
  const int64_t start = now_;
  throttle_.record("login", "192.0.2.1");  // A, with a later instant below
  now_ = start + kSecond;
  throttle_.record("login", "192.0.2.2");  // B: its newest instant is the oldest
  now_ = start + 2 * kSecond;
  throttle_.record("login", "192.0.2.1");
  now_ = start + 3 * kSecond;
  fill(Throttle::kMaxKeys - 2, "fill-");
  ASSERT_EQ(throttle_.keys(), Throttle::kMaxKeys);

  now_ = start + 4 * kSecond;
  throttle_.record("login", "192.0.2.3");
  EXPECT_EQ(throttle_.keys(), Throttle::kMaxKeys);
  EXPECT_EQ(throttle_.count("login", "192.0.2.2"), 0u);
  EXPECT_EQ(throttle_.count("login", "192.0.2.1"), 2u);
  EXPECT_EQ(throttle_.count("login", "192.0.2.3"), 1u);
  // A key that is already present takes no room.
  throttle_.record("login", "192.0.2.1");
  EXPECT_EQ(throttle_.keys(), Throttle::kMaxKeys);
  EXPECT_EQ(throttle_.count("login", "fill-0"), 1u);
}

TEST_F(ThrottleTest, FullMapPrunesExpiredKeysBeforeDropping) {
  const int64_t start = now_;
  fill(10, "old-");  // the last pruning: now
  now_ = start + 30 * kSecond;
  fill(Throttle::kMaxKeys - 20, "mid-");
  now_ = start + 61 * kSecond;
  EXPECT_EQ(throttle_.count("login", "x"), 0u);  // a minute passed: the old keys go
  fill(20, "new-");
  ASSERT_EQ(throttle_.keys(), Throttle::kMaxKeys);
  // 31 s after the last pruning, so only the full map forces the next one,
  // and by then the middle keys are out of the window.
  now_ = start + 91 * kSecond;
  throttle_.record("login", "192.0.2.1");
  EXPECT_EQ(throttle_.keys(), 21u);
  EXPECT_EQ(throttle_.count("login", "new-19"), 1u);
}

}  // namespace
}  // namespace cv::api
