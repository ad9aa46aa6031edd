// The envelope and the audit log: entries, checkpoints, tampering, listing.
#include <fmt/format.h>

#include "vault/fixture.h"
#include "vault/core/audit_log.h"
#include "vault/core/core.h"

namespace cv::vault::test {
namespace {

// Grows a vault's audit log through real operations, then checks what chain verification, the
// audit service and the listing say about it. Tests call append or appendUntil to write entries
// through the envelope, change stored rows with raw SQL where they need damage, and compare the
// exact problem text. The helpers share tx_: while it holds a transaction, ex() sends their
// statements there, otherwise straight to the database. Entry numbers matter throughout, because
// the vault's creation already takes entry 1 and the expected checkpoints depend on the interval.
class AuditLog : public VaultTest {
 public:
  void TearDown() override {
    // A failed assertion can leave a tampering case's transaction open, so it is ended here before
    // the base class takes down what it runs on.
    tx_.reset();
    VaultTest::TearDown();
  }
  // n successful operations, each leaving one entry.
  void append(int n) {
    for (int i = 0; i < n; ++i)
      ASSERT_TRUE(vault_->core().envelope().run(admin_, "test/" + std::to_string(i), Need::unscoped("audit:read"),
                              [](db::Executor&) -> Result<std::string> { return std::string("x"); }));
  }
  // Operations until the newest entry is `seq` (entry 1 is the vault's creation).
  void appendUntil(int64_t seq) {
    // Counts from the stored head, so calls can follow one another: in a new vault appendUntil(49)
    // runs 48 operations, and appendUntil(50) then runs one. A target at or below the head appends
    // nothing.
    auto head = ex().queryRow("SELECT MAX(seq) FROM audit");
    ASSERT_TRUE(head && *head);
    append(static_cast<int>(seq - (*head)->integer(0)));
  }
  // Statements go to the open transaction of a tampering case, if any.
  db::Executor& ex() { return tx_ ? static_cast<db::Executor&>(*tx_) : direct(); }
  // Reads through ex(), so it sees uncommitted tampering. An error in r means the walk could not
  // be carried out; a damaged log is a successful result whose ok is false.
  AuditReport verify() {
    auto r = verifyChain(ex(), vault_->AuditPublicKey(), vault_->core().envelope().checkpointEvery());
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : AuditReport{};
  }
  void sql(std::string_view statement, std::initializer_list<db::Value> args = {}) {
    auto r = ex().exec(statement, args);
    ASSERT_TRUE(r) << r.error().message;
  }
  // Recomputes every stored hash from `from` on, as a forger would.
  void rechain(int64_t from) {
    // The order is essential, since an entry's hash takes in the one before it. Columns 0 to 7 are
    // the hashed fields and column 8 is the stored hash.
    auto rows = ex().query("SELECT seq,ts,actor,action,resource,ip,outcome,detail,hash FROM audit ORDER BY seq");
    ASSERT_TRUE(rows);
    Bytes previous;
    for (const auto& row : *rows) {
      Entry e{row.integer(0), row.integer(1), row.text(2), row.text(3), row.text(4), row.text(5), row.text(6), row.text(7)};
      if (e.seq >= from) {
        auto h = entryHash(previous, e);
        sql("UPDATE audit SET hash=? WHERE seq=?", {ByteView(h), e.seq});
        previous.assign(h.begin(), h.end());
      } else {
        // Entries before `from` keep their stored hash, which seeds the first recomputed one:
        // rechain(50) starts from the hash of entry 49.
        previous = row.blob(8);
      }
    }
  }
  // Engaged only while a tampering case runs; it must be emptied before statements are meant to
  // reach the database directly again.
  std::optional<db::Transaction> tx_;
  int64_t count(std::string_view table) {
    // A table name cannot be a bound parameter, so it is joined into the statement; pass literals
    // only.
    return (*ex().queryRow("SELECT COUNT(*) FROM " + std::string(table)))->integer(0);
  }
};
CV_VAULT_STORES(AuditLog);

TEST_P(AuditLog, CheckpointsEveryFifty) {
  appendUntil(49);
  EXPECT_EQ(count("audit_checkpoints"), 0);
  appendUntil(50);
  EXPECT_EQ(count("audit_checkpoints"), 1);
  appendUntil(120);
  const AuditReport r = verify();
  EXPECT_TRUE(r.ok) << r.problem;
  EXPECT_EQ(r.entries, 120);
  EXPECT_EQ(r.checkpoints, 2);
  // The last checkpoint, at 100, vouches for entries 1 to 100; the 20 after it rest on the hash
  // chain alone.
  EXPECT_EQ(r.covered, 100);
  EXPECT_EQ(r.chainOnly, 20);
  EXPECT_EQ(r.headSeq, 120);
  // The hash is reported as hex, two characters for each of its 32 bytes.
  EXPECT_EQ(r.headHash.size(), 64u);
}

TEST_P(AuditLog, TamperingIsReported) {
  struct Case {
    const char* name;
    std::function<void(AuditLog&)> tamper;
    std::string problem;
  };
  const std::string emptied = "entry 1 is missing: the audit log is empty (a vault is created with its first entry)";
  // With 120 entries the signatures sit at 50 and 100. Deleting entries above 90 leaves links 1 to
  // 90 intact, so only the checkpoint at 100 reveals the loss.
  const Case cases[] = {
      {"detail changed", [](AuditLog& t) { t.sql("UPDATE audit SET detail='y' WHERE seq=7"); },
       "entry 7 does not match the hash chain"},
      {"ip changed", [](AuditLog& t) { t.sql("UPDATE audit SET ip='10.0.0.1' WHERE seq=7"); },
       "entry 7 does not match the hash chain"},
      {"time changed", [](AuditLog& t) { t.sql("UPDATE audit SET ts=ts+1 WHERE seq=7"); },
       "entry 7 does not match the hash chain"},
      {"entry deleted", [](AuditLog& t) { t.sql("DELETE FROM audit WHERE seq=7"); }, "entry 7 is missing"},
      {"newest 30 deleted", [](AuditLog& t) { t.sql("DELETE FROM audit WHERE seq>90"); },
       "checkpoint at entry 100 refers to an entry that is gone: the log was truncated"},
      {"rewritten and rechained",
       [](AuditLog& t) {
         t.sql("UPDATE audit SET detail='forged' WHERE seq=50");
         // Relinking up to the head makes the chain consistent again, leaving the signed hashes as
         // the evidence. Entry 100's hash changes too, but the earliest mismatch, at 50, is the
         // one reported.
         t.rechain(50);
       },
       "entry 50 was rewritten after it was signed"},
      {"checkpoint deleted", [](AuditLog& t) { t.sql("DELETE FROM audit_checkpoints WHERE seq=50"); },
       "the signed checkpoint for entry 50 is missing: checkpoints were removed"},
      {"signature damaged", [](AuditLog& t) { t.sql("UPDATE audit_checkpoints SET created_at=0, sig=hash WHERE seq=100"); },
       "checkpoint at entry 100 has an invalid signature"},
      {"whole log deleted",
       [](AuditLog& t) {
         t.sql("DELETE FROM audit");
         // With the checkpoints gone as well, nothing points past the end; the log is caught only
         // because entry 1 must exist.
         t.sql("DELETE FROM audit_checkpoints");
       },
       emptied},
      {"entries deleted, checkpoints kept", [](AuditLog& t) { t.sql("DELETE FROM audit"); }, emptied},
      {"creation deleted", [](AuditLog& t) { t.sql("DELETE FROM audit WHERE seq=1"); }, "entry 1 is missing"},
  };
  appendUntil(120);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tx = direct().begin();  // rolled back, so each case starts clean
    ASSERT_TRUE(tx);
    // From here ex() returns this transaction, so the tampering and the verification see the same
    // uncommitted rows.
    tx_.emplace(std::move(*tx));
    c.tamper(*this);
    const AuditReport r = verify();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.problem, c.problem);
    ASSERT_TRUE(tx_->rollback());
    tx_.reset();
  }
}

