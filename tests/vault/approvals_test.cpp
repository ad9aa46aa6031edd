// Approval policies and change requests on both stores: policies and their
// checks, a request from opening to its application or rejection, the
// refusals on the way (own approval, second approval, moved base version,
// altered item), listing with its filters, and two servers approving the
// last slot of one request at the same moment.
#include <atomic>
#include <barrier>
#include <thread>

#include "db/database.h"
#include "vault/fixture.h"
#include "vault/secrets/secrets.h"
#include "vault/secrets/approvals.h"
#include "vault/core/audit_log.h"
#include "support/cases.h"

namespace cv::vault::test {
namespace {

using ::cv::test::errorText;

// The four lists are actions, projects, environments and paths, so this rule matches everything.
// Actors that hold it pass the permission checks, which leaves the approval rules themselves as
// the reason for a refusal.
const Rule kAll{{"*"}, {"*"}, {"*"}, {"*"}};

// Fixture with one project, web, holding dev and prod, and three actors with full rights. By
// default alice opens the changes while bob and carol approve them, because an author cannot
// approve their own request.
class Approvals : public VaultTest {
 protected:
  void SetUp() override {
    VaultTest::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before vault_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(vault_->secrets().CreateProject(admin_, "web", {"dev", "prod"}));
    alice_ = actorWith({kAll}, "alice");
    bob_ = actorWith({kAll}, "bob");
    carol_ = actorWith({kAll}, "carol");
  }

  // Sets a policy as admin. Helpers that return a value use EXPECT, since ASSERT only compiles in
  // functions returning void. On failure the test is marked failed and goes on with an empty
  // Policy.
  Policy policy(std::string_view env, std::string_view pattern, int64_t required) {
    auto p = vault_->approvals().SetPolicy(admin_, "web", env, pattern, required);
    EXPECT_TRUE(p) << errorText(p);
    return p ? *p : Policy{};
  }
  // Writes directly as admin, with no change request, and returns the new version as text, or an
  // empty string on failure. A policy covering the location refuses such a write, so tests call
  // this before setting the policy or on a path outside it. The environment defaults to dev here,
  // but to prod in open(), value() and versions().
  std::string put(std::string_view path, std::string_view name, std::string_view value, std::string_view env = "dev") {
    auto v =
        vault_->secrets().SetSecret(admin_, Ref{"web", std::string(env), std::string(path), std::string(name)}, value);
    EXPECT_TRUE(v) << errorText(v);
    return v ? std::to_string(*v) : "";
  }
  // Opens a change as alice unless another actor is given. The items are taken by value, so a
  // caller can go on using its own vector afterwards.
  Change open(std::vector<ChangeItem> items, std::string_view env = "prod", const Actor* by = nullptr) {
    auto c = vault_->approvals().OpenChange(by ? *by : alice_, "web", env, std::move(items));
    EXPECT_TRUE(c) << errorText(c);
    return c ? *c : Change{};
  }
  // Returns the error message in place of the value when the read fails, so one comparison can
  // check either the content or a text such as "not found: secret KEY".
  std::string value(std::string_view path, std::string_view name, std::string_view env = "prod") {
    auto s = vault_->secrets().GetSecret(admin_, Ref{"web", std::string(env), std::string(path), std::string(name)}, 0,
                               std::nullopt);
    return s ? s->value : s.error().message;
  }
  // Counts the history entries of a secret. A failed call also gives 0, so 0 means that no history
  // could be read, as for a secret never written. A deletion counts as a version of its own.
  int64_t versions(std::string_view path, std::string_view name, std::string_view env = "prod") {
    auto h = vault_->secrets().History(admin_, Ref{"web", std::string(env), std::string(path), std::string(name)});
    return h ? static_cast<int64_t>(h->size()) : 0;
  }
  // The newest audit entry, read without adding one.
  Entry lastEntry() {
    auto row = direct().queryRow(
        "SELECT seq, actor, action, resource, outcome, detail FROM audit ORDER BY seq DESC LIMIT 1");
    // Two layers are checked: the outer result is false when the query failed, the inner one is
    // empty when the table has no rows. Only after both is the double dereference below allowed.
    EXPECT_TRUE(row && *row);
    if (!row || !*row) return Entry{};
    const db::Row& r = **row;
    return Entry{.seq = r.integer(0), .actor = r.text(1), .action = r.text(2), .resource = r.text(3),
                 .outcome = r.text(4), .detail = r.text(5)};
  }
  // A statement on the store beside the open vault, as someone with access
  // to the database could run it.
  void tamper(std::string_view sql, std::initializer_list<db::Value> args) {
    // Opens a connection of its own, so the change reaches the tables without passing through any
    // check in the vault.
    auto raw = db::openDB(location_, false);
    // A failed ASSERT here returns from this helper only. The calling test is marked as failed but
    // carries on with the store unchanged.
    ASSERT_TRUE(raw) << raw.error().message;
    auto r = (*raw)->exec(sql, args);
    ASSERT_TRUE(r) << r.error().message;
    (void)(*raw)->close();
  }

