// The rotation, dynamic credential and lease commands of the real
// executable against a real server (SQLite storage) and the test
// PostgreSQL server as the outside database; the server's log never shows
// an admin or generated password.
#include <gtest/gtest.h>

#include <regex>

#include "cli/client_support.h"
#include "cli/process.h"
#include "vault/targets_support.h"

namespace cv::test {
namespace {

const std::string kExe = CINDERVALE_EXE;

class External : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir;
    const std::string cert = dir_->file("cert.pem"), key = dir_->file("key.pem");
    makeSelfSigned(cert, key);
    const Outcome init = runProgram(kExe, {"init", "--dir", dir_->file("v")}, base());
    ASSERT_EQ(init.status, 0) << init.err;
    port_ = freePort();
    server_ = new Child(kExe,
                        {"server", "--db", dir_->file("v/vault.db"), "--unseal-key-file", dir_->file("v/unseal.key"),
                         "--listen", "127.0.0.1:" + std::to_string(port_), "--tls-cert", cert, "--tls-key", key},
                        base());
    ASSERT_TRUE(server_->waitForLine("listening on")) << ::testing::PrintToString(server_->lines());
    ASSERT_EQ(run({"project", "create", "app", "--envs", "dev"}).status, 0);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
  }
  static EnvChanges base() {
    EnvChanges env;
    for (const char* name : {"CINDERVALE_DB", "CINDERVALE_UNSEAL_KEY", "CINDERVALE_UNSEAL_KEY_COMMAND",
                             "CINDERVALE_ADDR", "CINDERVALE_CRED_FILE", "CINDERVALE_CLIENT_ID",
                             "CINDERVALE_CLIENT_SECRET", "CINDERVALE_CACERT", "CINDERVALE_IDENTITY",
                             "CINDERVALE_OIDC_TOKEN", "CINDERVALE_OIDC_TOKEN_FILE", "CINDERVALE_PROJECT",
                             "CINDERVALE_ENV", "CINDERVALE_OUTBOUND_CACERT"})
      env[name] = std::nullopt;
    return env;
  }
  static Outcome run(std::vector<std::string> args, const std::string& input = "", EnvChanges extra = {}) {
    EnvChanges env = base();
    env["CINDERVALE_ADDR"] = "https://localhost:" + std::to_string(port_) + "/";
    env["CINDERVALE_CACERT"] = dir_->file("cert.pem");
    env["CINDERVALE_CRED_FILE"] = dir_->file("v/admin.cred");
    env["XDG_CONFIG_HOME"] = dir_->file("config");
    for (auto& [k, v] : extra) env[k] = v;
    const std::string in = dir_->write("stdin", input);
    args.insert(args.begin(), {"-c", "exec \"$0\" \"$@\" <\"$CV_TEST_STDIN\"", kExe});
    env["CV_TEST_STDIN"] = in;
    return runProgram("/bin/sh", args, env);
  }
  static std::string serverLog() {
    server_->drain();
    std::string all;
    for (const auto& l : server_->lines()) all += l + "\n";
    return all;
  }
  static inline ScratchDir* dir_ = nullptr;
  static inline Child* server_ = nullptr;
  static inline uint16_t port_ = 0;
};

const std::string kTime = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)";
const std::string kTimeAsSent = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z)";

