// Syncs through the vault's API against the HTTPS stand-ins: what is pushed
// and what is not, what is remembered, and the platform failures.
#include <atomic>
#include <functional>
#include <thread>

#include "sync/sync_fixture.h"
#include "support/time.h"

namespace cv::vault::test {
namespace {

using cv::test::PlatformStandIn;
using cv::test::StandInReply;
using cv::test::StandInRequest;
using Map = std::map<std::string, std::string>;

class Syncs : public SyncTest {};

// The table holds one refusal per case, and the message is compared in full, with the prefix that
// all of them share. No secret T is ever stored, so these refusals come from the shape of the
// request alone.
TEST_P(Syncs, AddRefusesWhatNoPlatformCanName) {
  struct Case {
    std::string kind;
    SyncConfig config;
    std::string path;
    std::string message;
  };
  // One character over the limit: 256 is refused here, and the 255 further down is accepted.
  const std::string longEnv(256, 'e');
  const Case cases[] = {
      {"github", {.repo = "octo/..", .tokenSecret = "T"}, "/", "kind github needs repo as owner/name"},
      {"github", {.repo = "octo", .tokenSecret = "T"}, "/", "kind github needs repo as owner/name"},
      {"github", {.repo = "-octo/app", .tokenSecret = "T"}, "/", "kind github needs repo as owner/name"},
      {"github", {.repo = "octo/app", .app = "x", .tokenSecret = "T"}, "/", "kind github needs repo as owner/name"},
      {"github", {.repo = "octo/app", .environment = longEnv, .tokenSecret = "T"}, "/",
       "environment name is too long"},
      {"github", {.repo = "octo/app", .environment = "a/b", .tokenSecret = "T"}, "/",
       "environment name may not be . or .. or contain / or control characters"},
      {"github", {.repo = "octo/app", .environment = "..", .tokenSecret = "T"}, "/",
       "environment name may not be . or .. or contain / or control characters"},
      {"github", {.repo = "octo/app", .environment = "a\x01", .tokenSecret = "T"}, "/",
       "environment name may not be . or .. or contain / or control characters"},
      {"github", {.repo = "octo/app", .environment = "\xff", .tokenSecret = "T"}, "/",
       "environment name may not be . or .. or contain / or control characters"},
      {"fly", {.app = "Web", .tokenSecret = "T"}, "/", "kind fly needs an app name"},
      {"fly", {.repo = "octo/app", .app = "web", .tokenSecret = "T"}, "/", "kind fly needs an app name"},
      {"gitlab", {.repo = "octo/app", .tokenSecret = "T"}, "/", "kind must be github or fly"},
      {"github", {.repo = "octo/app", .tokenSecret = "9T"}, "/",
       "token_secret must name the stored secret holding the platform token"},
      {"github", {.repo = "octo/app", .tokenSecret = "T"}, "no//path", "path must look like /app/db"},
  };
  for (const Case& c : cases) {
    auto r = vault_->syncs().AddSync(admin_, "app", "dev", c.path, c.kind, c.config);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidRequest) << c.message;
    EXPECT_EQ(r.error().message, "invalid request: " + c.message);
  }
  // Succeeds although no secret T exists: adding a sync checks the token's name, and the run is
  // what looks the secret up.
  EXPECT_TRUE(vault_->syncs().AddSync(admin_, "app", "dev", "/", "github",
                              {.repo = "octo/app", .environment = std::string(255, 'e'), .tokenSecret = "T"}));
  // The fixture creates only dev and prod, so qa is well formed but unknown, which gives NotFound
  // and not InvalidRequest.
  auto missing = vault_->syncs().AddSync(admin_, "app", "qa", "/", "fly", {.app = "web", .tokenSecret = "T"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
}

TEST_P(Syncs, AddNeedsReadOnTheFolderAndTheToken) {
  // project:admin on the environment, secrets:read only below /app.
  const Actor limited = actorWith({Rule{{"project:admin"}, {"app"}, {"dev"}, {"*"}},
                                   Rule{{"secrets:read"}, {"app"}, {"dev"}, {"/app"}}});
  // The folder /app is readable, but the token is said to be at "/", outside the secrets:read
  // rule, so project:admin alone is not enough.
  auto tokenElsewhere = vault_->syncs().AddSync(limited, "app", "dev", "/app", "github",
                                        {.repo = "octo/app", .tokenSecret = "GH_TOKEN", .tokenPath = "/"});
  ASSERT_FALSE(tokenElsewhere);
  EXPECT_EQ(tokenElsewhere.error().kind, ErrorKind::PermissionDenied);
  // No tokenPath is given, so it falls back to the sync's own folder, and the trailing slash is
  // dropped: "/app/" is stored as "/app" for both.
  auto ok = vault_->syncs().AddSync(limited, "app", "dev", "/app/", "github", {.repo = "octo/app", .tokenSecret = "T"});
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->path, "/app");
  EXPECT_EQ(ok->config.tokenPath, "/app");
  // Entries come oldest first, so the refused attempt is at the front and the successful add at
  // the back. The resource joins project, environment and folder, "app/dev" plus "/app", before
  // the target.
  const auto denied = audited("project:admin");
  ASSERT_FALSE(denied.empty());
  EXPECT_EQ(denied.front().outcome, "denied");
  EXPECT_EQ(denied.back().detail, "add " + ok->id);
  EXPECT_EQ(denied.back().resource, "app/dev/app sync github:octo/app");
}

// A sync pushes only while the identity that added it is enabled and may
// read the folder and the token; otherwise its run fails, saying why, and
// sends nothing.
TEST_P(Syncs, RunsOnlyWhileItsCreatorMayRead) {
  // The token gets a folder of its own, /ops, so that a case can take away the right to read it
  // while /app stays readable.
  const std::vector<Rule> reads = {Rule{{"project:admin", "project:read"}, {"app"}, {"dev"}, {"*"}},
                                   Rule{{"secrets:read"}, {"app"}, {"dev"}, {"/app", "/ops"}}};
  // The role holds the same rules as the actor used for AddSync below. Later runs are started by
  // admin_, so what decides them is alice's stored identity and bindings and not the rights of the
  // caller.
  ASSERT_TRUE(vault_->access().PutRole(admin_, "syncer", reads));
  ASSERT_TRUE(vault_->access().PutRole(admin_, "folder-only",
                              {Rule{{"secrets:read"}, {"app"}, {"dev"}, {"/app"}}}));
  ASSERT_TRUE(vault_->access().CreateIdentity(admin_, "alice", "user"));
  auto binding = vault_->access().Bind(admin_, "alice", "syncer", Duration(0));
  ASSERT_TRUE(binding);
  set("/ops", "GH_TOKEN", kToken);
  set("/app", "A", "1");
  auto sync = vault_->syncs().AddSync(actorWith(reads, "alice"), "app", "dev", "/app", "github",
                              {.repo = "octo/app", .tokenSecret = "GH_TOKEN", .tokenPath = "/ops"});
  ASSERT_TRUE(sync) << sync.error().message;
  EXPECT_EQ(sync->createdBy, "alice");
  ASSERT_TRUE(run(*sync));
  auto listed = vault_->syncs().ListSyncs(admin_, "app");
  ASSERT_TRUE(listed && listed->size() == 1u);
  EXPECT_EQ(listed->front().createdBy, "alice");

  struct Case {
    std::string name;
    std::function<void()> take, give;
    std::string message;
  };
  // Holds the id of alice's current binding. Each Bind gives a new one, so the lambdas capture
  // this by reference and update it; a copy would leave the next case unbinding an id that is
  // already gone.
  std::string bound = binding->id;
  const Case cases[] = {
      {"disabled", [&] { ASSERT_TRUE(vault_->access().SetIdentityDisabled(admin_, "alice", true)); },
       [&] { ASSERT_TRUE(vault_->access().SetIdentityDisabled(admin_, "alice", false)); },
       "permission denied: alice, who added this sync, is disabled or no longer exists"},
      {"unbound", [&] { ASSERT_TRUE(vault_->access().Unbind(admin_, bound)); },
       [&] {
         auto b = vault_->access().Bind(admin_, "alice", "syncer", Duration(0));
         ASSERT_TRUE(b);
         bound = b->id;
       },
       "permission denied: alice, who added this sync, may no longer read app/dev/app"},
      {"token out of reach",
       [&] {
         ASSERT_TRUE(vault_->access().Unbind(admin_, bound));
         auto b = vault_->access().Bind(admin_, "alice", "folder-only", Duration(0));
         ASSERT_TRUE(b);
         bound = b->id;
       },
       [&] {
         ASSERT_TRUE(vault_->access().Unbind(admin_, bound));
         auto b = vault_->access().Bind(admin_, "alice", "syncer", Duration(0));
         ASSERT_TRUE(b);
         bound = b->id;
       },
       "permission denied: alice, who added this sync, may no longer read app/dev/ops"},
  };
  // Raised for each case, so that A has a new value waiting: "2", then "3", then "4". With nothing
  // to push a run sends no request anyway, and the empty log below would prove nothing.
  int version = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.take();
    set("/app", "A", std::to_string(++version));
    platform_->clearLog();
    auto refused = run(*sync);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, c.message);
    EXPECT_EQ(last(*sync).second, c.message);
    EXPECT_TRUE(platform_->log().empty());
    // The pair counts runs that pushed and runs that failed. The refusal just recorded makes
    // RunSyncs leave this sync alone, hence neither.
    EXPECT_EQ(vault_->syncs().RunSyncs({}), (std::pair<int64_t, int64_t>{0, 0})) << "backing off";
    // Eleven minutes outlast the ten minute wait after a failure. The offset so far is added in
    // because every pass of the loop has to get beyond the failure of its own round, not just the
    // first one's.
    shiftClock(clockOffset_->load() + 11 * ::cv::test::kMinute);
    EXPECT_EQ(vault_->syncs().RunSyncs({}), (std::pair<int64_t, int64_t>{0, 1}));
    EXPECT_TRUE(platform_->log().empty());
    c.give();
    // A direct run goes ahead at once, although RunSyncs failed a moment ago: the wait after a
    // failure binds RunSyncs and not SyncNow. It also shows that restored rights are enough and
    // the sync need not be added again.
    ASSERT_TRUE(run(*sync));
    EXPECT_EQ(platform_->secrets("octo/app"), (Map{{"A", std::to_string(version)}}));
  }
}

