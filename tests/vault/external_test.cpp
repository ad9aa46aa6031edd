// Admin URLs, error texts, names and the statement runners against the
// real test PostgreSQL and MariaDB servers, TLS modes included.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <tuple>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/failure_text.h"
#include "vault/external/leases.h"
#include "vault/external/mysql.h"
#include "vault/external/statements.h"
#include "vault/external/targets.h"
#include "vault/fixture.h"
#include "vault/targets_support.h"

namespace cv::vault::test {
namespace {

// Checks how admin URLs are parsed, how failures become text, and how statement batches behave on
// live servers. The URL and text tests need no server, while those that do skip themselves when
// none is configured. pgExec and mysqlExec return nothing on success and an SQLError on failure,
// so EXPECT_FALSE on their result means that the batch ran. externalError then turns such an error
// into the text a user sees, with the given values hidden. The refusal messages are compared
// whole, and none of them repeats the URL, which may hold a password.
const std::string kPGInvalid = "invalid request: the admin secret is not a valid Postgres connection URL";
const std::string kPGParams =
    "invalid request: the admin connection URL may carry only the parameters sslmode, connect_timeout and "
    "application_name";
const std::string kPGSSL =
    "invalid request: the admin connection URL's sslmode must be verify-full, verify-ca, require or disable";

TEST(AdminURL, PostgresDefaults) {
  auto t = parsePGURL("postgres://admin@db.internal");
  ASSERT_TRUE(t) << t.error().message;
  EXPECT_EQ(t->host, "db.internal");
  EXPECT_EQ(t->port, 5432);
  // Without a path the database takes the user's name, as in libpq.
  EXPECT_EQ(t->database, "admin");
  EXPECT_EQ(t->password, "");
  EXPECT_EQ(t->sslmode, "verify-full");
  EXPECT_EQ(t->appName, "cindervale");
  EXPECT_EQ(t->connectTimeout, 10);

  // User and password are percent-decoded, so %40 becomes @ and %2F becomes /, and the brackets
  // around an IPv6 address are removed from the host.
  auto full = parsePGURL("postgresql://u%40x:p%2Fw@[::1]:6543/app?sslmode=require&connect_timeout=30&application_name=a.b-c");
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(full->user, "u@x");
  EXPECT_EQ(full->password, "p/w");
  EXPECT_EQ(full->host, "::1");
  EXPECT_EQ(full->port, 6543);
  EXPECT_EQ(full->database, "app");
  EXPECT_EQ(full->sslmode, "require");
  EXPECT_EQ(full->connectTimeout, 30);
  EXPECT_EQ(full->appName, "a.b-c");
}

TEST(AdminURL, PostgresRefusals) {
  // Each URL has one thing wrong, and the message tells which part: the sslmode value, the
  // parameters, or the URL itself. A repeated parameter is refused even when both values agree.
  // The host parameter and a comma in the host are refused too; libpq would take the first as
  // another server and the second as a list of servers.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"postgres://u@h/db?sslmode=prefer", kPGSSL},
      {"postgres://u@h/db?sslmode=require&sslmode=require", kPGParams},
      {"postgres://u@h/db?connect_timeout=31", kPGParams},
      {"postgres://u@h/db?connect_timeout=0", kPGParams},
      {"postgres://u@h/db?connect_timeout=ten", kPGParams},
      {"postgres://u@h/db?application_name=bad%20name", kPGParams},
      {"postgres://u@h/db?host=elsewhere", kPGParams},
      {"postgres://h/db", kPGInvalid},
      {"postgres://u@h:/db", kPGInvalid},
      {"postgres://u@h:0/db", kPGInvalid},
      {"postgres://u@h:65536/db", kPGInvalid},
      {"postgres://u@h/db#frag", kPGInvalid},
      {"postgres://u@h%20x/db", kPGInvalid},
      {"postgres://u@h,i/db", kPGInvalid},
      {"postgres://u@h/d\x01", kPGInvalid},
      {"mysql://u@h/db", kPGInvalid},
      {"postgres://u@h/db?sslmode=%zz", kPGInvalid},
  };
  for (const auto& [url, message] : cases) {
    auto t = parsePGURL(url);
    ASSERT_FALSE(t) << url;
    EXPECT_EQ(t.error().message, message) << url;
    EXPECT_TRUE(t.error().is(ErrorKind::InvalidRequest));
  }
  // The upper limit itself is accepted. With 0 and 31 refused above, the range is 1 to 30 seconds.
  EXPECT_TRUE(parsePGURL("postgres://u@h/db?connect_timeout=30"));
}

TEST(AdminURL, MySQL) {
  auto c = mysqlConfig("mysql://root:pw@[::1]");
  ASSERT_TRUE(c) << c.error().message;
  // The address keeps the brackets because host and port are joined in one string, unlike the
  // separate host that parsePGURL returns.
  EXPECT_EQ(c->address, "[::1]:3306");
  // No database is filled in here, whereas a Postgres URL falls back to the user's name.
  EXPECT_EQ(c->database, "");
  EXPECT_EQ(c->tls, "true");
  EXPECT_EQ(c->dialTimeout, std::chrono::seconds(10));
  EXPECT_EQ(c->readTimeout, std::chrono::seconds(30));
  // An empty tls value counts as absent and gives the strict mode, not an unchecked connection.
  auto empty = mysqlConfig("mysql://root@db:3307/app?tls=");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->tls, "true");
  EXPECT_EQ(empty->address, "db:3307");
  EXPECT_EQ(empty->database, "app");
  for (const std::string tls : {"skip-verify", "preferred", "false"}) {
    auto m = mysqlConfig("mysql://root@db/?tls=" + tls);
    ASSERT_TRUE(m) << tls;
    EXPECT_EQ(m->tls, tls);
  }
  // The value require belongs to sslmode and is not a tls mode. As with Postgres, a repeated
  // parameter is refused even with equal values.
  for (const std::string url : {"mysql://root@db/?tls=require", "mysql://root@db/?tls=true&tls=true",
                                "mysql://root@db/?charset=utf8"}) {
    auto m = mysqlConfig(url);
    ASSERT_FALSE(m) << url;
    EXPECT_EQ(m.error().message,
              "invalid request: the admin connection URL may carry only the parameter tls (true, skip-verify, "
              "preferred or false)");
  }
  // In turn: no user, a colon without a port, another scheme, and a fragment.
  for (const std::string url : {"mysql://db/", "mysql://root@db:/", "postgres://root@db/", "mysql://root@db/#x"}) {
    auto m = mysqlConfig(url);
    ASSERT_FALSE(m) << url;
    EXPECT_EQ(m.error().message, "invalid request: the admin secret is not a valid MySQL connection URL");
  }
}

