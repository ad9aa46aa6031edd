// Two servers of one vault whose clocks disagree: the one an hour behind
// issues nothing already expired, and says that its clock is behind.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "metrics/metrics.h"
#include "vault/fixture.h"
#include "support/time.h"

namespace cv::vault::test {
namespace {

using ::cv::test::kHour;

int64_t wallClock() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The number after the counter's name in the metrics text.
uint64_t clockBehindCount() {
  const std::string text = metrics::registry().render();
  const std::string name = "\ncindervale_clock_behind_total ";
  const auto at = text.find(name);
  return at == std::string::npos ? 0 : std::stoull(text.substr(at + name.size()));
}

class ClockBehind : public VaultTest {
 protected:
  // A second server of the vault whose clock runs an hour behind, opened
  // while the store is still empty of audit entries, so that its clock has
  // no stored time to start from; then the first server writes.
  void SetUp() override {
    VaultTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Its clock goes back once it is open.
    auto opened = Vault::Open(location_, boot_.unsealKey, Options{.now = [back = back_] {
                                return fromUnixNanos(wallClock() - (back->load() ? kHour : 0));
                              }});
    ASSERT_TRUE(opened) << opened.error().message;
    behind_ = std::move(*opened);
    back_->store(true);
    auto first = vault_->access().Login(boot_.clientID, boot_.clientSecret, "10.0.0.1");
    ASSERT_TRUE(first) << first.error().message;
  }
  void TearDown() override {
    behind_.reset();
    VaultTest::TearDown();
  }
  std::unique_ptr<Vault> behind_;
  std::shared_ptr<std::atomic<bool>> back_ = std::make_shared<std::atomic<bool>>(false);
};
CV_VAULT_STORES(ClockBehind);

TEST_P(ClockBehind, ExpiriesIssuedThereAreLiveEverywhere) {
  struct Case {
    std::string name;
    // Issues something with an expiry on the server that is behind and
    // returns that expiry; fails the test when it cannot.
    std::function<int64_t(Vault& behind)> issue;
    // Whether what was issued is live on `on`.
    std::function<bool(Vault& on)> live;
  };
  std::string token, clientID, clientSecret;
  const std::vector<Case> cases = {
      {"a login's token",
       [&](Vault& b) {
         auto s = b.access().Login(boot_.clientID, boot_.clientSecret, "10.0.0.2");
         EXPECT_TRUE(s) << s.error().message;
         token = s ? s->token : "";
         return s ? s->expiresAt : 0;
       },
       [&](Vault& on) { return on.access().Authenticate(token, "10.0.0.2").has_value(); }},
      {"a credential with a lifetime",
       [&](Vault& b) {
         auto made = b.access().CreateIdentity(admin_, "ci", "machine");
         EXPECT_TRUE(made) << made.error().message;
         EXPECT_TRUE(b.access().Bind(admin_, "ci", "viewer", Duration(0)));
         auto c = b.access().CreateCredential(admin_, "ci", CredentialOptions{.lifetime = Duration(kHour / 2)});
         EXPECT_TRUE(c) << c.error().message;
         clientID = c ? c->clientID : "";
         clientSecret = c ? c->clientSecret : "";
         return c ? c->expiresAt : 0;
       },
       [&](Vault& on) { return on.access().Login(clientID, clientSecret, "10.0.0.3").has_value(); }},
      {"a binding with a time to live",
       [&](Vault& b) {
         auto bound = b.access().Bind(admin_, "ci", "developer", Duration(kHour / 2));
         EXPECT_TRUE(bound) << bound.error().message;
         return bound ? bound->expiresAt : 0;
       },
       [&](Vault& on) {
         auto all = on.access().ListBindings(admin_);
         return all && std::any_of(all->begin(), all->end(),
                                   [](const Binding& b) { return b.identity == "ci" && b.role == "developer"; });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t expiry = c.issue(*behind_);
    EXPECT_GT(expiry, wallClock()) << "issued already expired";
    EXPECT_TRUE(c.live(*behind_)) << "on the server that is behind";
    EXPECT_TRUE(c.live(*vault_)) << "on the other server";
  }
}

TEST_P(ClockBehind, IsLoggedAtMostOnceAMinuteAndCounted) {
  const uint64_t before = clockBehindCount();
  testing::internal::CaptureStderr();
  for (const char* name : {"one", "two", "three"})
    ASSERT_TRUE(behind_->access().CreateIdentity(admin_, name, "machine"));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_GE(clockBehindCount(), before + 3);
  const std::string line = "this server's clock is ";
  const auto first = log.find(line);
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(line, first + 1), std::string::npos) << log;
  EXPECT_NE(log.find("behind the newest time in the vault's store"), std::string::npos) << log;
  // The server whose clock is right says nothing.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(vault_->access().CreateIdentity(admin_, "four", "machine"));
  EXPECT_EQ(testing::internal::GetCapturedStderr().find(line), std::string::npos);
}

}  // namespace
}  // namespace cv::vault::test