TEST_F(External, RotationCommands) {
  // --every is checked before anything is sent: no server answers here.
  const Outcome noEvery = run({"rotation", "set", "TOKEN", "-p", "app", "-e", "dev"}, "",
                              {{"CINDERVALE_ADDR", std::string("https://127.0.0.1:1")}});
  EXPECT_EQ(noEvery.status, 1);
  EXPECT_EQ(noEvery.err, "cindervale: rotation set needs --every, e.g. --every 720h\n");

  const Outcome set = run({"rotation", "set", "TOKEN", "-p", "app", "-e", "dev", "--every", "720h", "--path", "/svc"});
  ASSERT_EQ(set.status, 0) << set.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(set.out, m,
                               std::regex("TOKEN will rotate every 720h0m0s, first at " + kTime +
                                          R"( \(rotation (rot_[0-9a-f]{24})\); run it now with: cindervale rotation run \1\n)")))
      << set.out;
  const std::string id = m[1];
  const Outcome runNow = run({"rotation", "run", id});
  EXPECT_EQ(runNow.status, 0) << runNow.err;
  EXPECT_EQ(runNow.out, "rotated\n");

  const Outcome list = run({"rotation", "list", "-p", "app"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_TRUE(std::regex_match(list.out, std::regex("ENV +SECRET +KIND +EVERY +NEXT +LAST ERROR +ROTATION\n"
                                                    "dev +/svc/TOKEN +random +720h0m0s +" + kTime + " +" + id + "\n")))
      << list.out;
  const Outcome json = run({"rotation", "list", "-p", "app", "--format", "json"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_NE(json.out.find("\"id\": \"" + id + "\""), std::string::npos) << json.out;
  EXPECT_EQ(run({"rotation", "list", "-p", "app", "--format", "xml"}).status, 2);
  EXPECT_EQ(run({"rotation", "list"}).err, "cindervale: rotation list needs -p PROJECT\n");

  // --kind mysql without --host sends no host.
  ASSERT_EQ(run({"set", "MY_ADMIN", "-p", "app", "-e", "dev"}, "mysql://root:pw@127.0.0.1:1/").status, 0);
  const Outcome my = run({"rotation", "set", "MY_PW", "-p", "app", "-e", "dev", "--every", "24h", "--kind", "mysql",
                          "--role", "app", "--admin-secret", "MY_ADMIN"});
  ASSERT_EQ(my.status, 0) << my.err;
  const Outcome shown = run({"rotation", "list", "-p", "app", "--format", "json"});
  EXPECT_EQ(shown.out.find("\"host\""), std::string::npos) << shown.out;

  EXPECT_EQ(run({"rotation", "remove", id}).status, 0);
  const Outcome gone = run({"rotation", "run", id});
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.err, "cindervale: not found: rotation " + id + "\n");
  EXPECT_EQ(run({"rotation", "spin"}).err, "cindervale: unknown command \"rotation spin\"; see cindervale help\n");
}

TEST_F(External, LeaseCommandsAgainstPostgres) {
  const std::string admin = vault::test::pgTargetURL();
  if (admin.empty()) GTEST_SKIP();
  ASSERT_EQ(run({"set", "PG_ADMIN", "-p", "app", "-e", "dev", "--path", "/db"}, admin).status, 0);
  const Outcome noName = run({"lease", "-p", "app", "-e", "dev"});
  EXPECT_EQ(noName.err, "cindervale: lease needs exactly one argument: the dynamic secret name\n");

  const Outcome set = run({"dynamic", "set", "ro", "-p", "app", "-e", "dev", "--path", "/db", "--admin-secret",
                           "PG_ADMIN", "--grant", "GRANT CONNECT ON DATABASE cv_target TO {{name}}", "--ttl", "15m"});
  ASSERT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out,
            "dynamic secret ro set; identities with dynamic:lease on app/dev can now run: cindervale lease -p app -e "
            "dev ro\n");
  const Outcome dyn = run({"dynamic", "list", "-p", "app"});
  EXPECT_TRUE(std::regex_match(dyn.out, std::regex("ENV +NAME +ADMIN SECRET +GRANTS\ndev +ro +PG_ADMIN +GRANT CONNECT "
                                                   "ON DATABASE cv_target TO \\{\\{name\\}\\}\n")))
      << dyn.out;

  const Outcome lease = run({"lease", "ro", "-p", "app", "-e", "dev"});
  ASSERT_EQ(lease.status, 0) << lease.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lease.out, m,
                               std::regex("\\{\n  \"expires_at\": \"" + kTimeAsSent +
                                          "\",\n  \"lease\": \"(lease_[0-9a-f]{24})\",\n  \"password\": "
                                          "\"([A-Za-z0-9]{40})\",\n  \"username\": \"(cv_ro_[0-9a-f]{12})\"\n\\}\n")))
      << lease.out;
  const std::string id = m[2], password = m[3], user = m[4];
  EXPECT_EQ(vault::test::pgLogin(user, password), "");

  const Outcome list = run({"lease", "list", "-p", "app", "-e", "dev"});
  EXPECT_TRUE(std::regex_match(list.out, std::regex("LEASE +DYNAMIC +USERNAME +HOLDER +EXPIRES +LAST ERROR\n" + id +
                                                    " +ro +" + user + " +admin +" + kTime + " *\n")))
      << list.out;
  EXPECT_EQ(list.out.find(password), std::string::npos);
  const Outcome revoke = run({"lease", "revoke", id});
  EXPECT_EQ(revoke.status, 0) << revoke.err;
  EXPECT_EQ(revoke.out, "");
  EXPECT_NE(vault::test::pgLogin(user, password), "");
  EXPECT_EQ(run({"dynamic", "remove", "ro", "-p", "app", "-e", "dev"}).status, 0);

  // A failing target: the answer and the log carry no password.
  const std::string hidden = "Adm1nHiddenPw";
  ASSERT_EQ(run({"set", "BAD_ADMIN", "-p", "app", "-e", "dev"},
                "postgres://admin:" + hidden + "@127.0.0.1:1/db?sslmode=disable")
                .status,
            0);
  ASSERT_EQ(run({"dynamic", "set", "bad", "-p", "app", "-e", "dev", "--admin-secret", "BAD_ADMIN", "--grant", "G"})
                .status,
            0);
  const Outcome failed = run({"lease", "bad", "-p", "app", "-e", "dev"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, "cindervale: creating the database role failed: could not reach the database\n");
  const std::string log = serverLog();
  for (const std::string& secret : {password, hidden, vault::test::urlBits(admin).password})
    EXPECT_EQ(log.find(secret), std::string::npos) << log;
}

}  // namespace
}  // namespace cv::test
