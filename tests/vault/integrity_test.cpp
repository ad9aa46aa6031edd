// Integrity of what the vault stores, on both stores: audit texts that every
// store keeps byte for byte, times that follow the order of writes when two
// processes share a store, verification of rows numbered 0 or below, damaged
// schema versions, and a SQLite file removed or replaced under an open vault.
#include <filesystem>
#include <limits>

#include <fmt/format.h>

#include "common/text.h"
#include "vault/fixture.h"
#include "vault/secrets/secrets.h"
#include "vault/core/audit_log.h"
#include "support/cases.h"
#include "support/time.h"

namespace cv::vault::test {
namespace {

using ::cv::test::kHour;

using ::cv::test::errorText;

class Integrity : public VaultTest {
 protected:
  void SetUp() override {
    VaultTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto p = vault_->secrets().CreateProject(admin_, "web", {"dev"});
    ASSERT_TRUE(p) << p.error().message;
  }

  db::Row newestEntry() {
    auto row = direct().queryRow("SELECT resource, outcome, detail FROM audit ORDER BY seq DESC LIMIT 1");
    EXPECT_TRUE(row && *row);
    return row && *row ? **row : db::Row();
  }
  void expectChainVerifies() {
    auto report = vault_->audit().VerifyAudit(admin_);
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_TRUE(report->ok) << report->problem;
  }
  void sql(std::string_view statement, std::initializer_list<db::Value> args = {}) {
    auto r = direct().exec(statement, args);
    ASSERT_TRUE(r) << r.error().message;
  }
};

// A name that is not UTF-8 or holds a zero byte is refused alike on both
// stores, and the refusal is audited with the bytes written as escapes.
TEST_P(Integrity, UnstorableNamesAreRefusedAndAudited) {
  const std::string refusal = "invalid request: names must be UTF-8 text without zero bytes";
  struct Case {
    std::string project;
    std::string resource;  // as the audit log keeps it
  };
  const Case cases[] = {
      {"w\xff" "b", "w\\xffb/dev/X"},
      {std::string("w\0b", 3), "w\\x00b/dev/X"},
      {"w\xed\xa0\x80", "w\\xed\\xa0\\x80/dev/X"},  // an encoded surrogate
  };
  for (const auto& c : cases) {
    const Ref ref{c.project, "dev", "/", "X"};
    EXPECT_EQ(errorText(vault_->secrets().GetSecret(admin_, ref, 0, std::nullopt)), refusal);
    db::Row entry = newestEntry();
    EXPECT_EQ(entry.text(0), c.resource);
    EXPECT_EQ(entry.text(1), "error");
    EXPECT_EQ(entry.text(2), refusal);
    EXPECT_EQ(errorText(vault_->secrets().SetSecret(admin_, ref, "v")), refusal);
    EXPECT_EQ(newestEntry().text(0), c.resource);
    EXPECT_EQ(errorText(vault_->secrets().ListSecrets(admin_, Ref{c.project, "dev", "/", ""}, false, std::nullopt)),
              refusal);
    // The permission check comes first: a caller without rights is denied.
    const Actor nobody = actorWith({});
    EXPECT_EQ(errorText(vault_->secrets().GetSecret(nobody, ref, 0, std::nullopt)), "permission denied");
    EXPECT_EQ(newestEntry().text(0), c.resource);
    EXPECT_EQ(newestEntry().text(1), "denied");
  }
  expectChainVerifies();
}

TEST_P(Integrity, AuditTextsAreEscapedAndCut) {
  // Control characters (ESC, tab, NEL) and other characters that do not
  // print are escaped; printable text, non-ASCII included, is kept.
  const std::string project = "a\x1b[31mb\tc\xc2\x85" "d\xe2\x80\xae" "\xc3\xa9";
  const std::string escaped = "a\\x1b[31mb\\x09c\\u0085d\\u202e\xc3\xa9";
  EXPECT_EQ(errorText(vault_->secrets().GetSecret(admin_, Ref{project, "dev", "/", "X"}, 0, std::nullopt)),
            "not found: project " + project);
  db::Row entry = newestEntry();
  EXPECT_EQ(entry.text(0), escaped + "/dev/X");
  EXPECT_EQ(entry.text(2), "not found: project " + escaped);

  // Over-long texts are cut at a character boundary and marked.
  struct Case {
    std::string project;
    std::size_t resourceSize, detailSize;
  };
  const Case cases[] = {
      {std::string(60000, 'p'), 1024, 8192},
      {[] {
         std::string s;
         for (int i = 0; i < 30000; ++i) s += "\xc3\xa9";
         return s;
       }(),
       1024, 8191},  // two-byte characters: the detail's 19-byte prefix leaves an odd budget
      {std::string(60000, '\x01'), 1024, 8191},  // four-byte escapes
  };
  for (const auto& c : cases) {
    (void)vault_->secrets().GetSecret(admin_, Ref{c.project, "dev", "/", "X"}, 0, std::nullopt);
    entry = newestEntry();
    const std::string resource = entry.text(0), detail = entry.text(2);
    EXPECT_EQ(resource.size(), c.resourceSize);
    EXPECT_EQ(detail.size(), c.detailSize);
    EXPECT_TRUE(resource.ends_with("...[cut]")) << resource.substr(resource.size() - 20);
    EXPECT_TRUE(detail.ends_with("...[cut]"));
    EXPECT_TRUE(validUTF8(resource) && validUTF8(detail));
  }
  // Texts within the limit are kept whole.
  const std::string fits(1024 - std::string_view("/dev/X").size(), 'q');
  (void)vault_->secrets().GetSecret(admin_, Ref{fits, "dev", "/", "X"}, 0, std::nullopt);
  EXPECT_EQ(newestEntry().text(0), fits + "/dev/X");
  expectChainVerifies();
}

// Two processes on one store, the second with a clock an hour behind: every
// time either writes comes after the times already stored, so as-of reads
// and rollbacks follow the order of the writes.
TEST_P(Integrity, TimesFollowTheOrderOfWritesAcrossProcesses) {
  auto opened = Vault::Open(location_, boot_.unsealKey,
                            Options{.now = [ahead = options_.now] { return ahead() - Duration(kHour); }});
  ASSERT_TRUE(opened) << opened.error().message;
  std::unique_ptr<Vault> behind = std::move(*opened);

  const Ref ref{"web", "dev", "/", "K"};
  Vault* writers[] = {vault_.get(), behind.get()};
  for (int i = 0; i < 6; ++i) {
    auto v = writers[i % 2]->secrets().SetSecret(admin_, ref, fmt::format("v{}", i + 1));
    ASSERT_TRUE(v) << v.error().message;
    ASSERT_EQ(*v, i + 1);
  }

  auto times = direct().query("SELECT ts FROM audit ORDER BY seq");
  ASSERT_TRUE(times) << times.error().message;
  for (std::size_t i = 1; i < times->size(); ++i)
    EXPECT_LT((*times)[i - 1].integer(0), (*times)[i].integer(0)) << "audit entry " << i + 1;

  auto history = behind->secrets().History(admin_, ref);
  ASSERT_TRUE(history) << history.error().message;
  ASSERT_EQ(history->size(), 6u);  // newest first
  for (std::size_t i = 1; i < history->size(); ++i)
    EXPECT_GT((*history)[i - 1].createdAt, (*history)[i].createdAt) << "version " << (*history)[i - 1].version;

  for (const Secret& version : *history)
    for (Vault* reader : writers) {
      auto s = reader->secrets().GetSecret(admin_, ref, 0, asInstant(version.createdAt));
      ASSERT_TRUE(s) << s.error().message;
      EXPECT_EQ(s->value, fmt::format("v{}", version.version));
    }

  // The slow process rolls back to a moment the other one wrote.
  const int64_t third = (*history)[3].createdAt;
  auto changed = behind->secrets().Rollback(admin_, "web", "dev", fromUnixNanos(third));
  ASSERT_TRUE(changed) << changed.error().message;
  EXPECT_EQ(*changed, 1);
  auto now = vault_->secrets().GetSecret(admin_, ref, 0, std::nullopt);
  ASSERT_TRUE(now) << now.error().message;
  EXPECT_EQ(now->value, "v3");
  EXPECT_EQ(now->version, 7);
  expectChainVerifies();
}

// Rows numbered 0 or below are read like any other, so a forged row there
// is reported.
TEST_P(Integrity, RowsNumberedZeroOrBelowFailVerification) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(vault_->secrets().SetSecret(admin_, Ref{"web", "dev", "/", "K"}, "v"));
  expectChainVerifies();
  for (const int64_t seq : {int64_t{0}, int64_t{-5}, std::numeric_limits<int64_t>::min()}) {
    sql("INSERT INTO audit (seq,ts,actor,action,resource,ip,outcome,detail,hash) SELECT ?,ts,actor,action,"
        "resource,ip,outcome,detail,hash FROM audit WHERE seq=1",
        {seq});
    auto report = vault_->audit().VerifyAudit(admin_);
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_FALSE(report->ok) << seq;
    EXPECT_EQ(report->problem, "entry 1 is missing") << seq;
    sql("DELETE FROM audit WHERE seq=?", {seq});
  }
}

TEST_P(Integrity, NegativeSchemaVersionIsRefusedUntouched) {
  sql("UPDATE meta SET v=? WHERE k='schema'", {Bytes{'-', '3'}});
  vault_.reset();
  auto v = Vault::Open(location_, boot_.unsealKey);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message,
            "upgrading the database: database schema -3 is not a valid version (this binary understands 0 to 11);"
            " nothing was changed");
  auto raw = db::openDB(location_, false);
  ASSERT_TRUE(raw) << raw.error().message;
  EXPECT_EQ((*(*raw)->queryRow("SELECT v FROM meta WHERE k='schema'"))->text(0), "-3");
  EXPECT_EQ((*(*raw)->queryRow("SELECT COUNT(*) FROM projects"))->integer(0), 1);
  (void)(*raw)->close();
}

