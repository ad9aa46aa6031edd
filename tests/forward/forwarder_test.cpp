// The forwarder over a real vault on both stores, with JSON-lines files as
// destinations: every entry once and in order across a restart, gaps, a
// position past the log's end, a destination that fails for a while, and
// (PostgreSQL) two servers of one vault forwarding the same destination.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "db/database.h"
#include "json/json.h"
#include "metrics/metrics.h"
#include "vault/core/core.h"
#include "vault/core/envelope.h"
#include "vault/fixture.h"
#include "vault/forward/forwarder.h"
#include "vault/forward/json_lines.h"
#include "vault/secrets/secrets.h"

namespace cv::vault::forward {
namespace {

using namespace std::chrono_literals;

// Sets forwarders on the fixture's vault to work with one file as destination. The tests then hold
// the audit table, read directly from the database, against the lines of the file, the metrics and
// the log on stderr.
class Forwarding : public test::VaultTest {
 protected:
  void SetUp() override {
    VaultTest::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before vault_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    dir_ = std::filesystem::temp_directory_path() / ("cv-forwarding-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "audit.jsonl").string();
    ASSERT_TRUE(vault_->secrets().CreateProject(admin_, "demo", {"dev"}));
  }
  void TearDown() override {
    // The forwarders are built on the vault's envelope and store, so they go before the base class
    // takes the vault down.
    forwarders_.clear();
    VaultTest::TearDown();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string url() const { return "file:" + path_; }

  // The batch of 7 makes a few dozen entries take several rounds, and the short waits bring
  // retries within milliseconds. path_ is read here, so a test that wants another destination must
  // change it before the call. The vault is a parameter so that a second server can get a
  // forwarder too.
  Forwarder& startForwarder(Vault& vault, std::size_t queue = ForwarderOptions{}.queue) {
    auto target = parseTarget(url());
    EXPECT_TRUE(target);
    forwarders_.push_back(std::make_unique<Forwarder>(
        vault.core().envelope(), vault.core().store(), *target, std::make_unique<JSONLines>(path_),
        ForwarderOptions{.poll = 20ms, .batch = 7, .queue = queue, .retryFirst = 20ms, .retryMost = 100ms}));
    forwarders_.back()->start();
    return *forwarders_.back();
  }
  // Destroying a forwarder is how it is stopped. The tests do this before they compare the file,
  // the log and the final counters.
  void stopForwarders() { forwarders_.clear(); }

  // `to` is excluded: setSecrets(0, 20) writes K0 to K19, one audit entry each. A failing ASSERT
  // only leaves this helper, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
  void setSecrets(int from, int to) {
    for (int i = from; i < to; ++i)
      ASSERT_TRUE(vault_->secrets().SetSecret(admin_, Ref{"demo", "dev", "/", "K" + std::to_string(i)},
                                              "canary-value-" + std::to_string(i)));
  }

  int64_t head() {
    auto row = direct().queryRow("SELECT MAX(seq) FROM audit");
    return row && *row ? (*row)->integer(0) : 0;
  }
  // Gives -1 when there is no row or the query failed, a value that cannot be mistaken for the end
  // of a log.
  int64_t storedPosition() {
    auto row = direct().queryRow("SELECT seq FROM audit_forward_positions WHERE destination=?", {url()});
    return row && *row ? (*row)->integer(0) : -1;
  }
  // The map sorts by seq, so the query needs no ORDER BY and the result can be walked beside the
  // file's lines.
  std::map<int64_t, std::string> storedHashes() {
    std::map<int64_t, std::string> out;
    auto rows = direct().query("SELECT seq, hash FROM audit");
    EXPECT_TRUE(rows);
    for (const auto& row : *rows) out[row.integer(0)] = toHex(row.blob(1));
    return out;
  }

  // The entries in the file, in the order of its lines.
  std::vector<Entry> forwarded() const {
    std::vector<Entry> out;
    std::ifstream in(path_);
    for (std::string line; std::getline(in, line);) {
      auto e = json::decode<Entry>(line);
      EXPECT_TRUE(e) << line;
      if (e) out.push_back(*e);
    }
    return out;
  }
  // Waits until the file's last entry is `seq` (or 10 s have passed).
  void waitFor(int64_t seq) const {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      const auto all = forwarded();
      // Accepts a later entry as well, since the forwarder may have gone past `seq` between two
      // looks at the file.
      if (!all.empty() && all.back().seq >= seq) return;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "entry " << seq << " was not forwarded";
  }

  // Finds the value in the rendered metrics text, where a line reads name{destination="file:..."}
  // 3. A metric that is not there counts as 0. The label holds this test's random directory, so
  // counts of other tests in the same process do not mix in.
  uint64_t metric(std::string_view name) const {
    const std::string text = metrics::registry().render();
    const std::string key = std::string(name) + "{destination=\"" + url() + "\"} ";
    const auto at = text.find(key);
    return at == std::string::npos ? 0 : std::stoull(text.substr(at + key.size()));
  }

  void expectEachOnceInOrder(const std::vector<Entry>& got, const std::map<int64_t, std::string>& stored) {
    // The sizes are compared first because the loop moves through `stored` without checking for
    // its end. Given equal sizes, a lost, repeated, swapped or altered entry shows up as a
    // mismatch of seq or hash.
    ASSERT_EQ(got.size(), stored.size());
    auto it = stored.begin();
    for (const Entry& e : got) {
      EXPECT_EQ(e.seq, it->first);
      EXPECT_EQ(e.hash, it->second) << "entry " << e.seq;
      ++it;
    }
  }

  std::filesystem::path dir_;
  std::string path_;
  std::vector<std::unique_ptr<Forwarder>> forwarders_;
};

// Both runs write to the same file, so an entry sent again after the restart would make it longer
// than the table, and one skipped would make it shorter.
TEST_P(Forwarding, EveryEntryOnceInOrderAcrossARestart) {
  ASSERT_NO_FATAL_FAILURE(setSecrets(0, 20));
  startForwarder(*vault_);
  waitFor(head());
  stopForwarders();
  expectEachOnceInOrder(forwarded(), storedHashes());

  // A restarted server goes on after the last entry the file took.
  ASSERT_NO_FATAL_FAILURE(setSecrets(20, 30));
  reopen();
  startForwarder(*vault_);
  waitFor(head());
  stopForwarders();
  const auto all = forwarded();
  expectEachOnceInOrder(all, storedHashes());
  auto saved = direct().queryRow("SELECT seq FROM audit_forward_positions WHERE destination=?", {url()});
  ASSERT_TRUE(saved && *saved);
  EXPECT_EQ((*saved)->integer(0), all.back().seq);

  // The entries name secrets; no value leaves.
  std::ifstream in(path_);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Finding a secret's name first proves that the search looks at real content, so that the
  // absence of the canary values means something.
  EXPECT_NE(text.find("demo/dev/K7"), std::string::npos);
  EXPECT_EQ(text.find("canary-value"), std::string::npos);
}

TEST_P(Forwarding, AGapIsLoggedCountedAndForwardedPast) {
  ASSERT_NO_FATAL_FAILURE(setSecrets(0, 10));
  // Three entries go in two holes. The counter is expected to count entries, hence 3, while the
  // log has one message for each hole: entries 3 to 4, and entry 9. The expected hashes are read
  // after this, so the deleted entries are not among them.
  ASSERT_TRUE(direct().exec("DELETE FROM audit WHERE seq IN (3,4,9)"));
  const auto stored = storedHashes();
  testing::internal::CaptureStderr();
  startForwarder(*vault_);
  waitFor(head());
  stopForwarders();
  const std::string log = testing::internal::GetCapturedStderr();
  expectEachOnceInOrder(forwarded(), stored);
  EXPECT_EQ(metric("cindervale_audit_forward_gaps_total"), 3u);
  EXPECT_NE(log.find("audit forwarding to " + url() + ": entries 3 to 4 are missing from the audit log"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(": entry 9 is missing from the audit log"), std::string::npos) << log;
}

// If the log ends at entry 4, the stored position is 54. It must come back to 4, and the one
// secret set afterwards becomes entry 5, the only line in the file: entries up to 4 are not sent
// even though the file never had them.
TEST_P(Forwarding, APositionPastTheLogsEndGoesOnFromTheEnd) {
  const int64_t end = head();
  ASSERT_TRUE(direct().exec("INSERT INTO audit_forward_positions VALUES (?,?,0)", {url(), end + 50}));
  testing::internal::CaptureStderr();
  startForwarder(*vault_);
  // The position is brought back to the log's end before anything new is
  // committed, so the next entry is the first forwarded.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (storedPosition() != end && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_NO_FATAL_FAILURE(setSecrets(0, 1));
  waitFor(end + 1);
  stopForwarders();
  const std::string log = testing::internal::GetCapturedStderr();
  const auto got = forwarded();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].seq, end + 1);
  EXPECT_NE(log.find("the audit log ends at entry " + std::to_string(end) + ", before entry " +
                     std::to_string(end + 50)),
            std::string::npos)
      << log;
}

// Opening the file fails as long as its folder is missing. Waiting for two failures makes sure
// that a retry has failed as well before the folder is made, and forwarding must then still begin
// with entry 1.
TEST_P(Forwarding, ADestinationThatFailsIsRetriedWithoutLoss) {
  path_ = (dir_ / "later" / "audit.jsonl").string();  // its folder is made below
  testing::internal::CaptureStderr();
  startForwarder(*vault_);
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (metric("cindervale_audit_forward_failures_total") < 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_GE(metric("cindervale_audit_forward_behind_entries"), 2u);
  std::filesystem::create_directories(dir_ / "later");
  waitFor(head());
  stopForwarders();
  const std::string log = testing::internal::GetCapturedStderr();
  expectEachOnceInOrder(forwarded(), storedHashes());
  EXPECT_GE(metric("cindervale_audit_forward_failures_total"), 2u);
  // A batch that is tried several times may count only once, when the file has taken it.
  EXPECT_EQ(metric("cindervale_audit_forwarded_total"), forwarded().size());
  EXPECT_EQ(metric("cindervale_audit_forward_behind_entries"), 0u);
  EXPECT_NE(log.find("audit forwarding to " + url() + ": opening " + path_ + ": No such file or directory (trying "
                     "again)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("audit forwarding to " + url() + " goes on from entry 1"), std::string::npos) << log;
}

TEST_P(Forwarding, TheQueueCarriesWhatWasCommitted) {
  startForwarder(*vault_);
  // Catches up with the log first, so that the entries committed below can reach the forwarder
  // through its queue.
  waitFor(head());
  // One batch of the group commit whose members partly fail, some after
  // appending an entry of their own: each failed member is rolled back to
  // its savepoint, and its failure entry takes the sequence number of what
  // it had appended.
  core::Envelope& envelope = vault_->core().envelope();
  // The entry appended here must not survive the failure. If it reached the queue all the same,
  // the file would hold an entry the table lacks, or another hash under the same seq.
  const auto appendsThenFails = [](core::Tx& tx) -> Result<std::string> {
    Entry extra{.actor = "tester", .action = "test:extra", .resource = "test/extra", .outcome = "ok"};
    if (auto r = tx.append(extra); !r) return fail(r.error());
    return fail(Error::internal("failed after its entry"));
  };
  std::vector<std::thread> threads;
  // The callback returns only after all twelve operations are queued, which puts them into the
  // batch together. The threads are joined after it, once their operations can go ahead.
  envelope.whileHeld([&] {
    for (int i = 0; i < 12; ++i)
      threads.emplace_back([&, i] {
        // Four operations of each kind: 0, 3, 6 and 9 append and then fail, 1, 4, 7 and 10 write
        // to the existing project, and 2, 5, 8 and 11 name a project that was not created.
        if (i % 3 == 0) {
          (void)envelope.run(admin_, "test/" + std::to_string(i), Need::unscoped("audit:read"), appendsThenFails);
        } else {
          (void)vault_->secrets().SetSecret(admin_, Ref{i % 3 == 1 ? "demo" : "nope", "dev", "/", "Q" + std::to_string(i)},
                                            "v");
        }
      });
    while (envelope.queuedOperations() < 12) std::this_thread::yield();
  });
  for (auto& t : threads) t.join();
  waitFor(head());
  stopForwarders();
  expectEachOnceInOrder(forwarded(), storedHashes());
  EXPECT_EQ(metric("cindervale_audit_forward_queue_overflow_total"), 0u);
}

// The missing folder keeps the queue from draining. With `before` at 4, entries 5 to 9 fill its
// five places and 10 to 24 are left out, yet the file must end up with all of them in order.
TEST_P(Forwarding, AFullQueueIsReadBackFromTheStore) {
  path_ = (dir_ / "later" / "audit.jsonl").string();  // its folder is made below
  testing::internal::CaptureStderr();
  startForwarder(*vault_, 5);
  const int64_t before = head();
  ASSERT_NO_FATAL_FAILURE(setSecrets(0, 20));  // 5 queued, 15 left out
  std::filesystem::create_directories(dir_ / "later");
  waitFor(head());
  stopForwarders();
  const std::string log = testing::internal::GetCapturedStderr();
  expectEachOnceInOrder(forwarded(), storedHashes());
  EXPECT_EQ(metric("cindervale_audit_forward_queue_overflow_total"), 15u);
  // Told as the forwarder notices, in one line or several.
  EXPECT_NE(log.find("audit forwarding to " + url() + ": the queue was full; "), std::string::npos) << log;
  // How the left-out entries are split over messages depends on timing, so only the outer ends are
  // checked: the first one left out, before + 6, and the last, before + 20.
  EXPECT_NE(log.find(" entries between " + std::to_string(before + 6) + " and "), std::string::npos) << log;
  EXPECT_NE(log.find(" and " + std::to_string(before + 20) + " are read back from the store"), std::string::npos)
      << log;
}

// Both forwarders write to the same file, so if they were active together, entries would appear
// twice or out of order. Secrets are set through both servers at once, which mixes their entries
// in the one log they share.
TEST_P(Forwarding, OneServerOfAVaultForwardsADestinationAtATime) {
  if (GetParam() != "postgres") GTEST_SKIP() << "a SQLite vault has one server";
  auto second = Vault::Open(location_, boot_.unsealKey, options_);
  ASSERT_TRUE(second) << second.error().message;
  startForwarder(*vault_);
  startForwarder(**second);
  std::thread other([&] {
    for (int i = 0; i < 40; ++i)
      ASSERT_TRUE((*second)->secrets().SetSecret(admin_, Ref{"demo", "dev", "/", "B" + std::to_string(i)}, "v"));
  });
  ASSERT_NO_FATAL_FAILURE(setSecrets(0, 40));
  other.join();
  waitFor(head());
  // `second` is destroyed when the test returns, before TearDown runs, so the forwarder built on
  // it has to be stopped here.
  stopForwarders();
  expectEachOnceInOrder(forwarded(), storedHashes());
}

CV_VAULT_STORES(Forwarding);

}  // namespace
}  // namespace cv::vault::forward