TEST_P(Syncs, PushesTheFolderOnlyAndRemembersIt) {
  set("/", "DB_URL", "postgres://u:p@db/app");
  set("/", "API_KEY", "k-1");
  set("/", "github_token", "reserved");
  set("/", "db.port", "x");  // names beginning with a digit are refused by the vault itself
  set("/", "API-KEY", "y");
  set("/", "SKIPPED_BY_EXCLUDE", "z");
  set("/sub", "NESTED", "not pushed");
  set("/", "OTHER_ENV", "prod only", "prod");
  platform_->put("octo/app", "MADE_BY_SOMEONE", "theirs");
  // Sets up four reasons not to push: a name the platform cannot take, an excluded name, a secret
  // in a subfolder and one in another environment.
  const Sync sync = addGitHub("/", "", {"SKIPPED_BY_EXCLUDE"});

  auto first = run(sync);
  ASSERT_TRUE(first) << first.error().message;
  // Sorted by name and not by the order of storing, since DB_URL was stored first.
  EXPECT_EQ(first->set, (std::vector<std::string>{"API_KEY", "DB_URL"}));
  EXPECT_TRUE(first->deleted.empty());
  // Lists only names that GitHub does not accept. The excluded name and the sync's own token are
  // left out silently, in neither list.
  EXPECT_EQ(first->skipped, (std::vector<std::string>{"API-KEY", "db.port", "github_token"}));
  EXPECT_EQ(platform_->secrets("octo/app"),
            (Map{{"API_KEY", "k-1"}, {"DB_URL", "postgres://u:p@db/app"}, {"MADE_BY_SOMEONE", "theirs"}}));
  // The number is the secret's version in the vault, 1 after a first write. Later runs compare
  // against it to find what has changed.
  EXPECT_EQ(state(sync), (std::map<std::string, int64_t>{{"API_KEY", 1}, {"DB_URL", 1}}));
  EXPECT_EQ(json::encode(*first), R"({"set":["API_KEY","DB_URL"],"deleted":[],"skipped":["API-KEY","db.port","github_token"]})");
  auto audits = audited("secrets:sync");
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].actor, "admin");
  EXPECT_EQ(audits[0].resource, "app/dev/ -> github:octo/app");
  // The audit detail carries names and never values.
  EXPECT_EQ(audits[0].detail, "set=API_KEY,DB_URL deleted=");
  for (const Entry& e : audited("")) EXPECT_EQ(e.detail.find(kToken), std::string::npos);

  // Nothing changed: no request, no record, no audit entry.
  platform_->clearLog();
  const int64_t lastAt = last(sync).first;
  auto second = run(sync);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->set.empty() && second->deleted.empty());
  EXPECT_EQ(json::encode(*second), R"({"set":[],"deleted":[],"skipped":["API-KEY","db.port","github_token"]})");
  EXPECT_TRUE(platform_->log().empty());
  EXPECT_EQ(last(sync).first, lastAt);
  EXPECT_EQ(audited("secrets:sync").size(), 1u);

  // A change is pushed alone; a deletion in the vault is deleted there,
  // also when the platform has lost it already (404); what someone else
  // made stays.
  set("/", "API_KEY", "k-2");
  del("/", "DB_URL");
  auto third = run(sync);
  ASSERT_TRUE(third) << third.error().message;
  EXPECT_EQ(third->set, (std::vector<std::string>{"API_KEY"}));
  // DB_URL is deleted because sync_state remembers it and the folder no longer has it.
  // MADE_BY_SOMEONE was never in sync_state, so no run considers it for deletion.
  EXPECT_EQ(third->deleted, (std::vector<std::string>{"DB_URL"}));
  EXPECT_EQ(platform_->secrets("octo/app"), (Map{{"API_KEY", "k-2"}, {"MADE_BY_SOMEONE", "theirs"}}));
  EXPECT_EQ(state(sync), (std::map<std::string, int64_t>{{"API_KEY", 2}}));
  // The public key is fetched once, ahead of the first PUT that needs it, and deletions follow the
  // writes.
  EXPECT_EQ(platform_->log(), (std::vector<std::string>{"GET /repos/octo/app/actions/secrets/public-key",
                                                        "PUT /repos/octo/app/actions/secrets/API_KEY",
                                                        "DELETE /repos/octo/app/actions/secrets/DB_URL"}));

  set("/", "GONE_ALREADY", "v");
  // Pushed first so that sync_state knows the name; without that, deleting it in the vault would
  // lead to no DELETE request at all.
  ASSERT_TRUE(run(sync));
  platform_->secrets("octo/app");
  {
    // Someone removed it at the target; the vault's deletion still succeeds.
    cv::test::PlatformStandIn& p = *platform_;
    p.setFault([&](const StandInRequest& r) -> std::optional<StandInReply> {
      // Only DELETE is answered with 404, the state the target would be in had someone removed the
      // secret by hand.
      if (r.method == "DELETE") return StandInReply{404, R"({"message":"Not Found"})", {}, {}};
      return std::nullopt;
    });
  }
  del("/", "GONE_ALREADY");
  auto fourth = run(sync);
  ASSERT_TRUE(fourth) << fourth.error().message;
  EXPECT_EQ(fourth->deleted, (std::vector<std::string>{"GONE_ALREADY"}));
  // The name must be forgotten too, or each later run would try to delete it again.
  EXPECT_FALSE(state(sync).contains("GONE_ALREADY"));

  // Newly excluded: taken away from the target.
  platform_->setFault(nullptr);
  // Takes the sync's rows in sync_state along with it. A second removal finds nothing and fails
  // with not found instead of passing quietly.
  auto removed = vault_->syncs().RemoveSync(admin_, sync.id);
  ASSERT_TRUE(removed);
  EXPECT_TRUE(state(sync).empty());
  EXPECT_EQ(platform_->secrets("octo/app").count("API_KEY"), 1u);  // removing a sync touches nothing there
  auto again = vault_->syncs().RemoveSync(admin_, sync.id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "not found: sync " + sync.id);
}

