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

// Both tests that need a database and the one that does not share this one server and project,
// since the suite is set up once, not once per test. Secrets and dynamic secrets left by one test
// are still there in the next, so checks that match a whole listing depend on what earlier steps
// created or removed.
class External : public E2ETest {
 protected:
  static void SetUpTestSuite() {
    // A fatal failure inside a helper only returns from that helper; the wrapper ends the setup
    // here too, so no command runs without a server.
    ASSERT_NO_FATAL_FAILURE(startServer({.trailingSlash = true}));
    ASSERT_EQ(run({"project", "create", "app", "--envs", "dev"}).status, 0);
  }
};

// Whole seconds in UTC, the form in the tables and messages: 2030-01-02T03:04:05Z matches,
// 2030-01-02T03:04:05.678Z does not.
const std::string kTime = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)";
// Also takes a fraction of a second, as a lease's JSON may carry one. The parentheses around the
// fraction are a capture group, which shifts the numbers of the groups after it in a larger
// pattern.
const std::string kTimeAsSent = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z)";

// Needs no outside database: it takes one random rotation through set, run, list and remove, and
// only declares a MySQL one without running it.
TEST_F(External, RotationCommands) {
  // --every is checked before anything is sent: no server answers here.
  const Outcome noEvery = run({"rotation", "set", "TOKEN", "-p", "app", "-e", "dev"}, "",
                              {{"CINDERVALE_ADDR", std::string("https://127.0.0.1:1")}});
  EXPECT_EQ(noEvery.status, 1);
  EXPECT_EQ(noEvery.err, "cindervale: rotation set needs --every, e.g. --every 720h\n");

  const Outcome set = run({"rotation", "set", "TOKEN", "-p", "app", "-e", "dev", "--every", "720h", "--path", "/svc"});
  ASSERT_EQ(set.status, 0) << set.err;
  std::smatch m;
  // The match covers the whole output, and \1 demands that the suggested command repeats the id
  // shown in parentheses. The 720h given comes back as 720h0m0s.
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
  // Exactly one row may follow the header, so this has to come before the second rotation is set.
  // The LAST ERROR column is blank after the good run, and the spaces between the time and the id
  // cover it.
  EXPECT_TRUE(std::regex_match(list.out, std::regex("ENV +SECRET +KIND +EVERY +NEXT +LAST ERROR +ROTATION\n"
                                                    "dev +/svc/TOKEN +random +720h0m0s +" + kTime + " +" + id + "\n")))
      << list.out;
  const Outcome json = run({"rotation", "list", "-p", "app", "--format", "json"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_NE(json.out.find("\"id\": \"" + id + "\""), std::string::npos) << json.out;
  // An unknown format is a usage error with status 2, while a missing --every or an unknown
  // rotation ends with status 1.
  EXPECT_EQ(run({"rotation", "list", "-p", "app", "--format", "xml"}).status, 2);
  EXPECT_EQ(run({"rotation", "list"}).err, "cindervale: rotation list needs -p PROJECT\n");

  // --kind mysql without --host sends no host.
  ASSERT_EQ(run({"set", "MY_ADMIN", "-p", "app", "-e", "dev"}, "mysql://root:pw@127.0.0.1:1/").status, 0);
  // The admin URL points at port 1 and the rotation is never run, so no MySQL server is needed for
  // setting it.
  const Outcome my = run({"rotation", "set", "MY_PW", "-p", "app", "-e", "dev", "--every", "24h", "--kind", "mysql",
                          "--role", "app", "--admin-secret", "MY_ADMIN"});
  ASSERT_EQ(my.status, 0) << my.err;
  const Outcome shown = run({"rotation", "list", "-p", "app", "--format", "json"});
  // The listing holds both rotations by now, so neither the random nor the MySQL one may show a
  // host.
  EXPECT_EQ(shown.out.find("\"host\""), std::string::npos) << shown.out;

  EXPECT_EQ(run({"rotation", "remove", id}).status, 0);
  // Running the removed id must fail as not found, which shows that the removal took effect on the
  // server and not just in the client's answer.
  const Outcome gone = run({"rotation", "run", id});
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.err, "cindervale: not found: rotation " + id + "\n");
  EXPECT_EQ(run({"rotation", "spin"}).err, "cindervale: unknown command \"rotation spin\"; see cindervale help\n");
}

// Follows a lease from its dynamic secret to its revocation and checks each stage by logging in to
// PostgreSQL, then tries a grant that fails and a server that cannot be reached. Skipped when no
// target URL is configured.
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
  // The {{name}} placeholder is listed as it was typed; its braces are escaped because they are
  // special in a regular expression.
  EXPECT_TRUE(std::regex_match(dyn.out, std::regex("ENV +NAME +ADMIN SECRET +GRANTS\ndev +ro +PG_ADMIN +GRANT CONNECT "
                                                   "ON DATABASE cv_target TO \\{\\{name\\}\\}\n")))
      << dyn.out;

  // No --path is given although ro was set with /db: a lease finds its dynamic secret by project,
  // environment and name.
  const Outcome lease = run({"lease", "ro", "-p", "app", "-e", "dev"});
  ASSERT_EQ(lease.status, 0) << lease.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lease.out, m,
                               std::regex("\\{\n  \"expires_at\": \"" + kTimeAsSent +
                                          "\",\n  \"lease\": \"(lease_[0-9a-f]{24})\",\n  \"password\": "
                                          "\"([A-Za-z0-9]{40})\",\n  \"username\": \"(cv_ro_[0-9a-f]{12})\"\n\\}\n")))
      << lease.out;
  // Numbering starts at 2 because group 1 is the optional fraction inside kTimeAsSent. Dropping
  // that group, or adding one before the lease id, would shift all three.
  const std::string id = m[2], password = m[3], user = m[4];
  // pgLogin gives an empty string when the login works and a non-empty one when it fails, so the
  // same call with the same credentials proves the opposite after the revocation.
  EXPECT_EQ(vault::test::pgLogin(user, password), "");

  const Outcome list = run({"lease", "list", "-p", "app", "-e", "dev"});
  // The lease is still open, so REVOKED and LAST ERROR are blank and the trailing spaces are
  // optional.
  EXPECT_TRUE(std::regex_match(list.out, std::regex("LEASE +DYNAMIC +USERNAME +HOLDER +EXPIRES +REVOKED +LAST ERROR\n" +
                                                    id + " +ro +" + user + " +admin +" + kTime + " *\n")))
      << list.out;
  EXPECT_EQ(list.out.find(password), std::string::npos);
  const Outcome revoke = run({"lease", "revoke", id});
  EXPECT_EQ(revoke.status, 0) << revoke.err;
  EXPECT_EQ(revoke.out, "lease " + id + " revoked; its database user was removed\n");
  EXPECT_NE(vault::test::pgLogin(user, password), "");
  EXPECT_EQ(run({"dynamic", "remove", "ro", "-p", "app", "-e", "dev"}).status, 0);

  // A lease whose user could not be made is listed with why; with --all,
  // the revoked one too.
  ASSERT_EQ(run({"dynamic", "set", "broken", "-p", "app", "-e", "dev", "--path", "/db", "--admin-secret", "PG_ADMIN",
                 "--grant", "GRANT SELECT ON no_such_table TO {{name}}"})
                .status,
            0);
  // The grant names a table that does not exist, so the command fails, yet the attempt must stay
  // on record for the listings below.
  const Outcome broken = run({"lease", "broken", "-p", "app", "-e", "dev"});
  EXPECT_EQ(broken.status, 1);
  const std::string header = "LEASE +DYNAMIC +USERNAME +HOLDER +EXPIRES +REVOKED +LAST ERROR\n";
  // The two times are EXPIRES and REVOKED: a lease that failed is already closed, but stays in the
  // plain listing because of its error. The parentheses are escaped to match as text.
  const std::string brokenRow = "lease_[0-9a-f]{24} +broken +cv_broken_[0-9a-f]{12} +admin +" + kTime + " +" + kTime +
                                " +creating the database role failed: relation \"no_such_table\" does not exist "
                                "\\(SQLSTATE 42P01\\)\n";
  const Outcome failedList = run({"lease", "list", "-p", "app", "-e", "dev"});
  // A match of the whole table also proves that the cleanly revoked ro lease is left out unless
  // --all is given.
  EXPECT_TRUE(std::regex_match(failedList.out, std::regex(header + brokenRow))) << failedList.out;
  const Outcome all = run({"lease", "list", "-p", "app", "-e", "dev", "--all"});
  // The order matters: the later lease, broken, comes before ro, which now has a time under
  // REVOKED and still no error.
  EXPECT_TRUE(std::regex_match(all.out, std::regex(header + brokenRow + id + " +ro +" + user + " +admin +" + kTime +
                                                   " +" + kTime + " *\n")))
      << all.out;
  EXPECT_EQ(run({"dynamic", "remove", "broken", "-p", "app", "-e", "dev"}).status, 0);

  // A failing target: the answer and the log carry no password.
  const std::string hidden = "Adm1nHiddenPw";
  ASSERT_EQ(run({"set", "BAD_ADMIN", "-p", "app", "-e", "dev"},
                "postgres://admin:" + hidden + "@127.0.0.1:1/db?sslmode=disable")
                .status,
            0);
  // The grant text "G" is not valid SQL, but setting it succeeds, and the lease below fails at the
  // connection before the grant could matter.
  ASSERT_EQ(run({"dynamic", "set", "bad", "-p", "app", "-e", "dev", "--admin-secret", "BAD_ADMIN", "--grant", "G"})
                .status,
            0);
  const Outcome failed = run({"lease", "bad", "-p", "app", "-e", "dev"});
  EXPECT_EQ(failed.status, 1);
  // The exact text leaves room for the address and port of the target but not for the user or
  // password in its URL.
  EXPECT_EQ(failed.err,
            "cindervale: creating the database role failed: could not reach the database: connection to server at "
            "\"127.0.0.1\", port 1 failed: Connection refused\n");
  const std::string log = server().log();
  // Read after the last command, the log covers the successful, the failed and the unreachable
  // lease. Each password has to be non-empty for this check: find with an empty string gives 0,
  // not npos, and would fail.
  for (const std::string& secret : {password, hidden, vault::test::urlBits(admin).password})
    EXPECT_EQ(log.find(secret), std::string::npos) << log;
}

