// Dynamic credentials on both vault stores: real PostgreSQL and MariaDB
// users created with their grants, used, and dropped at revocation; a
// server that goes away and comes back; users dropped by hand; lifetimes,
// limits, retry delays and who may revoke.
#include <gtest/gtest.h>

#include <map>

#include "db/database.h"
#include "vault/fixture.h"
#include "vault/targets_support.h"
#include "vault/secrets/secrets.h"
#include "vault/core/audit_log.h"
#include "vault/external/dynamic.h"
#include "vault/external/leases.h"
#include "vault/external/statements.h"
#include "support/time.h"

namespace cv::vault::test {
namespace {

using ::cv::test::kSecond;
using ::cv::test::kMinute;
using ::cv::test::kHour;

// Drives dynamic credentials from recipe to revocation on each vault store. A test stores an admin
// URL with useAdmin, saves a recipe through SetDynamic, takes a lease with NewLease, and ends it
// with RevokeLease or by moving the clock and calling RevokeExpiredLeases itself. The tests
// against live servers judge the result by logging in as the leased user. The last two put their
// own function in options_.sqlExec and reopen the vault, so they see the statements without any
// server. The helpers read results back through the lease list, the leases table and the audit
// log.
class Leases : public VaultTest {
 protected:
  void SetUp() override {
    VaultTest::SetUp();
    // A skip or fatal failure inside the base SetUp returns only from that call, so it has to be
    // checked here before the vault is used.
    if (IsSkipped() || HasFailure()) return;
    ASSERT_TRUE(vault_->secrets().CreateProject(admin_, "app", {"dev"}));
  }
  // Stores the URL under the name and path that recipe() points to; the two must stay in step. A
  // failed ASSERT here leaves only this helper, and the test goes on.
  void useAdmin(const std::string& url) {
    ASSERT_TRUE(vault_->secrets().SetSecret(admin_, Ref{"app", "dev", "/db", "ADMIN_URL"}, url));
  }
  // Sets no lifetimes, so the vault's defaults apply: the tests below see one hour for a lease
  // that asks for none, and at most 24 hours.
  DynamicConfig recipe(std::vector<std::string> grants) {
    return DynamicConfig{.adminSecret = "ADMIN_URL", .adminPath = "/db", .grants = std::move(grants)};
  }
  // Looks in the default list, which leaves out a lease revoked after a good life. For such a
  // lease nullopt therefore means that the revocation is complete, while one whose user could not
  // be dropped is still found.
  std::optional<Lease> listed(const std::string& id) {
    auto list = vault_->leases().ListLeases(admin_, "app", "dev");
    EXPECT_TRUE(list);
    for (const auto& l : *list)
      if (l.id == id) return l;
    return std::nullopt;
  }
  // Reads the stored row directly, past the vault. The column name is joined into the SQL because
  // a placeholder can stand only for a value; the id is bound. A failed query or a missing row
  // gives -1.
  int64_t column(const std::string& id, const std::string& name) {
    auto row = direct().queryRow("SELECT " + name + " FROM leases WHERE id=?", {id});
    return row && *row ? (**row).integer(0) : -1;
  }
  // Keeps the order in which Audit returns the entries; ServerAwayThenBack relies on the newest
  // being last when it checks back().
  std::vector<Entry> revokeEntries(const std::string& id) {
    auto list = vault_->audit().Audit(admin_, -1, 1000);
    std::vector<Entry> out;
    for (const auto& e : *list)
      if (e.action == "dynamic:revoke" && e.resource == "lease/" + id) out.push_back(e);
    return out;
  }
};
CV_VAULT_STORES(Leases);

TEST_P(Leases, PostgresUserLivesForItsLease) {
  const std::string admin = pgTargetURL();
  if (admin.empty()) GTEST_SKIP();
  const std::string table = "lease_data_" + uniqueSuffix();
  ASSERT_EQ(pgAdmin("CREATE TABLE " + table + " (n int); INSERT INTO " + table + " VALUES (7)"), "");
  useAdmin(admin);
  ASSERT_TRUE(vault_->dynamicSecrets().SetDynamic(admin_, "app", "dev", "app-ro",
                                                  recipe({"GRANT SELECT ON " + table + " TO {{name}}"})));
  // An empty Duration asks for the recipe's default lifetime, here one hour. The expiry check
  // below allows a minute less, for the time spent creating the role.
  auto lease = vault_->leases().NewLease(admin_, {}, "app", "dev", Duration{}, "app-ro");
  ASSERT_TRUE(lease) << lease.error().message;
  EXPECT_TRUE(lease->username.starts_with("cv_app_ro_"));
  EXPECT_EQ(lease->password.size(), 40u);
  EXPECT_GE(lease->expiresAt, now() + kHour - kMinute);
  // pgLogin returns an empty string on success and the error otherwise. The pair shows that the
  // role has exactly the granted kind of access: it can read the table but not insert into it.
  EXPECT_EQ(pgLogin(lease->username, lease->password, "SELECT n FROM " + table), "");
  EXPECT_NE(pgLogin(lease->username, lease->password, "INSERT INTO " + table + " VALUES (1)"), "");
  auto shown = listed(lease->id);
  ASSERT_TRUE(shown);
  // The password is handed out once, in NewLease's answer; the list shows the lease without it.
  EXPECT_EQ(shown->password, "");
  EXPECT_EQ(shown->identity, "admin");
  EXPECT_EQ(shown->name, "app-ro");

  ASSERT_TRUE(vault_->leases().RevokeLease(admin_, {}, lease->id));
  EXPECT_NE(pgLogin(lease->username, lease->password), "");
  EXPECT_EQ(pgAdmin("SELECT 1 FROM pg_roles WHERE rolname='" + lease->username + "' HAVING COUNT(*) = 0"), "");
  EXPECT_FALSE(listed(lease->id));
  // Revoking again is refused rather than quietly accepted, so a caller can tell that the lease
  // had already ended.
  auto twice = vault_->leases().RevokeLease(admin_, {}, lease->id);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, "already exists: lease is already revoked");
  EXPECT_EQ(pgAdmin("DROP TABLE " + table), "");
}

TEST_P(Leases, MySQLUserLivesForItsLease) {
  const std::string admin = mysqlTargetURL();
  if (admin.empty()) GTEST_SKIP();
  const std::string table = "cindervale_test.lease_" + uniqueSuffix();
  ASSERT_EQ(mysqlAdmin("CREATE TABLE " + table + " (n int)"), "");
  useAdmin(admin);
  // Nothing in the recipe names the kind of database; compared with the PostgreSQL test only the
  // admin URL and the grant's text differ.
  ASSERT_TRUE(vault_->dynamicSecrets().SetDynamic(admin_, "app", "dev", "writer",
                                                  recipe({"GRANT INSERT, SELECT ON " + table + " TO {{name}}"})));
  auto lease = vault_->leases().NewLease(admin_, {}, "app", "dev", minutes(10), "writer");
  ASSERT_TRUE(lease) << lease.error().message;
  EXPECT_LE(lease->username.size(), 32u);
  EXPECT_EQ(mysqlLogin(lease->username, lease->password, "INSERT INTO " + table + " VALUES (1)"), "");
  EXPECT_NE(mysqlLogin(lease->username, lease->password, "DROP TABLE " + table), "");
  // Revoked automatically once expired.
  shiftClock(11 * kMinute);
  // The lease ran for 10 minutes and the clock is now 11 ahead. RunCounts holds the leases
  // revoked, then the failures, so {1, 0} is one user dropped and nothing left to retry.
  EXPECT_EQ(vault_->leases().RevokeExpiredLeases(), (RunCounts{1, 0}));
  EXPECT_NE(mysqlLogin(lease->username, lease->password), "");
  // The expiry run is audited under its own actor, not under the admin who took the lease. at(0)
  // throws when there is no entry, which also fails the test.
  EXPECT_EQ(revokeEntries(lease->id).at(0).actor, "system:leases");
  EXPECT_EQ(mysqlAdmin("DROP TABLE " + table), "");
}

TEST_P(Leases, ServerAwayThenBack) {
  const std::string admin = pgTargetURL();
  if (admin.empty()) GTEST_SKIP();
  // The vault reaches PostgreSQL through this relay, so stopping it makes the server unreachable
  // for the vault while PostgreSQL itself keeps running. The URL turns TLS off because a URL
  // without sslmode means verify-full.
  Relay relay(urlBits(admin).port);
  const std::string viaRelay = pgURLWith("127.0.0.1", relay.port(), "sslmode=disable");
  useAdmin(viaRelay);
  ASSERT_TRUE(vault_->dynamicSecrets().SetDynamic(admin_, "app", "dev", "svc",
                                                  recipe({"GRANT CONNECT ON DATABASE cv_target TO {{name}}"})));
  auto lease = vault_->leases().NewLease(admin_, {}, "app", "dev", minutes(2), "svc");
  ASSERT_TRUE(lease) << lease.error().message;
  ASSERT_EQ(pgLogin(lease->username, lease->password), "");

  relay.stop();
  // shiftClock sets the offset from real time and does not add to the previous one. The lease of 2
  // minutes is expired at 3:00, where the first attempt fails and the next falls due at 4:00. The
  // shift to 4:01 makes that attempt run and fail, which puts the third at 6:01; the last shift,
  // to 7:02, is past it.
  shiftClock(3 * kMinute);
  EXPECT_EQ(vault_->leases().RevokeExpiredLeases(), (RunCounts{0, 1}));
  auto shown = listed(lease->id);
  ASSERT_TRUE(shown) << "a lease whose user is not dropped yet stays listed";
  EXPECT_EQ(shown->error, "revoking the database role failed: could not reach the database: connection to server at "
                          "\"127.0.0.1\", port " + std::to_string(relay.port()) + " failed: Connection refused");
  EXPECT_EQ(shown->error.find(urlBits(admin).password), std::string::npos);
  // Not due again for a minute; then again, with the same failure audited once.
  EXPECT_EQ(vault_->leases().RevokeExpiredLeases(), (RunCounts{0, 0}));
  shiftClock(3 * kMinute + kMinute + kSecond);
  EXPECT_EQ(vault_->leases().RevokeExpiredLeases(), (RunCounts{0, 1}));
  // Two, not three: the run in between found nothing due and must not count as an attempt.
  EXPECT_EQ(column(lease->id, "attempts"), 2);
  EXPECT_EQ(revokeEntries(lease->id).size(), 1u);

  relay.start();
  shiftClock(3 * kMinute + 4 * kMinute + 2 * kSecond);
  EXPECT_EQ(vault_->leases().RevokeExpiredLeases(), (RunCounts{1, 0}));
  EXPECT_FALSE(listed(lease->id));
  EXPECT_NE(pgLogin(lease->username, lease->password), "");
  const auto entries = revokeEntries(lease->id);
  // One entry for the repeated failure and one for the success that ended it.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries.back().outcome, "ok");
}

TEST_P(Leases, UserDroppedByHandCountsAsRevoked) {
  const std::string admin = pgTargetURL();
  if (admin.empty()) GTEST_SKIP();
  useAdmin(admin);
  ASSERT_TRUE(vault_->dynamicSecrets().SetDynamic(admin_, "app", "dev", "svc",
                                                  recipe({"GRANT CONNECT ON DATABASE cv_target TO {{name}}"})));
  auto lease = vault_->leases().NewLease(admin_, {}, "app", "dev", Duration{}, "svc");
  ASSERT_TRUE(lease) << lease.error().message;
  // PostgreSQL refuses to drop a role that still holds privileges, so the grant is taken back
  // first.
  ASSERT_EQ(pgAdmin("REVOKE CONNECT ON DATABASE cv_target FROM \"" + lease->username + "\"; DROP ROLE \"" +
                    lease->username + "\""),
            "");
  ASSERT_TRUE(vault_->leases().RevokeLease(admin_, {}, lease->id));
  EXPECT_FALSE(listed(lease->id));
}

TEST_P(Leases, FailedCreationExpiresAndRevokes) {
  const std::string admin = pgTargetURL();
  if (admin.empty()) GTEST_SKIP();
  useAdmin(admin);
  // Saving the recipe succeeds although the table is missing, because grants are run only when a
  // lease is created.
  ASSERT_TRUE(vault_->dynamicSecrets().SetDynamic(admin_, "app", "dev", "broken",
                                                  recipe({"GRANT SELECT ON no_such_table TO {{name}}"})));
  auto lease = vault_->leases().NewLease(admin_, {}, "app", "dev", Duration{}, "broken");
  ASSERT_FALSE(lease);
  EXPECT_TRUE(lease.error().is(ErrorKind::ExternalFailure));
  EXPECT_EQ(lease.error().message,
            "creating the database role failed: relation \"no_such_table\" does not exist (SQLSTATE 42P01)");
  // The role never existed (one transaction): the revocation found it gone.
  // The lease stays listed for a day with why it failed, and always with
  // all leases; a lease revoked after a good life shows only with them.
  auto good = [&] {
    // EXPECT rather than ASSERT, since a failed ASSERT returns no value and this lambda must
    // return a string.
    EXPECT_TRUE(vault_->dynamicSecrets().SetDynamic(admin_, "app", "dev", "good",
                                                    recipe({"GRANT CONNECT ON DATABASE cv_target TO {{name}}"})));
    auto l = vault_->leases().NewLease(admin_, {}, "app", "dev", Duration{}, "good");
    EXPECT_TRUE(l && vault_->leases().RevokeLease(admin_, {}, l->id));
    return l ? l->id : std::string();
  }();
  // Maps each listed lease's recipe name to its error. Each recipe has one lease at this point, so
  // no entry overwrites another. The revokedAt check shows that the failed creation was closed too
  // and does not wait for a later run.
  auto ids = [&](bool all) {
    std::map<std::string, std::string> out;
    auto list = vault_->leases().ListLeases(admin_, "app", "dev", all);
    EXPECT_TRUE(list);
    for (const auto& l : list.value_or(std::vector<Lease>{})) {
      EXPECT_GT(l.revokedAt, 0) << l.id;
      out[l.name] = l.error;
    }
    return out;
  };
  const std::string why = "creating the database role failed: relation \"no_such_table\" does not exist (SQLSTATE 42P01)";
  EXPECT_EQ(ids(false), (std::map<std::string, std::string>{{"broken", why}}));
  EXPECT_EQ(ids(true), (std::map<std::string, std::string>{{"broken", why}, {"good", ""}}));
  shiftClock(25 * kHour);
  EXPECT_TRUE(ids(false).empty());
  EXPECT_EQ(ids(true).size(), 2u);

  // A caller without project:admin gets the short text.
  const Actor user = actorWith({Rule{{"dynamic:lease"}, {"app"}, {"dev"}, {"/dynamic/*"}}}, "ci");
  // This actor may take leases but does not administer the project, so the database's own text,
  // which names a table, is withheld.
  auto other = vault_->leases().NewLease(user, {}, "app", "dev", Duration{}, "broken");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message,
            "creating the database role failed; a project administrator can see why in the lease list or the audit "
            "log");
}