// No exclude list is given, so GH_TOKEN stays behind only because the sync names it as its own
// token.
TEST_P(Syncs, TheTokenInTheFolderIsNeverPushed) {
  set("/", "A", "1");
  const Sync sync = addGitHub();  // the token lives at "/" too
  auto r = run(sync);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->set, (std::vector<std::string>{"A"}));
  EXPECT_FALSE(platform_->secrets("octo/app").contains("GH_TOKEN"));
}

TEST_P(Syncs, EnvironmentSecretsAndFly) {
  set("/", "A", "1");
  set("/", "B", "2");
  const Sync env = addGitHub("/", "prod");
  ASSERT_TRUE(run(env));
  EXPECT_EQ(platform_->secrets("octo/app#prod"), (Map{{"A", "1"}, {"B", "2"}}));
  EXPECT_TRUE(platform_->secrets("octo/app").empty());
  EXPECT_EQ(platform_->log().front(), "GET /repos/octo/app/environments/prod/secrets/public-key");

  // A second sync of the same folder keeps its own state, so A and B count as new for it although
  // the first sync has pushed both.
  auto fly = vault_->syncs().AddSync(admin_, "app", "dev", "/", "fly", {.app = "web-app", .tokenSecret = "GH_TOKEN"});
  ASSERT_TRUE(fly);
  EXPECT_EQ(fly->target(), "fly:web-app");
  auto pushed = run(*fly);
  ASSERT_TRUE(pushed) << pushed.error().message;
  EXPECT_EQ(platform_->secrets("fly:web-app"), (Map{{"A", "1"}, {"B", "2"}}));
  del("/", "A");
  set("/", "B", "3");
  platform_->clearLog();
  pushed = run(*fly);
  ASSERT_TRUE(pushed);
  EXPECT_EQ(pushed->set, (std::vector<std::string>{"B"}));
  EXPECT_EQ(pushed->deleted, (std::vector<std::string>{"A"}));
  EXPECT_EQ(platform_->secrets("fly:web-app"), (Map{{"B", "3"}}));
  // Fly takes the changed value and the deletion in a single POST, where GitHub needs a key
  // request and then one request per name.
  EXPECT_EQ(platform_->log(), (std::vector<std::string>{"POST /v1/apps/web-app/secrets"}));

  auto unknown = vault_->syncs().AddSync(admin_, "app", "dev", "/", "fly", {.app = "nope", .tokenSecret = "GH_TOKEN"});
  ASSERT_TRUE(unknown);
  auto refused = run(*unknown);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::ExternalFailure);
  EXPECT_EQ(refused.error().message, "Fly answered 404; check the token's access to app nope");
  EXPECT_TRUE(state(*unknown).empty());

  auto list = vault_->syncs().ListSyncs(admin_, "app");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  // The list is in the order of adding: the GitHub environment, web-app, then nope, whose last
  // error is shown with it.
  EXPECT_EQ((*list)[0].id, env.id);
  EXPECT_EQ((*list)[2].lastError, "Fly answered 404; check the token's access to app nope");
}

