// Scheduled rotation on both vault stores: random values, real PostgreSQL
// and MariaDB passwords changed and then used to log in, the pending
// password that survives failures between the outside change and the vault
// write, the approval gate, and the storage guard.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include <fmt/format.h>

#include "db/database.h"
#include "vault/fixture.h"
#include "vault/targets_support.h"
#include "vault/secrets/secrets.h"
#include "vault/core/audit_log.h"
#include "vault/external/dynamic.h"
#include "vault/external/leases.h"
#include "vault/external/rotation.h"
#include "vault/external/statements.h"
#include "vault/external/targets.h"
#include "support/time.h"

namespace cv::vault::test {
namespace {

using ::cv::test::kSecond;
using ::cv::test::kHour;

// Fixture for the rotation tests. Helpers that go through the vault act as admin_, while pending
// and the policy helpers work straight on the store through direct(), so a test can look at or
// change state behind the vault's back. Changes to options_ reach the vault only at the next
// reopen().
class Rotations : public VaultTest {
 protected:
  void SetUp() override {
    VaultTest::SetUp();
    // A skip or a failed ASSERT in the base SetUp only returns from that function, so both are
    // checked here before vault_ is used.
    if (IsSkipped() || HasFailure()) return;
    ASSERT_TRUE(vault_->secrets().CreateProject(admin_, "app", {"dev", "prod"}));
  }
  Ref ref(std::string name, std::string path = "/") { return Ref{"app", "dev", std::move(path), std::move(name)}; }
  // An error comes back as its message in angle brackets instead of ending the test, so a failing
  // comparison shows why the read failed. Version 0 gives the newest value.
  std::string value(const Ref& r) {
    auto s = vault_->secrets().GetSecret(admin_, r, 0, std::nullopt);
    return s ? s->value : "<" + s.error().message + ">";
  }
  // Looks the rotation up afresh on each call, so callers see the times and the last error of the
  // latest run. An unknown ID is recorded as a failure and yields a default Rotation.
  Rotation rotationOf(const std::string& id) {
    auto list = vault_->rotations().ListRotations(admin_, "app");
    EXPECT_TRUE(list);
    for (const auto& r : *list)
      if (r.id == id) return r;
    ADD_FAILURE() << "no rotation " << id;
    return {};
  }
  // Asks the store whether the rotation's row holds a password that may be applied outside but is
  // not yet in the vault. A missing row or a failed query also gives false.
  bool pending(const std::string& id) {
    auto row = direct().queryRow("SELECT pending IS NOT NULL FROM rotations WHERE id=?", {id});
    return row && *row && (**row).integer(0) != 0;
  }
  // Writes the policy row directly for the dev environment of app. The vault reads policies at
  // each check, so it applies at once, without a reopen and even in the middle of a run.
  void addPolicy(const std::string& pattern) {
    auto pid = direct().queryRow("SELECT id FROM projects WHERE name='app'");
    ASSERT_TRUE(pid && *pid);
    // The values are positional: a change to the columns of approval_policies has to be followed
    // here.
    ASSERT_TRUE(direct().exec("INSERT INTO approval_policies VALUES (?,?,?,?,?,?)",
                                  {newID("pol"), (**pid).text(0), "dev", pattern, 1, 1}));
  }
  void dropPolicies() {
    ASSERT_TRUE(direct().exec("DELETE FROM approval_policies"));
  }
  std::vector<Entry> audit() {
    auto list = vault_->audit().Audit(admin_, -1, 1000);
    EXPECT_TRUE(list);
    return list ? *list : std::vector<Entry>{};
  }
};
CV_VAULT_STORES(Rotations);

TEST_P(Rotations, RandomValueOnSchedule) {
  // Taken before the call, so that nextAt can be bracketed: no earlier than this plus the
  // interval, and no later than the time after the call plus the interval.
  const int64_t before = now();
  // The placeholder stands twice in the template to show that both places get the same password,
  // and the length is left out to show its default of 40.
  auto rot = vault_->rotations().SetRotation(
      admin_, ref("TOKEN", "/svc"), "random", RotationConfig{.templ = "token={{password}};again={{password}}"},
      hours(720));
  ASSERT_TRUE(rot) << rot.error().message;
  EXPECT_EQ(rot->every, "720h0m0s");
  EXPECT_EQ(rot->config.length, 40);
  EXPECT_GE(rot->nextAt, before + 720 * kHour);
  EXPECT_LE(rot->nextAt, now() + 720 * kHour);
  // Not due yet: nothing runs.
  EXPECT_EQ(vault_->rotations().RunDueRotations(), (RunCounts{0, 0}));
  // One hour past the 720-hour interval, so the rotation is due exactly once.
  shiftClock(721 * kHour);
  // The first count is the runs that succeeded, the second the runs that failed.
  EXPECT_EQ(vault_->rotations().RunDueRotations(), (RunCounts{1, 0}));
  auto s = vault_->secrets().GetSecret(admin_, ref("TOKEN", "/svc"), 0, std::nullopt);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->createdBy, "system:rotation");
  // The fixed text is 6 characters for "token=" and 7 for ";again=", so with two passwords of 40
  // the value has 93. This is an ASSERT because the substr below relies on the length.
  ASSERT_EQ(s->value.size(), std::string("token=;again=").size() + 80);
  const std::string password = s->value.substr(6, 40);
  EXPECT_EQ(s->value, "token=" + password + ";again=" + password);
  const Rotation after = rotationOf(rot->id);
  EXPECT_GT(after.lastAt, 0);
  // The next run is counted from the actual run, not from the time it was due: set at T and run at
  // T+721h, it comes at T+1441h, not T+1440h.
  EXPECT_EQ(after.nextAt, after.lastAt + 720 * kHour);
  EXPECT_FALSE(pending(rot->id));
  const auto entries = audit();
  const auto ran = std::find_if(entries.begin(), entries.end(), [](const Entry& e) { return e.action == "secrets:rotate"; });
  ASSERT_NE(ran, entries.end());
  EXPECT_EQ(ran->actor, "system:rotation");
  // The resource is project, environment, folder and name joined by slashes; the folder /svc
  // brings its own leading slash.
  EXPECT_EQ(ran->resource, "app/dev/svc/TOKEN");
  // The secret did not exist when the rotation was set, so the first run creates version 1.
  EXPECT_EQ(ran->detail, "kind=random version=1");