TEST(AdminURL, WarnsWhenTheServerIsNotVerified) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"postgres://a:pw@db/app", ""},
      {"postgres://a:pw@db/app?sslmode=verify-full", ""},
      {"postgres://a:pw@db/app?sslmode=verify-ca", ""},
      {"postgres://a:pw@db/app?sslmode=require", "sslmode=require"},
      {"postgres://a:pw@db/app?sslmode=disable", "sslmode=disable"},
      {"mysql://a:pw@db/app", ""},
      {"mysql://a:pw@db/app?tls=", ""},
      {"mysql://a:pw@db/app?tls=true", ""},
      {"mysql://a:pw@db/app?tls=skip-verify", "tls=skip-verify"},
      {"mysql://a:pw@db/app?tls=preferred", "tls=preferred"},
      {"mysql://a:pw@db/app?tls=false", "tls=false"},
      {"not a url", ""},
  };
  // Only modes that leave the certificate unchecked give a warning. verify-ca gives none, since it
  // still checks who signed the certificate, and text that is not a URL gives none either.
  for (const auto& [url, setting] : cases) {
    const std::string warning = unverifiedServerWarning(url, "PG_ADMIN");
    if (setting.empty()) {
      EXPECT_EQ(warning, "") << url;
      continue;
    }
    const std::string advice = url.starts_with("mysql") ? "tls=true" : "sslmode=verify-full";
    EXPECT_EQ(warning, "warning: the admin URL in PG_ADMIN does not verify the database server (" + setting +
                           "): whoever answers at its address receives the admin password; use " + advice +
                           " (and --outbound-cacert on the server for a private CA)")
        << url;
    // The warning names the setting and the secret, never the URL, so the password cannot appear
    // in it.
    EXPECT_EQ(warning.find("pw"), std::string::npos);
  }
}