TEST_P(Syncs, AFailureHalfwayKeepsWhatWasPushed) {
  for (const char* n : {"A", "B", "C", "D", "E"}) set("/", n, std::string("value-") + n);
  const Sync sync = addGitHub();
  std::atomic<int> puts{0};
  platform_->setFault([&](const StandInRequest& r) -> std::optional<StandInReply> {
    // The count goes up for PUT requests only, so the key request does not disturb it. In name
    // order the third PUT is C. The fault stays installed, but the next run's requests are numbers
    // 4, 5 and 6 and pass.
    if (r.method == "PUT" && ++puts == 3) return PlatformStandIn::serverError();
    return std::nullopt;
  });
  auto failed = run(sync);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ErrorKind::ExternalFailure);
  EXPECT_EQ(failed.error().message, "GitHub answered 500 setting C");
  // State is kept for each secret that got through, so A and B are remembered although the run as
  // a whole failed. The run stops at C and does not go on to D and E.
  EXPECT_EQ(state(sync), (std::map<std::string, int64_t>{{"A", 1}, {"B", 1}}));
  EXPECT_EQ(last(sync).second, "GitHub answered 500 setting C");
  auto audits = audited("secrets:sync");
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].outcome, "error");
  // One entry for the whole run tells both what reached the platform and what stopped it.
  EXPECT_EQ(audits[0].detail, "set=A,B deleted= error=GitHub answered 500 setting C");

  platform_->clearLog();
  auto rest = run(sync);
  ASSERT_TRUE(rest) << rest.error().message;
  EXPECT_EQ(rest->set, (std::vector<std::string>{"C", "D", "E"}));
  // Exactly three: A and B are not sent again, which is what the remembered state is for.
  EXPECT_EQ(platform_->count("PUT"), 3u);
  // A successful run clears the error left by the one before.
  EXPECT_EQ(last(sync).second, "");
  Map want;
  for (const char* n : {"A", "B", "C", "D", "E"}) want[n] = std::string("value-") + n;
  EXPECT_EQ(platform_->secrets("octo/app"), want);
}