TEST_P(Leases, LifetimesLimitsAndRights) {
  // The statements are not run here: only what the vault decides.
  std::vector<std::vector<std::string>> batches;
  // The runner below captures this by reference, so the test can switch failures on and off while
  // the vault stays open. Only batches that begin with ALTER ROLE fail, which is how a revocation
  // starts; creation begins with CREATE ROLE and still succeeds.
  bool failRevocation = false;
  options_.sqlExec = [&](const Context&, const std::string&, const std::vector<std::string>& statements) {
    batches.push_back(statements);
    std::optional<SQLError> e;
    if (failRevocation && statements[0].starts_with("ALTER ROLE")) e = notConnected("down");
    return e;
  };
  // The vault opened in SetUp was given the earlier options, so it has to be opened again before
  // the runner is used.
  reopen();
  useAdmin("postgres://admin:pw@db.internal/app");

  // Each recipe breaks one rule and is refused when saved, before any lease: 30s is under a
  // minute, 744h is 31 days, and a default of 2h exceeds a maximum of 1h. A lifetime that cannot
  // be parsed is reported by its field name.
  for (const auto& [config, message] : std::vector<std::pair<DynamicConfig, std::string>>{
           {{.adminSecret = "ADMIN_URL", .grants = {"G"}, .defaultTTL = "30s"},
            "lease lifetimes must run from 1m to 30 days, default no longer than max"},
           {{.adminSecret = "ADMIN_URL", .grants = {"G"}, .maxTTL = "744h"},
            "lease lifetimes must run from 1m to 30 days, default no longer than max"},
           {{.adminSecret = "ADMIN_URL", .grants = {"G"}, .defaultTTL = "2h", .maxTTL = "1h"},
            "lease lifetimes must run from 1m to 30 days, default no longer than max"},
           {{.adminSecret = "ADMIN_URL", .grants = {"G"}, .defaultTTL = "soon"}, "default_ttl"},
           {{.adminSecret = "ADMIN_URL", .grants = {}},
            "at least one grant statement is required, or the new role could do nothing"},
           {{.adminSecret = "", .grants = {"G"}}, "admin_secret must name a stored secret"},
       }) {
    auto r = vault_->dynamicSecrets().SetDynamic(admin_, "app", "dev", "svc", config);
    ASSERT_FALSE(r) << message;
    EXPECT_EQ(r.error().message, "invalid request: " + message);
  }
  auto bad = vault_->dynamicSecrets().SetDynamic(admin_, "app", "dev", "Bad_Name", recipe({"G"}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message,
            "invalid request: dynamic secret name must be lowercase letters, digits, - or _, up to 63 characters");

  ASSERT_TRUE(vault_->dynamicSecrets().SetDynamic(admin_, "app", "dev", "svc", recipe({"GRANT x TO {{name}}"})));
  // A request above the maximum is refused, not shortened to fit. The single batch counted below
  // also shows that it never reached the runner.
  auto tooLong = vault_->leases().NewLease(admin_, {}, "app", "dev", hours(25), "svc");
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().message, "invalid request: lease lifetime must be between 1m and 24h0m0s");

  auto first = vault_->leases().NewLease(admin_, {}, "app", "dev", Duration{}, "svc");
  ASSERT_TRUE(first);
  ASSERT_EQ(batches.size(), 1u);
  // The password goes out as the verifier the server stores, never as it is.
  EXPECT_TRUE(batches[0][0].starts_with("CREATE ROLE \"" + first->username +
                                        "\" WITH LOGIN PASSWORD 'SCRAM-SHA-256$4096:"))
      << batches[0][0];
  // The statement must not contain the password in any place, so a server that logs its statements
  // does not record it.
  EXPECT_EQ(batches[0][0].find(first->password), std::string::npos);
  EXPECT_TRUE(batches[0][0].ends_with("+00'"));
  EXPECT_EQ(batches[0][1], "GRANT x TO \"" + first->username + "\"");

  // 100 live leases at most; expired ones do not count.
  for (int i = 1; i < kMaxLiveLeases; ++i)
    ASSERT_TRUE(vault_->leases().NewLease(admin_, {}, "app", "dev", Duration{}, "svc"));
  // The first lease and the 99 from the loop make 100, so this one is the 101st.
  auto full = vault_->leases().NewLease(admin_, {}, "app", "dev", Duration{}, "svc");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message,
            "already exists: dynamic secret svc has 100 live leases, the most allowed; revoke some or wait for them "
            "to expire");
  // Two hours outlast the default lifetime of one. No expiry run is made, so it is expiry alone
  // that frees the places, not revocation.
  shiftClock(2 * kHour);
  EXPECT_TRUE(vault_->leases().NewLease(admin_, {}, "app", "dev", Duration{}, "svc"));

  // A holder revokes their own lease without project:admin, and hears only
  // that a failure will be retried; retries wait 1, 2, 4, ... minutes.
  const Actor holder = actorWith({Rule{{"dynamic:lease"}, {"app"}, {"dev"}, {"/dynamic/svc"}}}, "ci");
  auto mine = vault_->leases().NewLease(holder, {}, "app", "dev", Duration{}, "svc");
  ASSERT_TRUE(mine) << mine.error().message;
  const Actor stranger = actorWith({Rule{{"dynamic:lease"}, {"app"}, {"dev"}, {"/dynamic/svc"}}}, "other");
  // The stranger holds the same rule as the holder; only the identity differs, so the right to
  // revoke comes from having taken the lease.
  auto notYours = vault_->leases().RevokeLease(stranger, {}, mine->id);
  ASSERT_FALSE(notYours);
  EXPECT_TRUE(notYours.error().is(ErrorKind::PermissionDenied));
  failRevocation = true;
  auto failed = vault_->leases().RevokeLease(holder, {}, mine->id);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "revoking the database role failed; it will be retried");
  int64_t previous = column(mine->id, "next_attempt");
  EXPECT_GT(previous, 0);
  failRevocation = false;
  // The clock has not moved since the failure, so a revocation by hand does not wait for
  // next_attempt.
  ASSERT_TRUE(vault_->leases().RevokeLease(holder, {}, mine->id));

  // Removing the recipe leaves its leases listed until they are revoked.
  ASSERT_TRUE(vault_->dynamicSecrets().RemoveDynamic(admin_, "app", "dev", "svc"));
  auto left = vault_->leases().ListLeases(admin_, "app", "dev");
  ASSERT_TRUE(left);
  // The 100 expired leases were never revoked and one more was taken after them, which makes 101.
  // The holder's lease was revoked and is gone from the list.
  EXPECT_EQ(left->size(), 101u);
  auto again = vault_->dynamicSecrets().RemoveDynamic(admin_, "app", "dev", "svc");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "not found: dynamic secret svc");
}