// Checkpoints are read a page at a time: problems in a later page are found
// as in the first, and a clean log of many pages verifies whole.
TEST_P(AuditLog, CheckpointsOverSeveralPages) {
  // Every second entry: the creation, written under the usual rule, is not
  // signed.
  options_.checkpointEvery = 2;
  // The vault has to be opened again for the new interval to take effect; verify() then asks the
  // envelope for the same value.
  reopen();
  appendUntil(600);
  const AuditReport clean = verify();
  EXPECT_TRUE(clean.ok) << clean.problem;
  // One signature for every second entry gives 600 / 2 = 300, and as 600 is itself signed, no
  // entry is left to the chain alone.
  EXPECT_EQ(clean.checkpoints, 300);
  EXPECT_EQ(clean.covered, 600);
  EXPECT_EQ(clean.chainOnly, 0);
  struct Case {
    const char* name;
    std::string statement;
    std::string problem;
  };
  // After the tail is deleted the head is 590, which has its own checkpoint, so the first one left
  // pointing at nothing is 592.
  const Case cases[] = {
      {"signature damaged late", "UPDATE audit_checkpoints SET sig=hash WHERE seq=550",
       "checkpoint at entry 550 has an invalid signature"},
      {"checkpoint deleted late", "DELETE FROM audit_checkpoints WHERE seq=530",
       "the signed checkpoint for entry 530 is missing: checkpoints were removed"},
      {"tail deleted", "DELETE FROM audit WHERE seq>590",
       "checkpoint at entry 592 refers to an entry that is gone: the log was truncated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tx = direct().begin();
    ASSERT_TRUE(tx);
    tx_.emplace(std::move(*tx));
    sql(c.statement);
    const AuditReport r = verify();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.problem, c.problem);
    ASSERT_TRUE(tx_->rollback());
    tx_.reset();
  }
}