  // Run now, by a person; setting it again reschedules it and keeps its ID.
  ASSERT_TRUE(vault_->rotations().RotateNow(admin_, {}, rot->id));
  // A run started by hand is credited to the person who asked for it, not to system:rotation.
  EXPECT_EQ(vault_->secrets().GetSecret(admin_, ref("TOKEN", "/svc"), 0, std::nullopt)->createdBy, "admin");
  auto again = vault_->rotations().SetRotation(admin_, ref("TOKEN", "/svc"), "random", {}, hours(2));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, rot->id);
  // The new interval counts from now: the next run is at most two hours away, although the old
  // schedule had it 720 hours after the last run.
  EXPECT_LE(again->nextAt, now() + 2 * kHour);
  ASSERT_TRUE(vault_->rotations().RemoveRotation(admin_, rot->id));
  auto gone = vault_->rotations().RotateNow(admin_, {}, rot->id);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "not found: rotation " + rot->id);
}

TEST_P(Rotations, SettingsAreChecked) {
  struct Case {
    std::string kind;
    RotationConfig config;
    int64_t every;
    std::string message;
  };
  const int64_t day = 24 * kHour;
  // Each row breaks one rule and is otherwise valid, so its message can only come from that rule.
  // In the last row the template is 1,048,566 bytes, just under 1 MiB, but replacing the 12-byte
  // placeholder with 40 characters gives 1,048,594, which is 18 too many: the limit applies to the
  // produced value. The rows with admin secret DB and name DB cover a secret that would be its own
  // admin secret.
  const std::vector<Case> cases = {
      {"random", {}, 59 * 60 * kSecond, "rotation interval must be between 1h and 366 days"},
      {"random", {}, 366 * day + kSecond, "rotation interval must be between 1h and 366 days"},
      {"random", {.length = 15}, kHour, "length must be between 16 and 128"},
      {"random", {.length = 129}, kHour, "length must be between 16 and 128"},
      {"random", {.role = "x"}, kHour, "role, host and admin secret apply only to database kinds"},
      {"random", {.adminPath = "/ops"}, kHour, "role, host and admin secret apply only to database kinds"},
      {"postgres", {.role = "app", .adminSecret = "ADMIN", .adminPath = "no//path"}, kHour,
       "path must look like /app/db"},
      {"postgres", {.role = "app", .host = "h", .adminSecret = "ADMIN"}, kHour, "host applies only to kind mysql"},
      {"postgres", {.role = "1bad", .adminSecret = "ADMIN"}, kHour, "kind postgres needs a valid role name"},
      {"postgres", {.role = "app", .adminSecret = "DB"}, kHour,
       "kind postgres needs admin_secret, the name of another secret holding an admin connection string"},
      {"mysql", {.role = "bad user", .adminSecret = "ADMIN"}, kHour, "kind mysql needs a valid user name as role"},
      {"mysql", {.role = "app", .host = "bad host", .adminSecret = "ADMIN"}, kHour,
       "host is not a valid MySQL account host"},
      {"mysql", {.role = "app"}, kHour,
       "kind mysql needs admin_secret, the name of another secret holding a mysql:// admin URL"},
      {"ldap", {}, kHour, "kind must be random, postgres or mysql"},
      {"random", {.templ = "no placeholder"}, kHour, "template must contain {{password}}"},
      {"random", {.templ = std::string((1 << 20) - 22, 'x') + "{{password}}"}, kHour,
       "template would produce a value larger than 1 MiB"},
  };
  for (const auto& c : cases) {
    auto r = vault_->rotations().SetRotation(admin_, ref("DB"), c.kind, c.config, Duration(c.every));
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message, "invalid request: " + c.message);
  }
  // The two ends of the allowed interval are accepted. Both rotations stay in place: A, at one
  // hour, falls due later in this test, while B, at 366 days, does not.
  EXPECT_TRUE(vault_->rotations().SetRotation(admin_, ref("A"), "random", {}, hours(1)));
  EXPECT_TRUE(vault_->rotations().SetRotation(admin_, ref("B"), "random", {}, hours(366 * 24)));
  // An admin secret of the same name in another folder is another secret;
  // reading it takes secrets:read there.
  auto elsewhere = vault_->rotations().SetRotation(
      admin_, ref("DB"), "postgres", {.role = "app", .adminSecret = "DB", .adminPath = "/ops/"}, hours(1));
  ASSERT_TRUE(elsewhere) << elsewhere.error().message;
  // The trailing slash of "/ops/" is dropped before the path is stored.
  EXPECT_EQ(elsewhere->config.adminPath, "/ops");
  // Left in place, this one-hour rotation would also fall due below and change the count of failed
  // runs.
  ASSERT_TRUE(vault_->rotations().RemoveRotation(admin_, elsewhere->id));
  // This actor has all it needs in the root folder, so the refusal below can only come from the
  // missing secrets:read in /ops.
  const Actor hereOnly = actorWith({Rule{{"project:admin", "secrets:write", "secrets:read"}, {"app"}, {"*"}, {"/"}}});
  auto unread = vault_->rotations().SetRotation(hereOnly, ref("DB"), "postgres",
                                                {.role = "app", .adminSecret = "ADMIN", .adminPath = "/ops"}, hours(1));
  ASSERT_FALSE(unread);
  EXPECT_TRUE(unread.error().is(ErrorKind::PermissionDenied));

  // The approval gate, at set time and at run time.
  addPolicy("/guarded/*");
  auto refused = vault_->rotations().SetRotation(admin_, ref("X", "/guarded/x"), "random", {}, hours(1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "invalid request: an approval policy covers this secret, and a rotation would change it without approval");
  dropPolicies();
  // Set while no policy exists, so that the policy added next can only be noticed when the
  // rotation runs.
  auto rot = vault_->rotations().SetRotation(admin_, ref("X", "/guarded/x"), "random", {}, hours(1));
  ASSERT_TRUE(rot);
  // The pattern covers X in /guarded/x as well as A in the root folder.
  addPolicy("*");
  shiftClock(2 * kHour);
  EXPECT_EQ(vault_->rotations().RunDueRotations(), (RunCounts{0, 2}));  // X and A
  const Rotation failed = rotationOf(rot->id);
  EXPECT_EQ(failed.lastError,
            "invalid request: an approval policy covers this secret, and a rotation would change it without approval");
  // A failed run is tried again after about ten minutes instead of a full interval; the window of
  // 9 to 11 minutes leaves room for the time the test itself takes.
  EXPECT_GT(failed.nextAt, now() + 9 * 60 * kSecond);
  EXPECT_LT(failed.nextAt, now() + 11 * 60 * kSecond);

  // Without secrets:write where the secret lives, a project admin may not
  // set a rotation there.
  const Actor projectAdmin = actorWith({Rule{{"project:admin", "project:read"}, {"app"}, {"*"}, {"*"}}});
  auto denied = vault_->rotations().SetRotation(projectAdmin, ref("C"), "random", {}, hours(1));
  ASSERT_FALSE(denied);
  // The policy "*" still covers this secret, yet the answer is PermissionDenied and not the policy
  // message: permission is checked first, so a caller without it learns nothing about policies.
  EXPECT_TRUE(denied.error().is(ErrorKind::PermissionDenied));
}

