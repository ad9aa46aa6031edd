// The live secrets beside the versions (the newest version of every secret
// that is not a tombstone): kept by every writer, filled from the versions
// on an older vault, and read by listings on a snapshot outside the vault
// lock, each listing one state of the store however the writers go on.
#include <algorithm>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/cases.h"
#include "vault/core/audit_log.h"
#include "vault/core/core.h"
#include "vault/fixture.h"
#include "vault/secrets/approvals.h"
#include "vault/secrets/secrets.h"

namespace cv::vault::test {
namespace {

using ::cv::test::errorText;
using namespace std::chrono_literals;

class LiveSecrets : public VaultTest {
 protected:
  void SetUp() override {
    VaultTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(vault_->secrets().CreateProject(admin_, "web", {"dev", "prod"}));
  }

  static Ref at(std::string path, std::string name, std::string env = "prod") {
    return Ref{"web", std::move(env), std::move(path), std::move(name)};
  }
  void set(const Ref& ref, std::string_view value) {
    auto v = vault_->secrets().SetSecret(admin_, ref, value);
    EXPECT_TRUE(v) << errorText(v);
  }
  // `count` secrets S000.. at `path` of prod with `value`, in one transaction.
  void fill(std::string_view path, int count, std::string_view value) {
    auto r = vault_->core().envelope().system([&](core::Tx& tx) -> Result<void> {
      auto key = vault_->core().keys().projectKey(tx, "web");
      if (!key) return fail(key.error());
      for (int i = 0; i < count; ++i)
        if (auto w = writeVersion(tx, key->first, key->second, value, at(std::string(path), fmt::format("S{:03}", i)),
                                  "loader");
            !w)
          return fail(w.error());
      return {};
    });
    ASSERT_TRUE(r) << r.error().message;
  }
  // "env path name@version" lines in byte order: of the table of live
  // secrets, and the same worked out from the versions.
  std::string liveTable() {
    return lines("SELECT env, path, name, version FROM live_secrets");
  }
  std::string fromVersions() {
    return lines(
        "SELECT s.env, s.path, s.name, s.version FROM secrets s WHERE s.deleted=0 AND s.version=(SELECT MAX(n.version)"
        " FROM secrets n WHERE n.project_id=s.project_id AND n.env=s.env AND n.path=s.path AND n.name=s.name)");
  }
  // The same with the size of each sealed value and when and by whom it
  // was written, which listings without values answer from the table.
  std::string liveDetails() {
    return rowsText("SELECT env, path, name, version, sealed_size, created_at, created_by FROM live_secrets");
  }
  std::string detailsFromVersions() {
    return rowsText(
        "SELECT s.env, s.path, s.name, s.version, length(s.ciphertext), s.created_at, s.created_by FROM secrets s"
        " WHERE s.deleted=0 AND s.version=(SELECT MAX(n.version) FROM secrets n WHERE n.project_id=s.project_id"
        " AND n.env=s.env AND n.path=s.path AND n.name=s.name)");
  }
  std::string rowsText(std::string_view sql) {
    auto rows = direct().query(sql);
    EXPECT_TRUE(rows) << errorText(rows);
    std::vector<std::string> out;
    if (rows)
      for (const auto& r : *rows) {
        std::vector<std::string> cells;
        for (std::size_t i = 0; i < r.size(); ++i) cells.push_back(r.text(i));
        out.push_back(fmt::format("{}", fmt::join(cells, " ")));
      }
    std::sort(out.begin(), out.end());
    return fmt::format("{}", fmt::join(out, "\n"));
  }
  std::string lines(std::string_view sql) {
    auto rows = direct().query(sql);
    EXPECT_TRUE(rows) << errorText(rows);
    std::vector<std::string> out;
    if (rows)
      for (const auto& r : *rows) out.push_back(fmt::format("{} {} {}@{}", r.text(0), r.text(1), r.text(2), r.integer(3)));
    std::sort(out.begin(), out.end());
    return fmt::format("{}", fmt::join(out, "\n"));
  }
  // "name=value@version ..." of a listing, now or as of a time (which is
  // read from the versions).
  std::string listing(const std::string& path, std::optional<int64_t> asOf = std::nullopt, std::string env = "prod") {
    auto l = vault_->secrets().ListSecrets(admin_, at(path, "", std::move(env)), true, asInstant(asOf));
    if (!l) return l.error().message;
    std::string out;
    for (const auto& s : *l) out += fmt::format("{}{}={}@{}", out.empty() ? "" : " ", s.name, s.value, s.version);
    return out;
  }
  // The values of the rest of an open listing.
  std::vector<std::string> rest(Listing& listing) {
    std::vector<std::string> values;
    for (;;) {
      auto next = listing.next();
      EXPECT_TRUE(next) << errorText(next);
      if (!next || !*next) return values;
      values.push_back((*next)->value);
    }
  }
  std::vector<std::string> auditTail(int n) {
    auto rows = direct().query(
        "SELECT action, resource, outcome, detail FROM audit ORDER BY seq DESC LIMIT " + std::to_string(n));
    std::vector<std::string> out;
    if (rows)
      for (const auto& r : *rows) out.insert(out.begin(), fmt::format("{} {} {} {}", r.text(0), r.text(1), r.text(2), r.text(3)));
    return out;
  }
};
CV_VAULT_STORES(LiveSecrets);

// Every way a version is written keeps the table as the versions say, and
// a listing of the present (from the table) equals the state as of the
// newest instant (from the versions).
TEST_P(LiveSecrets, KeptByEveryWriter) {
  Actor alice = actorWith({Rule{{"*"}, {"*"}, {"*"}, {"*"}}}, "alice");
  Actor bob = actorWith({Rule{{"*"}, {"*"}, {"*"}, {"*"}}}, "bob");
  int64_t early = 0;
  struct Step {
    std::string what;
    std::function<void()> run;
  };
  const std::vector<Step> steps = {
      {"writes",
       [&] {
         for (const char* name : {"A", "B", "C"}) set(at("/", name), "one");
         set(at("/app", "A"), "one");
         set(at("/", "A", "dev"), "dev");
         early = lastTS();
         set(at("/", "A"), "two");
       }},
      {"deletes",
       [&] {
         ASSERT_TRUE(vault_->secrets().DeleteSecret(admin_, at("/", "B")));
         ASSERT_TRUE(vault_->secrets().DeleteSecret(admin_, at("/app", "A")));
         set(at("/", "D"), "new");
       }},
      {"a rollback",
       [&] {
         auto r = vault_->secrets().Rollback(admin_, "web", "prod", fromUnixNanos(early));
         ASSERT_TRUE(r) << errorText(r);
         EXPECT_EQ(*r, 4);  // A back to one, B and /app/A back, D deleted
       }},
      {"a change request",
       [&] {
         auto c = vault_->approvals().OpenChange(
             alice, "web", "prod", {{"/", "A", false, "three"}, {"/", "C", true, ""}, {"/x", "E", false, "e"}});
         ASSERT_TRUE(c) << errorText(c);
         auto applied = vault_->approvals().ApproveChange(bob, c->id);
         ASSERT_TRUE(applied) << errorText(applied);
         EXPECT_EQ(applied->status, "applied");
       }},
      {"system work", [&] { fill("/", 3, "filled"); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.run();
    if (HasFatalFailure()) return;
    EXPECT_EQ(liveTable(), fromVersions());
    EXPECT_EQ(liveDetails(), detailsFromVersions());
    for (const char* path : {"/", "/app", "/x"}) EXPECT_EQ(listing(path), listing(path, lastTS())) << path;
  }
  EXPECT_EQ(liveTable(),
            "dev / A@1\nprod / A@4\nprod / B@3\nprod / S000@1\nprod / S001@1\nprod / S002@1\nprod /app A@3\n"
            "prod /x E@1");
}

// A vault from before the table gets it filled from its versions.
TEST_P(LiveSecrets, FilledOnAnOlderVault) {
  set(at("/", "A"), "a1");
  set(at("/", "A"), "a2");
  set(at("/", "B"), "b");
  set(at("/deep/er", "C"), "c");
  set(at("/", "A", "dev"), "d");
  ASSERT_TRUE(vault_->secrets().DeleteSecret(admin_, at("/", "B")));
  const std::string before = fromVersions();
  const std::string details = detailsFromVersions();
  ASSERT_TRUE(direct().exec("DROP TABLE live_secrets"));
  ASSERT_TRUE(direct().exec("UPDATE meta SET v='11' WHERE k='schema'"));
  reopen();
  EXPECT_EQ(liveTable(), before);
  EXPECT_EQ(liveDetails(), details);
  EXPECT_EQ(liveTable(), "dev / A@1\nprod / A@2\nprod /deep/er C@1");
  EXPECT_EQ(listing("/"), "A=a2@2");
  if (GetParam() == "postgres") {
    auto index = direct().queryRow("SELECT COUNT(*) FROM pg_indexes WHERE indexname='live_secrets_bytes' AND schemaname=current_schema()");
    ASSERT_TRUE(index && *index);
    EXPECT_EQ((**index).integer(0), 1);
  }
}

// Names come in byte order across the pages of a listing, on every store.
TEST_P(LiveSecrets, ListingsInByteOrderOverManyPages) {
  std::vector<std::string> names;
  for (int i = 0; i < 220; ++i)  // more than a page of the names
    for (const char* prefix : {"a", "B", "_", "Z", "b."}) names.push_back(fmt::format("{}{}", prefix, i));
  auto wrote = vault_->core().envelope().system([&](core::Tx& tx) -> Result<void> {
    auto key = vault_->core().keys().projectKey(tx, "web");
    if (!key) return fail(key.error());
    for (const auto& name : names)
      if (auto w = writeVersion(tx, key->first, key->second, name, at("/", name), "loader"); !w) return fail(w.error());
    return {};
  });
  ASSERT_TRUE(wrote) << wrote.error().message;
  std::sort(names.begin(), names.end());
  auto open = vault_->secrets().OpenListing(admin_, at("/", ""), true, std::nullopt);
  ASSERT_TRUE(open) << errorText(open);
  EXPECT_EQ(open->count(), 1100);
  EXPECT_EQ(rest(*open), names);  // each value is its name
  EXPECT_EQ(auditTail(1), std::vector<std::string>{"secrets:read web/prod/ ok count=1100 values=true"});
}

// A listing open before a change of many secrets at once is read whole from
// the state before it, though most of its pages are read after.
TEST_P(LiveSecrets, AListingIsOneState) {
  const int64_t start = lastTS();
  fill("/", 150, "before");
  Actor alice = actorWith({Rule{{"*"}, {"*"}, {"*"}, {"*"}}}, "alice");
  Actor bob = actorWith({Rule{{"*"}, {"*"}, {"*"}, {"*"}}}, "bob");
  struct Case {
    std::string what;
    std::function<void()> change;  // changes every one of the 150
  };
  const std::vector<Case> cases = {
      {"a rollback",
       [&] {
         ASSERT_TRUE(vault_->secrets().Rollback(admin_, "web", "prod", fromUnixNanos(start)));
       }},
      {"a change request",
       [&] {
         std::vector<ChangeItem> items;
         for (int i = 0; i < 150; ++i) items.push_back({"/", fmt::format("S{:03}", i), false, "after"});
         auto c = vault_->approvals().OpenChange(alice, "web", "prod", std::move(items));
         ASSERT_TRUE(c) << errorText(c);
         ASSERT_TRUE(vault_->approvals().ApproveChange(bob, c->id));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto before = vault_->secrets().OpenListing(admin_, at("/", ""), true, std::nullopt);
    ASSERT_TRUE(before) << errorText(before);
    auto first = before->next();
    ASSERT_TRUE(first && *first) << errorText(first);
    const std::string was = (*first)->value;
    c.change();
    if (HasFatalFailure()) return;
    std::vector<std::string> values = rest(*before);
    values.insert(values.begin(), was);
    EXPECT_EQ(values.size(), 150u);
    EXPECT_EQ(std::set<std::string>(values.begin(), values.end()).size(), 1u) << "a torn listing";
    // The next listing sees the change, whole.
    auto after = vault_->secrets().OpenListing(admin_, at("/", ""), true, std::nullopt);
    ASSERT_TRUE(after) << errorText(after);
    const std::vector<std::string> now = rest(*after);
    EXPECT_EQ(now.size(), c.what == "a rollback" ? 0u : 150u);
    EXPECT_LE(std::set<std::string>(now.begin(), now.end()).size(), 1u);
    if (c.what == "a rollback") fill("/", 150, "before");
  }
}

// Listings taken while a writer keeps changing every secret at once (each
// round one transaction giving all of them the round's value) each show
// one round whole: all their secrets, with one value and one version.
TEST_P(LiveSecrets, ListingsDuringWritesAreEachOneState) {
  constexpr int kSecrets = 200;  // more than one page, with values or without
  fill("/", kSecrets, "0");
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::thread writer([&] {
    for (int round = 1; !stop && round < 10000; ++round) {
      fill("/", kSecrets, std::to_string(round));
      if (HasFatalFailure()) return;
      rounds = round;
      // Room for the listings' audit entries between the rounds.
      std::this_thread::sleep_for(2ms);
    }
  });
  struct Join {
    std::atomic<bool>& stop;
    std::thread& writer;
    ~Join() {
      stop = true;
      writer.join();
    }
  } join{stop, writer};
  int listings = 0;
  std::set<std::string> seen;
  for (const auto end = std::chrono::steady_clock::now() + 5s;
       (listings < 20 || rounds < 3) && std::chrono::steady_clock::now() < end; ++listings) {
    for (bool values : {true, false}) {
      auto l = vault_->secrets().ListSecrets(admin_, at("/", ""), values, std::nullopt);
      ASSERT_TRUE(l) << errorText(l);
      ASSERT_EQ(l->size(), static_cast<std::size_t>(kSecrets));
      std::set<std::string> valuesSeen;
      std::set<int64_t> versions;
      for (const Secret& s : *l) {
        valuesSeen.insert(s.value);
        versions.insert(s.version);
      }
      EXPECT_EQ(versions.size(), 1u) << "a torn listing, versions " << fmt::format("{}", fmt::join(versions, ","));
      if (values) {
        EXPECT_EQ(valuesSeen.size(), 1u) << "a torn listing, values " << fmt::format("{}", fmt::join(valuesSeen, ","));
        seen.insert(*valuesSeen.begin());
      }
    }
  }
  stop = true;
  EXPECT_GE(rounds, 3);
  EXPECT_GE(seen.size(), 2u) << "the listings never saw a write";
}

// Listings whose answers are taken slowly hold no read connection between
// their reads: many more of them than there are read connections stay
// open together while the log is verified, and each is still one state.
TEST_P(LiveSecrets, SlowListingsHoldNoReadConnection) {
  fill("/", 300, "before");
  std::vector<Listing> open;
  for (int i = 0; i < 40; ++i) {
    auto l = vault_->secrets().OpenListing(admin_, at("/", ""), true, std::nullopt);
    ASSERT_TRUE(l) << errorText(l);
    auto first = l->next();
    ASSERT_TRUE(first && *first) << errorText(first);
    open.push_back(std::move(*l));
  }
  fill("/", 300, "after");
  auto report = vault_->audit().VerifyAudit(admin_);
  ASSERT_TRUE(report) << errorText(report);
  EXPECT_TRUE(report->ok);
  for (Listing& l : open) {
    const std::vector<std::string> values = rest(l);
    EXPECT_EQ(values.size(), 299u);
    EXPECT_EQ(std::set<std::string>(values.begin(), values.end()), std::set<std::string>{"before"});
  }
}

// A rollback planned on its snapshot while a write to its environment is
// queued ahead of it plans again under the lock: the secret that write
// made, absent at the time, is deleted too.
TEST_P(LiveSecrets, ARollbackPlansAgainAfterAWriteAheadOfIt) {
  set(at("/", "A"), "a1");
  const int64_t t = lastTS();
  set(at("/", "A"), "a2");
  std::future<Result<int64_t>> rollback;
  std::future<Result<int64_t>> write;
  whileLocked([&] {
    write = std::async(std::launch::async, [&] { return vault_->secrets().SetSecret(admin_, at("/", "LATE"), "x"); });
    for (auto until = std::chrono::steady_clock::now() + 20s;
         vault_->core().envelope().queuedOperations() < 1 && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(1ms);
    rollback = std::async(std::launch::async, [&] {
      return vault_->secrets().Rollback(admin_, "web", "prod", fromUnixNanos(t));
    });
    for (auto until = std::chrono::steady_clock::now() + 20s;
         vault_->core().envelope().queuedOperations() < 2 && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(1ms);
  });
  auto wrote = write.get();
  ASSERT_TRUE(wrote) << errorText(wrote);
  auto changed = rollback.get();
  ASSERT_TRUE(changed) << errorText(changed);
  EXPECT_EQ(*changed, 2);
  EXPECT_EQ(listing("/"), "A=a1@3");
  EXPECT_EQ(liveTable(), fromVersions());
}

// A value that no longer opens, met after the listing was audited, ends it
// and is audited in an entry of its own.
TEST_P(LiveSecrets, AFailureAfterTheListingBeganIsAudited) {
  fill("/", 100, "v");
  ASSERT_TRUE(direct().exec(
      "UPDATE secrets SET ciphertext=(SELECT ciphertext FROM secrets WHERE name='S000') WHERE name='S090'"));
  auto open = vault_->secrets().OpenListing(admin_, at("/", ""), true, std::nullopt);
  ASSERT_TRUE(open) << errorText(open);
  int read = 0;
  Result<std::optional<Secret>> next = open->next();
  for (; next && *next; next = open->next()) ++read;
  EXPECT_EQ(read, 90);
  EXPECT_EQ(errorText(next), "crypto: decryption failed");
  EXPECT_EQ(auditTail(2), (std::vector<std::string>{"secrets:read web/prod/ ok count=100 values=true",
                                                    "secrets:read web/prod/ error internal error"}));
  // The listing read whole fails as a whole, audited once.
  EXPECT_EQ(listing("/"), "crypto: decryption failed");
  EXPECT_EQ(auditTail(1), std::vector<std::string>{"secrets:read web/prod/ error internal error"});
}

}  // namespace
}  // namespace cv::vault::test