TEST(AdminURL, StorageKeys) {
  // One database reached under different spellings must give one key: letter case, a trailing dot
  // and the loopback names are evened out, while port and database still tell keys apart.
  EXPECT_EQ(storageKey("LOCALHOST.", 5432, "vault"), storageKey("127.0.0.1", 5432, "vault"));
  EXPECT_EQ(storageKey("::1", 5432, "vault"), storageKey("localhost", 5432, "vault"));
  EXPECT_NE(storageKey("localhost", 5432, "vault"), storageKey("localhost", 5432, "other"));
  EXPECT_NE(storageKey("localhost", 5432, "vault"), storageKey("localhost", 5433, "vault"));
  // The defaults are filled in before the key is made: port 5432, and the user's name u as the
  // database.
  EXPECT_EQ(storageKeyOf("postgres://u:p@127.0.0.1/"), storageKey("localhost", 5432, "u"));
  // A file path names no database server and so has no key.
  EXPECT_EQ(storageKeyOf("/var/lib/vault.db"), std::nullopt);
}

TEST(Texts, ScrubAndClean) {
  // The empty string in the list must be passed over, since it would match at every position.
  EXPECT_EQ(scrub("login as admin with s3cret failed: s3cret", std::vector<std::string>{"", "s3cret"}),
            "login as admin with [redacted] failed: [redacted]");
  // Values too short to hide stay unsearched; a match takes its whole word
  // with it, so nothing beside the marker tells which characters matched;
  // and no value is found inside a marker or another value's remains.
  const std::vector<std::tuple<std::string, std::vector<std::string>, std::string>> scrubbed = {
      {"GitHub answered 401", {"e"}, "GitHub answered 401"},
      {"GitHub answered 401", {"401", "d 4"}, "GitHub answered 401"},
      {"GitHub answered 401", {"swer"}, "GitHub [redacted] 401"},
      {"GitHub answered 401", {"ed 401"}, "GitHub [redacted]"},
      {"key=abcdef; again abcdef", {"abcd", "cdef"}, "key=[redacted]; again [redacted]"},
      {"rejected s3cret", {"s3cret", "redacted"}, "rejected [redacted]"},
      {"caf\xc3\xa9s3cret s3cret.", {"s3cret"}, "[redacted] [redacted]."},
  };
  // Values of three characters, such as 401, are left alone, while the four of swer are hidden.
  // That match takes the whole word answered; "ed 401" touches two words, so both go into one
  // marker. abcd and cdef overlap inside abcdef and also leave a single marker.
  for (const auto& [text, hide, want] : scrubbed) EXPECT_EQ(scrub(text, hide), want) << text;
  // Control characters, the tab, the zero-width space and the replacement character are all
  // dropped, which leaves the four letters.
  EXPECT_EQ(cleanText("a\x01\tb\u200bc\xef\xbf\xbd" "d", 300), "abcd");
  const std::string long400(400, 'x');
  const std::string cut = cleanText(long400, 300);
  // The limit counts bytes and includes the ellipsis, which takes three of them in UTF-8.
  EXPECT_LE(cut.size(), 300u);
  EXPECT_TRUE(cut.ends_with("\u2026"));
  // A cut never splits a character.
  std::string accents;
  for (int i = 0; i < 200; ++i) accents += "\xc3\xa9";
  const std::string cutAccents = cleanText(accents, 300);
  EXPECT_LE(cutAccents.size(), 300u);
  // Each accented letter takes two bytes. What remains without the three bytes of the ellipsis
  // must be even, or a letter was cut in half.
  EXPECT_EQ((cutAccents.size() - 3) % 2, 0u);

  SQLError server;
  server.origin = SQLError::Origin::Postgres;
  server.sqlstate = "28P01";
  server.serverMessage = "password pw123 for postgres://a:pw123@h rejected";
  // The password stands both alone and inside the URL. Each place becomes one marker, and nothing
  // of the URL around the password is left.
  EXPECT_EQ(externalError(server, {"postgres://a:pw123@h", "pw123"}),
            "password [redacted] for [redacted] rejected (SQLSTATE 28P01)");
  // Only the first line of a connection failure is kept, so the text after the line break is gone.
  EXPECT_EQ(externalError(notConnected("connection refused by pw123\n\tmore"), {"pw123"}),
            "could not reach the database: connection refused by [redacted]");
  EXPECT_EQ(externalError(notConnected(""), {}), "could not reach the database");
  SQLError my;
  my.origin = SQLError::Origin::MySQL;
  my.mysqlCode = 1396;
  my.serverMessage = "Operation DROP USER failed";
  EXPECT_EQ(externalError(my, {}), "Operation DROP USER failed (MySQL error 1396)");
  // A user that is already missing counts as dropped, which lets a revocation finish after someone
  // removed the user by hand.
  EXPECT_TRUE(roleIsGone(my));
  server.sqlstate = "42704";
  EXPECT_TRUE(roleIsGone(server));
  // An unreachable server says nothing about the role. Taking this for a missing role would close
  // a lease whose user can still log in.
  EXPECT_FALSE(roleIsGone(notConnected("x")));

  // The text of an outside failure is shown once cleaned; an internal error is replaced whole, so
  // its cause does not reach the reader.
  EXPECT_EQ(safeDetail(externalFailure("outside\x01 failed")), "outside failed");
  EXPECT_EQ(safeDetail(Error::internal("disk on fire")), "internal error");
  // Returns the password decoded, which is the form a server's message could repeat and scrub has
  // to look for.
  EXPECT_EQ(dsnPassword("postgres://u:se%2Fcret@h/db"), "se/cret");
  EXPECT_EQ(dsnPassword("not a url"), "");
}