  Actor alice_, bob_, carol_;
};
CV_VAULT_STORES(Approvals);

// ---- policies ------------------------------------------------------------------

TEST_P(Approvals, PolicyChecks) {
  const std::string badPattern =
      "invalid request: a policy path pattern must be \"*\" or start with \"/\", like /payments/*";
  const std::string longPattern = "invalid request: a policy path pattern can be at most 255 characters";
  const std::string badCount = "invalid request: required approvals must be between 1 and 10";
  // Builds the part shared by the refusals of patterns that match no path. Each case then appends
  // either the suggested clean form or the note on allowed characters.
  const auto nothing = [](std::string_view pattern) {
    return "invalid request: the policy path pattern \"" + std::string(pattern) + "\" matches no secret path";
  };
  const std::string badChars = ": paths are names of letters, digits, _ and - after single slashes, like /payments/card";
  struct Case {
    std::string pattern;
    int64_t required;
    std::string want;  // the stored pattern, or the error
  };
  // The length limit counts the leading slash: "/" plus 254 letters is 255 characters and passes,
  // one letter more makes 256 and is refused. The count is tried at both ends, 1 and 10 passing, 0
  // and 11 refused. An empty pattern is stored as "*", so the second case sets the same pattern
  // again.
  const Case cases[] = {
      {"", 1, "*"},
      {"*", 10, "*"},
      {"/payments/*", 2, "/payments/*"},
      {"payments/*", 2, badPattern},
      {"**", 2, badPattern},
      {"/" + std::string(254, 'a'), 1, "/" + std::string(254, 'a')},
      {"/" + std::string(255, 'a'), 1, longPattern},
      {"/x", 0, badCount},
      {"/x", 11, badCount},
      {"/x", -1, badCount},
      // Patterns that can match some clean path are kept as written.
      {"/", 1, "/"},
      {"/*", 1, "/*"},
      {"/pay*", 1, "/pay*"},
      {"/*/db", 1, "/*/db"},
      {"/a/**", 1, "/a/**"},
      // Those that cannot match any are refused, with the clean form.
      {"/payments/", 2, nothing("/payments/") + "; its clean form is \"/payments\" (that folder alone), or "
                                                "\"/payments/*\" for the folder and everything under it"},
      {"/payments//*", 2, nothing("/payments//*") + "; its clean form is \"/payments/*\""},
      {"/payments/./*", 2, nothing("/payments/./*") + "; its clean form is \"/payments/*\""},
      {"/payments/a/../*", 2, nothing("/payments/a/../*") + "; its clean form is \"/payments/*\""},
      {"/payments/*/", 2, nothing("/payments/*/") + "; its clean form is \"/payments/*\""},
      {"/payments/* ", 2, nothing("/payments/* ") + "; its clean form is \"/payments/*\""},
      {"//", 2, nothing("//") + "; its clean form is \"/\""},
      {"/pay ments/*", 2, nothing("/pay ments/*") + badChars},
      {"/payments.v2/*", 2, nothing("/payments.v2/*") + badChars},
  };
  // Taken before the loop so that the entries can be counted afterwards. Nine of the cases are
  // accepted and each adds one entry, so the sequence number must end exactly 9 higher, whatever
  // it was at the start.
  const int64_t auditBefore = lastEntry().seq;
  int64_t audited = 0;
  for (const Case& c : cases) {
    auto p = vault_->approvals().SetPolicy(admin_, "web", "prod", c.pattern, c.required);
    EXPECT_EQ(p ? p->pathPattern : p.error().message, c.want) << c.pattern << " " << c.required;
    if (p) {
      ++audited;
      EXPECT_EQ(p->required, c.required);
      EXPECT_EQ(p->project, "web");
      EXPECT_EQ(p->env, "prod");
      EXPECT_TRUE(p->id.starts_with("pol_")) << p->id;
    } else {
      EXPECT_EQ(p.error().kind, ErrorKind::InvalidRequest);
    }
  }
  // Refusals before the envelope are not audited.
  EXPECT_EQ(lastEntry().seq, auditBefore + audited);

  // Unknown project or environment.
  EXPECT_EQ(errorText(vault_->approvals().SetPolicy(admin_, "nope", "prod", "*", 1)), "not found: project nope");
  EXPECT_EQ(errorText(vault_->approvals().SetPolicy(admin_, "web", "qa", "*", 1)), "not found: environment qa");
}

TEST_P(Approvals, SettingAPatternAgainKeepsItsID) {
  const Policy first = policy("prod", "/payments/*", 2);
  // Same project, environment and pattern as before, so this updates the stored policy: the count
  // goes from 2 to 4 and the ID stays, which keeps IDs that callers already hold valid.
  const Policy again = policy("prod", "/payments/*", 4);
  EXPECT_EQ(again.id, first.id);
  // Read before the next policy() calls, since each of those adds a newer entry.
  const Entry e = lastEntry();
  EXPECT_EQ(e.resource, "project/web/env/prod/policy");
  EXPECT_EQ(e.detail, "set path=\"/payments/*\" required=4");
  policy("dev", "*", 1);
  policy("prod", "*", 3);

  auto list = vault_->approvals().ListPolicies(admin_, "web");
  ASSERT_TRUE(list) << errorText(list);
  std::vector<std::tuple<std::string, std::string, int64_t>> got;
  for (const Policy& p : *list) got.emplace_back(p.env, p.pathPattern, p.required);
  // The policies were set in another order, so this also checks the sorting: by environment first,
  // then by pattern, where "*" comes before "/".
  const std::vector<std::tuple<std::string, std::string, int64_t>> want = {
      {"dev", "*", 1}, {"prod", "*", 3}, {"prod", "/payments/*", 4}};
  EXPECT_EQ(got, want);
  // Listing is audited too. Its resource names only the project, because the list spans all its
  // environments.
  EXPECT_EQ(lastEntry().resource, "project/web/policy");

  ASSERT_TRUE(vault_->approvals().DeletePolicy(admin_, first.id));
  EXPECT_EQ(lastEntry().resource, "policy/" + first.id);
  EXPECT_EQ(lastEntry().detail, "delete");
  // The first deletion removed the policy, so a repeat is an error and does not pass silently. Of
  // the three policies set above, two remain.
  EXPECT_EQ(errorText(vault_->approvals().DeletePolicy(admin_, first.id)), "not found: policy " + first.id);
  EXPECT_EQ(vault_->approvals().ListPolicies(admin_, "web")->size(), 2u);
}

TEST_P(Approvals, AdministratorsOfOneEnvironmentManageItsPolicies) {
  // The rule lists no paths, and that is enough to manage policies: project and environment decide
  // here. The reader's rule lists no environments either and still allows listing.
  const Actor prodAdmin = actorWith({Rule{{"project:admin"}, {"web"}, {"prod"}, {}}}, "ops");
  const Actor reader = actorWith({Rule{{"project:read"}, {"web"}, {}, {}}}, "reader");
  auto p = vault_->approvals().SetPolicy(prodAdmin, "web", "prod", "*", 2);
  ASSERT_TRUE(p) << errorText(p);
  EXPECT_EQ(vault_->approvals().SetPolicy(prodAdmin, "web", "dev", "*", 2).error().kind, ErrorKind::PermissionDenied);
  EXPECT_EQ(vault_->approvals().SetPolicy(reader, "web", "prod", "*", 2).error().kind, ErrorKind::PermissionDenied);
  EXPECT_TRUE(vault_->approvals().ListPolicies(reader, "web"));
  const Policy dev = policy("dev", "*", 1);
  // DeletePolicy gets nothing but an ID, so the permission has to be judged by the environment
  // stored with the policy. An administrator of prod is refused for a dev policy even when knowing
  // its ID.
  EXPECT_EQ(vault_->approvals().DeletePolicy(prodAdmin, dev.id).error().kind, ErrorKind::PermissionDenied);
  EXPECT_TRUE(vault_->approvals().DeletePolicy(prodAdmin, p->id));
}

// ---- opening -------------------------------------------------------------------------

TEST_P(Approvals, OpeningChecksItsItems) {
  // Leaves a secret that has a history but whose newest version is a deletion. Asking to delete it
  // must give the same answer as for MISSING, which never existed.
  put("/", "OLD", "x", "prod");
  ASSERT_TRUE(vault_->secrets().DeleteSecret(admin_, Ref{"web", "prod", "/", "OLD"}));
  // Exactly the largest size allowed. The case with big passes and the one with a single byte more
  // is refused.
  const std::string big(kMaxValueSize, 'v');
  struct Case {
    std::vector<ChangeItem> items;
    std::string error;  // empty: accepted
  };
  // Duplicates are found on the cleaned path: "/app" and "/app/" are the same folder, so A appears
  // twice there, while A in /app and A in /other are two different secrets. An empty path and an
  // empty value are both accepted.
  const Case cases[] = {
      {{}, "invalid request: a change request needs between 1 and 500 items"},
      {{{"app", "A", false, "1"}}, "invalid request: path must look like /app/db"},
      {{{"/app", "9A", false, "1"}}, "invalid request: secret name must start with a letter or _ and use letters, "
                                     "digits, _ . -"},
      {{{"/app", "A", false, big + "v"}}, "invalid request: value is larger than 1 MiB"},
      {{{"/app", "A", false, "1"}, {"/app/", "A", false, "2"}}, "invalid request: A appears twice"},
      {{{"/app", "A", false, "1"}, {"/other", "A", false, "2"}}, ""},
      {{{"/app", "BIG", false, big}}, ""},
      {{{"", "EMPTY", false, ""}}, ""},
      {{{"/", "MISSING", true, ""}}, "not found: secret MISSING"},
      {{{"/", "OLD", true, ""}}, "not found: secret OLD"},
      {{{"/", "X", false, "1"}}, "not found: environment qa"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // The last case is the one opened in qa, an environment that does not exist. Add new cases
    // before it, or this choice moves to the wrong one.
    auto r = vault_->approvals().OpenChange(alice_, "web", i + 1 == std::size(cases) ? "qa" : "prod", c.items);
    EXPECT_EQ(errorText(r), c.error) << i;
  }
  // Every refusal left nothing behind.
  auto list = vault_->approvals().ListChanges(admin_, "web", "prod", "");
  ASSERT_TRUE(list);
  // Three cases have an empty error: the same name in two folders, the value of the largest size,
  // and the empty value.
  EXPECT_EQ(list->size(), 3u);
}

TEST_P(Approvals, AChangeHoldsUpTo500Items) {
  std::vector<ChangeItem> items;
  // Builds K0 to K500, one item over the limit. After the refusal the last one is dropped, leaving
  // K0 to K499, exactly the 500 that are allowed.
  for (int i = 0; i < 501; ++i) items.push_back({"/bulk", "K" + std::to_string(i), false, "v" + std::to_string(i)});
  EXPECT_EQ(errorText(vault_->approvals().OpenChange(alice_, "web", "prod", items)),
            "invalid request: a change request needs between 1 and 500 items");
  items.pop_back();
  const Change c = open(items);
  ASSERT_EQ(c.items.size(), 500u);
  auto applied = vault_->approvals().ApproveChange(bob_, c.id);
  ASSERT_TRUE(applied) << errorText(applied);
  EXPECT_EQ(applied->status, "applied");
  // Reading the first and the last item shows that the whole range was written by the single
  // approval.
  EXPECT_EQ(value("/bulk", "K0"), "v0");
  EXPECT_EQ(value("/bulk", "K499"), "v499");
}

TEST_P(Approvals, OpeningNeedsTheRightForEveryItem) {
  // May write and list, but not delete, and only in the folder /app itself. GONE is placed in that
  // folder so that the deletion below is refused for the missing action and not for the path.
  const Actor narrow = actorWith({Rule{{"secrets:write", "secrets:list"}, {"web"}, {"prod"}, {"/app"}}}, "narrow");
  put("/app", "GONE", "x", "prod");
  // The first item is within the actor's rights and the second is not. One item out of reach
  // refuses the whole request; the allowed part is not opened by itself.
  EXPECT_EQ(vault_->approvals().OpenChange(narrow, "web", "prod", {{"/app", "A", false, "1"}, {"/db", "B", false, "2"}})
                .error()
                .kind,
            ErrorKind::PermissionDenied);
  EXPECT_EQ(lastEntry().outcome, "denied");
  // A deletion needs the right to delete.
  EXPECT_EQ(vault_->approvals().OpenChange(narrow, "web", "prod", {{"/app", "GONE", true, ""}}).error().kind,
            ErrorKind::PermissionDenied);
  auto list = vault_->approvals().ListChanges(admin_, "web", "prod", "");
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  // The same item that was refused together with /db passes when it stands alone.
  EXPECT_TRUE(vault_->approvals().OpenChange(narrow, "web", "prod", {{"/app", "A", false, "1"}}));
}

// ---- approving ---------------------------------------------------------------------

TEST_P(Approvals, OpenApproveApplied) {
  put("/app", "DB_URL", "old", "prod");
  // The first path has a trailing slash on purpose: it must come back as /app and update the
  // secret written above, not create another one.
  const Change c = open({{"/app/", "DB_URL", false, "line one\nline two"}, {"/", "TOKEN", false, "t0k"}});
  EXPECT_TRUE(c.id.starts_with("chg_"));
  EXPECT_EQ(c.status, "open");
  EXPECT_EQ(c.author, "alice");
  EXPECT_EQ(c.required, 1);  // no policy: one approval
  EXPECT_NE(c.createdAt, 0);
  ASSERT_EQ(c.items.size(), 2u);
  EXPECT_EQ(c.items[0].path, "/app");
  EXPECT_TRUE(c.items[0].value.empty());
  EXPECT_TRUE(c.approvals.empty());
  // Kept before GetChange below, which adds a "show" entry of its own.
  Entry e = lastEntry();
  EXPECT_EQ(e.resource, "web/prod/change/" + c.id);
  EXPECT_EQ(e.action, "secrets:write");
  EXPECT_EQ(e.detail, "open DB_URL,TOKEN");

  // Values are never given back.
  auto shown = vault_->approvals().GetChange(bob_, c.id);
  ASSERT_TRUE(shown) << errorText(shown);
  for (const auto& item : shown->items) EXPECT_TRUE(item.value.empty());
  // Only the part before the line break is searched for, since JSON writes a line break as an
  // escape and the full value would not be found even if it were there.
  EXPECT_EQ(json::encode(*shown).find("line one"), std::string::npos);
  EXPECT_NE(json::encode(*shown).find("\"approvals\":[]"), std::string::npos);
  EXPECT_EQ(lastEntry().detail, "show");

  // Alice holds every right, including the one to approve, so this refusal comes from her being
  // the author.
  EXPECT_EQ(errorText(vault_->approvals().ApproveChange(alice_, c.id)),
            "permission denied: you cannot approve your own change request");
  EXPECT_EQ(lastEntry().outcome, "denied");

  auto applied = vault_->approvals().ApproveChange(bob_, c.id);
  ASSERT_TRUE(applied) << errorText(applied);
  EXPECT_EQ(applied->status, "applied");
  EXPECT_EQ(applied->approvals, std::vector<std::string>{"bob"});
  e = lastEntry();
  // Approving starts from an ID alone, and its resource is "change/" plus that ID. Opening was
  // audited under project and environment, which the caller had named.
  EXPECT_EQ(e.resource, "change/" + c.id);
  EXPECT_EQ(e.action, "secrets:approve");
  EXPECT_EQ(e.detail, "approve 1/1, applied 2 edits by alice");

  EXPECT_EQ(value("/app", "DB_URL"), "line one\nline two");
  EXPECT_EQ(value("/", "TOKEN"), "t0k");
  auto secret = vault_->secrets().GetSecret(admin_, Ref{"web", "prod", "/app", "DB_URL"}, 0, std::nullopt);
  ASSERT_TRUE(secret);
  // The direct write at the start was version 1, so the applied change adds version 2 and does not
  // replace the first.
  EXPECT_EQ(secret->version, 2);
  EXPECT_EQ(secret->createdBy, "alice");  // the author, not the approver

  EXPECT_EQ(errorText(vault_->approvals().ApproveChange(carol_, c.id)),
            "already exists: change request is already applied");
  EXPECT_EQ(errorText(vault_->approvals().RejectChange(carol_, c.id)),
            "already exists: change request is already applied");
  // The log now holds a denied attempt and refused calls on a closed request as well as successes,
  // and it must still verify as a whole.
  auto report = vault_->audit().VerifyAudit(admin_);
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->ok) << report->problem;
}

TEST_P(Approvals, DeletionsThroughAChange) {
  // Written before the policy is set, because "*" then refuses each direct write in prod.
  put("/", "LEGACY", "x", "prod");
  policy("prod", "*", 1);
  // A count of 1 is no exemption: any policy that covers the location closes it to direct changes,
  // deletions included.
  EXPECT_EQ(vault_->secrets().DeleteSecret(admin_, Ref{"web", "prod", "/", "LEGACY"}).error().kind,
            ErrorKind::NeedsApproval);
  const Change c = open({{"/", "LEGACY", true, ""}});
  EXPECT_TRUE(c.items[0].del);
  ASSERT_TRUE(vault_->approvals().ApproveChange(bob_, c.id));
  EXPECT_EQ(value("/", "LEGACY"), "not found: secret LEGACY");
  // The first write and the deletion are one version each.
  EXPECT_EQ(versions("/", "LEGACY"), 2);
  // A deleted secret cannot be deleted again through a request.
  EXPECT_EQ(errorText(vault_->approvals().OpenChange(alice_, "web", "prod", {{"/", "LEGACY", true, ""}})),
            "not found: secret LEGACY");
}

TEST_P(Approvals, TheCountComesFromThePoliciesAsTheyStand) {
  const Policy payments = policy("prod", "/payments/*", 2);
  policy("prod", "*", 1);
  policy("dev", "*", 9);  // another environment never counts
  EXPECT_EQ(vault_->secrets().SetSecret(admin_, Ref{"web", "prod", "/payments/card", "KEY"}, "x").error().message,
            "this location requires approval: open a change request instead");
  // Rollback names an environment and no path, yet it is held back as well, since it would
  // otherwise change guarded secrets without approval.
  EXPECT_EQ(vault_->secrets().Rollback(admin_, "web", "prod", fromUnixNanos(lastTS())).error().kind,
            ErrorKind::NeedsApproval);

  // The largest matching policy wins.
  EXPECT_EQ(open({{"/payments/card", "KEY", false, "k1"}}).required, 2);
  EXPECT_EQ(open({{"/payments", "KEY", false, "k1"}}).required, 2);  // "/payments/*" covers /payments too
  EXPECT_EQ(open({{"/paymentsx", "KEY", false, "k1"}}).required, 1);
  EXPECT_EQ(open({{"/web", "A", false, "1"}, {"/payments/a/b", "B", false, "2"}}).required, 2);
  const Change c = open({{"/payments/x", "KEY", false, "k2"}});

  auto first = vault_->approvals().ApproveChange(bob_, c.id);
  ASSERT_TRUE(first) << errorText(first);
  EXPECT_EQ(first->status, "open");
  EXPECT_EQ(lastEntry().detail, "approve 1/2");
  EXPECT_EQ(errorText(vault_->approvals().ApproveChange(bob_, c.id)),
            "already exists: you have already approved this request");

  // Raised after opening: the request needs more.
  policy("prod", "/payments/x", 3);
  // Three policies now match /payments/x, with counts 1, 2 and 3, and the largest is given. The
  // count is worked out on each call, not frozen when the request was opened.
  EXPECT_EQ(vault_->approvals().GetChange(admin_, c.id)->required, 3);
  auto second = vault_->approvals().ApproveChange(carol_, c.id);
  ASSERT_TRUE(second) << errorText(second);
  EXPECT_EQ(second->status, "open");
  EXPECT_EQ(lastEntry().detail, "approve 2/3");

  // Lowered: nothing happens until the next approval, which applies it.
  policy("prod", "/payments/x", 1);
  // With this policy gone, "*" and "/payments/x" still match, both with 1. The request already has
  // two approvals, more than it now needs, but a policy change by itself does not apply it.
  ASSERT_TRUE(vault_->approvals().DeletePolicy(admin_, payments.id));
  EXPECT_EQ(vault_->approvals().GetChange(admin_, c.id)->status, "open");
  EXPECT_EQ(value("/payments/x", "KEY"), "not found: secret KEY");
  // Admin steps in because bob and carol have already approved and alice is the author.
  auto third = vault_->approvals().ApproveChange(admin_, c.id);
  ASSERT_TRUE(third) << errorText(third);
  EXPECT_EQ(third->status, "applied");
  EXPECT_EQ(third->approvals, (std::vector<std::string>{"bob", "carol", "admin"}));
  // The first number is the approvals given, the second those needed now, so after a lowered
  // policy the first can be the larger one.
  EXPECT_EQ(lastEntry().detail, "approve 3/1, applied 1 edits by alice");
  EXPECT_EQ(value("/payments/x", "KEY"), "k2");
}

// A policy on a folder and what is under it guards both, for direct writes
// and deletions as for the count a change request needs.
TEST_P(Approvals, AFolderPatternGuardsTheFolderItself) {
  // Both secrets are written first, while direct writes are still allowed.
  put("/payments", "STRIPE_KEY", "old", "prod");
  put("/payments/card", "PIN", "old", "prod");
  policy("prod", "/payments/*", 2);
  policy("prod", "/a/*/b/*", 3);
  struct Case {
    std::string path;
    int64_t required;  // 0: a direct write passes
  };
  const std::string gate = "this location requires approval: open a change request instead";
  const Case cases[] = {
      {"/payments", 2}, {"/payments/card", 2}, {"/payments/a/b", 2}, {"/paymentsx", 0}, {"/payment", 0},
      {"/", 0},         {"/a/x/b", 3},         {"/a/x/b/c", 3},      {"/a/x", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(errorText(vault_->secrets().SetSecret(admin_, Ref{"web", "prod", c.path, "NEW"}, "v")),
              c.required > 0 ? gate : "");
    // A location without a policy still needs one approval when it is changed through a request,
    // so 0 in the table becomes 1 here.
    EXPECT_EQ(open({{c.path, "OTHER", false, "v"}}).required, std::max<int64_t>(c.required, 1));
  }
  EXPECT_EQ(vault_->secrets().DeleteSecret(admin_, Ref{"web", "prod", "/payments", "STRIPE_KEY"}).error().kind,
            ErrorKind::NeedsApproval);

  // The README's example: the change at /payments needs both approvals.
  const Change c = open({{"/payments", "STRIPE_KEY", false, "sk_live"}});
  auto first = vault_->approvals().ApproveChange(bob_, c.id);
  ASSERT_TRUE(first) << errorText(first);
  EXPECT_EQ(first->status, "open");
  // One approval of two leaves the stored value untouched; nothing is written until the count is
  // reached.
  EXPECT_EQ(value("/payments", "STRIPE_KEY"), "old");
  auto second = vault_->approvals().ApproveChange(carol_, c.id);
  ASSERT_TRUE(second) << errorText(second);
  EXPECT_EQ(second->status, "applied");
  EXPECT_EQ(value("/payments", "STRIPE_KEY"), "sk_live");
}

TEST_P(Approvals, ApprovingNeedsTheRightForEveryItem) {
  // Holds every action on secrets, but only at /app and below. The item in /db is out of reach,
  // and that closes the whole request to this actor: approving, showing and rejecting are all
  // refused.
  const Actor appOnly = actorWith({Rule{{"secrets:*"}, {"web"}, {"prod"}, {"/app", "/app/*"}}}, "app-only");
  const Change c = open({{"/app", "A", false, "1"}, {"/db", "B", false, "2"}});
  EXPECT_EQ(vault_->approvals().ApproveChange(appOnly, c.id).error().kind, ErrorKind::PermissionDenied);
  EXPECT_EQ(vault_->approvals().GetChange(appOnly, c.id).error().kind, ErrorKind::PermissionDenied);
  EXPECT_EQ(vault_->approvals().RejectChange(appOnly, c.id).error().kind, ErrorKind::PermissionDenied);
  EXPECT_EQ(vault_->approvals().GetChange(admin_, c.id)->status, "open");
}

TEST_P(Approvals, AMovedBaseVersionRefusesTheApproval) {
  // The request opened next is based on version 1. The direct write after it makes version 2, so
  // applying the request would overwrite a change its author never saw.
  put("/free", "A", "1", "prod");
  const Change c = open({{"/free", "A", false, "2"}});
  put("/free", "A", "direct", "prod");  // no policy covers /free
  EXPECT_EQ(errorText(vault_->approvals().ApproveChange(bob_, c.id)),
            "already exists: A changed after this request was opened; open a new one");
  const Entry e = lastEntry();
  // The caller had the right to approve, so the outcome is "error" and not "denied".
  EXPECT_EQ(e.outcome, "error");
  EXPECT_EQ(e.detail, "already exists: A changed after this request was opened; open a new one");
  auto after = vault_->approvals().GetChange(admin_, c.id);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, "open");
  EXPECT_TRUE(after->approvals.empty());
  EXPECT_EQ(value("/free", "A"), "direct");

  // A secret created by another applied request moves the base too.
  const Change first = open({{"/new", "B", false, "one"}});
  // Both requests are opened while B does not exist. Applying the first creates version 1, so the
  // second no longer starts from the state it was opened on.
  const Change second = open({{"/new", "B", false, "two"}});
  ASSERT_TRUE(vault_->approvals().ApproveChange(bob_, first.id));
  EXPECT_EQ(errorText(vault_->approvals().ApproveChange(bob_, second.id)),
            "already exists: B changed after this request was opened; open a new one");
}

TEST_P(Approvals, AFailingItemRollsBackTheWholeApproval) {
  policy("prod", "/pay*", 2);
  put("/free", "B", "1", "prod");
  const Change c = open({{"/pay", "A", false, "a"}, {"/free", "B", false, "b"}});
  // /free has no policy, but /pay needs 2, and the larger count holds for the whole request. That
  // leaves room for a direct write to B between the two approvals.
  ASSERT_EQ(c.required, 2);
  ASSERT_TRUE(vault_->approvals().ApproveChange(bob_, c.id));
  put("/free", "B", "moved", "prod");
  EXPECT_EQ(errorText(vault_->approvals().ApproveChange(carol_, c.id)),
            "already exists: B changed after this request was opened; open a new one");
  auto after = vault_->approvals().GetChange(admin_, c.id);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, "open");
  // Bob's approval was stored by an earlier call and stays. Carol's belongs to the failed call and
  // is undone together with the writes.
  EXPECT_EQ(after->approvals, std::vector<std::string>{"bob"});
  EXPECT_EQ(versions("/pay", "A"), 0);  // the first item was not written either
}

TEST_P(Approvals, AnAlteredItemDoesNotApply) {
  put("/", "A", "1", "prod");
  // The %s is filled in by message() with the name of the item that failed.
  const std::string altered =
      "already exists: the stored item for %s does not match this change request: it was altered in the database, "
      "or the request was opened by an earlier release; reject it and open a new one";
  const auto message = [&](std::string_view name) {
    std::string m = altered;
    return m.replace(m.find("%s"), 2, name);
  };
  {
    // The delete flag turned on: the associated data no longer matches.
    const Change c = open({{"/", "A", false, "2"}});
    tamper("UPDATE change_items SET del=1 WHERE request_id=?", {c.id});
    EXPECT_EQ(errorText(vault_->approvals().ApproveChange(bob_, c.id)), message("A"));
    // Had the altered flag been obeyed, the secret would be gone; it still has its first value.
    EXPECT_EQ(value("/", "A"), "1");
  }
  {
    // One item's sealed value copied over another's.
    const Change c = open({{"/", "X", false, "x"}, {"/", "Y", false, "y"}});
    tamper("UPDATE change_items SET ciphertext=(SELECT ciphertext FROM change_items WHERE request_id=? AND idx=0)"
           " WHERE request_id=? AND idx=1",
           {c.id, c.id});
    EXPECT_EQ(errorText(vault_->approvals().ApproveChange(bob_, c.id)), message("Y"));
    // X itself was not altered and comes first, but the failure on Y must leave it unwritten too.
    EXPECT_EQ(versions("/", "X"), 0);
    EXPECT_EQ(vault_->approvals().GetChange(admin_, c.id)->approvals.size(), 0u);
  }
}

// ---- rejecting and listing ----------------------------------------------------------------

TEST_P(Approvals, Rejecting) {
  const Actor viewer = actorWith({Rule{{"secrets:list"}, {"*"}, {"*"}, {"*"}}}, "viewer");
  const Change withdrawn = open({{"/", "A", false, "secret-a"}});
  const Change refused = open({{"/", "B", false, "secret-b"}});
  EXPECT_EQ(vault_->approvals().RejectChange(viewer, refused.id).error().kind, ErrorKind::PermissionDenied);
  // The action checked and audited depends on who rejects: an author withdrawing their own request
  // needs secrets:write, anyone else secrets:approve.
  ASSERT_TRUE(vault_->approvals().RejectChange(alice_, withdrawn.id));  // the author withdraws
  EXPECT_EQ(lastEntry().action, "secrets:write");
  EXPECT_EQ(lastEntry().detail, "reject");
  ASSERT_TRUE(vault_->approvals().RejectChange(bob_, refused.id));
  EXPECT_EQ(lastEntry().action, "secrets:approve");

  EXPECT_EQ(errorText(vault_->approvals().RejectChange(bob_, refused.id)),
            "already exists: change request is already rejected");
  EXPECT_EQ(errorText(vault_->approvals().ApproveChange(bob_, withdrawn.id)),
            "already exists: change request is already rejected");
  // Rejecting clears the sealed values, so a secret that was turned down does not stay in the
  // table. Both requests of this test are rejected, hence no item may have a ciphertext left.
  auto sealed = direct().query("SELECT COUNT(*) FROM change_items WHERE ciphertext IS NOT NULL");
  ASSERT_TRUE(sealed);
  EXPECT_EQ((*sealed)[0].integer(0), 0);
  EXPECT_EQ(versions("/", "A"), 0);
}

TEST_P(Approvals, Listing) {
  const Actor appOnly = actorWith({Rule{{"secrets:list"}, {"web"}, {"prod"}, {"/app"}}}, "app-only");
  const Change a = open({{"/app", "A", false, "1"}});
  const Change b = open({{"/db", "B", false, "2"}});
  const Change c = open({{"/app", "C", false, "3"}});
  ASSERT_TRUE(vault_->approvals().ApproveChange(bob_, a.id));
  ASSERT_TRUE(vault_->approvals().RejectChange(alice_, b.id));
  // Set only now, since the request for A had to be applied by a single approval. It also shows
  // below that listing gives the count by present policies: the open request for C started at 1
  // and is listed with 4.
  policy("prod", "/app", 4);

  const auto ids = [&](const Actor& who, std::string_view status) {
    std::vector<std::string> out;
    auto list = vault_->approvals().ListChanges(who, "web", "prod", status);
    EXPECT_TRUE(list) << errorText(list);
    if (list)
      for (const Change& ch : *list) out.push_back(ch.id);
    return out;
  };
  // Newest first.
  EXPECT_EQ(ids(admin_, ""), (std::vector<std::string>{c.id, b.id, a.id}));
  EXPECT_EQ(lastEntry().detail, "list count=3");
  EXPECT_EQ(lastEntry().resource, "web/prod/change");
  EXPECT_EQ(ids(admin_, "open"), std::vector<std::string>{c.id});
  EXPECT_EQ(ids(admin_, "applied"), std::vector<std::string>{a.id});
  EXPECT_EQ(ids(admin_, "rejected"), std::vector<std::string>{b.id});
  // The status is compared exactly, with case. An unknown one gives an empty list and not an
  // error.
  EXPECT_TRUE(ids(admin_, "OPEN").empty());
  EXPECT_TRUE(ids(admin_, "pending").empty());
  // A request out of the actor's reach is left out without an error, unlike GetChange, which
  // refuses it.
  EXPECT_EQ(ids(appOnly, ""), (std::vector<std::string>{c.id, a.id}));  // /db is not its to see
  EXPECT_TRUE(vault_->approvals().ListChanges(admin_, "web", "dev", "")->empty());
  EXPECT_EQ(vault_->approvals().ListChanges(admin_, "web", "prod", "open")->front().required, 4);
  EXPECT_EQ(errorText(vault_->approvals().ListChanges(admin_, "nope", "prod", "")), "not found: project nope");
}

TEST_P(Approvals, ListingStopsAt200) {
  std::string first;
  for (int i = 0; i < 201; ++i) {
    // Many open requests may name the same secret; the check for duplicates applies within one
    // request only.
    const Change c = open({{"/", "K", false, std::to_string(i)}}, "dev");
    if (i == 0) first = c.id;
  }
  auto list = vault_->approvals().ListChanges(admin_, "web", "dev", "open");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 200u);
  EXPECT_EQ(list->front().items.size(), 1u);
  for (const Change& c : *list) EXPECT_NE(c.id, first);  // the oldest is the one left out
}