TEST_P(Rotations, StorageGuard) {
  // Set by hand so that the comparison is tested on both stores. The user and password here differ
  // from those in the URLs below, which shows that they play no part in it.
  vault_->targets().GuardStorage("postgres://vaultuser:pw@127.0.0.1:5432/vault");
  // The loopback names and addresses count as one host, whatever the letter case and with or
  // without a trailing dot.
  for (const std::string host : {"127.0.0.1", "localhost", "LOCALHOST.", "[::1]"}) {
    auto r = vault_->targets().checkAdminDSN("postgres://admin@" + host + ":5432/vault");
    ASSERT_FALSE(r) << host;
    EXPECT_EQ(r.error().message, "invalid request: the admin secret points at the vault's own storage database");
  }
  // Each of these three differs from the guarded storage in one respect, the database, the port or
  // the kind of server, and one is enough to be let through.
  EXPECT_TRUE(vault_->targets().checkAdminDSN("postgres://admin@LOCALHOST.:5432/other"));
  EXPECT_TRUE(vault_->targets().checkAdminDSN("postgres://admin@localhost:5433/vault"));
  EXPECT_TRUE(vault_->targets().checkAdminDSN("mysql://admin@localhost:5432/vault"));
  // A vault on PostgreSQL guards its own storage from the start.
  if (GetParam() == "postgres") {
    // GuardStorage is not called after this reopen, so what refuses the URLs below is the guard
    // that opening the vault sets up.
    reopen();
    const URLBits b = urlBits(Store::postgresDSN());
    for (const std::string host : {"127.0.0.1", "localhost", "LOCALHOST."}) {
      auto own = vault_->targets().checkAdminDSN(fmt::format("postgres://x@{}:{}/{}", host, b.port, b.database));
      ASSERT_FALSE(own) << host;
    }
    EXPECT_TRUE(vault_->targets().checkAdminDSN(pgTargetURL()));
  }
}