TEST_P(Syncs, PlatformFaultsAreSafeExternalFailures) {
  set("/", "SECRET_VALUE_HOLDER", "hunter2-the-value");
  struct Case {
    std::string name;
    PlatformStandIn::Fault fault;
    std::string message;  // exact, or a prefix when it ends in "*"
    bool anyPut;          // whether a PUT may have been sent
  };
  // Fails the public key request, without which no value can be encrypted, so no PUT may follow.
  // The reply is captured by value because the returned function outlives this call.
  const auto onKey = [](StandInReply reply) {
    return [reply](const StandInRequest& r) -> std::optional<StandInReply> {
      if (r.path.ends_with("/public-key")) return reply;
      return std::nullopt;
    };
  };
  // Lets the key request through and fails the write, so the message has to name the secret being
  // set.
  const auto onPut = [](StandInReply reply) {
    return [reply](const StandInRequest& r) -> std::optional<StandInReply> {
      if (r.method == "PUT") return reply;
      return std::nullopt;
    };
  };
  // Status 200 and well-formed JSON, so only a check of the key itself can refuse it.
  StandInReply shortKey{200, R"({"key_id":"1","key":"AAAA"})", {}, {}};
  StandInReply notJSON{200, "<html>hello</html>", {}, {}};
  // Echoes the request's token and body in its answer, as a careless proxy might.
  PlatformStandIn::Fault echo = [](const StandInRequest& r) -> std::optional<StandInReply> {
    if (r.method == "PUT") return StandInReply{500, r.authorization + r.body, {}, {}};
    return std::nullopt;
  };
  const Case cases[] = {
      {"401", onKey(PlatformStandIn::unauthorized()),
       "GitHub answered 401 to the public key request; check the token's access to octo/app", false},
      {"rate limit", onKey(PlatformStandIn::rateLimited()),
       "GitHub answered 403 to the public key request; check the token's access to octo/app", false},
      {"redirect", onKey(PlatformStandIn::redirect("https://127.0.0.1:1/elsewhere")),
       "GitHub answered 301 to the public key request; check the token's access to octo/app", false},
      {"500 on put", onPut(PlatformStandIn::serverError()), "GitHub answered 500 setting SECRET_VALUE_HOLDER", true},
      {"slow", onKey(PlatformStandIn::slow(std::chrono::seconds(20))), "*", false},
      {"short key", onKey(shortKey), "GitHub returned an unusable public key", false},
      {"not json", onKey(notJSON), "unexpected response from 127.0.0.1:*", false},
      {"echo", echo, "GitHub answered 500 setting SECRET_VALUE_HOLDER", true},
  };
  // Far below the 20 seconds of the slow case, so that one ends by timeout. The vault is reopened
  // for the new value to take effect.
  options_.syncRequestTimeout = std::chrono::milliseconds(500);
  reopen();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a sync of its own, so the state and the last error checked below cannot come
    // from an earlier case.
    const Sync sync = addGitHub();
    platform_->clearLog();
    platform_->setFault(c.fault);
    auto r = run(sync);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::ExternalFailure);
    if (c.message.ends_with("*")) {
      EXPECT_TRUE(r.error().message.starts_with(c.message.substr(0, c.message.size() - 1))) << r.error().message;
    } else {
      EXPECT_EQ(r.error().message, c.message);
    }
    // True means that a PUT is allowed, not that one is required, so only false is checked.
    if (!c.anyPut) {
      EXPECT_EQ(platform_->count("PUT"), 0u);
    }
    EXPECT_TRUE(state(sync).empty());
    const std::string stored = last(sync).second;
    EXPECT_FALSE(stored.empty());
    // The stored text has a bound, whatever the platform answers.
    EXPECT_LE(stored.size(), 300u);
    // Both the error returned and the one stored are searched, since they could differ. The echo
    // case matters most here: its answer contains the request's authorization.
    for (const std::string& text : {r.error().message, stored}) {
      EXPECT_EQ(text.find(kToken), std::string::npos) << text;
      EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    }
    ASSERT_TRUE(vault_->syncs().RemoveSync(admin_, sync.id));
  }
  platform_->setFault(nullptr);
  // Looks through the whole audit log once all cases have run, so that entries of every action are
  // covered.
  for (const Entry& e : audited("")) {
    EXPECT_EQ(e.detail.find(kToken), std::string::npos) << e.detail;
    EXPECT_EQ(e.detail.find("hunter2"), std::string::npos) << e.detail;
  }
}

