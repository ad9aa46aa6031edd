// The real executable: the server's sweep pushing to the HTTPS stand-ins
// (trusted through --outbound-cacert), the sync commands, two servers on
// one PostgreSQL vault, and signals that arrive while a sweep waits on a
// platform.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <regex>
#include <thread>

#include "cli/client_support.h"
#include "cli/process.h"
#include "db/database.h"
#include "db/pg_scratch.h"
#include "sync/standin.h"

namespace cv::test {
namespace {

const std::string kExe = CINDERVALE_EXE;
constexpr const char* kToken = "ghp_E2ETOKEN_abcdef";
using Map = std::map<std::string, std::string>;

// Polls `done` every 50 ms for at most `limit`. The limit is generous: the
// sweep lock is one per database, and other tests' servers on the same test
// database may hold it for a few seconds.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One last try, for a condition that came true during the final sleep.
  return done();
}

// Counts the lines that contain `text`, not its occurrences: a line holding it twice counts once.
std::size_t countLines(const std::vector<std::string>& lines, const std::string& text) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

class SyncE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_ = makeTestCA(dir_.file(""));
    platform_ = std::make_unique<PlatformStandIn>(ca_, kToken);
    platform_->addFlyApp("web-app");
  }

  // Lists the settings a developer's shell may carry, each with no value, so that a test depends
  // only on what it adds on top.
  static EnvChanges base() {
    EnvChanges env;
    for (const char* name : {"CINDERVALE_DB", "CINDERVALE_UNSEAL_KEY", "CINDERVALE_UNSEAL_KEY_COMMAND",
                             "CINDERVALE_ADDR", "CINDERVALE_CRED_FILE", "CINDERVALE_CLIENT_ID",
                             "CINDERVALE_CLIENT_SECRET", "CINDERVALE_CACERT", "CINDERVALE_IDENTITY",
                             "CINDERVALE_PROJECT", "CINDERVALE_ENV", "CINDERVALE_GITHUB_API", "CINDERVALE_FLY_API",
                             "CINDERVALE_OUTBOUND_CACERT", "CINDERVALE_TEST_SWEEP_INTERVAL"})
      env[name] = std::nullopt;
    return env;
  }

  // init into the scratch folder, on SQLite or on `pg`.
  void init(const std::string& pg = "") {
    // Remembered for startServer(), which must open the same store that init created.
    pg_ = pg;
    EnvChanges env = base();
    if (!pg.empty()) env["CINDERVALE_DB"] = pg;
    const Outcome o = runProgram(kExe, {"init", "--dir", dir_.file("v")}, env);
    ASSERT_EQ(o.status, 0) << o.err;
  }

  // A server sweeping every 300 ms against the stand-in.
  std::unique_ptr<Child> startServer(uint16_t* portOut = nullptr) {
    const uint16_t port = freePort();
    EnvChanges env = base();
    std::vector<std::string> args = {"server", "--unseal-key-file", dir_.file("v/unseal.key"), "--listen",
                                     "127.0.0.1:" + std::to_string(port), "--github-api", platform_->baseURL(),
                                     "--fly-api", platform_->baseURL(), "--outbound-cacert", ca_.caCert};
    if (pg_.empty()) {
      // Put at position 1, just after the subcommand: server --db PATH --unseal-key-file and so
      // on. A PostgreSQL DSN goes through the environment instead.
      args.insert(args.begin() + 1, {"--db", dir_.file("v/vault.db")});
    } else {
      env["CINDERVALE_DB"] = pg_;
    }
    env["CINDERVALE_TEST_SWEEP_INTERVAL"] = "300ms";
    auto child = std::make_unique<Child>(kExe, args, env);
    // Returns only once the server listens, so that commands can follow at once. EXPECT and not
    // ASSERT, since ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(child->waitForLine("listening on")) << ::testing::PrintToString(child->lines());
    if (portOut != nullptr) *portOut = port;
    // Only the first server's port is kept: when a second one starts, cli() goes on talking to the
    // first.
    if (port_ == 0) port_ = port;
    return child;
  }

  // A client command against the first server, `input` on standard input.
  Outcome cli(std::vector<std::string> args, const std::string& input = "") {
    // Needs a server started before it, for port_. The input is written to a file that the shell
    // opens as standard input, and it is written for each call, so a command without input reads
    // an empty file.
    const std::string in = dir_.write("stdin", input);
    // After sh -c SCRIPT the next argument becomes $0 and the rest "$@". cli({"sync", "list"})
    // thus runs the executable with sync list, its arguments unsplit. exec replaces the shell, so
    // the status is the program's own.
    args.insert(args.begin(), {"-c", "exec \"$0\" \"$@\" <\"$CV_TEST_STDIN\"", kExe});
    EnvChanges env = base();
    env["CINDERVALE_ADDR"] = "http://127.0.0.1:" + std::to_string(port_);
    env["CINDERVALE_CRED_FILE"] = dir_.file("v/admin.cred");
    // Points the configuration folder into the scratch folder, away from the one of the user
    // running the tests.
    env["XDG_CONFIG_HOME"] = dir_.file("config");
    env["CV_TEST_STDIN"] = in;
    return runProgram("/bin/sh", args, env);
  }

  void ok(std::vector<std::string> args, const std::string& input = "") {
    const Outcome o = cli(args, input);
    ASSERT_EQ(o.status, 0) << ::testing::PrintToString(args) << "\n" << o.err;
  }

  // A project "app" with the token and the given secrets in dev at "/".
  void fill(const Map& secrets) {
    ok({"project", "create", "app", "--envs", "dev"});
    // The token is stored among the secrets to be pushed. The maps the tests expect at the
    // platforms do not name GH_TOKEN, so they also check that a sync leaves its own token out.
    ok({"set", "GH_TOKEN", "-p", "app", "-e", "dev"}, kToken);
    for (const auto& [name, value] : secrets) ok({"set", name, "-p", "app", "-e", "dev"}, value);
  }

  // sync add; returns the new sync's id.
  std::string addSync(std::vector<std::string> flags) {
    std::vector<std::string> args = {"sync", "add", "-p", "app", "-e", "dev", "--token-secret", "GH_TOKEN"};
    args.insert(args.end(), flags.begin(), flags.end());
    const Outcome o = cli(args);
    EXPECT_EQ(o.status, 0) << o.err;
    std::smatch m;
    // regex_match has to cover the whole output, so an additional line fails too. Without a match
    // m is empty and the id returned is "".
    const std::regex line("sync (sync_[0-9a-f]{24}) added; it pushes within 30 seconds, or now with: "
                          "cindervale sync run (sync_[0-9a-f]{24})\n");
    EXPECT_TRUE(std::regex_match(o.out, m, line)) << o.out;
    return m.size() > 1 ? m[1].str() : "";
  }

  // Every PUT and DELETE path the stand-in served, with how often.
  std::map<std::string, int> writes() const {
    // Keyed by method and path, so a name pushed twice shows as one entry with the count 2. Fly's
    // POST, which sets and deletes in one step, is counted as well.
    std::map<std::string, int> out;
    for (const std::string& l : platform_->log())
      if (l.starts_with("PUT ") || l.starts_with("DELETE ") || l.starts_with("POST ")) ++out[l];
    return out;
  }

  ScratchDir dir_;
  TestCA ca_;
  std::unique_ptr<PlatformStandIn> platform_;
  std::string pg_;
  uint16_t port_ = 0;
};