TEST_P(Rotations, PostgresPasswordChangesAndWorks) {
  const std::string admin = pgTargetURL();
  if (admin.empty()) GTEST_SKIP();
  // Roles belong to the whole server, which other tests share and which outlives this one; hence
  // the unique name here and the DROP ROLE at the end.
  const std::string role = "rot_" + uniqueSuffix();
  // pgAdmin and pgLogin return an empty string on success and the error text otherwise.
  ASSERT_EQ(pgAdmin("CREATE ROLE " + role + " LOGIN PASSWORD 'initial'"), "");
  ASSERT_TRUE(vault_->secrets().SetSecret(admin_, ref("PG_ADMIN"), admin));
  auto rot = vault_->rotations().SetRotation(admin_, ref("DB_URL"), "postgres",
                                             {.length = 32, .role = role, .adminSecret = "PG_ADMIN",
                                              .templ = "postgres://" + role + ":{{password}}@db/app"},
                                             hours(24));
  ASSERT_TRUE(rot) << rot.error().message;
  ASSERT_TRUE(vault_->rotations().RotateNow(admin_, {}, rot->id));
  const std::string stored = value(ref("DB_URL"));
  // Skips the fixed text before the password and takes 32 characters, the length configured above.
  // The comparison that follows then proves that nothing else is in the value.
  const std::string password = stored.substr(("postgres://" + role + ":").size(), 32);
  EXPECT_EQ(stored, "postgres://" + role + ":" + password + "@db/app");
  EXPECT_EQ(pgLogin(role, password), "");
  // The old password must stop working, or the login above would not prove that the role was
  // changed.
  EXPECT_NE(pgLogin(role, "initial"), "");
  EXPECT_FALSE(pending(rot->id));
  EXPECT_EQ(pgAdmin("DROP ROLE " + role), "");
}