TEST_P(Approvals, UnknownRequests) {
  const Actor scoped = actorWith({Rule{{"secrets:*"}, {"web"}, {"*"}, {"*"}}}, "scoped");
  EXPECT_EQ(errorText(vault_->approvals().GetChange(admin_, "chg_nope")), "not found: change request chg_nope");
  EXPECT_EQ(errorText(vault_->approvals().ApproveChange(admin_, "chg_nope")), "not found: change request chg_nope");
  EXPECT_EQ(errorText(vault_->approvals().RejectChange(admin_, "chg_nope")), "not found: change request chg_nope");
  // This actor has all rights on secrets, but in web only. For an unknown ID there is no project
  // to judge by, so the call is refused, and the answer does not tell whether the ID exists.
  EXPECT_EQ(vault_->approvals().GetChange(scoped, "chg_nope").error().kind, ErrorKind::PermissionDenied);
  EXPECT_EQ(lastEntry().resource, "change/chg_nope");
}

// ---- two servers on one database ---------------------------------------------------------

class SharedApprovals : public Approvals {};
// A suite of its own, because the race needs a store that two vaults can have open at once. The
// tests inherited from the fixture's name are not repeated here, only those declared for
// SharedApprovals.
INSTANTIATE_TEST_SUITE_P(Stores, SharedApprovals, ::testing::Values("postgres"), storeName);