// Pushed values are hidden from error texts without spelling them out: one
// so short that ordinary words hold it is not looked for, and a longer one
// inside a word takes the whole word with it.
TEST_P(Syncs, ErrorsHideValuesWithoutSpellingThemOut) {
  platform_->setFault([](const StandInRequest& r) -> std::optional<StandInReply> {
    // Fails before any PUT, so the values being hidden are those the run was about to push, not
    // ones already sent.
    if (r.path.ends_with("/public-key")) return PlatformStandIn::unauthorized();
    return std::nullopt;
  });
  const std::string tail = " 401 to the public key request; check the token's access to octo/app";
  const std::vector<std::pair<Map, std::string>> cases = {
      {{{"ONE_LETTER", "e"}}, "GitHub answered" + tail},
      {{{"ONE_LETTER", "e"}, {"WORD_PART", "swer"}}, "GitHub [redacted]" + tail},
  };
  for (const auto& [values, message] : cases) {
    for (const auto& [name, value] : values) set("/", name, value);
    const Sync sync = addGitHub();
    auto r = run(sync);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, message);
    EXPECT_EQ(last(sync).second, message);
    ASSERT_TRUE(vault_->syncs().RemoveSync(admin_, sync.id));
  }
}

TEST_P(Syncs, AMissingTokenFailsBeforeAnyRequest) {
  set("/", "A", "1");
  auto sync = vault_->syncs().AddSync(admin_, "app", "dev", "/", "github", {.repo = "octo/app", .tokenSecret = "NOPE"});
  ASSERT_TRUE(sync);
  // The token is looked up before the platform is contacted, so the log stays empty. The failure
  // is still recorded as the sync's last error.
  auto r = run(*sync);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "not found: secret NOPE");
  EXPECT_TRUE(platform_->log().empty());
  EXPECT_EQ(last(*sync).second, "not found: secret NOPE");
}