TEST_P(Rotations, MySQLPasswordChangesAndWorks) {
  const std::string admin = mysqlTargetURL();
  if (admin.empty()) GTEST_SKIP();
  const std::string user = "rot_" + uniqueSuffix();
  ASSERT_EQ(mysqlAdmin("CREATE USER '" + user + "'@'%' IDENTIFIED BY 'initial'"), "");
  ASSERT_TRUE(vault_->secrets().SetSecret(admin_, ref("MY_ADMIN"), admin));
  // With no template the stored value is the bare password, of the default length 40.
  auto rot = vault_->rotations().SetRotation(admin_, ref("MY_PASSWORD"), "mysql",
                                             {.role = user, .adminSecret = "MY_ADMIN"}, hours(24));
  ASSERT_TRUE(rot) << rot.error().message;
  ASSERT_TRUE(vault_->rotations().RotateNow(admin_, {}, rot->id));
  const std::string password = value(ref("MY_PASSWORD"));
  EXPECT_EQ(password.size(), 40u);
  EXPECT_EQ(mysqlLogin(user, password), "");
  EXPECT_NE(mysqlLogin(user, "initial"), "");
  // A Postgres URL is not a MySQL admin secret.
  ASSERT_TRUE(vault_->secrets().SetSecret(admin_, ref("MY_ADMIN"), "postgres://a@h/db"));
  // The admin secret is read at each run, not kept from the time the rotation was set, so the
  // replaced value is noticed here.
  auto wrong = vault_->rotations().RotateNow(admin_, {}, rot->id);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "invalid request: the admin secret is not a valid MySQL connection URL");
  EXPECT_EQ(mysqlAdmin("DROP USER '" + user + "'@'%'"), "");
}

// The ALTER took effect but the vault write did not: the next run applies
// the same password again and stores it.
TEST_P(Rotations, PendingPasswordSurvivesAFailedWrite) {
  const std::string admin = pgTargetURL();
  if (admin.empty()) GTEST_SKIP();
  const std::string role = "rot_" + uniqueSuffix();
  ASSERT_EQ(pgAdmin("CREATE ROLE " + role + " LOGIN PASSWORD 'initial'"), "");
  ASSERT_TRUE(vault_->secrets().SetSecret(admin_, ref("PG_ADMIN"), admin));
  auto rot =
      vault_->rotations().SetRotation(admin_, ref("PW"), "postgres", {.role = role, .adminSecret = "PG_ADMIN"}, hours(1));
  ASSERT_TRUE(rot);
  // The first ALTER runs; the second is only recorded, so the stored value
  // logs in only if the second run used the first run's password.
  std::vector<std::string> sent;
  // Stands in for the vault's own way of running statements. Each run sends one statement, so sent
  // holds one entry during the first run, which goes on to the real server, and two during the
  // second, which returns success without connecting.
  options_.sqlExec = [&](const Context& ctx, const std::string& url, const std::vector<std::string>& statements) {
    sent.insert(sent.end(), statements.begin(), statements.end());
    if (sent.size() > 1) return std::optional<SQLError>();
    auto r = externalExec(ctx, url, statements, {});
    // The run has already passed the approval gate when this hook is called, so adding the policy
    // here lets the ALTER through and stops only the write: the gate is checked again at that
    // point.
    addPolicy("*");  // the write of this run is now refused
    return r;
  };
  reopen();
  auto first = vault_->rotations().RotateNow(admin_, {}, rot->id);
  ASSERT_FALSE(first);
  EXPECT_TRUE(pending(rot->id));
  EXPECT_NE(pgLogin(role, "initial"), "") << "the ALTER did not take effect";
  // Otherwise SetRotation below would be refused because of the policy, not because a password is
  // pending.
  dropPolicies();
  // While a password is applied but not stored, the target is fixed.
  auto changed = vault_->rotations().SetRotation(admin_, ref("PW"), "postgres",
                                                 {.role = role + "x", .adminSecret = "PG_ADMIN"}, hours(1));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message,
            "already exists: a new password has been applied to the database but is not stored yet; run the rotation "
            "to completion first (rotation run)");
  // Removing the rotation would discard the pending password, the vault's only copy of the one the
  // database now accepts.
  EXPECT_FALSE(vault_->rotations().RemoveRotation(admin_, rot->id));
  // The same role and admin secret with another interval is allowed, as it leaves the target
  // alone, and it must not clear the pending password.
  ASSERT_TRUE(vault_->rotations().SetRotation(admin_, ref("PW"), "postgres", {.role = role, .adminSecret = "PG_ADMIN"},
                                              hours(2)));
  EXPECT_TRUE(pending(rot->id));

  ASSERT_TRUE(vault_->rotations().RotateNow(admin_, {}, rot->id));
  // One statement per run. The comparison that follows stops before the password literal, whose
  // text the test does not know in advance.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[1].starts_with("ALTER ROLE \"" + role + "\" WITH PASSWORD ")) << sent[1];
  EXPECT_EQ(pgLogin(role, value(ref("PW"))), "");
  EXPECT_FALSE(pending(rot->id));
  EXPECT_TRUE(vault_->rotations().RemoveRotation(admin_, rot->id));
  EXPECT_EQ(pgAdmin("DROP ROLE " + role), "");
}