TEST_P(AuditLog, FailedVerificationIsStillAudited) {
  append(3);
  // No transaction is open here, so the edit goes directly to the database and is there when the
  // vault does its own verification.
  sql("UPDATE audit SET actor='mallory' WHERE seq=2");
  auto report = vault_->audit().VerifyAudit(admin_);
  ASSERT_TRUE(report);
  EXPECT_FALSE(report->ok);
  EXPECT_EQ(report->problem, "entry 2 does not match the hash chain");
  auto last = *direct().queryRow("SELECT action, resource, outcome, detail FROM audit ORDER BY seq DESC LIMIT 1");
  EXPECT_EQ(last->text(0), "audit:read");
  EXPECT_EQ(last->text(1), "audit/verify");
  // The outcome describes the operation, which ran to its end; that the log did not verify is
  // recorded in the detail.
  EXPECT_EQ(last->text(2), "ok");
  EXPECT_EQ(last->text(3), "failed");
}

TEST_P(AuditLog, VerifyAuditReportsAndRecordsItself) {
  appendUntil(60);
  auto report = vault_->audit().VerifyAudit(admin_);
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->ok);
  // The walk finishes before the operation's own entry is added, so the report says 60 although
  // the newest entry is then 61.
  EXPECT_EQ(report->headSeq, 60);
  auto last = *direct().queryRow("SELECT detail FROM audit ORDER BY seq DESC LIMIT 1");
  EXPECT_EQ(last->text(0), "ok head=60 covered=50");
}

TEST_P(AuditLog, RefusalsAndFailuresLeaveOneEntry) {
  // The rule grants secrets:read but the operation needs audit:read, so the body must not run and
  // the refusal must still be logged.
  const Actor nobody = actorWith({Rule{{"secrets:read"}, {"web"}, {}, {}}});
  bool ran = false;
  auto denied = vault_->core().envelope().run(nobody, "audit", Need::unscoped("audit:read"),
                                              [&](db::Executor&) -> Result<std::string> {
                                                ran = true;
                                                return std::string();
                                              });
  ASSERT_FALSE(denied);
  EXPECT_FALSE(ran);
  EXPECT_EQ(denied.error().kind, ErrorKind::PermissionDenied);

  auto broken = vault_->core().envelope().run(admin_, "test/db", Need::unscoped("audit:read"),
                                              [](db::Executor& tx) -> Result<std::string> {
                                                if (auto r = tx.exec("INSERT INTO no_such_table VALUES (1)"); !r)
                                                  return fail(r.error());
                                                return std::string("unreachable");
                                              });
  ASSERT_FALSE(broken);
  // The caller receives the underlying database message, while the log keeps only the general text
  // checked below.
  EXPECT_NE(broken.error().message, "internal error");

  auto notFound = vault_->core().envelope().run(
      admin_, "test/nf", Need::unscoped("audit:read"),
      [](db::Executor&) -> Result<std::string> { return fail(ErrorKind::NotFound, "secret X"); });
  ASSERT_FALSE(notFound);

  // Skips the creation entry, leaving exactly one row for each of the three runs above.
  auto rows = *direct().query("SELECT actor, outcome, detail FROM audit WHERE seq>1 ORDER BY seq");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].text(0), "tester");
  EXPECT_EQ(rows[0].text(1), "denied");
  EXPECT_EQ(rows[0].text(2), "permission denied");
  EXPECT_EQ(rows[1].text(1), "error");
  EXPECT_EQ(rows[1].text(2), "internal error");
  EXPECT_EQ(rows[2].text(2), "not found: secret X");
}

TEST_P(AuditLog, ListingWindows) {
  appendUntil(250);
  struct Case {
    int64_t after;
    int limit;
    std::size_t size;
    int64_t first;
  };
  // The order of cases matters, because each listing adds an entry after reading. The first sees
  // 250 entries and returns 51 to 250; the second sees 251 and returns 52 to 251; the last sees
  // 253 and returns the 8 after 245. An `after` of -1 asks for the newest entries, 0 for those
  // from the start, and limits of 0 and 5000 both give 200.
  const Case cases[] = {{-1, 0, 200, 51}, {-1, 5000, 200, 52}, {0, 10, 10, 1}, {245, 1000, 8, 246}};
  for (const auto& c : cases) {
    auto entries = vault_->audit().Audit(admin_, c.after, c.limit);
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), c.size) << c.after << "/" << c.limit;
    EXPECT_EQ(entries->front().seq, c.first) << c.after << "/" << c.limit;
    // Entries come oldest first without gaps, even when the newest window was asked for.
    for (std::size_t i = 1; i < entries->size(); ++i) EXPECT_EQ((*entries)[i].seq, (*entries)[i - 1].seq + 1);
  }
  auto last = *direct().queryRow("SELECT detail FROM audit ORDER BY seq DESC LIMIT 1");
  EXPECT_EQ(last->text(0), "after=245");
}

}  // namespace
}  // namespace cv::vault::test