TEST_F(SyncE2E, TheServersSweepPushesAndTheCommandsShowIt) {
  init();
  auto server = startServer();
  fill({{"A", "alpha"}, {"B", "multi\nline"}, {"C", "gamma"}});
  const std::string github = addSync({"--to", "github", "--repo", "octo/app"});
  const std::string fly = addSync({"--to", "fly", "--app", "web-app", "--exclude", "C"});
  // Nothing is stored under /empty, so this sync has nothing to push and the list below must show
  // its last run as never. The blank after the comma is kept: the exclude list reads back as "X"
  // and " Y".
  const std::string idle = addSync({"--path", "/empty", "--to", "fly", "--app", "web-app", "--exclude", "X, Y"});

  // A round of the sweep may fall between the sync add commands. Either one round pushes both and
  // prints "2 pushed", or two rounds push one each and print "1 pushed" twice.
  ASSERT_TRUE(eventually([&] {
    server->drain();
    return countLines(server->lines(), "cindervale: syncs: 2 pushed, 0 failed (see the audit log)") > 0 ||
           countLines(server->lines(), "cindervale: syncs: 1 pushed, 0 failed (see the audit log)") > 1;
  })) << ::testing::PrintToString(server->lines());
  EXPECT_EQ(platform_->secrets("octo/app"), (Map{{"A", "alpha"}, {"B", "multi\nline"}, {"C", "gamma"}}));
  EXPECT_EQ(platform_->secrets("fly:web-app"), (Map{{"A", "alpha"}, {"B", "multi\nline"}}));

  const Outcome list = cli({"sync", "list", "-p", "app"});
  ASSERT_EQ(list.status, 0) << list.err;
  const std::string t = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)";
  // The group repeated twice accepts the GitHub and Fly rows in either order, since both have the
  // path /. The /empty row must come last, which is why the JSON checks below look at index 2.
  EXPECT_TRUE(std::regex_match(
      list.out, std::regex("ENV +PATH +DESTINATION +ADDED BY +LAST RUN +LAST ERROR +SYNC\n"
                           "(dev +/ +(github:octo/app|fly:web-app) +admin +" + t + " +sync_[0-9a-f]+\n){2}"
                           "dev +/empty +fly:web-app +admin +never +" + idle + "\n")))
      << list.out;
  const Outcome asJSON = cli({"sync", "list", "-p", "app", "--format", "json"});
  ASSERT_EQ(asJSON.status, 0);
  const boost::json::value parsed = boost::json::parse(asJSON.out);
  ASSERT_EQ(parsed.as_array().size(), 3u);
  EXPECT_EQ(parsed.as_array()[2].at("config").at("token_secret").as_string(), "GH_TOKEN");
  EXPECT_EQ(boost::json::serialize(parsed.as_array()[2].at("config").at("exclude")), R"(["X"," Y"])");
  EXPECT_EQ(parsed.as_array()[2].at("created_by").as_string(), "admin");

  // On request: a change, then a refusal by the platform, answered 502 with
  // the vault's text.
  ok({"set", "D", "-p", "app", "-e", "dev"}, "delta");
  // A dot is not allowed in the name of a GitHub secret, so the runs below must name this one as
  // skipped and still push the others.
  ok({"set", "bad.name", "-p", "app", "-e", "dev"}, "x");
  Outcome run = cli({"sync", "run", github});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(run.out == "set 1, deleted 0, skipped bad.name (names the destination cannot hold)\n" ||
              run.out == "set 0, deleted 0, skipped bad.name (names the destination cannot hold)\n")
      << run.out;  // the sweep may have been first
  EXPECT_EQ(platform_->secrets("octo/app").at("D"), "delta");
  // Only the request for the public key is refused. Without that key no value can be encrypted, so
  // GitHub keeps the old D until the hook is removed.
  platform_->setFault([](const StandInRequest& r) -> std::optional<StandInReply> {
    if (r.path.ends_with("/public-key")) return PlatformStandIn::unauthorized();
    return std::nullopt;
  });
  // A changed value gives the run something to push; it cannot end early with nothing to do.
  ok({"set", "D", "-p", "app", "-e", "dev"}, "delta-2");
  run = cli({"sync", "run", github});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "cindervale: GitHub answered 401 to the public key request; check the token's access to octo/app\n");
  platform_->setFault(nullptr);

  // The error text is compared whole, so a change of wording has to be made here too. "octo/.."
  // has the shape owner/name and is still refused, and the id of 24 zeros is well formed, so it
  // gets as far as the lookup.
  const std::pair<std::vector<std::string>, std::string> refusals[] = {
      {{"sync", "run"}, "cindervale: sync run needs exactly one argument: the sync id\n"},
      {{"sync", "remove", "a", "b"}, "cindervale: sync remove needs exactly one argument: the sync id\n"},
      {{"sync", "list"}, "cindervale: sync list needs -p PROJECT\n"},
      {{"sync", "add", "-p", "app", "--to", "fly"}, "cindervale: sync add needs -p PROJECT and -e ENV\n"},
      {{"sync", "add", "-p", "app", "-e", "dev", "--to", "github", "--repo", "octo/..", "--token-secret", "T"},
       "cindervale: invalid request: kind github needs repo as owner/name\n"},
      {{"sync", "frob"}, "cindervale: unknown command \"sync frob\"; see cindervale help\n"},
      {{"sync"}, "cindervale: sync needs a subcommand; see cindervale help\n"},
      {{"sync", "run", "sync_000000000000000000000000"}, "cindervale: not found: sync sync_000000000000000000000000\n"},
  };
  for (const auto& [args, err] : refusals) {
    const Outcome o = cli(args);
    EXPECT_EQ(o.status, 1) << ::testing::PrintToString(args);
    EXPECT_EQ(o.err, err) << ::testing::PrintToString(args);
  }
  // A bad value for a flag ends with status 2, unlike the refusals above, which end with 1.
  const Outcome badFormat = cli({"sync", "list", "-p", "app", "--format", "xml"});
  EXPECT_EQ(badFormat.status, 2);

  // Removing a sync leaves the target alone.
  const Outcome removed = cli({"sync", "remove", fly});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "");
  // Compared with itself later and not with a fixed map: the sweep may or may not have pushed D to
  // Fly before the sync was removed.
  const Map atFly = platform_->secrets("fly:web-app");
  EXPECT_FALSE(atFly.contains("C"));  // excluded
  // A is at Fly by now, so a sync still at work there would delete it within the wait below.
  ok({"delete", "A", "-p", "app", "-e", "dev"});
  std::this_thread::sleep_for(std::chrono::milliseconds(700));  // rounds of the sweep
  EXPECT_EQ(platform_->secrets("fly:web-app"), atFly);
  // The failed GitHub sync backs off from the sweep (unless a sweep already
  // under way took it); on request it runs.
  run = cli({"sync", "run", github});
  // The 1 and 1 are D set to delta-2 and A deleted; the zeros mean that a sweep had already done
  // both.
  EXPECT_TRUE(run.out == "set 1, deleted 1, skipped bad.name (names the destination cannot hold)\n" ||
              run.out == "set 0, deleted 0, skipped bad.name (names the destination cannot hold)\n")
      << run.out << run.err;
  EXPECT_FALSE(platform_->secrets("octo/app").contains("A"));
  EXPECT_EQ(platform_->secrets("octo/app").at("D"), "delta-2");
  EXPECT_EQ(countLines(server->lines(), kToken), 0u);

  server->signal(SIGTERM);
  EXPECT_EQ(server->wait(), 0);
  // Looked through again after the exit, so that the lines printed during shutdown are covered
  // too.
  for (const std::string& l : server->lines()) EXPECT_EQ(l.find(kToken), std::string::npos) << l;
}