TEST(Texts, NamesAndQuoting) {
  const std::string r = randomString(40);
  EXPECT_EQ(r.size(), 40u);
  EXPECT_EQ(r.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"), std::string::npos);
  EXPECT_NE(randomString(40), r);
  // Every character of the alphabet turns up.
  std::set<char> seen;
  const std::string many = randomString(5000);
  seen.insert(many.begin(), many.end());
  // All 62 letters and digits. With 5000 draws each is expected about 80 times, so a missing one
  // points to the generator and not to chance.
  EXPECT_EQ(seen.size(), 62u);

  EXPECT_EQ(quoteIdent("a\"b"), "\"a\"\"b\"");
  // Both the quote and the backslash are doubled, because MySQL by default also treats a backslash
  // in a string as an escape.
  EXPECT_EQ(mysqlQuote("it's a \\ test"), "'it''s a \\\\ test'");
  // An empty host becomes %, which matches any host.
  EXPECT_EQ(mysqlAccount("app", ""), "'app'@'%'");
  EXPECT_EQ(mysqlAccount("app", "10.%"), "'app'@'10.%'");

  EXPECT_EQ(leaseUsername("app-ro", "0123456789ab", false), "cv_app_ro_0123456789ab");
  const std::string long63(63, 'n');
  const std::string pg = leaseUsername(long63, "0123456789ab", false);
  const std::string my = leaseUsername(long63, "0123456789ab", true);
  // The recipe's name is what gets shortened. The prefix cv_ takes 3 characters and the underscore
  // with the id 13, which leaves 47 of 63 for PostgreSQL and 16 of 32 for MySQL. The id stays
  // whole because it keeps the names of two leases apart.
  EXPECT_EQ(pg.size(), 63u);
  EXPECT_EQ(my.size(), 32u);
  EXPECT_TRUE(pg.ends_with("_0123456789ab"));
  EXPECT_TRUE(my.ends_with("_0123456789ab"));

  const int64_t minute = 60'000'000'000;
  const std::vector<int64_t> delays = {1, 2, 4, 8, 16, 32, 60, 60, 60};
  // The argument is the attempt number, starting at 1. The delay doubles from one minute: attempt
  // 6 waits 32, and attempt 7 would wait 64 but is held at 60.
  for (std::size_t i = 0; i < delays.size(); ++i)
    EXPECT_EQ(nanos(revokeDelay(static_cast<int64_t>(i) + 1)), delays[i] * minute);
}

// ---- statement batches on the real servers ----

TEST(Batches, PostgresIsAllOrNothing) {
  const std::string url = pgTargetURL();
  if (url.empty()) GTEST_SKIP() << "no PostgreSQL";
  const std::string t = "batch_" + uniqueSuffix();
  // The third statement fails after two good ones. CREATE TABLE is transactional in PostgreSQL, so
  // the table has to vanish along with the row.
  auto failed = pgExec({}, url,
                       {"CREATE TABLE " + t + " (n int)", "INSERT INTO " + t + " VALUES (1)",
                        "INSERT INTO " + t + " VALUES ('not a number')"},
                       {});
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->origin, SQLError::Origin::Postgres);
  EXPECT_EQ(failed->sqlstate, "22P02");
  EXPECT_NE(pgAdmin("SELECT 1 FROM " + t), "") << "the first two statements of the batch stayed";
  EXPECT_FALSE(pgExec({}, url, {"CREATE TABLE " + t + " (n int)", "DROP TABLE " + t}, {}));
}

