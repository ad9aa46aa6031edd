// The offline operator tools of the real executable: audit verification
// from the storage with only the public key, and backups of a live vault.
#include <sodium.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "cli/process.h"
#include "json/json.h"
#include "vault/fixture.h"
#include "vault/secrets/secrets.h"
#include "vault/core/audit_log.h"
#include "vault/core/core.h"

namespace cv::vault::test {
namespace {

namespace fs = std::filesystem;
using cv::test::runProgram;

// The length macro counts the terminating NUL that sodium writes, so the string is sized with it
// and then cut by one: 3 bytes give a length of 5 and leave 4 characters.
std::string base64(ByteView bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// Gives each test the vault of VaultTest plus a scratch directory for key files, dumps and
// backups. The tools under test run as a separate process against location_, while vault_ stays
// open in this one. Helpers that use ASSERT macros return void because those macros need it, and a
// failure there leaves only the helper.
class OfflineTools : public VaultTest {
 protected:
  void SetUp() override {
    VaultTest::SetUp();
    // After a skip or a failure in the base class dir_ stays empty, which is how TearDown knows
    // that there is nothing to remove.
    if (IsSkipped() || HasFailure()) return;
    dir_ = fs::temp_directory_path() / ("cv-ops-" + std::to_string(::getpid()) + "-" + std::to_string(rand()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    VaultTest::TearDown();
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  // A new vault in place of the current one.
  void fresh() {
    // The vault object is released before its storage is dropped, and location_ is taken again
    // before the new vault is created there.
    vault_.reset();
    store_.drop();
    location_ = store_.location();
    ASSERT_FALSE(location_.empty());
    auto boot = Vault::Init(location_);
    ASSERT_TRUE(boot) << boot.error().message;
    // From here on boot_ holds the unseal key of the new vault, which CopyOfALiveVault and
    // RestoreDrill need to open their copies.
    boot_ = *boot;
    reopen();
  }
  // Each run leaves one audit entry. The vault's creation already took entry 1, so append(120)
  // ends at entry 121.
  void append(int n) {
    for (int i = 0; i < n; ++i)
      ASSERT_TRUE(vault_->core().envelope().run(admin_, "test/" + std::to_string(i), Need::unscoped("audit:read"),
                              [](db::Executor&) -> Result<std::string> { return std::string("x"); }));
  }
  // Goes straight to the storage and past the envelope, so the change leaves no audit entry and
  // the stored hashes are not brought in line with it. That is what makes it usable as tampering.
  void sql(std::string_view statement) {
    auto r = direct().exec(statement, {});
    ASSERT_TRUE(r) << r.error().message;
  }
  // The key as an auditor saves it: the answer of the public key route.
  std::string keyFile(ByteView key, const std::string& name = "audit-public.json") {
    const std::string path = (dir_ / name).string();
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before a child process reads it.
    std::ofstream(path) << R"({"algorithm":"Ed25519+ML-DSA-65","public_key":")" << base64(key) << "\"}\n";
    return path;
  }
  // The child gets the storage and the public key but no unseal key.
  cv::test::Outcome verifyOffline(const std::string& key) {
    return runProgram(CINDERVALE_EXE, {"audit", "verify-offline", "--db", location_, "--public-key", key});
  }
  fs::path dir_;
};
CV_VAULT_STORES(OfflineTools);

TEST_P(OfflineTools, IntactLogMatchesTheOnlineReport) {
  // With the creation entry this makes 121 entries. A checkpoint every 50 entries puts the two
  // expected ones at 50 and 100, and entries 101 to 121 rest on the hash chain alone.
  append(120);
  // The count and the head hash expected from the tool come from this in-process walk of the same
  // storage, so the two reports are held against each other.
  auto online = verifyChain(direct(), vault_->AuditPublicKey(), vault_->options().checkpointEvery);
  ASSERT_TRUE(online && online->ok);
  const auto run = verifyOffline(keyFile(vault_->AuditPublicKey()));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("audit log intact: " + std::to_string(online->entries) + " entries, 2 signed checkpoints"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find(online->headHash), std::string::npos) << run.out;
}

// Every tampering that the online check catches is caught offline too, with
// the same text; each case starts from a vault of its own.
TEST_P(OfflineTools, TamperingIsCaughtWithTheOnlineTexts) {
  // The numbers fit a log of 121 entries with checkpoints at 50 and 100. Deleting seq>90 removes
  // 91 to 121 and so also the entry that checkpoint 100 covers; moving checkpoint 50 to 60 leaves
  // a gap at 50 and a signature at a place it was not made for. A changed append count or
  // checkpoint interval means choosing these numbers again.
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
      {"detail changed", {"UPDATE audit SET detail='y' WHERE seq=7"}},
      {"time changed", {"UPDATE audit SET ts=ts+1 WHERE seq=7"}},
      {"entry deleted", {"DELETE FROM audit WHERE seq=7"}},
      {"newest deleted", {"DELETE FROM audit WHERE seq>90"}},
      {"checkpoint deleted", {"DELETE FROM audit_checkpoints WHERE seq=50"}},
      {"signature damaged", {"UPDATE audit_checkpoints SET sig=hash WHERE seq=100"}},
      {"checkpoint moved", {"UPDATE audit_checkpoints SET seq=60 WHERE seq=50"}},
      {"whole log deleted", {"DELETE FROM audit", "DELETE FROM audit_checkpoints"}},
  };
  for (const auto& [name, statements] : cases) {
    SCOPED_TRACE(name);
    // The damage is not undone, so a case that reused the vault would report the problem of the
    // case before it.
    fresh();
    append(120);
    for (const auto& s : statements) sql(s);
    // The online check reads the same damaged storage first and its problem text becomes the
    // expected one, so no wording is repeated in the table above.
    auto online = verifyChain(direct(), vault_->AuditPublicKey(), vault_->options().checkpointEvery);
    // Tampering comes back as a report with ok false, not as an error; an error here would mean
    // that the walk itself could not be done.
    ASSERT_TRUE(online);
    ASSERT_FALSE(online->ok);
    const auto run = verifyOffline(keyFile(vault_->AuditPublicKey()));
    EXPECT_EQ(run.status, 1);
    // The whole of stderr is compared, so one extra line fails the case. Without --format json a
    // failed check prints nothing to stdout.
    EXPECT_EQ(run.err, "cindervale: AUDIT LOG FAILED VERIFICATION: " + online->problem + "\n");
    EXPECT_EQ(run.out, "");
  }
}

// A file altered to mislead or to stall the check: every case ends at once
// with a failed verification, whatever the file's schema would run.
TEST_P(OfflineTools, HostileSchemasFailPromptly) {
  const bool sqlite = store_.kind() == "sqlite";
  // Both forms yield a value of 32 zero bytes; the two databases only spell it differently.
  const std::string blob = sqlite ? "zeroblob(32)" : "decode(repeat('00', 32), 'hex')";
  // The view offers the columns of an audit table, but its recursion has no end condition. Reading
  // its rows to the end would never finish, so the expected answer has to come from what kind of
  // object audit is.
  const std::string endless =
      "CREATE VIEW audit AS WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n+1 FROM r)"
      " SELECT n AS seq, n AS ts, 'a' AS actor, 'a' AS action, 'a' AS resource, '' AS ip, 'ok' AS outcome,"
      " '' AS detail, " + blob + " AS hash FROM r";
  // The problem field is the text expected after the fixed prefix on stderr.
  struct Case {
    const char* name;
    std::vector<std::string> statements;
    std::string problem;
  };
  // Renaming frees the name while the real table lives on. In the second case the view even
  // returns the true checkpoints, so it is refused for being a view and not for its rows.
  std::vector<Case> cases = {
      {"recursive view named audit", {"ALTER TABLE audit RENAME TO audit_kept", endless},
       "audit is a view, not the vault's table"},
      {"checkpoints as a view",
       {"ALTER TABLE audit_checkpoints RENAME TO kept", "CREATE VIEW audit_checkpoints AS SELECT * FROM kept"},
       "audit_checkpoints is a view, not the vault's table"},
      {"checkpoint table dropped", {"DROP TABLE audit_checkpoints"},
       "audit_checkpoints is missing: the table was deleted"},
  };
  // Virtual tables and fts5 belong to SQLite, so this case cannot be set up on the other store.
  if (sqlite)
    cases.push_back({"virtual table named audit",
                     {"ALTER TABLE audit RENAME TO audit_kept",
                      "CREATE VIRTUAL TABLE audit USING fts5(seq, ts, actor, action, resource, ip, outcome, detail, hash)"},
                     "audit is a virtual table, not the vault's table"});
  for (const auto& [name, statements, problem] : cases) {
    SCOPED_TRACE(name);
    fresh();
    append(60);
    const std::string key = keyFile(vault_->AuditPublicKey());
    for (const auto& statement : statements) sql(statement);
    // If the check stalls, runProgram kills the child after 20 seconds and reports 128 + 9 = 137,
    // so the status comparison below fails instead of the test hanging.
    const auto run = runProgram(CINDERVALE_EXE, {"audit", "verify-offline", "--db", location_, "--public-key", key},
                                {}, std::chrono::seconds(20));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "cindervale: AUDIT LOG FAILED VERIFICATION: " + problem + "\n");
  }
}

// With --format json the report is printed whole, its problems as a list,
// and the exit status still tells whether the log verified.
TEST_P(OfflineTools, TheReportAsJSON) {
  append(59);  // 60 entries with the vault's creation
  const std::string key = keyFile(vault_->AuditPublicKey());
  const auto intact =
      runProgram(CINDERVALE_EXE, {"audit", "verify-offline", "--db", location_, "--public-key", key, "--format", "json"});
  EXPECT_EQ(intact.status, 0) << intact.err;
  auto report = json::parse(intact.out);
  ASSERT_TRUE(report) << intact.out;
  // Parsing and encoding again takes the layout of the printed text out of the comparison. Of the
  // 60 entries, 50 are covered by the one checkpoint, which leaves 60 - 50 = 10 for
  // chain_only_entries. The doubled braces are fmt's escape for literal ones.
  EXPECT_EQ(json::encodeValue(*report),
            fmt::format(R"({{"chain_only_entries":10,"checkpoints":1,"covered_through_seq":50,"entries":60,)"
                        R"("head_hash":"{}","head_seq":60,"ok":true,"problems":[]}})",
                        (*verifyChain(direct(), vault_->AuditPublicKey(), 50)).headHash));

  sql("DELETE FROM audit WHERE seq=7");
  // The option is joined with an equals sign here and given as two arguments above, so both
  // spellings are exercised.
  const auto broken =
      runProgram(CINDERVALE_EXE, {"audit", "verify-offline", "--db", location_, "--public-key", key, "--format=json"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.err, "cindervale: AUDIT LOG FAILED VERIFICATION: entry 7 is missing\n");
  report = json::parse(broken.out);
  ASSERT_TRUE(report) << broken.out;
  // The walk stops at the gap: entries 1 to 6 are counted, while the head and checkpoint fields
  // keep their empty values and do not describe a partial log.
  EXPECT_EQ(json::encodeValue(*report),
            R"({"chain_only_entries":0,"checkpoints":0,"covered_through_seq":0,"entries":6,"head_hash":"",)"
            R"("head_seq":0,"ok":false,"problems":["entry 7 is missing"]})");
}

// A vault never used verifies, offline and online, with its one entry: its
// creation. Once that log is emptied it verifies no more.
TEST_P(OfflineTools, AFreshVaultVerifiesAndAnEmptiedOneDoesNot) {
  const std::string key = keyFile(vault_->AuditPublicKey());
  const auto offline = [&] {
    return runProgram(CINDERVALE_EXE,
                      {"audit", "verify-offline", "--db", location_, "--public-key", key, "--format", "json"});
  };
  // The offline run must come before VerifyAudit, which appends an entry of its own; in the other
  // order the log would hold two entries and not one.
  const auto fresh = offline();
  EXPECT_EQ(fresh.status, 0) << fresh.err;
  auto online = vault_->audit().VerifyAudit(admin_);  // its own entry comes after the walk
  ASSERT_TRUE(online) << online.error().message;
  EXPECT_TRUE(online->ok) << online->problem;
  auto report = json::parse(fresh.out);
  ASSERT_TRUE(report) << fresh.out;
  EXPECT_EQ(json::encodeValue(*report),
            fmt::format(R"({{"chain_only_entries":1,"checkpoints":0,"covered_through_seq":0,"entries":1,)"
                        R"("head_hash":"{}","head_seq":1,"ok":true,"problems":[]}})",
                        online->headHash));
  EXPECT_EQ(online->entries, 1);

  // This also removes the entry that the online check above has just added.
  sql("DELETE FROM audit");
  sql("DELETE FROM audit_checkpoints");
  const std::string emptied = "entry 1 is missing: the audit log is empty (a vault is created with its first entry)";
  // Offline goes first again, because the entry that VerifyAudit writes after its walk would leave
  // the log no longer empty.
  const auto gone = offline();
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.err, "cindervale: AUDIT LOG FAILED VERIFICATION: " + emptied + "\n");
  online = vault_->audit().VerifyAudit(admin_);
  ASSERT_TRUE(online) << online.error().message;
  EXPECT_FALSE(online->ok);
  EXPECT_EQ(online->problem, emptied);
}

TEST_P(OfflineTools, RefusesAKeyThatIsNotTheVaultsSigner) {
  append(60);
  Bytes wrong = vault_->AuditPublicKey();
  // One flipped bit keeps the length and the file format right, so the refusal has to come from
  // comparing the key with the signer that the vault names.
  wrong[wrong.size() / 2] ^= 1;
  const auto run = verifyOffline(keyFile(wrong));
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("the public key is not the audit signer this vault names"), std::string::npos) << run.err;

  // Well-formed JSON with the expected fields, but with another algorithm and a key that decodes
  // to only three bytes.
  std::ofstream(dir_ / "junk.json") << "{\"algorithm\":\"RSA\",\"public_key\":\"AAAA\"}";
  const auto junk = verifyOffline((dir_ / "junk.json").string());
  EXPECT_EQ(junk.status, 1);
  EXPECT_NE(junk.err.find("not the audit signer's"), std::string::npos) << junk.err;
}

// A plain file holding only the base64 text is accepted too, and nothing is
// written to the storage by the check.
TEST_P(OfflineTools, ReadsOnlyAndAcceptsBareBase64) {
  append(10);
  const std::string path = (dir_ / "key.txt").string();
  std::ofstream(path) << base64(vault_->AuditPublicKey()) << "\n";
  // The count is taken around the run. Unlike VerifyAudit, the offline check must not add an entry
  // for itself.
  const int64_t before = (*direct().queryRow("SELECT COUNT(*) FROM audit"))->integer(0);
  const auto run = verifyOffline(path);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ((*direct().queryRow("SELECT COUNT(*) FROM audit"))->integer(0), before);
}

// A backup taken while a writer keeps writing: it opens with the unseal key,
// its audit log is intact, and it holds every write acknowledged before the
// backup began.
class SqliteBackup : public OfflineTools {};
// Runs on the SQLite store only; PostgresDump below does the same kind of drill for the other one.
INSTANTIATE_TEST_SUITE_P(Store, SqliteBackup, ::testing::Values("sqlite"), storeName);

TEST_P(SqliteBackup, CopyOfALiveVault) {
  ASSERT_TRUE(vault_->secrets().CreateProject(admin_, "web", {"dev"}));
  std::atomic<int> acknowledged{0};
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop && i < 100000; ++i) {
      if (!vault_->secrets().SetSecret(admin_, Ref{"web", "dev", "/", "S" + std::to_string(i)},
                                       "v" + std::to_string(i)))
        break;
      // Stored only after SetSecret has succeeded, so a value of 40 means that S0 to S39 are
      // written.
      acknowledged = i + 1;
    }
  });
  while (acknowledged < 40) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Read before the backup starts. Later writes may or may not be in the copy, so only the names
  // below this number are demanded from it.
  const int before = acknowledged;
  const std::string copy = (dir_ / "backup.db").string();
  const auto run = runProgram(CINDERVALE_EXE, {"backup", "--db", location_, "--out", copy});
  // The writer is stopped and joined before the first assertion that can leave the test, because
  // destroying a joinable std::thread ends the whole process.
  stop = true;
  writer.join();
  ASSERT_EQ(run.status, 0) << run.err;

  // The file is examined before the vault is opened on it, since opening may create files beside
  // it. The copy must be readable and writable by its owner alone and complete without a
  // write-ahead log.
  struct stat st{};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(copy + "-wal"));

  auto restored = Vault::Open(copy, boot_.unsealKey);
  ASSERT_TRUE(restored) << restored.error().message;
  auto report = (*restored)->audit().VerifyAudit(admin_);
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->ok) << report->problem;
  auto list = (*restored)->secrets().ListSecrets(admin_, Ref{"web", "dev", "/", ""}, true, std::nullopt);
  ASSERT_TRUE(list) << list.error().message;
  std::set<std::string> names;
  for (const auto& s : *list) names.insert(s.name);
  for (int i = 0; i < before; ++i) EXPECT_TRUE(names.count("S" + std::to_string(i))) << "S" << i;

  // An existing file is never overwritten.
  const auto again = runProgram(CINDERVALE_EXE, {"backup", "--db", location_, "--out", copy});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("already exists"), std::string::npos) << again.err;
}