// The platform token kept in a folder of its own, apart from the
// application's secrets, so that `run` does not hand it to the
// application: the sync reads it there.
TEST_F(SyncE2E, TheTokenMayLiveInAFolderOfItsOwn) {
  init();
  auto server = startServer();
  ok({"project", "create", "app", "--envs", "dev"});
  ok({"set", "GH_TOKEN", "-p", "app", "-e", "dev", "--path", "/ops"}, kToken);
  ok({"set", "A", "-p", "app", "-e", "dev"}, "alpha");
  // --token-secret, which addSync passes, gives the name, and --token-path the folder it is read
  // from. Only / is pushed, so the platform must end up with A alone.
  const std::string id = addSync({"--to", "github", "--repo", "octo/app", "--token-path", "/ops"});
  const Outcome pushed = cli({"sync", "run", id});
  EXPECT_EQ(pushed.status, 0) << pushed.err;
  EXPECT_EQ(platform_->secrets("octo/app"), (Map{{"A", "alpha"}}));
  // Running env as the application prints exactly the environment it would receive.
  const Outcome app = cli({"run", "-p", "app", "-e", "dev", "--", "env"});
  ASSERT_EQ(app.status, 0) << app.err;
  EXPECT_NE(app.out.find("A=alpha\n"), std::string::npos) << app.out;
  EXPECT_EQ(app.out.find(kToken), std::string::npos);
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait(), 0);
}