TEST_P(Syncs, AStopEndsARunThatWaitsOnThePlatform) {
  set("/", "A", "1");
  const Sync sync = addGitHub();
  platform_->setFault([](const StandInRequest& r) -> std::optional<StandInReply> {
    if (r.method == "PUT") return PlatformStandIn::slow(std::chrono::seconds(30));
    return std::nullopt;
  });
  std::stop_source stop;
  std::thread stopper([&] {
    while (platform_->count("PUT") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop.request_stop();
  });
  auto r = vault_->syncs().SyncNow(admin_, stop.get_token(), sync.id);
  // Joined ahead of the assertion: a failed ASSERT returns at once, and destroying a thread that
  // is still joinable ends the program.
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "the request was cancelled");
}

TEST_P(Syncs, ASyncRemovedDuringItsRunKeepsNoState) {
  set("/", "A", "1");
  const Sync sync = addGitHub();
  platform_->setFault([](const StandInRequest& r) -> std::optional<StandInReply> {
    // Holds the PUT long enough for RemoveSync to finish while the run is still waiting for the
    // answer.
    if (r.method == "PUT") return PlatformStandIn::slow(std::chrono::milliseconds(700));
    return std::nullopt;
  });
  Result<SyncResult> result;
  std::thread runner([&] { result = run(sync); });
  while (platform_->count("PUT") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The removal must succeed without waiting for the run, which records its push only after the
  // answer has come.
  ASSERT_TRUE(vault_->syncs().RemoveSync(admin_, sync.id));
  runner.join();
  // The push did reach the platform, so the run reports success and lists A, although the sync
  // itself is gone.
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->set, (std::vector<std::string>{"A"}));
  // Counts the whole table, as no other sync exists in this test. A row written after the removal
  // would belong to no sync.
  auto rows = direct().queryRow("SELECT COUNT(*) FROM sync_state");
  ASSERT_TRUE(rows && *rows);
  EXPECT_EQ((**rows).integer(0), 0);
}