// The PostgreSQL equivalent documented in the README: pg_dump of the vault's
// schema, restored with psql into a fresh database, opens and verifies.
class PostgresDump : public OfflineTools {};
INSTANTIATE_TEST_SUITE_P(Store, PostgresDump, ::testing::Values("postgres"), storeName);

TEST_P(PostgresDump, RestoreDrill) {
  ASSERT_TRUE(vault_->secrets().CreateProject(admin_, "web", {"dev"}));
  // The same secret is overwritten 60 times, so the restored vault must return the last value,
  // "59".
  for (int i = 0; i < 60; ++i)
    ASSERT_TRUE(vault_->secrets().SetSecret(admin_, Ref{"web", "dev", "/", "K"}, std::to_string(i)));
  const std::string dsn = Store::postgresDSN();
  // The location ends in the schema name after a percent-encoded equals sign. That sign is three
  // characters long, hence the + 3: "search_path%3Dabc" gives "abc".
  const std::string schema = location_.substr(location_.rfind("%3D") + 3);
  const std::string dump = (dir_ / "vault.sql").string();
  // Only the vault's schema is dumped, and without ownership commands, so the restore does not
  // depend on the roles of the source database.
  auto dumped = runProgram("/usr/bin/pg_dump", {"--no-owner", "-n", schema, "-f", dump, "-d", dsn});
  ASSERT_EQ(dumped.status, 0) << dumped.err;

  const std::string database = "restore_" + schema;
  auto admin = db::openPostgres(dsn);
  ASSERT_TRUE(admin);
  ASSERT_TRUE((*admin)->exec("CREATE DATABASE " + database, {}));
  // Cuts off the query part, then replaces the database name after the last slash: ".../db?x"
  // becomes ".../restore_abc" for schema abc. Without a question mark the whole string is kept.
  const std::string base = dsn.substr(0, dsn.find('?'));
  const std::string target = base.substr(0, base.rfind('/') + 1) + database;
  // By default psql carries on after a failed statement and still exits with 0; ON_ERROR_STOP
  // makes the status tell.
  auto restoredSQL = runProgram("/usr/bin/psql", {"-q", "-v", "ON_ERROR_STOP=1", "-f", dump, "-d", target});
  // Not an ASSERT, so that a failed restore still reaches the DROP DATABASE at the end.
  EXPECT_EQ(restoredSQL.status, 0) << restoredSQL.err;
  if (restoredSQL.status == 0) {
    // The dump recreates the tables under their old schema name, so the connection has to put that
    // schema on its search path.
    auto restored = Vault::Open(target + "?options=-csearch_path%3D" + schema, boot_.unsealKey);
    ASSERT_TRUE(restored) << restored.error().message;
    auto secret = (*restored)->secrets().GetSecret(admin_, Ref{"web", "dev", "/", "K"}, 0, std::nullopt);
    ASSERT_TRUE(secret) << secret.error().message;
    EXPECT_EQ(secret->value, "59");
    auto report = (*restored)->audit().VerifyAudit(admin_);
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->ok) << report->problem;
    ASSERT_TRUE((*restored)->Close());
  }
  // FORCE ends sessions still connected to the database, which would otherwise make the drop fail.
  ASSERT_TRUE((*admin)->exec("DROP DATABASE " + database + " WITH (FORCE)", {}));
}

}  // namespace
}  // namespace cv::vault::test