TEST_F(SyncE2E, TwoServersOnOnePostgresVaultPushEachNameOnce) {
  CV_REQUIRE_POSTGRES(dsn);
  ScratchSchema schema(dsn);
  ASSERT_FALSE(schema.dsn().empty());
  init(schema.dsn());
  // Each write takes a while, so that the two servers' sweeps overlap.
  platform_->setFault([](const StandInRequest& r) -> std::optional<StandInReply> {
    if (r.method == "PUT") std::this_thread::sleep_for(std::chrono::milliseconds(150));
    return std::nullopt;
  });
  auto a = startServer();
  auto b = startServer();
  Map secrets;
  for (const char* n : {"ONE", "TWO", "THREE", "FOUR", "FIVE"}) secrets[n] = std::string("v-") + n;
  fill(secrets);
  // A rotation made due at once, outside the synced folder, when this build
  // has rotation.
  ok({"set", "R", "-p", "app", "-e", "dev", "--path", "/rot"}, "first");
  const Outcome rotation = cli({"rotation", "set", "R", "-p", "app", "-e", "dev", "--path", "/rot", "--every", "1h"});
  // A build without rotation must say so in its error; then the checks on rotations are left out.
  // Any other failure of the command fails the test.
  const bool rotates = rotation.status == 0;
  if (!rotates) {
    ASSERT_NE(rotation.err.find("not available yet"), std::string::npos) << rotation.err;
  } else {
    auto db = db::openPostgres(schema.dsn());
    ASSERT_TRUE(db) << db.error().message;
    // An instant far in the past, so the next round finds the rotation due. No WHERE is needed, as
    // this schema holds only the one rotation just made.
    ASSERT_TRUE((*db)->exec("UPDATE rotations SET next_at=1"));
    (void)(*db)->close();
  }
  // Added after the last secret, so that one push carries all five. Added earlier, it could
  // rightly push several times, and the counts of one below would not hold.
  addSync({"--to", "github", "--repo", "octo/app"});

  const std::string summary = "syncs: 1 pushed, 0 failed (see the audit log)";
  ASSERT_TRUE(eventually([&] {
    a->drain(std::chrono::milliseconds(20));
    b->drain(std::chrono::milliseconds(20));
    return countLines(a->lines(), summary) + countLines(b->lines(), summary) > 0;
  }));
  // Several more rounds of both.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  a->drain();
  b->drain();
  EXPECT_EQ(platform_->secrets("octo/app"), secrets);
  // If both servers had pushed, a path would show 2 here. The size of 5 below also rules out
  // writes for any other name, such as the token or R.
  for (const auto& [line, n] : writes()) EXPECT_EQ(n, 1) << line;
  EXPECT_EQ(writes().size(), 5u);
  EXPECT_EQ(countLines(a->lines(), summary) + countLines(b->lines(), summary), 1u)
      << ::testing::PrintToString(a->lines()) << ::testing::PrintToString(b->lines());
  if (rotates) {
    auto db = db::openPostgres(schema.dsn());
    ASSERT_TRUE(db) << db.error().message;
    const auto count = [&](const std::string& sql) {
      auto row = (*db)->queryRow(sql);
      // A failed query gives -1, which equals none of the expected counts.
      return row && *row ? (**row).integer(0) : -1;
    };
    // The first version and the rotated one make 2; a rotation by each server would make 3.
    EXPECT_EQ(count("SELECT COUNT(*) FROM secrets WHERE name='R'"), 2);  // one new version
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit WHERE action='secrets:rotate'"), 1);
    (void)(*db)->close();
    const std::string rotated = "rotations: 1 done, 0 failed";
    EXPECT_EQ(countLines(a->lines(), rotated) + countLines(b->lines(), rotated), 1u);
  }

  a->signal(SIGTERM);
  b->signal(SIGTERM);
  EXPECT_EQ(a->wait(), 0);
  EXPECT_EQ(b->wait(), 0);
}

