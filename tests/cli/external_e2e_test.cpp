// The rotation, dynamic credential and lease commands of the real
// executable against a real server (SQLite storage) and the test
// PostgreSQL server as the outside database; the server's log never shows
// an admin or generated password.
#include <gtest/gtest.h>

#include <regex>

#include "cli/e2e_server.h"
#include "vault/targets_support.h"

namespace cv::test {
namespace {

class External : public E2ETest {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NO_FATAL_FAILURE(startServer({.trailingSlash = true}));
    ASSERT_EQ(run({"project", "create", "app", "--envs", "dev"}).status, 0);
  }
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
  EXPECT_EQ(revoke.out, "lease " + id + " revoked; its database user was removed\n");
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
  const std::string log = server().log();
  for (const std::string& secret : {password, hidden, vault::test::urlBits(admin).password})
    EXPECT_EQ(log.find(secret), std::string::npos) << log;
}

}  // namespace
}  // namespace cv::test
