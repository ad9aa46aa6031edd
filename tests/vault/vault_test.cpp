// Creating, opening and unsealing a vault; schema upgrades; the clock.
#include <fmt/format.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "crypto/crypto.h"
#include "vault/fixture.h"
#include "vault/core/core.h"
#include "support/time.h"

namespace cv::vault::test {
namespace {

// Reads the tables through direct(), beside the vault's own interface, so the tests compare what
// is really stored.
class VaultStore : public VaultTest {
 protected:
  // A missing row and a failed query both give "<absent>", which can't be mistaken for an empty
  // value.
  std::string meta(std::string_view key) {
    auto row = direct().queryRow("SELECT v FROM meta WHERE k=?", {key});
    EXPECT_TRUE(row) << row.error().message;
    return row && *row ? (*row)->text(0) : std::string("<absent>");
  }
  // The table name is joined into the text because SQL parameters can't stand for names. A failure
  // gives -1, which no real count equals.
  int64_t count(std::string_view table) {
    auto row = direct().queryRow("SELECT COUNT(*) FROM " + std::string(table));
    EXPECT_TRUE(row) << row.error().message;
    return row && *row ? (*row)->integer(0) : -1;
  }
};
CV_VAULT_STORES(VaultStore);

TEST_P(VaultStore, FreshVault) {
  EXPECT_EQ(meta("schema"), "11");
  // The log starts with the vault's creation, at the time of its first rows.
  auto created = direct().query(
      "SELECT a.seq, a.actor, a.action, a.resource, a.ip, a.outcome, a.detail, a.ts - i.created_at FROM audit a,"
      " identities i");
  ASSERT_TRUE(created) << created.error().message;
  // The query pairs each audit row with each identity without a join condition, so one row means
  // exactly one of both.
  ASSERT_EQ(created->size(), 1u);
  const db::Row& entry = (*created)[0];
  EXPECT_EQ(entry.integer(0), 1);
  EXPECT_EQ(fmt::format("{} {} {} [{}] {} {}", entry.text(1), entry.text(2), entry.text(3), entry.text(4),
                        entry.text(5), entry.text(6)),
            "operator vault:init vault [] ok created");
  EXPECT_EQ(entry.integer(7), 0);
  EXPECT_EQ(count("audit_checkpoints"), 0);
  EXPECT_EQ(count("unseal_recipients"), 1);
  EXPECT_EQ(vault_->AuditPublicKey().size(), 1984u);
  // 43 characters of unpadded base64url are what 32 bytes need: 256 bits at 6 per character,
  // rounded up.
  EXPECT_TRUE(std::regex_match(boot_.unsealKey, std::regex("cindervale-unseal-v1:[A-Za-z0-9_-]{43}")));
  EXPECT_TRUE(std::regex_match(boot_.clientID, std::regex("cred_[0-9a-f]{24}")));
  EXPECT_TRUE(std::regex_match(boot_.clientSecret, std::regex("cvs_[A-Za-z0-9_-]{43}")));
  auto roles = direct().query("SELECT name, builtin, rules FROM roles ORDER BY name");
  ASSERT_TRUE(roles);
  ASSERT_EQ(roles->size(), 4u);
  // The positions depend on the query's ORDER BY name.
  EXPECT_EQ((*roles)[0].text(2), R"([{"actions":["*"],"projects":["*"],"envs":["*"],"paths":["*"]}])");
  EXPECT_EQ((*roles)[1].text(2), R"([{"actions":["audit:read"]}])");
  // Only SQLite has a file to look at; the mask drops the file type bits and leaves the
  // permissions, which must be read and write for the owner alone.
  if (store_.kind() == "sqlite") {
    struct stat st{};
    ASSERT_EQ(stat(location_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
  }
}

TEST_P(VaultStore, InitRefusesAnExistingVault) {
  auto again = Vault::Init(location_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ErrorKind::AlreadyExists);
}

TEST_P(VaultStore, UnsealKeyTexts) {
  // Closes the vault first, so that each key is tried on a store that isn't open here.
  vault_.reset();
  const std::string otherKey = std::get<0>(*NewUnsealKey());  // well-formed, of no recipient here
  struct Case {
    std::string key;
    std::string want;  // "" opens
  };
  // The key without its prefix, to be joined below with a different version or a stray padding
  // character. Its 43 characters occupy offsets 0 to 42, so an added "=" is reported at byte 43.
  const std::string tail = boot_.unsealKey.substr(kUnsealPrefix.size());
  const Case cases[] = {
      {"  " + boot_.unsealKey + "\n", ""},
      {"cindervale-unseal-v2:" + tail, "invalid request: not an unseal key"},
      {otherKey, "unseal key does not open this vault"},
      {std::string(kUnsealPrefix) + tail + "=", "illegal base64 data at input byte 43"},
  };
  for (const auto& c : cases) {
    auto v = Vault::Open(location_, c.key);
    // Success is turned into an empty string, so one comparison serves both outcomes.
    EXPECT_EQ(v ? std::string() : v.error().message, c.want) << c.key;
  }
}

TEST_P(VaultStore, AnyRecipientOpens) {
  auto [key, pub] = *NewUnsealKey();
  // The label is longer than is kept: of these 100 letters the log must show 64.
  ASSERT_TRUE(vault_->AddUnsealRecipient(std::string(100, 'l'), pub));
  auto entries = direct().query("SELECT actor, action, detail FROM audit WHERE seq>1");  // after the creation
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].text(0), "operator");
  EXPECT_EQ((*entries)[0].text(1), "unseal:add-recipient");
  EXPECT_TRUE((*entries)[0].text(2).starts_with("label=\"" + std::string(64, 'l') + "\" key_sha3_256="));
  // label= is 6, the 64 letters with their quotes 66, the key_sha3_256= part with its leading
  // space 14, and a 256-bit hash in hex 64: 150 in all.
  EXPECT_EQ((*entries)[0].text(2).size(), 6 + 66 + 14 + 64);

  auto bad = vault_->AddUnsealRecipient("broken", Bytes(100));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "crypto: malformed key");
  // The rejected key left no trace: still the first recipient and the added one, and in the log
  // the creation and the one addition.
  EXPECT_EQ(count("unseal_recipients"), 2);
  EXPECT_EQ(count("audit"), 2);