TEST_F(SyncE2E, WhenTheSweepingServerDiesTheOtherTakesOver) {
  CV_REQUIRE_POSTGRES(dsn);
  ScratchSchema schema(dsn);
  ASSERT_FALSE(schema.dsn().empty());
  init(schema.dsn());
  std::atomic<bool> slow{true};
  platform_->setFault([&](const StandInRequest& r) -> std::optional<StandInReply> {
    if (r.method == "PUT" && slow) return PlatformStandIn::slow(std::chrono::seconds(4));
    return std::nullopt;
  });
  auto a = startServer();
  // The secrets come before the sync, so that the first push has three names to write and is still
  // under way when the server is killed.
  fill({{"X", "1"}, {"Y", "2"}, {"Z", "3"}});
  addSync({"--to", "github", "--repo", "octo/app"});
  // With the first PUT held for 4 s, a count of one means that a is in the middle of its push.
  // Only then is b started, so b cannot have taken the lock first.
  ASSERT_TRUE(eventually([&] { return platform_->count("PUT") == 1; }));  // a sweeps, holding the lock

  uint16_t portB = 0;
  auto b = startServer(&portB);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // b's rounds find the lock taken
  for (const auto& [line, n] : writes()) EXPECT_EQ(n, 1) << line;  // nothing pushed by both

  // SIGKILL leaves a no chance to release anything. PostgreSQL frees a session's advisory locks
  // when its connection ends, and that is what lets b in.
  a->signal(SIGKILL);
  // A death by signal is reported as in a shell: 128 + 9 = 137.
  EXPECT_EQ(a->wait(), 128 + SIGKILL);
  // Switched off only after a is dead, or a could finish the push itself; from here on the PUTs of
  // b are stored at once.
  slow = false;
  ASSERT_TRUE(b->waitForLine("cindervale: syncs: 1 pushed, 0 failed (see the audit log)"))
      << ::testing::PrintToString(b->lines());
  // All three names must be there, whatever a had got done before it was killed.
  EXPECT_EQ(platform_->secrets("octo/app"), (Map{{"X", "1"}, {"Y", "2"}, {"Z", "3"}}));
  b->signal(SIGTERM);
  EXPECT_EQ(b->wait(), 0);
}

