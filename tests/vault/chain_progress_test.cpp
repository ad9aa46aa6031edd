// The chain walk's progress over a log of several pages of entries.
#include <vector>

#include "vault/core/chain.h"
#include "vault/core/entry.h"
#include "vault/fixture.h"

namespace cv::vault::test {
namespace {

class ChainProgress : public VaultTest {
 protected:
  // Entries after the newest until the newest is `head`, each linked to the
  // one before as the envelope would link it, written in one transaction.
  void extendTo(int64_t head) {
    auto last = direct().queryRow("SELECT seq, ts, hash FROM audit ORDER BY seq DESC LIMIT 1");
    ASSERT_TRUE(last && *last);
    Bytes previous = (**last).blob(2);
    auto tx = direct().begin();
    ASSERT_TRUE(tx) << tx.error().message;
    for (int64_t seq = (**last).integer(0) + 1; seq <= head; ++seq) {
      const Entry e{.seq = seq, .time = (**last).integer(1) + seq, .actor = "tester", .action = "test",
                    .resource = "r/" + std::to_string(seq), .ip = "", .outcome = "ok", .detail = ""};
      const auto h = entryHash(previous, e);
      auto r = tx->exec("INSERT INTO audit (seq,ts,actor,action,resource,ip,outcome,detail,hash) VALUES (?,?,?,?,?,?,?,?,?)",
                        {e.seq, e.time, e.actor, e.action, e.resource, e.ip, e.outcome, e.detail, ByteView(h)});
      ASSERT_TRUE(r) << r.error().message;
      previous.assign(h.begin(), h.end());
    }
    ASSERT_TRUE(tx->commit());
  }
  // The numbers the walk reported, and its report.
  std::vector<int64_t> walk(db::Executor& ex, AuditReport& report) {
    std::vector<int64_t> seen;
    auto r = verifyChain(ex, vault_->AuditPublicKey(), 0, nullptr, [&](int64_t checked) { seen.push_back(checked); });
    EXPECT_TRUE(r) << r.error().message;
    if (r) report = *r;
    return seen;
  }
};
CV_VAULT_STORES(ChainProgress);

// Each page whose links verified is reported, up to the newest entry; a
// link that does not verify stops the reports before its page.
TEST_P(ChainProgress, ReportsEachVerifiedPage) {
  ASSERT_NO_FATAL_FAILURE(extendTo(9000));
  AuditReport report;
  EXPECT_EQ(walk(direct(), report), (std::vector<int64_t>{4096, 8192, 9000}));
  EXPECT_TRUE(report.ok) << report.problem;

  auto tx = direct().begin();  // rolled back
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->exec("UPDATE audit SET detail='forged' WHERE seq=5000"));
  EXPECT_EQ(walk(*tx, report), (std::vector<int64_t>{4096}));
  EXPECT_EQ(report.problem, "entry 5000 does not match the hash chain");
}

}  // namespace
}  // namespace cv::vault::test