// A SQLite file removed or replaced under an open vault: nothing more is
// acknowledged, and the storage check says why.
TEST_P(Integrity, RemovedOrReplacedFileStopsWrites) {
  if (store_.kind() == "postgres") {
    EXPECT_TRUE(vault_->store().CheckStorage());
    GTEST_SKIP() << "a PostgreSQL store has no file to lose";
  }
  namespace fs = std::filesystem;
  const std::string replacedText = "was removed or replaced while it was open";
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> damage;
  };
  const Case cases[] = {
      {"all files removed",
       [](const fs::path& db) {
         for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db.string() + suffix);
       }},
      {"file replaced",
       [](const fs::path& db) {
         fs::copy_file(db, db.string() + ".copy");
         fs::rename(db.string() + ".copy", db);
       }},
      {"log removed", [](const fs::path& db) { fs::remove(db.string() + "-wal"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store store("sqlite");
    const std::string location = store.location();
    auto boot = Vault::Init(location);
    ASSERT_TRUE(boot) << boot.error().message;
    auto opened = Vault::Open(location, boot->unsealKey);
    ASSERT_TRUE(opened) << opened.error().message;
    std::unique_ptr<Vault> v = std::move(*opened);
    ASSERT_TRUE(v->secrets().CreateProject(admin_, "web", {"dev"}));
    ASSERT_TRUE(v->store().CheckStorage());

    c.damage(location);
    auto check = v->store().CheckStorage();
    ASSERT_FALSE(check);
    EXPECT_NE(check.error().message.find(replacedText), std::string::npos) << check.error().message;
    auto written = v->secrets().SetSecret(admin_, Ref{"web", "dev", "/", "K"}, "lost");
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().is(ErrorKind::Internal));
    EXPECT_NE(written.error().message.find(replacedText), std::string::npos) << written.error().message;
    EXPECT_NE(written.error().message.find("(and the audit log could not be written)"), std::string::npos);
    // The log line about the lost audit entry shows caller text escaped.
    ::testing::internal::CaptureStderr();
    (void)v->secrets().GetSecret(admin_, Ref{"a\x1b[2Jb", "dev", "/", "X"}, 0, std::nullopt);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("audit log write failed for secrets:read on a\\x1b[2Jb/dev/X: "), std::string::npos) << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
  }
}

CV_VAULT_STORES(Integrity);

}  // namespace
}  // namespace cv::vault::test