TEST_F(SyncE2E, SIGTERMDuringASlowPushEndsTheServerCleanly) {
  init();
  platform_->setFault([](const StandInRequest& r) -> std::optional<StandInReply> {
    // Longer than any wait in this test, so the push cannot end by being answered.
    if (r.method == "PUT") return PlatformStandIn::slow(std::chrono::seconds(60));
    return std::nullopt;
  });
  auto server = startServer();
  fill({{"A", "1"}});
  addSync({"--to", "github", "--repo", "octo/app"});
  // Makes sure that the signal arrives while the sweep waits on the platform, and not before the
  // push has begun.
  ASSERT_TRUE(eventually([&] { return platform_->count("PUT") == 1; }));
  server->signal(SIGTERM);
  // Well inside the 20-second limit of the request the sweep waits on.
  EXPECT_EQ(server->wait(std::chrono::seconds(8)), 0) << ::testing::PrintToString(server->lines());
}

}  // namespace
}  // namespace cv::test

namespace cv::test {
namespace {

TEST(SyncServerSettings, ListedAndChecked) {
  const Outcome help = runProgram(kExe, {"server", "-h"});
  EXPECT_EQ(help.status, 0);
  // The help lists flags with one dash, though the commands here pass them with two.
  for (const char* flag : {"-github-api string", "-fly-api string", "-outbound-cacert string", "CINDERVALE_GITHUB_API",
                           "CINDERVALE_FLY_API", "CINDERVALE_OUTBOUND_CACERT"})
    EXPECT_NE(help.out.find(flag), std::string::npos) << flag;
  // Checked before the vault is opened: a token never goes out in the clear.
  const Outcome plain = runProgram(kExe, {"server", "--db", "/nonexistent/vault.db", "--github-api", "http://ghe.example"},
                                   {{"CINDERVALE_GITHUB_API", std::nullopt}});
  EXPECT_EQ(plain.status, 1);
  // The vault path does not exist either, so getting exactly this message shows that the URL was
  // checked first.
  EXPECT_EQ(plain.err, "cindervale: --github-api must be an https:// URL\n");
  const Outcome missing = runProgram(kExe, {"server", "--db", "/nonexistent/vault.db", "--outbound-cacert",
                                            "/nonexistent/ca.pem"});
  EXPECT_EQ(missing.status, 1);
  // Only the path is looked for, leaving the rest of the message free. As the database is missing
  // too, naming the CA file shows which of the two was reported.
  EXPECT_NE(missing.err.find("/nonexistent/ca.pem"), std::string::npos) << missing.err;
}

}  // namespace
}  // namespace cv::test