// Sessions that change one database's grants at the same time update one
// catalog row; the server rolls one of them back, and it is run again.
TEST(Batches, PostgresRunsAgainAfterAConcurrentUpdate) {
  const std::string url = pgTargetURL();
  if (url.empty()) GTEST_SKIP() << "no PostgreSQL";
  const std::string base = "grant_" + uniqueSuffix();
  std::vector<std::string> failures(8);
  {
    // The inner block matters: the jthreads join at its end, before failures is read. Each session
    // writes only its own element, so no lock is needed.
    std::vector<std::jthread> sessions;
    for (std::size_t t = 0; t < failures.size(); ++t)
      sessions.emplace_back([&, t] {
        for (int round = 0; round < 6 && failures[t].empty(); ++round) {
          const std::string role = fmt::format("{}_{}_{}", base, t, round);
          // Every batch grants on the same database, which is what makes the sessions collide; the
          // role names differ by session and round. The REVOKE must come before DROP ROLE, which
          // fails while the role still holds a privilege.
          auto failed = pgExec({}, url,
                               {"CREATE ROLE " + role, "GRANT CONNECT ON DATABASE cv_target TO " + role,
                                "REVOKE CONNECT ON DATABASE cv_target FROM " + role, "DROP ROLE " + role},
                               {});
          if (failed) failures[t] = failed->error.message;
        }
      });
  }
  for (const std::string& f : failures) EXPECT_EQ(f, "");
}

TEST(Batches, MySQLKeepsWhatRanBeforeTheError) {
  const std::string url = mysqlTargetURL();
  if (url.empty()) GTEST_SKIP() << "no MariaDB";
  const std::string t = "batch_" + uniqueSuffix();
  // MySQL commits a CREATE TABLE at once and cannot take it back, so the table outlives the failed
  // batch. This is why the test finds it afterwards and drops it itself.
  auto failed = mysqlExec({}, url,
                          {"CREATE TABLE " + t + " (n int)", "INSERT INTO " + t + " VALUES (1)",
                           "INSERT INTO no_such_table_" + t + " VALUES (1)"},
                          {});
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->origin, SQLError::Origin::MySQL);
  EXPECT_EQ(failed->mysqlCode, 1146u);
  EXPECT_EQ(mysqlAdmin("SELECT n FROM cindervale_test." + t), "");
  EXPECT_FALSE(mysqlExec({}, url, {"DROP TABLE " + t}, {}));
}

TEST(Batches, UnreachableServers) {
  // The relay serves only to obtain a port number. Once it is stopped nothing accepts connections
  // there, and both clients are refused at once.
  Relay relay(1);  // nothing listens on port 1: every relayed connection closes
  relay.stop();
  const int closed = relay.port();
  auto pg = pgExec({}, "postgres://u:pw@127.0.0.1:" + std::to_string(closed) + "/db?sslmode=disable", {"SELECT 1"}, {});
  ASSERT_TRUE(pg);
  EXPECT_TRUE(pg->notConnected());
  EXPECT_EQ(externalError(*pg, {}), "could not reach the database: connection to server at \"127.0.0.1\", port " +
                                        std::to_string(closed) + " failed: Connection refused");
  auto my = mysqlExec({}, "mysql://u:pw@127.0.0.1:" + std::to_string(closed) + "/?tls=false", {"SELECT 1"}, {});
  ASSERT_TRUE(my);
  EXPECT_TRUE(my->notConnected());
  // Only the start is compared, so the rest of the client library's wording is not fixed by this
  // test.
  EXPECT_TRUE(externalError(*my, {}).starts_with("could not reach the database: Can't connect to server on "))
      << externalError(*my, {});
}

TEST(Batches, NothingComesFromTheEnvironment) {
  const std::string url = pgTargetURL();
  if (url.empty()) GTEST_SKIP() << "no PostgreSQL";
  // Variables that would send libpq elsewhere, or in with other rights, are
  // ignored: the URL alone decides.
  ::setenv("PGHOST", "192.0.2.1", 1);
  ::setenv("PGDATABASE", "no_such_database", 1);
  ::setenv("PGSSLMODE", "require", 1);
  ::setenv("PGOPTIONS", "-c default_transaction_read_only=on", 1);
  // The statement has to be one that writes: with default_transaction_read_only taken from
  // PGOPTIONS a plain SELECT would still pass. The table is temporary, so nothing stays behind.
  auto r = pgExec({}, url, {"CREATE TEMP TABLE envcheck (n int)"}, {});
  // Cleared before the result is checked, so that later tests in this process do not inherit them
  // even when this one fails.
  for (const char* v : {"PGHOST", "PGDATABASE", "PGSSLMODE", "PGOPTIONS"}) ::unsetenv(v);
  EXPECT_FALSE(r) << r->error.message;
}