// The admin URL kept in a folder of its own, apart from the application's
// secrets, so that `run` does not hand it to the application: rotation and
// leases take it from there. A URL that does not verify the server is
// taken, with a warning.
TEST_F(External, AdminURLInAFolderOfItsOwn) {
  const std::string admin = vault::test::pgTargetURL();  // sslmode=disable
  if (admin.empty()) GTEST_SKIP();
  // The outside server is not started by this suite, so a fixed role name could collide with one
  // from another run.
  const std::string role = "ops_" + vault::test::uniqueSuffix();
  // The rotation below is for a role that exists already, unlike a lease, which makes its own
  // user.
  ASSERT_EQ(vault::test::pgAdmin("CREATE ROLE " + role + " LOGIN PASSWORD 'initial'"), "");
  ASSERT_EQ(run({"set", "OPS_ADMIN", "-p", "app", "-e", "dev", "--path", "/ops"}, admin).status, 0);
  ASSERT_EQ(run({"set", "APP_SETTING", "-p", "app", "-e", "dev"}, "on").status, 0);
  const std::string warning =
      "cindervale: warning: the admin URL in OPS_ADMIN does not verify the database server (sslmode=disable): "
      "whoever answers at its address receives the admin password; use sslmode=verify-full (and "
      "--outbound-cacert on the server for a private CA)\n";

  // The two folders are given apart here: --admin-path says where the admin URL is, and without
  // --path the new password goes to the default folder, where get finds it.
  const Outcome set = run({"rotation", "set", "DB_PASSWORD", "-p", "app", "-e", "dev", "--kind", "postgres", "--role",
                           role, "--admin-secret", "OPS_ADMIN", "--admin-path", "/ops", "--every", "720h"});
  ASSERT_EQ(set.status, 0) << set.err;
  // The warning goes to the error stream and leaves the status at 0; comparing the whole stream
  // shows that nothing else was written there.
  EXPECT_EQ(set.err, warning);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(set.out, m, std::regex("rotation run (rot_[0-9a-f]{24})"))) << set.out;
  const Outcome rotated = run({"rotation", "run", m[1]});
  ASSERT_EQ(rotated.status, 0) << rotated.err;
  const Outcome password = run({"get", "DB_PASSWORD", "-p", "app", "-e", "dev"});
  ASSERT_EQ(password.status, 0) << password.err;
  // Cuts the output at its line end before using it as the password. A successful login shows that
  // the stored value and the role's password in the database were changed together.
  EXPECT_EQ(vault::test::pgLogin(role, password.out.substr(0, password.out.find('\n'))), "");

  // For a dynamic secret it is --path itself that leads to the admin URL, so no --admin-path is
  // needed.
  const Outcome dyn = run({"dynamic", "set", "ops-ro", "-p", "app", "-e", "dev", "--path", "/ops", "--admin-secret",
                           "OPS_ADMIN", "--grant", "GRANT CONNECT ON DATABASE cv_target TO {{name}}"});
  ASSERT_EQ(dyn.status, 0) << dyn.err;
  EXPECT_EQ(dyn.err, warning);
  const Outcome lease = run({"lease", "ops-ro", "-p", "app", "-e", "dev"});
  ASSERT_EQ(lease.status, 0) << lease.err;
  // The raw string needs the delimiter re because the pattern contains )" and would otherwise end
  // there. From here on m refers to the lease: 1 is its id, 2 the password, 3 the user.
  ASSERT_TRUE(std::regex_search(lease.out, m, std::regex(R"re("lease": "(\S+)",\s+"password": "(\S+)",\s+"username": "(\S+)")re")))
      << lease.out;
  EXPECT_EQ(vault::test::pgLogin(m[3], m[2]), "");
  EXPECT_EQ(run({"lease", "revoke", m[1]}).status, 0);

  // The application sees its own folder only.
  const Outcome app = run({"run", "-p", "app", "-e", "dev", "--", "env"});
  ASSERT_EQ(app.status, 0) << app.err;
  // Finding the setting first proves that secrets do reach the child's environment; without it the
  // two absences below would show nothing.
  EXPECT_NE(app.out.find("APP_SETTING=on\n"), std::string::npos) << app.out;
  EXPECT_EQ(app.out.find("OPS_ADMIN"), std::string::npos);
  EXPECT_EQ(app.out.find(vault::test::urlBits(admin).password), std::string::npos);

  // A URL that verifies the server draws no warning.
  ASSERT_EQ(run({"set", "VERIFIED_ADMIN", "-p", "app", "-e", "dev", "--path", "/ops"}, "postgres://a:pw@db.internal/app")
                .status,
            0);
  // Nothing leases from this one, so db.internal need not exist: the warning depends on the URL
  // alone, and this one has no sslmode=disable.
  const Outcome verified = run({"dynamic", "set", "verified", "-p", "app", "-e", "dev", "--path", "/ops",
                                "--admin-secret", "VERIFIED_ADMIN", "--grant", "G"});
  EXPECT_EQ(verified.status, 0) << verified.err;
  EXPECT_EQ(verified.err, "");
  // Cleans up what would outlast the test: the dynamic secrets on the shared server and then the
  // role in the database.
  for (const std::string name : {"ops-ro", "verified"})
    EXPECT_EQ(run({"dynamic", "remove", name, "-p", "app", "-e", "dev"}).status, 0);
  EXPECT_EQ(vault::test::pgAdmin("DROP ROLE " + role), "");
}

}  // namespace
}  // namespace cv::test