TEST_P(Rotations, UnreachableServerIsRecordedWithoutSecrets) {
  // The relay only supplies a port number: once it is stopped, a connection there is refused, so
  // the run fails before any statement is sent.
  Relay relay(1);
  relay.stop();
  const std::string adminPassword = "adm1nPassw0rd";
  const std::string admin =
      "postgres://admin:" + adminPassword + "@127.0.0.1:" + std::to_string(relay.port()) + "/db?sslmode=disable";
  ASSERT_TRUE(vault_->secrets().SetSecret(admin_, ref("PG_ADMIN"), admin));
  auto rot =
      vault_->rotations().SetRotation(admin_, ref("PW"), "postgres", {.role = "app", .adminSecret = "PG_ADMIN"}, hours(1));
  ASSERT_TRUE(rot);
  auto r = vault_->rotations().RotateNow(admin_, {}, rot->id);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::ExternalFailure));
  // The client library's reason is passed on with host and port, but without the user or password
  // from the URL.
  EXPECT_EQ(r.error().message, "changing the password in Postgres failed: could not reach the database: connection to "
                               "server at \"127.0.0.1\", port " + std::to_string(relay.port()) +
                               " failed: Connection refused");
  EXPECT_EQ(rotationOf(rot->id).lastError, r.error().message);
  // Nothing outside can have used this run's password.
  EXPECT_FALSE(pending(rot->id));
  for (const auto& e : audit()) EXPECT_EQ(e.detail.find(adminPassword), std::string::npos) << e.detail;

  // A server error with the password in its text is scrubbed.
  options_.sqlExec = [&](const Context&, const std::string&, const std::vector<std::string>& statements) {
    SQLError e;
    e.origin = SQLError::Origin::Postgres;
    e.sqlstate = "XX000";
    // The worst a server could echo: the statement with the new password in it, and the whole
    // admin URL.
    e.serverMessage = "rejected " + statements[0] + " from " + admin;
    return std::optional<SQLError>(e);
  };
  reopen();
  auto scrubbed = vault_->rotations().RotateNow(admin_, {}, rot->id);
  ASSERT_FALSE(scrubbed);
  // Only the password inside the quotes is replaced in the statement, so the message stays useful,
  // while the admin URL goes as a whole.
  EXPECT_EQ(scrubbed.error().message,
            "changing the password in Postgres failed: rejected ALTER ROLE \"app\" WITH PASSWORD '[redacted]' from "
            "[redacted] (SQLSTATE XX000)");
  // This is the opposite of the refused connection above: the pending password is given up only
  // when it certainly never reached the server.
  EXPECT_TRUE(pending(rot->id)) << "a server that answered may have applied the password";
}

}  // namespace
}  // namespace cv::vault::test