TEST_P(Syncs, RunSyncsBacksOffAfterAFailure) {
  set("/", "A", "1");
  const Sync sync = addGitHub();
  // Fails every request, the one for the public key included.
  platform_->setFault([](const StandInRequest&) { return std::optional(PlatformStandIn::serverError()); });
  EXPECT_EQ(vault_->syncs().RunSyncs({}), (std::pair<int64_t, int64_t>{0, 1}));
  platform_->setFault(nullptr);
  platform_->clearLog();
  EXPECT_EQ(vault_->syncs().RunSyncs({}), (std::pair<int64_t, int64_t>{0, 0}));  // within 10 minutes: left alone
  EXPECT_TRUE(platform_->log().empty());
  shiftClock(11 * ::cv::test::kMinute);
  EXPECT_EQ(vault_->syncs().RunSyncs({}), (std::pair<int64_t, int64_t>{1, 0}));
  EXPECT_EQ(platform_->secrets("octo/app"), (Map{{"A", "1"}}));
  const auto audits = audited("secrets:sync");
  // One entry for the failed run and one for the successful run; the call made during the wait
  // left none. Runs started by RunSyncs are recorded under system:sync, while SyncNow records its
  // caller.
  ASSERT_EQ(audits.size(), 2u);
  EXPECT_EQ(audits[1].actor, "system:sync");
  // The sync is due but has nothing to push, and such a run is counted neither as pushed nor as
  // failed.
  EXPECT_EQ(vault_->syncs().RunSyncs({}), (std::pair<int64_t, int64_t>{0, 0}));
}

// Tests written with TEST_P run only once their suite is given parameters, so all the tests above
// depend on this line.
CV_VAULT_STORES(Syncs);

}  // namespace
}  // namespace cv::vault::test