TEST_P(Leases, RetryDelaysGrowToAnHour) {
  options_.sqlExec = [&](const Context&, const std::string&, const std::vector<std::string>& statements) {
    std::optional<SQLError> e;
    if (statements[0].starts_with("ALTER ROLE")) e = notConnected("down");
    return e;
  };
  reopen();
  useAdmin("postgres://admin:pw@db.internal/app");
  ASSERT_TRUE(vault_->dynamicSecrets().SetDynamic(admin_, "app", "dev", "svc", recipe({"G"})));
  auto lease = vault_->leases().NewLease(admin_, {}, "app", "dev", minutes(1), "svc");
  ASSERT_TRUE(lease);
  // Starts past the end of the one-minute lease. Each round then moves to just after the next
  // attempt falls due: 2:00, then 3:01 after a wait of 1 minute, then 5:02 after a wait of 2.
  int64_t offset = 2 * kMinute;
  for (const int64_t minutes : {1, 2, 4, 8, 16, 32, 60, 60}) {
    shiftClock(offset);
    ASSERT_EQ(vault_->leases().RevokeExpiredLeases(), (RunCounts{0, 1}));
    // now() has to follow the shifted clock for this difference to be the delay. The 5 seconds of
    // tolerance cover the time between the failed attempt and this read.
    const int64_t wait = column(lease->id, "next_attempt") - now();
    EXPECT_GT(wait, minutes * kMinute - 5 * kSecond) << minutes;
    EXPECT_LE(wait, minutes * kMinute) << minutes;
    offset += minutes * kMinute + kSecond;
  }
  EXPECT_EQ(revokeEntries(lease->id).size(), 1u) << "an unchanged failure is audited once";
}

}  // namespace
}  // namespace cv::vault::test