namespace cv::vault::test {
namespace {

// A process killed with SIGKILL right after the ALTER and before the vault
// write: after a restart the next run reuses the pending password, so the
// stored value is the one the database accepts.
TEST_P(Rotations, KilledAfterTheAlterLosesNothing) {
  const std::string admin = pgTargetURL();
  if (admin.empty()) GTEST_SKIP();
  const std::string role = "rot_" + uniqueSuffix();
  ASSERT_EQ(pgAdmin("CREATE ROLE " + role + " LOGIN PASSWORD 'initial'"), "");
  ASSERT_TRUE(vault_->secrets().SetSecret(admin_, ref("PG_ADMIN"), admin));
  // Gives the vault a known old value, so that after the kill it can be told apart from the
  // password the database has.
  ASSERT_TRUE(vault_->secrets().SetSecret(admin_, ref("PW"), "initial"));
  auto rot =
      vault_->rotations().SetRotation(admin_, ref("PW"), "postgres", {.role = role, .adminSecret = "PG_ADMIN"}, hours(1));
  ASSERT_TRUE(rot);
  vault_.reset();  // the runner is the only user of the store while it runs

  // Carries the runner's standard output back, so that the test kills it only after the ALTER has
  // taken effect.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  // Between fork and exec the child makes only plain system calls, since a lock held by another
  // thread at the fork would stay held here. If exec fails it exits with 127 and prints nothing,
  // which the check of text reports.
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::execl(ROTATION_RUNNER, ROTATION_RUNNER, location_.c_str(), boot_.unsealKey.c_str(), rot->id.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[64];
  // Reads until the line is complete, as it may arrive in pieces, or until the pipe ends. The end
  // is seen only because the parent has closed its own writing end; otherwise a runner that exits
  // early would leave this read waiting.
  for (ssize_t n; text.find('\n') == std::string::npos && (n = ::read(out[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Checked only after the child has been killed and waited for, so a failure here leaves no
  // process behind.
  ASSERT_EQ(text, "applied\n");
  // True only if the signal ended the runner, which shows that it was still waiting and had not
  // gone on to the vault write.
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_NE(pgLogin(role, "initial"), "") << "the killed run had changed the password";

  reopen();
  // The vault still holds the old value, which the database no longer accepts; the pending
  // password is what bridges the two.
  EXPECT_EQ(value(ref("PW")), "initial");
  EXPECT_TRUE(pending(rot->id));
  // The next run does not even need to reach the server again for the
  // stored value to be the one the database already uses.
  options_.sqlExec = [](const Context&, const std::string&, const std::vector<std::string>&) {
    return std::optional<SQLError>();
  };
  reopen();
  ASSERT_TRUE(vault_->rotations().RotateNow(admin_, {}, rot->id));
  EXPECT_EQ(pgLogin(role, value(ref("PW"))), "");
  EXPECT_FALSE(pending(rot->id));
  // The kill came in the middle of an operation, so this also checks that the audit chain is still
  // whole and was continued properly by the later run.
  auto report = vault_->audit().VerifyAudit(admin_);
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->ok) << report->problem;
  EXPECT_EQ(pgAdmin("DROP ROLE " + role), "");
}

}  // namespace
}  // namespace cv::vault::test

namespace cv::vault::test {
namespace {

// Outside servers that log every statement: neither a rotated nor a leased
// password shows in the log, and both log in. What reaches the server does
// not depend on the vault's store, so one store is enough (and keeps the
// server-wide MariaDB setting to one test at a time).
class StatementLogs : public Rotations {
 protected:
  void SetUp() override {
    Rotations::SetUp();
    if (IsSkipped() || HasFailure()) return;
    // Shared by the roles and users a test creates, so that their names can be searched for in the
    // server's log.
    suffix_ = uniqueSuffix();
  }
  // A rotation of `role` and a lease from a recipe granting `grant`, both
  // through the admin URL `admin`; returns the two passwords and the
  // lease's user name, after checking that both passwords log in.
  struct Made {
    // Fields stay empty when the step that fills them fails; the tests check for that before
    // searching the log.
    std::string rotated, leased, leaseUser;
  };
  // Uses EXPECT and early returns because gtest's ASSERT works only in functions returning void.
  // The caller therefore always gets control back and can undo its server settings. The login
  // callback returns an empty string on success.
  Made rotateAndLease(const std::string& admin, const std::string& kind, const std::string& role,
                      const std::string& grant, const std::function<std::string(const std::string&,
                                                                                const std::string&)>& login) {
    Made made;
    EXPECT_TRUE(vault_->secrets().SetSecret(admin_, ref("ADMIN_URL", "/ops"), admin));
    auto rot = vault_->rotations().SetRotation(admin_, ref("DB_PASSWORD", "/ops"), kind,
                                               {.role = role, .adminSecret = "ADMIN_URL"}, hours(1));
    EXPECT_TRUE(rot) << rot.error().message;
    if (!rot) return made;
    auto ran = vault_->rotations().RotateNow(admin_, {}, rot->id);
    EXPECT_TRUE(ran) << ran.error().message;
    made.rotated = value(ref("DB_PASSWORD", "/ops"));
    EXPECT_EQ(login(role, made.rotated), "");
    EXPECT_TRUE(vault_->dynamicSecrets().SetDynamic(
        admin_, "app", "dev", "logged", {.adminSecret = "ADMIN_URL", .adminPath = "/ops", .grants = {grant}}));
    auto lease = vault_->leases().NewLease(admin_, {}, "app", "dev", Duration{}, "logged");
    EXPECT_TRUE(lease) << lease.error().message;
    if (!lease) return made;
    made.leased = lease->password;
    made.leaseUser = lease->username;
    EXPECT_EQ(login(lease->username, lease->password), "");
    EXPECT_TRUE(vault_->leases().RevokeLease(admin_, {}, lease->id));
    return made;
  }
  std::string suffix_;
};
INSTANTIATE_TEST_SUITE_P(Stores, StatementLogs, ::testing::Values("sqlite"), storeName);

// A file that cannot be opened gives an empty string, which the callers notice because the
// expected statements are missing from it.
std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_P(StatementLogs, PostgresLogsNoPassword) {
  if (pgTargetURL().empty()) GTEST_SKIP();
  const char* dir = std::getenv("CINDERVALE_TEST_PG_DIR");
  if (!dir || !*dir) GTEST_SKIP() << "the server's log file is unknown: CINDERVALE_TEST_PG_DIR is not set";
  // An administrator of its own whose every statement the server logs, so
  // that the sessions of other tests are not.
  const std::string logger = "logged_admin_" + suffix_, loggerPassword = randomString(24);
  const std::string role = "rot_" + suffix_;
  // The log_statement setting applies to sessions this role opens from now on, which are the ones
  // the vault makes with the admin URL below. This statement itself runs as the usual
  // administrator.
  ASSERT_EQ(pgAdmin("CREATE ROLE " + logger + " SUPERUSER LOGIN PASSWORD '" + loggerPassword + "'; ALTER ROLE " +
                    logger + " SET log_statement = 'all'; CREATE ROLE " + role + " LOGIN PASSWORD 'initial'"),
            "");
  const URLBits b = urlBits(pgTargetURL());
  const std::string admin = fmt::format("postgresql://{}:{}@{}:{}/{}?sslmode=disable", logger, loggerPassword, b.host,
                                        b.port, b.database);
  const Made made = rotateAndLease(admin, "postgres", role, "GRANT CONNECT ON DATABASE cv_target TO {{name}}",
                                   [](const std::string& user, const std::string& pw) { return pgLogin(user, pw); });
  const std::string log = fileText(std::string(dir) + "/server.log");
  // The two statements must be in the log, or finding no password there would prove nothing.
  EXPECT_NE(log.find("statement: ALTER ROLE \"" + role + "\""), std::string::npos) << "the statements were not logged";
  EXPECT_NE(log.find("statement: CREATE ROLE \"" + made.leaseUser + "\""), std::string::npos);
  for (const std::string& password : {made.rotated, made.leased}) {
    // An empty string is found in any text, so without this check a failed rotation or lease would
    // be reported as a leaked password.
    ASSERT_FALSE(password.empty());
    EXPECT_EQ(log.find(password), std::string::npos) << "a password is in the server's log";
  }
  EXPECT_EQ(pgAdmin("DROP ROLE " + role + "; DROP ROLE " + logger), "");
}

TEST_P(StatementLogs, MariaDBLogsNoPassword) {
  if (mysqlTargetURL().empty()) GTEST_SKIP();
  // Both settings are read in one row, such as "0 FILE", and split at the space further down to
  // put them back.
  const std::vector<std::string> before = mysqlColumn("SELECT CONCAT(@@global.general_log, ' ', @@global.log_output)");
  ASSERT_EQ(before.size(), 1u);
  // The destination is set before logging is turned on, so that the statements go to the table
  // mysql.general_log, where the test can query them.
  ASSERT_EQ(mysqlAdmin("SET GLOBAL log_output = 'TABLE'"), "");
  ASSERT_EQ(mysqlAdmin("SET GLOBAL general_log = 1"), "");
  const std::string user = "rot_" + suffix_;
  ASSERT_EQ(mysqlAdmin("CREATE USER '" + user + "'@'%' IDENTIFIED BY 'initial'"), "");
  const Made made = rotateAndLease(mysqlTargetURL(), "mysql", user, "GRANT USAGE ON *.* TO {{name}}",
                                   [](const std::string& u, const std::string& pw) { return mysqlLogin(u, pw); });
  // Filters by the two user names, since the log covers the whole server and also holds the
  // statements of other sessions.
  const std::vector<std::string> logged =
      mysqlColumn("SELECT argument FROM mysql.general_log WHERE argument LIKE '%" + user + "%' OR argument LIKE '%" +
                  made.leaseUser + "%'");
  const std::string settings = before[0];
  const std::string onOff = settings.substr(0, settings.find(' ')), output = settings.substr(settings.find(' ') + 1);
  // Put back before the log is examined, because the ASSERT below may end the test early and the
  // settings hold for the whole server.
  EXPECT_EQ(mysqlAdmin("SET GLOBAL general_log = " + onOff), "");
  EXPECT_EQ(mysqlAdmin("SET GLOBAL log_output = '" + output + "'"), "");
  std::string all;
  for (const std::string& line : logged) all += line + "\n";
  EXPECT_NE(all.find("ALTER USER '" + user + "'"), std::string::npos) << "the statements were not logged: " << all;
  EXPECT_NE(all.find("CREATE USER '" + made.leaseUser + "'"), std::string::npos) << all;
  for (const std::string& password : {made.rotated, made.leased}) {
    ASSERT_FALSE(password.empty());
    EXPECT_EQ(all.find(password), std::string::npos) << "a password is in the server's log: " << all;
  }
  EXPECT_EQ(mysqlAdmin("DROP USER '" + user + "'@'%'"), "");
}

}  // namespace
}  // namespace cv::vault::test
