// recover-admin, the real executable: a vault whose administrators are all
// locked out is given a working administrator credential again.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "cli/process.h"
#include "db/database.h"
#include "vault/vault.h"

namespace cv::test {
namespace {

namespace fs = std::filesystem;

const std::string kExe = CINDERVALE_EXE;

class RecoverAdmin : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(base_);
    const Outcome o = cindervale({"init", "--dir", dir()});
    // A fatal failure here skips the test body, but TearDown still runs and removes the directory.
    ASSERT_EQ(o.status, 0) << o.err;
  }
  void TearDown() override { fs::remove_all(base_); }

  std::string dir() const { return (base_ / "vault").string(); }
  std::string db() const { return dir() + "/vault.db"; }
  std::string key() const { return dir() + "/unseal.key"; }
  std::string file(const std::string& name) const { return (base_ / name).string(); }

  static Outcome cindervale(const std::vector<std::string>& args) {
    return runProgram(kExe, args,
                      {{"CINDERVALE_DB", std::nullopt},
                       {"CINDERVALE_UNSEAL_KEY", std::nullopt},
                       {"CINDERVALE_UNSEAL_KEY_COMMAND", std::nullopt}});
  }
  static std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // A connection of the test's own to the vault's file.
  std::unique_ptr<db::Database> direct() {
    auto d = db::openDB(db(), false);
    EXPECT_TRUE(d) << d.error().message;
    return d ? std::move(*d) : nullptr;
  }
  std::unique_ptr<vault::Vault> open() {
    auto v = vault::Vault::Open(db(), readFile(key()));
    EXPECT_TRUE(v) << v.error().message;
    return v ? std::move(*v) : nullptr;
  }

  fs::path base_ = fs::temp_directory_path() / ("cv-recover-" + std::to_string(std::random_device{}()));
};

TEST_F(RecoverAdmin, WritesAWorkingAdministratorCredential) {
  {
    auto v = open();
    ASSERT_TRUE(v);
    auto d = direct();
    ASSERT_TRUE(d);
    for (const char* statement : {"UPDATE identities SET disabled=1", "UPDATE credentials SET revoked=1",
                                  "DELETE FROM bindings"})
      ASSERT_TRUE(d->exec(statement));
  }

  const std::string out = file("rescue.cred");
  const Outcome o = cindervale({"recover-admin", "--db", db(), "--unseal-key-file", key(), "--out", out});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(o.out.starts_with("Wrote a new administrator credential for admin to " + out)) << o.out;
  struct stat st{};
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const boost::json::object cred = boost::json::parse(readFile(out)).as_object();
  const std::string clientID(cred.at("client_id").as_string()), secret(cred.at("client_secret").as_string());
  EXPECT_NE(o.out.find(clientID), std::string::npos);
  EXPECT_EQ(o.out.find(secret), std::string::npos);  // the secret is never printed

  auto v = open();
  ASSERT_TRUE(v);
  auto session = v->access().Login(clientID, secret, "127.0.0.1");
  ASSERT_TRUE(session) << session.error().message;
  auto actor = v->access().Authenticate(session->token, "127.0.0.1");
  ASSERT_TRUE(actor) << actor.error().message;
  EXPECT_EQ(actor->name, "admin");
  EXPECT_TRUE(actor->can("role:admin", "", "", "", false));
  auto d = direct();
  ASSERT_TRUE(d);
  auto entry = d->queryRow("SELECT actor, resource, detail FROM audit WHERE action='identity:recover-admin'");
  ASSERT_TRUE(entry && *entry);
  EXPECT_EQ((**entry).text(0), "operator");
  EXPECT_EQ((**entry).text(1), "identity/admin/credential/" + clientID);
  EXPECT_EQ((**entry).text(2), "recover created=false enabled=true bound=true");
}

TEST_F(RecoverAdmin, RefusalsLeaveNothingBehind) {
  const auto credentials = [&] {
    auto v = open();
    auto d = direct();
    return v && d ? (*d->queryRow("SELECT COUNT(*) FROM credentials"))->integer(0) : -1;
  };
  const int64_t before = credentials();
  const std::string taken = file("taken.cred");
  std::ofstream(taken) << "keep";
  const std::string other = file("other.key");
  std::ofstream(other) << "cindervale-unseal-v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"recover-admin", "--db", db(), "--unseal-key-file", key(), "--out", taken},
       "cindervale: open " + taken + ": file exists\n"},
      {{"recover-admin", "--db", db(), "--unseal-key-file", other, "--out", file("a.cred")},
       "cindervale: unseal key does not open this vault\n"},
      {{"recover-admin", "--db", db(), "--unseal-key-file", key(), "--out", file("b.cred"), "--identity", "Admin"},
       "cindervale: invalid request: identity name must be lowercase letters, digits, - or _, up to 63 characters\n"},
      {{"recover-admin", "--unseal-key-file", key(), "--out", file("c.cred")},
       "cindervale: recover-admin needs --db and --out\n"},
      {{"recover-admin", "--db", db(), "--unseal-key-file", key()}, "cindervale: recover-admin needs --db and --out\n"},
  };
  for (const auto& c : cases) {
    const Outcome o = cindervale(c.args);
    EXPECT_EQ(o.status, 1) << c.err;
    EXPECT_EQ(o.err, c.err);
  }
  EXPECT_EQ(readFile(taken), "keep");
  for (const char* name : {"a.cred", "b.cred", "c.cred"}) EXPECT_FALSE(fs::exists(file(name))) << name;
  EXPECT_EQ(credentials(), before);
}

}  // namespace
}  // namespace cv::test