  vault_.reset();
  auto v = Vault::Open(location_, key);
  ASSERT_TRUE(v) << v.error().message;
}

TEST_P(VaultStore, NewerSchemaIsRefusedUntouched) {
  ASSERT_TRUE(direct().exec("UPDATE meta SET v=? WHERE k='schema'", {Bytes{'1', '2'}}));
  vault_.reset();
  auto v = Vault::Open(location_, boot_.unsealKey);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message,
            "upgrading the database: database schema 12 is newer than this binary understands (11)");
  // Opened below the vault layer, since Vault::Open refuses this schema; the version and the
  // identity must be as they were before the attempt.
  auto raw = db::openDB(location_, false);
  ASSERT_TRUE(raw) << raw.error().message;
  EXPECT_EQ((*(*raw)->queryRow("SELECT v FROM meta WHERE k='schema'"))->text(0), "12");
  EXPECT_EQ((*(*raw)->queryRow("SELECT COUNT(*) FROM identities"))->integer(0), 1);
  (void)(*raw)->close();
}

// An older vault gets exactly the migrations after its version: the columns
// that those add are dropped first, and come back.
TEST_P(VaultStore, OlderSchemaGetsTheMissingMigrations) {
  struct Case {
    std::string stored;
    std::vector<std::pair<std::string, std::string>> added;  // table, column
  };
  // Version 9 lacks what steps 10 and 11 add, version 10 only what 11 adds. The second case can
  // drop last_used_at again because the first one's reopen brought it back.
  const Case cases[] = {
      {"9", {{"leases", "attempts"}, {"leases", "next_attempt"}, {"credentials", "last_used_at"}}},
      {"10", {{"credentials", "last_used_at"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    for (const auto& [table, column] : c.added)
      ASSERT_TRUE(direct().exec("ALTER TABLE " + table + " DROP COLUMN " + column));
    ASSERT_TRUE(direct().exec("UPDATE meta SET v=? WHERE k='schema'", {Bytes(c.stored.begin(), c.stored.end())}));
    reopen();
    EXPECT_EQ(meta("schema"), "11");
    for (const auto& [table, column] : c.added)
      EXPECT_TRUE(direct().query("SELECT " + column + " FROM " + table)) << column;
  }
}

TEST_P(VaultStore, ClockNeverGoesBack) {
  // Makes sure the newest log entry is a recent one, so the clock really is behind it after the
  // shift.
  ASSERT_TRUE(vault_->core().envelope().record(Entry{.actor = "t", .action = "a", .resource = "r", .outcome = "ok"}));
  const int64_t stored = (*direct().queryRow("SELECT MAX(ts) FROM audit"))->integer(0);
  shiftClock(-::cv::test::kHour);
  reopen();
  int64_t previous = stored;
  ASSERT_TRUE(vault_->core().envelope().system([&](core::Tx& tx) -> Result<void> {
    for (int i = 0; i < 5; ++i) {
      // The clock now reads an hour before the stored time, yet the first tick must lie after that
      // time and each further one after the last. Equal values fail too.
      const int64_t t = unixNanos(tx.tick());
      EXPECT_GT(t, previous);
      previous = t;
    }
    return {};
  }));
}

TEST(VaultIds, NewIDForm) {
  const std::string id = newID("proj");
  // Four letters, an underscore and 24 hex digits: 4 + 1 + 24 = 29.
  EXPECT_EQ(id.size(), 29u);
  EXPECT_TRUE(std::regex_match(id, std::regex("proj_[0-9a-f]{24}")));
  EXPECT_NE(newID("proj"), id);
}

TEST(VaultFiles, OpenAndInitFileChecks) {
  // The random part keeps test runs going on at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("cv-files-" + newID("t"));
  std::filesystem::create_directories(dir);
  // The key is well-formed, so the error must be about the file.
  auto missing = Vault::Open((dir / "nope.db").string(), std::get<0>(*NewUnsealKey()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(missing.error().message, "not found: " + (dir / "nope.db").string());
  // One byte is no database, so Init has to refuse because the file exists, whatever it holds.
  std::ofstream(dir / "exists.db") << "x";
  auto exists = Vault::Init((dir / "exists.db").string());
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error().message, "already exists: " + (dir / "exists.db").string());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace cv::vault::test