// ---- TLS modes against servers with certificates from a test CA ----

// A PostgreSQL cluster of this test's own, started with TLS.
class PostgresTLS : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Returning here leaves dsn_ empty, which makes SetUp skip each test; a cluster that fails to
    // start has the same effect, after its failure is recorded.
    if (Store::postgresDSN().empty()) return;
    const std::string script = std::string(CINDERVALE_SOURCE_DIR) + "/scripts/test-postgres";
    const std::string cmd = "CINDERVALE_TEST_PG_TLS=1 bash " + script + " start";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    if (::pclose(p) != 0) {
      ADD_FAILURE() << "the TLS cluster did not start";
      return;
    }
    // Takes the text between the name with its equals sign and the end of that line, from the
    // export lines that the script prints. A name that is not there gives an empty string.
    auto value = [&](const std::string& name) {
      const std::size_t at = out.find(name + "=");
      if (at == std::string::npos) return std::string();
      const std::size_t end = out.find('\n', at);
      return out.substr(at + name.size() + 1, end - at - name.size() - 1);
    };
    dsn_ = value("export CINDERVALE_TEST_PG_DSN");
    dir_ = value("export CINDERVALE_TEST_PG_DIR");
    ca_ = value("export CINDERVALE_TEST_PG_CA");
  }
  static void TearDownTestSuite() {
    // An empty directory means that no cluster was started, so there is nothing to stop.
    if (dir_.empty()) return;
    const std::string cmd = "bash " + std::string(CINDERVALE_SOURCE_DIR) + "/scripts/test-postgres stop " + dir_;
    (void)std::system(cmd.c_str());
  }
  void SetUp() override {
    if (dsn_.empty()) GTEST_SKIP() << "no PostgreSQL";
  }
  // Keeps the cluster's user, password, port and database, and lets a test vary only the host name
  // and sslmode, the two things that decide how the certificate is checked.
  std::string url(const std::string& host, const std::string& mode) {
    const URLBits b = urlBits(dsn_);
    return "postgresql://" + b.user + ":" + b.password + "@" + host + ":" + std::to_string(b.port) + "/" + b.database +
           "?sslmode=" + mode;
  }
  // Static because the cluster is started once for the whole suite, while each test gets a fixture
  // object of its own.
  static inline std::string dsn_, dir_, ca_;
};

TEST_F(PostgresTLS, Modes) {
  const OutboundTrust trusted{ca_}, system{};
  EXPECT_FALSE(pgExec({}, url("localhost", "verify-full"), {"SELECT 1"}, trusted));
  EXPECT_FALSE(pgExec({}, url("127.0.0.1", "verify-full"), {"SELECT 1"}, trusted));
  EXPECT_FALSE(pgExec({}, url("127.0.0.1", "verify-ca"), {"SELECT 1"}, trusted));
  // require encrypts without checking the certificate, so it succeeds even though the test CA is
  // not trusted here.
  EXPECT_FALSE(pgExec({}, url("127.0.0.1", "require"), {"SELECT 1"}, system));
  EXPECT_FALSE(pgExec({}, url("127.0.0.1", "disable"), {"SELECT 1"}, system));
  // The system's roots alone do not know the test CA.
  auto untrusted = pgExec({}, url("localhost", "verify-full"), {"SELECT 1"}, system);
  ASSERT_TRUE(untrusted);
  EXPECT_TRUE(untrusted->notConnected());
  // verify-ca skips the name but still needs a known CA, so it fails with the system's roots.
  auto ca = pgExec({}, url("127.0.0.1", "verify-ca"), {"SELECT 1"}, system);
  EXPECT_TRUE(ca);
  // A host name the certificate does not name.
  auto wrongName = pgExec({}, url("127.0.0.2", "verify-full"), {"SELECT 1"}, trusted);
  ASSERT_TRUE(wrongName);
  EXPECT_TRUE(wrongName->notConnected());
  // verify-ca does not look at the name.
  EXPECT_FALSE(pgExec({}, url("127.0.0.2", "verify-ca"), {"SELECT 1"}, trusted));
}

