// Projects, environments, project keys, secret addresses, versioned secrets
// with as-of reads and rollback, and the approval gate.
#include <fmt/format.h>

#include "common/text.h"
#include "crypto/crypto.h"
#include "vault/fixture.h"
#include "vault/core/core.h"
#include "vault/secrets/gate.h"
#include "vault/secrets/secrets.h"
#include "support/cases.h"
#include "support/time.h"

namespace cv::vault::test {
namespace {

using ::cv::test::errorText;

using ::cv::test::kSecond;

// ---- addresses (no store needed) -------------------------------------------

TEST(SecretAddress, CleanPath) {
  // segment(n) is a slash and n letters, so n + 1 bytes: segment(254) is 255 bytes long, which is
  // the longest path accepted.
  const auto segment = [](std::size_t n) { return std::string("/").append(n, 'a'); };
  const std::string pathError = "invalid request: path must look like /app/db";
  struct Case {
    std::string in;
    std::string want;  // the clean path, or the error text
  };
  // The empty path stands for the root, and one trailing slash is dropped but two are not. The
  // length is judged before that slash goes: segment(254) + "/" is 256 bytes and refused, though
  // its clean form of 255 bytes would fit. The explicit length 6 on the NUL case keeps the NUL and
  // the x after it, which a plain C string would cut off.
  const Case cases[] = {
      {"", "/"},
      {"/", "/"},
      {"/app/db", "/app/db"},
      {"/app/db/", "/app/db"},
      {"/A-b_9/x", "/A-b_9/x"},
      {segment(254), segment(254)},              // 255 bytes
      {segment(253) + "/", segment(253)},        // 255 bytes with its slash
      {segment(255), pathError},                 // 256 bytes
      {segment(254) + "/", pathError},           // 256 bytes with its slash
      {"app", pathError},
      {"app/db", pathError},
      {"//", pathError},
      {"/app//db", pathError},
      {"/app/db//", pathError},
      {"/app.db", pathError},
      {"/app db", pathError},
      {"/app\n", pathError},
      {std::string("/app\0x", 6), pathError},
      {"/caf\xc3\xa9", pathError},
  };
  for (const auto& c : cases) {
    auto r = cleanPath(c.in);
    EXPECT_EQ(r ? *r : r.error().message, c.want) << c.in;
    if (!r) {
      // The message alone would not show that the error also carries the right kind, so failures
      // are checked for both.
      EXPECT_EQ(r.error().kind, ErrorKind::InvalidRequest);
    }
  }
}

TEST(SecretAddress, SecretNames) {
  const std::string nameError =
      "invalid request: secret name must start with a letter or _ and use letters, digits, _ . -";
  struct Case {
    std::string name;
    bool ok;
  };
  // Digits, dots and dashes are allowed, but not as the first character, so "1abc", ".env" and
  // "-a" fail while "A.b-c" passes. The limit is 255 bytes: 255 letters pass and 256 do not.
  const Case cases[] = {
      {"_x", true},        {"A.b-c", true},     {"DB_URL", true},  {"z", true},
      {std::string(255, 'a'), true},            {std::string(256, 'a'), false},
      {"1abc", false},     {".env", false},     {"", false},       {"-a", false},
      {"a b", false},      {"a/b", false},      {"a\n", false},    {"caf\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    Ref ref{"web", "prod", "/app/", c.name};
    auto r = ref.clean(true);
    // errorText gives an empty string for a success, so good and bad names can share one
    // comparison.
    EXPECT_EQ(errorText(r), c.ok ? "" : nameError) << c.name;
    // Without the name check only the path matters.
    Ref listing{"web", "prod", "/app/", c.name};
    // clean rewrites the Ref in place, turning "/app/" into "/app". A fresh Ref is used here so
    // that the path check below sees the work of this call and not of the clean(true) above.
    EXPECT_TRUE(listing.clean(false)) << c.name;
    EXPECT_EQ(listing.path, "/app");
  }
}

TEST(SecretAddress, Resource) {
  struct Case {
    Ref ref;
    std::string want;
  };
  // The root's slash is not doubled before a name, so "/" and DB_URL give web/prod/DB_URL. Without
  // a name the root keeps its slash, as web/prod/, while a deeper path ends without one. Audit
  // entries carry these same strings.
  const Case cases[] = {
      {{"web", "prod", "/", "DB_URL"}, "web/prod/DB_URL"},
      {{"web", "prod", "/app", "DB_URL"}, "web/prod/app/DB_URL"},
      {{"web", "prod", "/app/db", "X"}, "web/prod/app/db/X"},
      {{"web", "prod", "/", ""}, "web/prod/"},
      {{"web", "prod", "/app", ""}, "web/prod/app"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.ref.resource(), c.want);
}

TEST(SecretAddress, AssociatedData) {
  const Bytes aad = secretAAD("proj_0123", "prod", "/app", "DB_URL", 3);
  using namespace std::string_literals;
  // The fields are joined by NUL bytes, so the s suffix is needed to keep the text past the first
  // NUL. The final "3" is its own literal because "\03" would be read as a single octal escape,
  // one byte of value 3, and not as a NUL followed by a digit.
  const std::string want = "cindervale/secret/v1\0proj_0123\0prod\0/app\0DB_URL\0" "3"s;
  EXPECT_EQ(std::string(aad.begin(), aad.end()), want);
  // Versions 13 and 3 end in the same digit, so this would catch a version that is cut short when
  // it is written into the data.
  EXPECT_NE(secretAAD("proj_0123", "prod", "/app", "DB_URL", 13), secretAAD("proj_0123", "prod", "/app", "DB_URL", 3));
}

// ---- the vault ---------------------------------------------------------------

class Secrets : public VaultTest {
 protected:
  void SetUp() override {
    VaultTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before vault_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // The tests start from project web with dev and prod. Its creation also leaves an audit entry,
    // which tests that count entries from the beginning must allow for.
    auto p = vault_->secrets().CreateProject(admin_, "web", {"dev", "prod"});
    ASSERT_TRUE(p) << p.error().message;
  }

  // The path is passed on as given, not cleaned, so a test can hand in "/app/" and see how the
  // vault treats it.
  static Ref at(std::string path, std::string name, std::string env = "prod") {
    return Ref{"web", std::move(env), std::move(path), std::move(name)};
  }
  // The project's id and key as the keys open them, inside system work.
  Result<std::pair<std::string, SecretBytes>> projectKey(std::string_view name) {
    // The result starts as an error, so a run that never reached the lambda could not look like a
    // key that was read.
    Result<std::pair<std::string, SecretBytes>> key = fail(Error::internal("not read"));
    auto r = vault_->core().envelope().system([&](core::Tx& tx) -> Result<void> {
      // A failed lookup is kept in key while the lambda itself reports success. That way r tells
      // only whether the system work ran, and the lookup's own error reaches the caller unchanged.
      key = vault_->core().keys().projectKey(tx, name);
      return {};
    });
    if (!r) return fail(r.error());
    return key;
  }
  int64_t set(const Ref& ref, std::string_view value) {
    auto v = vault_->secrets().SetSecret(admin_, ref, value);
    EXPECT_TRUE(v) << v.error().message;
    // 0 marks a failed write; it cannot be mistaken for a real version because those start at 1.
    // ASSERT_TRUE is not possible here, as it needs a function that returns void.
    return v ? *v : 0;
  }
  void del(const Ref& ref) {
    auto r = vault_->secrets().DeleteSecret(admin_, ref);
    EXPECT_TRUE(r) << r.error().message;
  }
  // The value read back, or the error text.
  std::string read(const Ref& ref, int64_t version = 0, std::optional<int64_t> asOf = std::nullopt) {
    // Version 0 asks for the newest one, or for the one that held at asOf when a time is given.
    // This read is itself audited, so it replaces what lastAudit reports.
    auto s = vault_->secrets().GetSecret(admin_, ref, version, asInstant(asOf));
    return s ? s->value : s.error().message;
  }
  // "name=value@version ..." of a listing of the path, or the error text.
  std::string listing(std::string path, std::optional<int64_t> asOf = std::nullopt, bool values = true) {
    // A listing goes by path, so the name stays empty. The values flag also decides which
    // permission is asked for: secrets:read with values, secrets:list without.
    auto l = vault_->secrets().ListSecrets(admin_, at(std::move(path), ""), values, asInstant(asOf));
    if (!l) return l.error().message;
    std::string out;
    for (const auto& s : *l) out += fmt::format("{}{}={}@{}", out.empty() ? "" : " ", s.name, s.value, s.version);
    return out;
  }
  // "version[d] ..." newest first, or the error text.
  std::string history(const Ref& ref) {
    auto h = vault_->secrets().History(admin_, ref);
    if (!h) return h.error().message;
    std::string out;
    // A tombstone is marked with d, so a secret that was written, deleted and written again reads
    // "3 2d 1".
    for (const auto& s : *h) out += fmt::format("{}{}{}", out.empty() ? "" : " ", s.version, s.deleted ? "d" : "");
    return out;
  }
  // The newest audit entry as "actor action resource outcome detail".
  std::string lastAudit() {
    // The table is read directly and not through the vault, so looking at the log adds nothing to
    // it. Most vault calls do add an entry, so this must be asked right after the call under test.
    auto row = direct().queryRow(
        "SELECT actor, action, resource, outcome, detail FROM audit ORDER BY seq DESC LIMIT 1");
    EXPECT_TRUE(row && *row);
    // EXPECT_TRUE does not stop the function, so this return keeps a failed query or an empty
    // table from being dereferenced below. The two checks stand for those two cases.
    if (!row || !*row) return {};
    const db::Row& r = **row;
    return fmt::format("{} {} {} {} {}", r.text(0), r.text(1), r.text(2), r.text(3), r.text(4));
  }
  int64_t count(std::string_view sql) {
    auto row = direct().queryRow(sql);
    EXPECT_TRUE(row && *row);
    // -1 can never be a real count, so a failed query cannot satisfy a comparison by chance.
    return row && *row ? (**row).integer(0) : -1;
  }
  std::string projectID(std::string_view name) {
    auto row = direct().queryRow("SELECT id FROM projects WHERE name=?", {name});
    EXPECT_TRUE(row && *row);
    return row && *row ? (**row).text(0) : std::string();
  }
  void policy(std::string_view project, std::string_view env, std::string_view pattern, int64_t required) {
    // The insert names no columns, so the six values must follow the table's own order. Writing
    // the row directly sets up a policy without going through the vault, which leaves the audit
    // log as it was.
    auto r = direct().exec("INSERT INTO approval_policies VALUES (?,?,?,?,?,?)",
                               {newID("pol"), projectID(project), env, pattern, required, int64_t{1}});
    // A fatal failure here leaves only this helper; the calling test carries on with its next
    // line.
    ASSERT_TRUE(r) << r.error().message;
  }
  void sql(std::string_view statement, std::initializer_list<db::Value> args) {
    // Tests use this to put the store into states that the vault's own calls would not produce,
    // such as a ciphertext moved to another row.
    auto r = direct().exec(statement, args);
    ASSERT_TRUE(r) << r.error().message;
  }
};
CV_VAULT_STORES(Secrets);

// ---- projects and environments ---------------------------------------------

TEST_P(Secrets, CreateProject) {
  auto p = vault_->secrets().CreateProject(admin_, "api", {});
  ASSERT_TRUE(p) << p.error().message;
  // An empty list of environments gives the three defaults, in this order and not sorted by name.
  EXPECT_EQ(p->environments, (std::vector<std::string>{"dev", "staging", "prod"}));
  EXPECT_EQ(lastAudit(), "admin project:create project/api ok create envs=dev,staging,prod");

  // Repeats are stored once and returned as given.
  auto twice = vault_->secrets().CreateProject(admin_, "ops", {"prod", "prod"});
  ASSERT_TRUE(twice) << twice.error().message;
  EXPECT_EQ(twice->environments, (std::vector<std::string>{"prod", "prod"}));
  EXPECT_EQ(lastAudit(), "admin project:create project/ops ok create envs=prod,prod");
  // Counting the stored rows is what proves the repeat was dropped, since both the returned
  // project and the audit detail still show prod twice.
  EXPECT_EQ(count("SELECT COUNT(*) FROM environments e JOIN projects p ON p.id=e.project_id WHERE p.name='ops'"), 1);

  struct Case {
    std::string name;
    std::vector<std::string> envs;
    std::string want;
  };
  // The text starts with a space because the word before it, project or environment, depends on
  // which name was refused.
  const std::string nameRule = " name must be lowercase letters, digits, - or _, up to 63 characters";
  // 64 letters is one over the limit; the 63 at the end of the test pass. The last case puts a
  // good environment before a bad one, so creating things one by one until the failure would show
  // up as an extra project.
  const Case cases[] = {
      {"web", {}, "already exists: project web"},
      {"Web", {}, "invalid request: project" + nameRule},
      {"-web", {}, "invalid request: project" + nameRule},
      {std::string(64, 'a'), {}, "invalid request: project" + nameRule},
      {"new", {"prod", "Prod"}, "invalid request: environment" + nameRule},
  };
  const int64_t projects = count("SELECT COUNT(*) FROM projects");
  for (const auto& c : cases) {
    auto r = vault_->secrets().CreateProject(admin_, c.name, c.envs);
    EXPECT_EQ(errorText(r), c.want) << c.name;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), projects);
  // The loop ended with project new, yet the newest entry is still that of its first case, web.
  // Names refused for their form leave no audit entry, while the duplicate does.
  EXPECT_EQ(lastAudit(), "admin project:create project/web error already exists: project web");
  EXPECT_TRUE(vault_->secrets().CreateProject(admin_, std::string(63, 'a'), {}));
}

TEST_P(Secrets, AddEnvironment) {
  // Only preview-* environments of web, and no path patterns.
  const Actor previews = actorWith({Rule{{"project:admin"}, {"web"}, {"preview-*"}, {}}});
  struct Case {
    const Actor* actor;
    std::string project, env, want;
  };
  // The order matters: the first case creates preview-42 and the second finds it there. Project
  // api does not exist in this test, yet the limited actor gets permission denied and not a not
  // found error, so the permission is settled before the lookup. The admin, who may ask, is told
  // that nope is missing.
  const Case cases[] = {
      {&previews, "web", "preview-42", ""},
      {&previews, "web", "preview-42", "already exists: environment preview-42"},
      {&previews, "web", "prod", "permission denied"},
      {&previews, "web", "staging", "permission denied"},
      {&previews, "api", "preview-1", "permission denied"},
      {&admin_, "web", "staging", ""},
      {&admin_, "nope", "dev", "not found: project nope"},
      {&admin_, "web", "Bad", "invalid request: environment name must be lowercase letters, digits, - or _, up to 63 characters"},
  };
  for (const auto& c : cases) {
    auto r = vault_->secrets().AddEnvironment(*c.actor, c.project, c.env);
    EXPECT_EQ(errorText(r), c.want) << c.project << "/" << c.env;
  }
  // The first entry after the vault's creation and the project's.
  auto first = direct().queryRow("SELECT resource, outcome, detail FROM audit ORDER BY seq LIMIT 1 OFFSET 2");
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((**first).text(0) + " " + (**first).text(1) + " " + (**first).text(2), "project/web/env/preview-42 ok add");
  auto list = vault_->secrets().ListProjects(admin_);
  ASSERT_TRUE(list);
  // Environments come back sorted by name, so staging is last here and preview-42 sits between dev
  // and prod, whatever the order in which they were added.
  EXPECT_EQ((*list)[0].environments, (std::vector<std::string>{"dev", "preview-42", "prod", "staging"}));
}

TEST_P(Secrets, ListProjectsFiltersAndOrders) {
  // These names tell byte order from dictionary order: a dash sorts before an underscore and both
  // before letters, giving a-b, a_b, ab. The environments a-1 and a_1 check the same for the inner
  // list.
  for (std::string_view name : {"zeta", "ab", "a_b", "a-b"})
    ASSERT_TRUE(vault_->secrets().CreateProject(admin_, name, {"prod", "dev", "a-1", "a_1"}));
  // A project without environments.
  sql("INSERT INTO projects VALUES (?,?,?,?)", {newID("proj"), "bare", Bytes{1}, int64_t{1}});

  const auto names = [](const std::vector<Project>& list) {
    std::string out;
    for (const auto& p : list) {
      out += (out.empty() ? "" : " ") + p.name + ":";
      // A project without environments has no list at all, which is not the same as an empty list;
      // printing null keeps the two apart.
      if (!p.environments) out += "null";
      else for (const auto& e : *p.environments) out += e + ",";
    }
    return out;
  };
  auto all = vault_->secrets().ListProjects(admin_);
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_EQ(names(*all),
            "a-b:a-1,a_1,dev,prod, a_b:a-1,a_1,dev,prod, ab:a-1,a_1,dev,prod, bare:null web:dev,prod, "
            "zeta:a-1,a_1,dev,prod,");
  EXPECT_EQ(lastAudit(), "admin project:read project ok list");

  // Projects outside the rule's patterns are left out without an error: z* lets zeta through, bare
  // matches itself, and web and the rest just do not appear.
  const Actor some = actorWith({Rule{{"project:read"}, {"z*", "bare"}, {}, {}}});
  auto filtered = vault_->secrets().ListProjects(some);
  ASSERT_TRUE(filtered) << filtered.error().message;
  EXPECT_EQ(names(*filtered), "bare:null zeta:a-1,a_1,dev,prod,");

  const Actor none = actorWith({Rule{{"secrets:read"}, {"*"}, {"*"}, {"*"}}});
  // An actor without project:read is refused outright and does not get an empty list, even when it
  // may read secrets everywhere.
  EXPECT_EQ(errorText(vault_->secrets().ListProjects(none)), "permission denied");
}

TEST_P(Secrets, ProjectKeyIsBoundToItsID) {
  ASSERT_TRUE(vault_->secrets().CreateProject(admin_, "api", {"prod"}));
  const std::string web = projectID("web");
  auto wrapped = direct().queryRow("SELECT wrapped_key FROM projects WHERE id=?", {web});
  ASSERT_TRUE(wrapped && *wrapped);
  const Bytes key = (**wrapped).blob(0);

  // Opening web's key first shows that the copied blob is good, so the failure below can only come
  // from its being in another project's row.
  auto own = projectKey("web");
  ASSERT_TRUE(own) << own.error().message;
  EXPECT_EQ(own->first, web);
  EXPECT_EQ(own->second.size(), 32u);

  // Both rows now hold the same wrapped key, but it opens only together with the ID of web, so
  // under api it must fail.
  sql("UPDATE projects SET wrapped_key=? WHERE name='api'", {key});
  EXPECT_EQ(errorText(projectKey("api")), "crypto: decryption failed");
  EXPECT_EQ(errorText(vault_->secrets().SetSecret(admin_, Ref{"api", "prod", "/", "X"}, "v")),
            "crypto: decryption failed");
  // The caller gets the crypto error, while the audit log records only "internal error".
  EXPECT_EQ(lastAudit(), "admin secrets:write api/prod/X error internal error");
  EXPECT_EQ(errorText(projectKey("nope")), "not found: project nope");
}

// ---- versions ------------------------------------------------------------------

TEST_P(Secrets, VersionsAndTombstones) {
  const Ref ref = at("/app/", "DB_URL");  // cleaned to /app
  EXPECT_EQ(set(ref, "one"), 1);
  EXPECT_EQ(lastAudit(), "admin secrets:write web/prod/app/DB_URL ok version=1");
  // Deleting writes a new version, a tombstone with number 2, and leaves version 1 in place. That
  // is why version 1 can still be read by number below.
  del(ref);
  EXPECT_EQ(lastAudit(), "admin secrets:delete web/prod/app/DB_URL ok deleted at version=2");
  EXPECT_EQ(read(ref), "not found: secret DB_URL");
  EXPECT_EQ(read(ref, 1), "one");
  EXPECT_EQ(lastAudit(), "admin secrets:read web/prod/app/DB_URL ok version=1");
  // Asking for the tombstone by its number gives the same answer as asking for a secret that is
  // gone, not an empty value.
  EXPECT_EQ(read(ref, 2), "not found: secret DB_URL");
  EXPECT_EQ(history(ref), "2d 1");
  EXPECT_EQ(lastAudit(), "admin secrets:history web/prod/app/DB_URL ok history");

  // With a tombstone as the newest version there is nothing to delete. The refusal adds no second
  // tombstone, so the next write gets version 3.
  EXPECT_EQ(errorText(vault_->secrets().DeleteSecret(admin_, ref)), "not found: secret DB_URL");
  EXPECT_EQ(lastAudit(), "admin secrets:delete web/prod/app/DB_URL error not found: secret DB_URL");
  EXPECT_EQ(set(ref, "three"), 3);
  EXPECT_EQ(read(ref), "three");
  EXPECT_EQ(history(ref), "3 2d 1");

  // The read helper returns only the value, so the secret is fetched directly here to look at its
  // other fields.
  auto s = vault_->secrets().GetSecret(admin_, ref, 0, std::nullopt);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->path, "/app");
  EXPECT_EQ(s->version, 3);
  EXPECT_EQ(s->createdBy, "admin");
  EXPECT_FALSE(s->deleted);
  EXPECT_GT(s->createdAt, 0);
  // The same name elsewhere is another secret.
  EXPECT_EQ(set(at("/", "DB_URL"), "root"), 1);
  // Versions are counted apart for each environment, path and name, so both of these start again
  // at 1.
  EXPECT_EQ(set(at("/app", "DB_URL", "dev"), "dev"), 1);
}

TEST_P(Secrets, MissingThings) {
  const Actor writer = actorWith({Rule{{"secrets:write"}, {"web"}, {"prod"}, {"/app/*"}}});
  struct Case {
    std::string what;
    // Each case holds its call as a function, so nothing touches the vault until the loop runs it.
    // An empty want means that the call succeeds.
    std::function<std::string()> call;
    std::string want;
  };
  const Case cases[] = {
      {"unknown project",
       [&] {
         return errorText(vault_->secrets().SetSecret(admin_, {"nope", "prod", "/", "X"}, "v"));
       },
       "not found: project nope"},
      {"unknown env", [&] { return errorText(vault_->secrets().SetSecret(admin_, at("/", "X", "qa"), "v")); },
       "not found: environment qa"},
      {"never written", [&] { return read(at("/", "X")); }, "not found: secret X"},
      {"no history", [&] { return history(at("/", "X")); }, "not found: secret X"},
      {"never deleted", [&] { return errorText(vault_->secrets().DeleteSecret(admin_, at("/", "X"))); },
       "not found: secret X"},
      {"list unknown env",
       [&] { return errorText(vault_->secrets().ListSecrets(admin_, at("/", "", "qa"), false, std::nullopt)); },
       "not found: environment qa"},
      {"path refused", [&] { return errorText(vault_->secrets().SetSecret(admin_, at("/a.b", "X"), "v")); },
       "invalid request: path must look like /app/db"},
      {"name refused", [&] { return errorText(vault_->secrets().GetSecret(admin_, at("/", "1X"), 0, std::nullopt)); },
       "invalid request: secret name must start with a letter or _ and use letters, digits, _ . -"},
      {"rule on cleaned path", [&] { return errorText(vault_->secrets().SetSecret(writer, at("/app/db/", "X"), "v")); },
       ""},
      {"rule refuses", [&] { return errorText(vault_->secrets().SetSecret(writer, at("/other", "X"), "v")); },
       "permission denied"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call(), c.want) << c.what;
}

TEST_P(Secrets, ValueSizes) {
  // This is exactly the largest size allowed, so the one byte added further down is the smallest
  // value that must be refused.
  const std::string big(kMaxValueSize, 'v');
  EXPECT_EQ(set(at("/", "BIG"), big), 1);
  EXPECT_EQ(read(at("/", "BIG")), big);
  const int64_t entries = count("SELECT COUNT(*) FROM audit");
  EXPECT_EQ(errorText(vault_->secrets().SetSecret(admin_, at("/", "BIG"), big + "v")),
            "invalid request: value is larger than 1 MiB");
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit"), entries);  // refused before the envelope

  // An empty value is a real version and not a deletion: it gets version 1, reads back as empty,
  // is not marked deleted and still shows up in the listing.
  EXPECT_EQ(set(at("/", "EMPTY"), ""), 1);
  auto s = vault_->secrets().GetSecret(admin_, at("/", "EMPTY"), 0, std::nullopt);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->value, "");
  EXPECT_FALSE(s->deleted);
  EXPECT_EQ(listing("/"), "BIG=" + big + "@1 EMPTY=@1");
}

TEST_P(Secrets, CiphertextIsBoundToItsRow) {
  set(at("/", "A"), "a1");
  set(at("/", "A"), "a2");
  set(at("/", "B"), "b1");
  set(at("/", "A", "dev"), "dev1");
  const std::string web = projectID("web");
  // The blob is fetched as stored, without opening it. The query is fixed to the root path, where
  // this test keeps its secrets.
  const auto ciphertext = [&](std::string_view env, std::string_view name, int64_t version) {
    auto row = direct().queryRow(
        "SELECT ciphertext FROM secrets WHERE project_id=? AND env=? AND path='/' AND name=? AND version=?",
        {web, env, name, version});
    EXPECT_TRUE(row && *row);
    return row && *row ? (**row).blob(0) : Bytes{};
  };
  struct Case {
    std::string what;
    std::string fromEnv, fromName;
    int64_t fromVersion;
    std::string toEnv, toName;
    int64_t toVersion;
  };
  // Each case takes a genuine ciphertext from the same project and changes just one part of its
  // address: the version, the name or the environment. Only the binding of the ciphertext to that
  // part can make the read fail.
  const Case cases[] = {
      {"another version", "prod", "A", 2, "prod", "A", 1},
      {"another name", "prod", "A", 1, "prod", "B", 1},
      {"another env", "prod", "A", 1, "dev", "A", 1},
  };
  for (const auto& c : cases) {
    // The original is kept and put back at the end of the round, because the cases share rows:
    // version 1 of A is overwritten in the first case and is the source in the next two.
    const Bytes original = ciphertext(c.toEnv, c.toName, c.toVersion);
    sql("UPDATE secrets SET ciphertext=? WHERE project_id=? AND env=? AND name=? AND version=?",
        {ciphertext(c.fromEnv, c.fromName, c.fromVersion), web, c.toEnv, c.toName, c.toVersion});
    EXPECT_EQ(read(at("/", c.toName, c.toEnv), c.toVersion), "crypto: decryption failed") << c.what;
    EXPECT_EQ(lastAudit(), fmt::format("admin secrets:read web/{}/{} error internal error", c.toEnv, c.toName));
    sql("UPDATE secrets SET ciphertext=? WHERE project_id=? AND env=? AND name=? AND version=?",
        {original, web, c.toEnv, c.toName, c.toVersion});
  }
  // A clean read of the row overwritten first shows that the failures came from the swapped
  // ciphertext and not from lasting damage.
  EXPECT_EQ(read(at("/", "A"), 1), "a1");
}

TEST_P(Secrets, VersionBeatsAsOf) {
  const Ref ref = at("/", "K");
  const int64_t before = lastTS();
  set(ref, "v1");
  const int64_t afterOne = lastTS();
  set(ref, "v2");
  set(ref, "v3");
  // Despite its name this holds no time: the empty optional means no as-of was given, so the read
  // is of the present.
  constexpr std::optional<int64_t> now;
  struct Case {
    int64_t version;
    std::optional<int64_t> asOf;
    std::string want;
  };
  // A positive version wins over the time: version 3 at afterOne gives v3, though v3 did not exist
  // then. With 0 or -1 the time decides, so both give v1 there. The time is inclusive, since the
  // stamp taken right after v1 already shows it. Version 4 is past the newest and is not found.
  const Case cases[] = {
      {3, afterOne, "v3"},  {2, now, "v2"},       {0, afterOne, "v1"},
      {0, now, "v3"},       {0, before, "not found: secret K"}, {4, now, "not found: secret K"},
      {-1, afterOne, "v1"},
      {0, 0, "not found: secret K"},  // the Unix epoch is a time, before anything was written
  };
  for (const auto& c : cases)
    EXPECT_EQ(read(ref, c.version, c.asOf), c.want) << c.version << " " << c.asOf.value_or(-1);
}

TEST_P(Secrets, ListSecrets) {
  // Taken after the project exists but before any secret does, so a listing at this time must be
  // empty and not an error.
  const int64_t empty = lastTS();
  set(at("/", "B"), "b1");
  set(at("/", "A"), "a1");
  const int64_t bothLive = lastTS();
  set(at("/app", "C"), "c1");
  set(at("/app/deep", "D"), "d1");
  set(at("/", "A"), "a2");
  del(at("/", "B"));
  set(at("/", "A", "dev"), "other env");

  // Only secrets directly at the path are listed, so C and D below it are missing. B is missing
  // because its newest version is a tombstone, and A shows version 2 from prod, not the value in
  // dev.
  EXPECT_EQ(listing("/"), "A=a2@2");
  EXPECT_EQ(lastAudit(), "admin secrets:read web/prod/ ok count=1 values=true");
  EXPECT_EQ(listing("/app/"), "C=c1@1");
  EXPECT_EQ(lastAudit(), "admin secrets:read web/prod/app ok count=1 values=true");
  // At this time A was still at version 1 and B was live. They come back by name, although B was
  // written first.
  EXPECT_EQ(listing("/", bothLive), "A=a1@1 B=b1@1");
  EXPECT_EQ(listing("/", empty), "");
  EXPECT_EQ(listing("/", 0), "");  // the Unix epoch
  EXPECT_EQ(listing("/app/deep", std::nullopt, false), "D=@1");
  // Without values the entry says secrets:list and not secrets:read, so the log shows whether any
  // values were handed out.
  EXPECT_EQ(lastAudit(), "admin secrets:list web/prod/app/deep ok count=1 values=false");

  // Listing names needs only secrets:list.
  const Actor lister = actorWith({Rule{{"secrets:list"}, {"web"}, {"prod"}, {"/"}}});
  // The name in the Ref neither filters the listing nor gets checked: "ignored name" contains a
  // space, which a secret's name may not.
  auto names = vault_->secrets().ListSecrets(lister, at("/", "ignored name"), false, std::nullopt);
  ASSERT_TRUE(names) << names.error().message;
  ASSERT_EQ(names->size(), 1u);
  EXPECT_EQ((*names)[0].name, "A");
  EXPECT_EQ((*names)[0].value, "");
  EXPECT_EQ(errorText(vault_->secrets().ListSecrets(lister, at("/", ""), true, std::nullopt)), "permission denied");
  // The entry names the permission that was lacking, secrets:read, and not the secrets:list which
  // this actor holds.
  EXPECT_EQ(lastAudit(), "tester secrets:read web/prod/ denied permission denied");
}

TEST_P(Secrets, ListPathsShowsTheFoldersTheActorMayList) {
  set(at("/", "TOP"), "t");
  set(at("/app", "A"), "a");
  set(at("/app", "B"), "b");
  set(at("/gone", "G"), "g");
  const int64_t beforeDeep = lastTS();
  set(at("/app/deep", "D"), "d");
  set(at("/ops", "O"), "o");
  const int64_t goneLive = lastTS();
  del(at("/gone", "G"));
  set(at("/dev-only", "X", "dev"), "x");

  // "path:count ..." of the listing, or the error text.
  const auto folders = [&](const Actor& actor, std::string env, std::optional<int64_t> asOf = std::nullopt) {
    // The environment is passed on its own, without a path, as this call covers the folders of the
    // whole environment.
    auto l = vault_->secrets().ListPaths(actor, "web", env, asInstant(asOf));
    if (!l) return l.error().message;
    std::string out;
    for (const auto& f : *l) out += fmt::format("{}{}:{}", out.empty() ? "" : " ", f.path, f.count);
    return out;
  };
  // The pattern /app* covers both /app and /app/deep. The other folders of prod are left out of
  // the result without an error, and the audit count of 2 is taken after that filtering.
  const Actor appLister = actorWith({Rule{{"secrets:list"}, {"web"}, {"prod"}, {"/app*"}}}, "app-lister");
  // This rule covers the whole of dev but nothing in prod, so asking for prod is refused and not
  // answered with an empty list.
  const Actor devLister = actorWith({Rule{{"secrets:list"}, {"web"}, {"dev"}, {}}}, "dev-lister");
  // Being allowed to read secrets does not include listing their folders, so this actor is refused
  // as well.
  const Actor reader = actorWith({Rule{{"secrets:read"}, {"web"}, {}, {}}}, "reader");
  struct Case {
    const Actor* actor;
    std::string env;
    std::optional<int64_t> asOf;
    std::string want;   // folders, or the error text
    std::string audit;  // the entry it leaves
  };
  // A folder counts only the live secrets directly in it: /app has A and B, while D counts for
  // /app/deep. /gone vanishes once G is deleted, but is back for a time before that. beforeDeep
  // gives three folders, and goneLive, after D and O were written, gives five.
  const Case cases[] = {
      {&admin_, "prod", std::nullopt, "/:1 /app:2 /app/deep:1 /ops:1", "admin secrets:list web/prod ok paths=4"},
      {&admin_, "prod", beforeDeep, "/:1 /app:2 /gone:1", "admin secrets:list web/prod ok paths=3"},
      {&admin_, "prod", goneLive, "/:1 /app:2 /app/deep:1 /gone:1 /ops:1", "admin secrets:list web/prod ok paths=5"},
      {&admin_, "prod", 0, "", "admin secrets:list web/prod ok paths=0"},  // the Unix epoch
      {&admin_, "dev", std::nullopt, "/dev-only:1", "admin secrets:list web/dev ok paths=1"},
      {&admin_, "qa", std::nullopt, "not found: environment qa",
       "admin secrets:list web/qa error not found: environment qa"},
      {&appLister, "prod", std::nullopt, "/app:2 /app/deep:1", "app-lister secrets:list web/prod ok paths=2"},
      {&devLister, "prod", std::nullopt, "permission denied",
       "dev-lister secrets:list web/prod denied permission denied"},
      {&reader, "prod", std::nullopt, "permission denied", "reader secrets:list web/prod denied permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.actor->name + " " + c.env);
    EXPECT_EQ(folders(*c.actor, c.env, c.asOf), c.want);
    EXPECT_EQ(lastAudit(), c.audit);
  }
}

// ---- rollback --------------------------------------------------------------------

TEST_P(Secrets, Rollback) {
  // A time before the first secret, used at the end to roll everything back to nothing.
  const int64_t start = lastTS();
  set(at("/", "KEPT"), "k1");            // untouched: no change
  set(at("/", "GONE"), "g1");            // deleted before T and still deleted: no change
  del(at("/", "GONE"));
  set(at("/app", "CHANGED"), "c1");      // changed after T: c1 comes back as version 3
  set(at("/", "DELETED"), "d1");         // deleted after T: d1 comes back as version 3
  const int64_t t = lastTS();
  set(at("/app", "CHANGED"), "c2");
  del(at("/", "DELETED"));
  set(at("/", "NEW"), "n1");             // created after T: a tombstone
  set(at("/", "OTHER", "dev"), "o1");    // another environment: untouched

  auto changed = vault_->secrets().Rollback(admin_, "web", "prod", fromUnixNanos(t));
  ASSERT_TRUE(changed) << changed.error().message;
  // The three are CHANGED, DELETED and NEW. KEPT and GONE are the same now as they were at t, so
  // they get no new version and are not counted.
  EXPECT_EQ(*changed, 3);
  EXPECT_EQ(lastAudit(), fmt::format("admin secrets:rollback web/prod ok to={} changed=3", formatRFC3339Nano(t)));
  struct Want {
    Ref ref;
    std::string history, value;
  };
  // Rollback never removes history; it adds versions on top. CHANGED goes from "2 1" to "3 2 1"
  // with c1 as its newest value, and NEW gets a tombstone as version 2 while its version 1 stays.
  const Want wants[] = {
      {at("/", "KEPT"), "1", "k1"},
      {at("/", "GONE"), "2d 1", "not found: secret GONE"},
      {at("/app", "CHANGED"), "3 2 1", "c1"},
      {at("/", "DELETED"), "3 2d 1", "d1"},
      {at("/", "NEW"), "2d 1", "not found: secret NEW"},
      {at("/", "OTHER", "dev"), "1", "o1"},
  };
  for (const auto& w : wants) {
    EXPECT_EQ(history(w.ref), w.history) << w.ref.name;
    EXPECT_EQ(read(w.ref), w.value) << w.ref.name;
  }

  // The present changes nothing; the future and no time are refused.
  auto again = vault_->secrets().Rollback(admin_, "web", "prod", fromUnixNanos(lastTS()));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, 0);
  // One second past the latest timestamp is enough to count as the future.
  EXPECT_EQ(errorText(vault_->secrets().Rollback(admin_, "web", "prod", fromUnixNanos(lastTS() + kSecond))),
            "invalid request: rollback time is in the future");
  // Zero counts as no time here, unlike in reads, where 0 is the Unix epoch and a valid moment.
  EXPECT_EQ(errorText(vault_->secrets().Rollback(admin_, "web", "prod", fromUnixNanos(0))),
            "invalid request: rollback needs a time");
  EXPECT_EQ(errorText(vault_->secrets().Rollback(admin_, "web", "qa", fromUnixNanos(t))), "not found: environment qa");

  // Before anything existed: every live secret gets a tombstone.
  auto wiped = vault_->secrets().Rollback(admin_, "web", "prod", fromUnixNanos(start));
  ASSERT_TRUE(wiped) << wiped.error().message;
  EXPECT_EQ(*wiped, 3);  // KEPT, CHANGED, DELETED
  // GONE and NEW already ended in tombstones and got no second one, which is why only three
  // changes were counted. Both paths that held live secrets must now be empty.
  EXPECT_EQ(listing("/"), "");
  EXPECT_EQ(listing("/app"), "");
}

TEST_P(Secrets, RollbackIsAllOrNothing) {
  set(at("/", "A"), "a1");
  set(at("/", "B"), "b1");
  const int64_t t = lastTS();
  set(at("/", "A"), "a2");
  set(at("/", "B"), "b2");
  // B's old value no longer opens; A is restored first and must not stay.
  sql("UPDATE secrets SET ciphertext=(SELECT ciphertext FROM secrets WHERE name='A' AND version=1)"
      " WHERE name='B' AND version=1", {});
  // Counted after the tampering and before the rollback, so a version left behind for A would show
  // as one row more.
  const int64_t rows = count("SELECT COUNT(*) FROM secrets");
  EXPECT_EQ(errorText(vault_->secrets().Rollback(admin_, "web", "prod", fromUnixNanos(t))),
            "crypto: decryption failed");
  // The audit entry outlives the rollback's own changes: those are undone, but the failed attempt
  // stays on record.
  EXPECT_EQ(lastAudit(), "admin secrets:rollback web/prod error internal error");
  EXPECT_EQ(count("SELECT COUNT(*) FROM secrets"), rows);
}

TEST_P(Secrets, ClockSteppingBack) {
  const Ref ref = at("/", "K");
  set(ref, "v1");
  auto first = vault_->secrets().GetSecret(admin_, ref, 0, std::nullopt);
  ASSERT_TRUE(first);
  shiftClock(-3600 * kSecond);  // the system clock jumps an hour back
  set(ref, "v2");
  auto second = vault_->secrets().GetSecret(admin_, ref, 0, std::nullopt);
  ASSERT_TRUE(second);
  // The second write happened an hour earlier by the wall clock, yet it gets a later time than the
  // first. As-of reads and rollback depend on write times that only go up.
  EXPECT_GT(second->createdAt, first->createdAt);
  // As-of reads follow the order of the writes, not the wall clock.
  EXPECT_EQ(read(ref, 0, first->createdAt), "v1");
  EXPECT_EQ(read(ref, 0, second->createdAt), "v2");
  // The shifted clock is about an hour behind the first write, so at that moment the secret did
  // not exist yet.
  EXPECT_EQ(read(ref, 0, now()), "not found: secret K");
  // This time lies ahead of the shifted wall clock and is still accepted, so what counts as the
  // future is not judged by that clock alone.
  auto restored = vault_->secrets().Rollback(admin_, "web", "prod", fromUnixNanos(first->createdAt));
  ASSERT_TRUE(restored) << restored.error().message;
  // Only K differs, and its v1 comes back as version 3.
  EXPECT_EQ(*restored, 1);
  EXPECT_EQ(read(ref), "v1");
  EXPECT_EQ(history(ref), "3 2 1");
}

// ---- the approval gate ------------------------------------------------------------

TEST_P(Secrets, ApprovalGate) {
  ASSERT_TRUE(vault_->secrets().CreateProject(admin_, "api", {"prod"}));
  policy("web", "prod", "/payments/*", 2);
  policy("web", "dev", "*", 3);
  // The highest number belongs to another project; a 5 in any result below would mean that
  // policies leak between projects.
  policy("api", "prod", "*", 5);
  const std::string web = projectID("web");
  const auto required = [&](std::string_view env, std::string_view path) {
    // The gate is asked directly with the project's ID, so the numbers can be checked apart from
    // the calls that rely on them.
    auto n = requiredApprovals(direct(), web, env, path);
    EXPECT_TRUE(n) << n.error().message;
    return n ? *n : -1;
  };
  struct Case {
    std::string env, path;
    int64_t want;
  };
  const Case alone[] = {
      {"prod", "/payments/x", 2}, {"prod", "/payments/a/b", 2}, {"prod", "/payments", 2},
      {"prod", "/payment/x", 0},  {"prod", "/", 0},             {"prod", "", 2},
      {"dev", "/anything", 3},    {"dev", "/", 3},              {"staging", "", 0},
  };
  for (const auto& c : alone) EXPECT_EQ(required(c.env, c.path), c.want) << c.env << " " << c.path;

  policy("web", "prod", "*", 3);
  policy("web", "prod", "/payments/card", 1);
  // When several policies match, the largest number wins and not the closest pattern:
  // /payments/card matches 2, 3 and 1, and needs 3.
  const Case both[] = {
      {"prod", "/payments/x", 3}, {"prod", "/payments", 3}, {"prod", "/payments/card", 3}, {"prod", "", 3},
  };
  for (const auto& c : both) EXPECT_EQ(required(c.env, c.path), c.want) << c.env << " " << c.path;

  const std::string gate = "this location requires approval: open a change request instead";
  EXPECT_EQ(errorText(vault_->secrets().SetSecret(admin_, at("/", "X", "dev"), "v")), gate);
  // A gated change is logged as an error and not as denied, because the actor does have the
  // permission.
  EXPECT_EQ(lastAudit(), "admin secrets:write web/dev/X error " + gate);
  EXPECT_EQ(errorText(vault_->secrets().SetSecret(admin_, at("/", "X", "prod"), "v")), gate);
  EXPECT_EQ(errorText(vault_->secrets().DeleteSecret(admin_, at("/", "X", "prod"))), gate);
  // Nothing has been written, so this rollback would change nothing, and it is refused all the
  // same: the gate does not wait to see whether there are changes.
  EXPECT_EQ(errorText(vault_->secrets().Rollback(admin_, "web", "prod", fromUnixNanos(lastTS()))), gate);
  auto gated = vault_->secrets().SetSecret(admin_, at("/", "X", "prod"), "v");
  ASSERT_FALSE(gated);
  EXPECT_EQ(gated.error().kind, ErrorKind::NeedsApproval);
  // None of the refused calls may leave a version or a tombstone behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM secrets"), 0);

  // Without policies in an environment, direct changes pass.
  ASSERT_TRUE(vault_->secrets().AddEnvironment(admin_, "web", "qa"));
  // The empty path is the question for the whole environment; 0 here fits with the rollback below
  // being let through.
  EXPECT_EQ(required("qa", ""), 0);
  // The same path is gated in prod, but policies hold only for their own environment.
  EXPECT_EQ(set(at("/payments", "X", "qa"), "v"), 1);
  auto back = vault_->secrets().Rollback(admin_, "web", "qa", fromUnixNanos(lastTS()));
  EXPECT_TRUE(back) << back.error().message;
}

}  // namespace
}  // namespace cv::vault::test