// The last slot of a request approved through two vaults at once: it is
// applied exactly once, every item gets exactly one new version, and the
// other approval is told the request is already applied.
TEST_P(SharedApprovals, TwoApproversRaceForTheLastSlot) {
  // Stands in for the second server: the same database, opened with the same unseal key, but a
  // separate Vault object that shares no memory locks with the first.
  auto second = Vault::Open(location_, boot_.unsealKey);
  ASSERT_TRUE(second) << second.error().message;
  policy("prod", "*", 2);
  // Whether two threads really overlap is up to the scheduler, so the race is run several times.
  constexpr int kRounds = 6, kItems = 20;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<ChangeItem> items;
    // The round is part of the name, so each round creates new secrets and the check for exactly
    // one version stays valid.
    for (int i = 0; i < kItems; ++i)
      items.push_back({"/race", "R" + std::to_string(round) + "_" + std::to_string(i), false, "v"});
    const Change c = open(items);
    // Takes the first of the two slots, which leaves a single one for the threads to compete for.
    ASSERT_TRUE(vault_->approvals().ApproveChange(bob_, c.id));

    std::barrier start(2);
    // Each thread writes only its own element, so no lock is needed; the elements are read after
    // both threads have been joined.
    Result<Change> results[2];
    Vault* vaults[2] = {vault_.get(), second->get()};
    // Neither is the author nor bob, so the loser can only be refused because the request is
    // already closed.
    const Actor* approvers[2] = {&carol_, &admin_};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
      threads.emplace_back([&, t] {
        // Holds each thread until both have arrived, so that the approvals start as close together
        // as possible.
        start.arrive_and_wait();
        results[t] = vaults[t]->approvals().ApproveChange(*approvers[t], c.id);
      });
    for (auto& th : threads) th.join();

    const int applied = (results[0] ? 1 : 0) + (results[1] ? 1 : 0);
    EXPECT_EQ(applied, 1) << errorText(results[0]) << " / " << errorText(results[1]);
    for (const auto& r : results) {
      if (!r) {
        EXPECT_EQ(r.error().message, "already exists: change request is already applied");
      }
    }
    // Applying the change twice would leave two versions of an item.
    for (const auto& item : items) EXPECT_EQ(versions(item.path, item.name), 1) << item.name;
    auto shown = (*second)->approvals().GetChange(admin_, c.id);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->status, "applied");
    // Bob and the winner. The losing approval must not be recorded.
    EXPECT_EQ(shown->approvals.size(), 2u);
  }
  // Both vaults have been adding entries to the same log, partly at the same moment, and the
  // result must still verify.
  auto report = vault_->audit().VerifyAudit(admin_);
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->ok) << report->problem;
}

}  // namespace
}  // namespace cv::vault::test