// A connection that fails says why, in libpq's first line, with the
// admin URL and its password hidden.
TEST_F(PostgresTLS, ConnectFailuresSayWhy) {
  const std::string plain = pgTargetURL();  // a server without TLS
  if (plain.empty()) GTEST_SKIP();
  const URLBits p = urlBits(plain), t = urlBits(dsn_);
  Relay closed(1);
  closed.stop();
  auto at = [](const std::string& user, const std::string& password, int port, const std::string& database,
               const std::string& mode) {
    return fmt::format("postgresql://{}:{}@127.0.0.1:{}/{}?sslmode={}", user, password, port, database, mode);
  };
  struct Case {
    std::string name, url, cause;
    int port;
  };
  // Each case stops at a different step of connecting. The two password cases use require so that
  // the certificate check does not fail first. PostgreSQL answers an unknown role just as it does
  // a wrong password, so the text does not reveal whether the role exists.
  const Case cases[] = {
      {"no TLS", at(p.user, p.password, p.port, p.database, "require"),
       "server does not support SSL, but SSL was required", p.port},
      {"unknown CA", at(t.user, t.password, t.port, t.database, "verify-full"), "SSL error: certificate verify failed",
       t.port},
      {"closed port", at(t.user, t.password, closed.port(), t.database, "disable"), "Connection refused",
       closed.port()},
      {"wrong password", at(t.user, "Wr0ngPassw0rd", t.port, t.database, "require"),
       "FATAL:  password authentication failed for user \"" + t.user + "\"", t.port},
      {"unknown role", at("nobody_here", "Wr0ngPassw0rd", t.port, t.database, "require"),
       "FATAL:  password authentication failed for user \"nobody_here\"", t.port},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The empty trust argument leaves the test CA unknown, which the unknown CA case depends on.
    auto failed = pgExec({}, c.url, {"SELECT 1"}, {});
    ASSERT_TRUE(failed);
    EXPECT_TRUE(failed->notConnected());
    // The URL and its decoded password are both given to be hidden, while host, port and cause
    // must survive, so that the message stays useful.
    EXPECT_EQ(externalError(*failed, {c.url, dsnPassword(c.url)}),
              fmt::format("could not reach the database: connection to server at \"127.0.0.1\", port {} failed: {}",
                          c.port, c.cause));
  }
}

TEST(MySQLTLS, Modes) {
  const std::string url = mysqlTargetURL();
  if (url.empty()) GTEST_SKIP() << "no MariaDB";
  const URLBits b = urlBits(url);
  const OutboundTrust trusted{std::getenv("CINDERVALE_TEST_MYSQL_CA")}, system{};
  EXPECT_FALSE(mysqlExec({}, mysqlURLWith("127.0.0.1", b.port, "true"), {"SELECT 1"}, trusted));
  // An empty tls value has to verify like true, so this connection needs the test CA as well.
  EXPECT_FALSE(mysqlExec({}, mysqlURLWith("localhost", b.port, ""), {"SELECT 1"}, trusted));
  // These three modes connect without the test CA, because none of them insists on a certificate
  // that checks out.
  EXPECT_FALSE(mysqlExec({}, mysqlURLWith("127.0.0.1", b.port, "skip-verify"), {"SELECT 1"}, system));
  EXPECT_FALSE(mysqlExec({}, mysqlURLWith("127.0.0.1", b.port, "preferred"), {"SELECT 1"}, system));
  EXPECT_FALSE(mysqlExec({}, mysqlURLWith("127.0.0.1", b.port, "false"), {"SELECT 1"}, system));
  auto untrusted = mysqlExec({}, mysqlURLWith("127.0.0.1", b.port, "true"), {"SELECT 1"}, system);
  ASSERT_TRUE(untrusted);
  EXPECT_TRUE(untrusted->notConnected());
  // The CA is trusted here, so what is refused is the address, which the certificate does not
  // name.
  auto wrongName = mysqlExec({}, mysqlURLWith("127.0.0.2", b.port, "true"), {"SELECT 1"}, trusted);
  ASSERT_TRUE(wrongName);
  EXPECT_TRUE(wrongName->notConnected());
}

}  // namespace
}  // namespace cv::vault::test
