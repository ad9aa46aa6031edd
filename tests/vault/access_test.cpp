// Access control: rule matching and the small checks (pure), then
// identities, credentials, login, authentication, logout, roles and
// bindings on both stores.
#include <gmock/gmock.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <tuple>

#include "crypto/crypto.h"
#include "vault/fixture.h"
#include "support/cases.h"
#include "support/time.h"

namespace cv::vault {
// GoogleTest finds this overload by argument-dependent lookup, so it has to stand in the namespace
// of Rule. A failed comparison of rules then prints readable JSON in place of raw bytes.
static void PrintTo(const Rule& rule, std::ostream* os) { *os << json::encode(rule); }
}  // namespace cv::vault

namespace cv::vault::test {
namespace {

using ::testing::ElementsAre;

using ::cv::test::kSecond;
using ::cv::test::kMinute;
using ::cv::test::kHour;

// Rules in a fixed order, for lists whose order the database chooses.
std::vector<Rule> sorted(std::vector<Rule> rules) {
  // The encoded text serves as the sort key, so both sides of a comparison end up in the same
  // order if they hold the same rules, and Rule needs no ordering operator for it.
  std::sort(rules.begin(), rules.end(),
            [](const Rule& a, const Rule& b) { return json::encode(a) < json::encode(b); });
  return rules;
}

// Gives "" for success, so a table can hold the expected outcome in one string column, with "" for
// accepted input. The using-declaration after it adds the support helper's overloads under the
// same name; results that carry a value go to those.
std::string errorText(const Result<void>& r) { return r ? "" : r.error().message; }
using ::cv::test::errorText;

// ---- pure: matching -----------------------------------------------------------

TEST(Glob, Patterns) {
  struct Case {
    std::string_view pattern, text;
    bool want;
  };
  // The overlap rows need the pieces around "*" to take separate characters. "ab*ba" needs at
  // least four, so "aba" fails although it begins with "ab" and ends with "ba", while "abba"
  // passes with "*" matching nothing. Likewise "*ab*ab" needs "ab" twice.
  const Case cases[] = {
      {"secrets:*", "secrets:read", true},
      {"secrets:*", "secrets:", true},
      {"secrets:*", "secret:read", false},
      {"/app/*", "/app/db", true},
      {"/app/*", "/app/db/replica", true},  // "*" crosses "/"
      {"/app/*", "/app", false},
      {"*", "", true},
      {"*", "anything/at/all", true},
      {"", "", true},
      {"", "a", false},
      {"abc", "abc", true},
      {"abc", "abcd", false},
      {"abc", "ABC", false},  // case-sensitive
      {"a?c", "abc", false},  // no other wildcard
      {"a?c", "a?c", true},
      {"a*b*c", "abc", true},
      {"a*b*c", "a-b-c", true},
      {"a*b*c", "acb", false},
      {"a*a", "a", false},  // the pieces may not overlap
      {"a*a", "aa", true},
      {"ab*ba", "aba", false},
      {"ab*ba", "abba", true},
      {"*ab*ab", "abab", true},
      {"*ab*ab", "ab", false},
      {"*b", "", false},
      {"**", "x", true},
      {"a**", "a", true},
      {"*:admin", "role:admin", true},
      {"*:admin", "role:admins", false},
  };
  for (const auto& c : cases) EXPECT_EQ(glob(c.pattern, c.text), c.want) << c.pattern << " ~ " << c.text;
}

// An empty value stands for something the request does not name, such as an action outside any
// project. These rows fix when a pattern list accepts that, since a mistake here would let a
// narrowly scoped rule grant a wide need.
TEST(Covers, EmptyValues) {
  struct Case {
    std::vector<std::string> patterns;
    std::string_view value;
    bool loose, want;
  };
  // The "**" row shows that a strict check of an empty value is not a glob match: as a glob "**"
  // would match the empty text, yet only the exact pattern "*" counts. Loose affects empty values
  // alone; a named value with no patterns is refused either way.
  const Case cases[] = {
      {{}, "", false, true},          // no patterns: an unnamed value passes
      {{"*"}, "", false, true},       // the exact pattern "*"
      {{"web*"}, "", false, false},   // any other pattern does not
      {{"web*"}, "", true, true},     // unless loose
      {{"**"}, "", false, false},
      {{}, "web", false, false},      // a named value needs a pattern
      {{}, "web", true, false},
      {{"api", "web"}, "web", false, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(covers(c.patterns, c.value, c.loose), c.want)
        << ::testing::PrintToString(c.patterns) << " value=" << c.value << " loose=" << c.loose;
}

// The four lists of a rule are actions, projects, environments and paths, in that order. These
// constants must equal the built-in roles that a new vault lists, which RolesOfAFreshVault checks;
// the pure tests below rely on them without a database.
const Rule kAdminRule{{"*"}, {"*"}, {"*"}, {"*"}};
const Rule kDeveloperRule{{"secrets:*", "project:read"}, {"*"}, {"*"}, {"*"}};
const Rule kViewerRule{{"secrets:list", "secrets:history", "project:read"}, {"*"}, {"*"}, {"*"}};
// Empty scope lists differ from {"*"}: they cover a need that names no project, and refuse one
// that does. So this rule reads the audit log as a whole but grants nothing on the project "web".
const Rule kAuditorRule{{"audit:read"}, {}, {}, {}};

// A rule grants a need when its action, project, environment and path are each covered. The rows
// vary one part at a time against the same rule, so a failure points at the part that went wrong.
TEST(ActorCan, Rules) {
  const Rule webProd{{"secrets:read"}, {"web"}, {"prod"}, {"/app/*"}};
  struct Case {
    std::string_view name;
    Rule rule;
    std::string_view action, project, env, path;
    bool anyPath, want;
  };
  // The developer's rollback has an empty path and no anyPath, and still passes because the path
  // pattern is exactly "*". The unscoped project:read row passes although its rule names only
  // "web", while the same shape with project:create is refused: that looseness belongs to the
  // action.
  const Case cases[] = {
      {"path inside the pattern", webProd, "secrets:read", "web", "prod", "/app/db", false, true},
      {"path outside the pattern", webProd, "secrets:read", "web", "prod", "/other", false, false},
      {"another environment", webProd, "secrets:read", "web", "dev", "/app/db", false, false},
      {"another project", webProd, "secrets:read", "api", "prod", "/app/db", false, false},
      {"another action", webProd, "secrets:write", "web", "prod", "/app/db", false, false},
      {"environment-wide without anyPath", webProd, "secrets:read", "web", "prod", "", false, false},
      {"environment-wide with anyPath", webProd, "secrets:read", "web", "prod", "", true, true},
      {"unscoped need, scoped rule", Rule{{"project:create"}, {"web"}, {}, {}}, "project:create", "", "", "", false,
       false},
      {"project:read unscoped is loose", Rule{{"project:read"}, {"web"}, {"prod"}, {"/x"}}, "project:read", "", "",
       "", false, true},
      {"project:read of another project", Rule{{"project:read"}, {"web"}, {}, {}}, "project:read", "api", "", "",
       false, false},
      {"developer approves", kDeveloperRule, "secrets:approve", "web", "prod", "/", false, true},
      {"developer rolls back", kDeveloperRule, "secrets:rollback", "web", "prod", "", false, true},
      {"developer creates no project", kDeveloperRule, "project:create", "", "", "", false, false},
      {"viewer lists", kViewerRule, "secrets:list", "web", "prod", "/", false, true},
      {"viewer reads history", kViewerRule, "secrets:history", "web", "prod", "/", false, true},
      {"viewer reads no value", kViewerRule, "secrets:read", "web", "prod", "/", false, false},
      {"auditor unscoped", kAuditorRule, "audit:read", "", "", "", false, true},
      {"auditor on a project", kAuditorRule, "audit:read", "web", "", "", false, false},
      {"admin anything", kAdminRule, "identity:admin", "", "", "", false, true},
      {"admin scoped", kAdminRule, "secrets:delete", "web", "prod", "/a/b", false, true},
  };
  for (const auto& c : cases) {
    // The actor is built by hand with a single rule, so nothing but the matching is under test.
    const Actor actor{.rules = {c.rule}};
    EXPECT_EQ(actor.can(c.action, c.project, c.env, c.path, c.anyPath), c.want) << c.name;
  }
  // The need is as loose as it can be, with no scope and anyPath set, so the refusal comes from
  // the missing rules alone.
  EXPECT_FALSE(Actor{}.can("project:read", "", "", "", true)) << "no rules grant nothing";
  // The auditor rule comes first and does not cover secrets:read, so the grant must come from the
  // second rule. A check that stopped at the first rule would fail here.
  const Actor two{.rules = {kAuditorRule, webProd}};
  EXPECT_TRUE(two.can("secrets:read", "web", "prod", "/app/x", false)) << "any rule may grant";
}

// envNeed picks the widest form of a need that the actor meets. If the actor may act on the whole
// project the environment is left blank, otherwise the need names the environment asked for; the
// result is then passed to can().
TEST(ActorCan, EnvNeed) {
  const Actor whole{.rules = {Rule{{"project:admin"}, {"web"}, {"*"}, {"*"}}}};
  // The environment pattern "*" covers an unnamed environment, so the actor holds the action
  // project-wide and "prod" drops out of the need.
  const Need n1 = whole.envNeed("project:admin", "web", "prod");
  EXPECT_EQ(std::tie(n1.action, n1.project, n1.env, n1.path), std::make_tuple("project:admin", "web", "", ""));
  EXPECT_TRUE(whole.can(n1));

  // "dev*" does not cover an empty environment, so the need keeps "dev-2", which the pattern
  // matches. For "prod" the need also stays narrow, and is then refused.
  const Actor some{.rules = {Rule{{"project:admin"}, {"web"}, {"dev*"}, {"*"}}}};
  const Need n2 = some.envNeed("project:admin", "web", "dev-2");
  EXPECT_EQ(std::tie(n2.action, n2.project, n2.env, n2.path), std::make_tuple("project:admin", "web", "dev-2", ""));
  EXPECT_TRUE(some.can(n2));
  EXPECT_FALSE(some.can(some.envNeed("project:admin", "web", "prod")));
}

TEST(ValidateRules, Messages) {
  struct Case {
    std::vector<Rule> rules;
    std::string want;
  };
  // Validation stops at the first fault and quotes the pattern at fault, even if it is in a later
  // rule or later in the list: "secrets:read" passes and "audit:reads" is reported. A wildcard
  // action such as "*:lease" is accepted as long as it matches a known action.
  const Case cases[] = {
      {{}, "invalid request: a role needs at least one rule"},
      {{Rule{{}, {"*"}, {}, {}}}, "invalid request: a rule needs at least one action"},
      {{Rule{{"secret:*"}, {}, {}, {}}}, "invalid request: \"secret:*\" matches no known action"},
      {{kViewerRule, Rule{{"secrets:read", "audit:reads"}, {}, {}, {}}},
       "invalid request: \"audit:reads\" matches no known action"},
      {{kAdminRule}, ""},
      {{kDeveloperRule, kAuditorRule}, ""},
      {{Rule{{"*:lease"}, {"no-such-project"}, {"?"}, {"not a path"}}}, ""},  // scopes are not checked
  };
  for (const auto& c : cases) {
    const auto r = validateRules(c.rules);
    EXPECT_EQ(errorText(r), c.want);
    if (!r) {
      EXPECT_EQ(r.error().kind, ErrorKind::InvalidRequest);
    }
  }
}

// Decides from a role's rules, given as JSON text, whether a group may hand the role out. A role
// is refused once any of its action patterns reaches identity:admin or role:admin, and text that
// is not a list of rules is refused as well.
TEST(GrantableByGroup, Texts) {
  struct Case {
    std::string_view json;
    bool want;
  };
  // What counts is what a pattern can match, not how it is written. "r*" is refused because it
  // matches role:admin, whereas project:admin is accepted. One such rule is enough to refuse the
  // list, as in the row where a harmless audit:read comes first.
  const Case cases[] = {
      {R"([{"actions":["*"],"projects":["*"],"envs":["*"],"paths":["*"]}])", false},  // admin
      {R"([{"actions":["secrets:*","project:read"],"projects":["*"],"envs":["*"],"paths":["*"]}])", true},
      {R"([{"actions":["secrets:list","secrets:history","project:read"],"projects":["*"]}])", true},
      {R"([{"actions":["audit:read"]}])", true},
      {R"([{"actions":["identity:*"]}])", false},
      {R"([{"actions":["role:admin"]}])", false},
      {R"([{"actions":["audit:read"]},{"actions":["*:admin"]}])", false},
      {R"([{"actions":["r*"]}])", false},
      {R"([{"actions":["project:admin"]}])", true},
      {"not json", false},
      {R"({"actions":["audit:read"]})", false},  // not a list
      {R"([{"actions":"audit:read"}])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(grantableByGroup(c.json), c.want) << c.json;
}

// ---- pure: names, client ids, address ranges -----------------------------------

TEST(Names, Pattern) {
  struct Case {
    std::string name;
    bool ok;
  };
  // The 63 and 64 character names sit on either side of the limit. A dash or underscore may appear
  // inside a name but not begin it, and the last row holds a two-byte UTF-8 letter, which is
  // outside the allowed set.
  const Case cases[] = {
      {"a", true},          {"0", true},          {"ci-bot_2", true},  {std::string(63, 'x'), true},
      {std::string(64, 'x'), false}, {"", false}, {"-a", false},     {"_a", false},
      {"Admin", false},     {"a b", false},       {"a.b", false},      {"a/b", false},
      {"caf\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    const auto r = validName("project", c.name);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().message,
                "invalid request: project name must be lowercase letters, digits, - or _, up to 63 characters");
    }
  }
  // Reserved names are compared whole and case-sensitively, so "Operator" and "operators" are not
  // reserved. CreateIdentity refuses the reserved ones, because an identity called "unknown" could
  // not be told from the actor logged for a login with an unknown client id.
  for (std::string_view reserved : {"scim", "sso", "unknown", "operator", "invalid-identity"})
    EXPECT_TRUE(isReservedName(reserved)) << reserved;
  for (std::string_view name : {"admin", "init", "Operator", "operators"}) EXPECT_FALSE(isReservedName(name)) << name;
}

// A client id arrives from the caller before anything is proven, and login writes it to the audit
// log. A text of the wrong form is replaced by a fixed one, so arbitrary input does not reach the
// log.
TEST(Names, AuditClientID) {
  // The accepted form is "cred_" and 24 lowercase hexadecimal digits, 29 characters in total. The
  // rows below try 23 and 25 digits, and "cre_" with 25 digits, which has the right total length
  // but the wrong prefix.
  const std::string good = "cred_0123456789abcdef01234567";
  struct Case {
    std::string id;
    bool kept;
  };
  const Case cases[] = {
      {good, true},
      {"cred_0123456789ABCDEF01234567", false},
      {"cred_0123456789abcdef0123456", false},
      {"cred_0123456789abcdef012345678", false},
      {"cre_0123456789abcdef012345678", false},
      {"bind_0123456789abcdef01234567", false},
      {good + "\n", false},
      {"x' OR '1'='1", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(auditClientID(c.id), c.kept ? c.id : "invalid-client-id") << c.id;
}

// The kind of failure is read from the error text, as SQLite words it and by the PostgreSQL state
// code 23505. A foreign key failure must not count, or a missing parent row would be taken for a
// duplicate name.
TEST(Names, IsUnique) {
  EXPECT_TRUE(isUnique(Error::internal("UNIQUE constraint failed: identities.name")));
  EXPECT_TRUE(isUnique(Error::internal("ERROR: duplicate key value (SQLSTATE 23505)")));
  EXPECT_FALSE(isUnique(Error::internal("FOREIGN KEY constraint failed")));
}

TEST(CIDRs, Canonical) {
  struct Case {
    std::vector<std::string> in;
    std::string want;  // canonical text, or the error
    // Defaults to true so that the accepted rows can leave it out; the refused ones set it to
    // false and put the error in want.
    bool ok = true;
  };
  const Case cases[] = {
      {{" 10.1.2.3/8 ", "", "192.168.0.0/16"}, "10.0.0.0/8,192.168.0.0/16"},
      {{}, ""},
      {{"", " \t"}, ""},
      {{"\t172.16.5.4/12\n"}, "172.16.0.0/12"},
      {{"192.168.1.200/25"}, "192.168.1.128/25"},
      {{"1.2.3.4/0"}, "0.0.0.0/0"},
      {{"1.2.3.4/32"}, "1.2.3.4/32"},
      {{"2001:db8::1/32"}, "2001:db8::/32"},
      {{"2001:0DB8:0000:0000:0000:0000:0000:0001/128"}, "2001:db8::1/128"},
      {{"1:0:0:1:0:0:0:1/128"}, "1:0:0:1::1/128"},     // the longest zero run
      {{"1:0:0:1:0:0:1:1/128"}, "1::1:0:0:1:1/128"},   // the first of equal runs
      {{"1:0:1:1:1:1:1:1/128"}, "1:0:1:1:1:1:1:1/128"}, // a single zero group stays
      {{"::/0"}, "::/0"},
      {{"::1/128"}, "::1/128"},
      {{"fe80::1/10"}, "fe80::/10"},
      {{"::ffff:10.1.2.3/104"}, "::ffff:10.0.0.0/104"},
      {{"::ffff:10.1.2.3/8"}, "::/8"},
      {{"::1.2.3.4/128"}, "::102:304/128"},
      {{"10.0.0.1"}, "invalid request: \"10.0.0.1\" is not a CIDR range", false},
      {{"10.0.0.0/8", "bad"}, "invalid request: \"bad\" is not a CIDR range", false},
      {{"10.0.0.0/33"}, "invalid request: \"10.0.0.0/33\" is not a CIDR range", false},
      {{"::/129"}, "invalid request: \"::/129\" is not a CIDR range", false},
      {{"10.0.0.0/08"}, "invalid request: \"10.0.0.0/08\" is not a CIDR range", false},
      {{"10.0.0.0/+8"}, "invalid request: \"10.0.0.0/+8\" is not a CIDR range", false},
      {{"10.0.0.0/-1"}, "invalid request: \"10.0.0.0/-1\" is not a CIDR range", false},
      {{"10.0.0.0/"}, "invalid request: \"10.0.0.0/\" is not a CIDR range", false},
      {{"10.0.0.0 /8"}, "invalid request: \"10.0.0.0 /8\" is not a CIDR range", false},
      {{"010.0.0.0/8"}, "invalid request: \"010.0.0.0/8\" is not a CIDR range", false},
      {{"10.0.0/8"}, "invalid request: \"10.0.0/8\" is not a CIDR range", false},
      {{"fe80::1%eth0/64"}, "invalid request: \"fe80::1%eth0/64\" is not a CIDR range", false},
      {{std::string("10.0.0.0\0/8", 11)}, "invalid request: \"10.0.0.0\\x00/8\" is not a CIDR range", false},
  };
  // One bad entry refuses the whole list, as "bad" does after a good range. The check of
  // has_value() is an ASSERT because the next line reads either the value or the error on the
  // strength of it.
  for (const auto& c : cases) {
    const auto r = parseCIDRs(c.in);
    ASSERT_EQ(r.has_value(), c.ok) << ::testing::PrintToString(c.in);
    EXPECT_EQ(r ? *r : r.error().message, c.want);
    if (!r) {
      EXPECT_EQ(r.error().kind, ErrorKind::InvalidRequest);
    }
  }
}

// Checks an address against the stored comma-separated text. An empty list sets no limit, so the
// address is not even parsed; with ranges present, an address that does not parse is refused.
TEST(CIDRs, IPAllowed) {
  struct Case {
    std::string_view ranges, address;
    bool want;
  };
  const Case cases[] = {
      {"", "anything at all", true},
      {"10.0.0.0/8", "10.1.2.3", true},
      {"10.0.0.0/8", "::ffff:10.1.2.3", true},  // IPv4-mapped is the IPv4 address
      {"10.0.0.0/8", "11.0.0.1", false},
      {"192.168.1.128/25", "192.168.1.128", true},
      {"192.168.1.128/25", "192.168.1.255", true},
      {"192.168.1.128/25", "192.168.1.127", false},
      {"192.168.1.0/24", "192.168.2.0", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "::1", false},     // families differ
      {"::/0", "10.0.0.1", false},
      {"::/0", "::ffff:10.0.0.1", false},  // unmapped first, so IPv4
      {"::ffff:0.0.0.0/96", "::ffff:10.0.0.1", false},
      {"2001:db8::/32", "2001:db8:ffff::5", true},
      {"2001:db8::/32", "2001:db9::5", false},
      {"2001:db8::/31", "2001:db9::5", true},
      {"10.0.0.0/8,2001:db8::/32", "2001:db8::1", true},
      {"garbage,10.0.0.0/8", "10.0.0.1", true},  // ranges that do not parse are skipped
      {"garbage", "10.0.0.1", false},
      {"10.0.0.0/8", "not an address", false},
      {"10.0.0.0/8", "10.1.2.3/32", false},
      {"10.0.0.0/8", "10.1.2.3:443", false},
      {"10.0.0.0/8", " 10.1.2.3", false},
      {"10.0.0.0/8", "", false},
      {"fe80::/10", "fe80::1%eth0", false},
      {"10.0.0.0/8", std::string_view("10.0.0.1\0x", 10), false},
  };
  // The last row's view was given its length of 10 by hand, since a plain literal would end at the
  // NUL and look like the valid address 10.0.0.1.
  for (const auto& c : cases) EXPECT_EQ(ipAllowed(c.ranges, c.address), c.want) << c.ranges << " / " << c.address;
}

// ---- on both stores -------------------------------------------------------------

using Logged = std::tuple<std::string, std::string, std::string, std::string, std::string, std::string>;

// Set-up goes through the vault's own operations as admin_, while checks read the tables through
// direct(). The set-up helpers leave audit entries of their own, so a test that counts entries
// must take its starting count after them.
class Access : public VaultTest {
 protected:
  int64_t auditCount() { return scalar("SELECT COUNT(*) FROM audit"); }
  // Reads one integer. A failed query fails the test, and both that and an empty result give -1, a
  // value no COUNT can return, so the caller's comparison fails too.
  int64_t scalar(std::string_view sql, std::initializer_list<db::Value> args = {}) {
    auto row = direct().queryRow(sql, args);
    EXPECT_TRUE(row) << row.error().message;
    return row && *row ? (*row)->integer(0) : -1;
  }
  // actor, action, resource, ip, outcome, detail of the newest entry.
  Logged lastEntry() {
    // Orders by the sequence number, so the entry checked is the last one written. A test must
    // therefore read it before its next audited call; even a list or a refused login replaces it.
    auto row = direct().queryRow(
        "SELECT actor, action, resource, ip, outcome, detail FROM audit ORDER BY seq DESC LIMIT 1");
    EXPECT_TRUE(row && *row);
    // EXPECT does not stop the function, so this return keeps a missing row from being
    // dereferenced. The empty tuple then fails the caller's comparison.
    if (!row || !*row) return {};
    const auto& r = **row;
    return {r.text(0), r.text(1), r.text(2), r.text(3), r.text(4), r.text(5)};
  }
  // ASSERT needs a function that returns void. Its failure ends this helper but not the calling
  // test, which goes on without the identity.
  void identity(const std::string& name, std::string_view kind = "machine") {
    auto r = vault_->access().CreateIdentity(admin_, name, kind);
    ASSERT_TRUE(r) << r.error().message;
  }
  // Returns a value, so it cannot use ASSERT; on failure it records the error and hands back an
  // empty credential.
  Credential credential(const std::string& name, const CredentialOptions& options = {}) {
    auto r = vault_->access().CreateCredential(admin_, name, options);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : Credential{};
  }
  // Creates the identity as well, so it can be used once per name. A second credential for the
  // same identity comes from credential().
  Credential machine(const std::string& name, const CredentialOptions& options = {}) {
    identity(name);
    return credential(name, options);
  }
  Session login(const Credential& c, std::string_view address = "127.0.0.1") {
    auto s = vault_->access().Login(c.clientID, c.clientSecret, address);
    EXPECT_TRUE(s) << s.error().message;
    return s ? *s : Session{};
  }
  // Besides the yes or no, this checks that each refusal carries the same bare message, so callers
  // that expect false also prove that the reason is not given away.
  bool authenticates(const std::string& token, std::string_view address = "127.0.0.1") {
    auto a = vault_->access().Authenticate(token, address);
    if (!a) {
      EXPECT_EQ(a.error().message, "unauthenticated");
    }
    return a.has_value();
  }
  // A ttl of 0 makes a binding without an end. The role must already exist, because Bind refuses
  // an unknown one.
  void bindRole(const std::string& who, const std::string& role, int64_t ttl = 0) {
    auto b = vault_->access().Bind(admin_, who, role, Duration(ttl));
    ASSERT_TRUE(b) << b.error().message;
  }
};
// Bodies written with TEST_P run only once their suite is instantiated with parameters, here the
// stores.
CV_VAULT_STORES(Access);

// Each row breaks one condition of an otherwise good login. The caller must get the same error for
// each of them, exactly one denied entry must be written, and no token may be left behind.
TEST_P(Access, LoginRefusals) {
  struct Login {
    std::string clientID, secret, address = "10.0.0.5";
  };
  struct Case {
    std::string_view name;
    CredentialOptions options;
    // Prepares the refusal on a fresh identity with a fresh credential.
    std::function<Login(const std::string& identity, const Credential&)> prepare;
    // False when the client id leads to no stored credential. A wrong secret or a revoked
    // credential still names the identity in the log, so its owner's failed logins can be found.
    bool known = true;         // the actor is the identity's name, else "unknown"
    bool wellFormedID = true;  // the resource names the client id, else "invalid-client-id"
  };
  const Case cases[] = {
      {"wrong secret", {}, [](auto&, const Credential& c) { return Login{c.clientID, c.clientSecret + "x"}; }},
      {"no secret", {}, [](auto&, const Credential& c) { return Login{c.clientID, ""}; }},
      {"revoked credential", {},
       [this](auto&, const Credential& c) {
         EXPECT_TRUE(vault_->access().RevokeCredential(admin_, c.clientID));
         return Login{c.clientID, c.clientSecret};
       }},
      {"disabled identity", {},
       [this](const std::string& who, const Credential& c) {
         EXPECT_TRUE(vault_->access().SetIdentityDisabled(admin_, who, true));
         return Login{c.clientID, c.clientSecret};
       }},
      {"outside the ranges", CredentialOptions{.cidrs = {"10.0.0.0/8"}},
       [](auto&, const Credential& c) { return Login{c.clientID, c.clientSecret, "192.168.1.1"}; }},
      {"address that does not parse", CredentialOptions{.cidrs = {"10.0.0.0/8"}},
       [](auto&, const Credential& c) { return Login{c.clientID, c.clientSecret, "10.0.0.5:80"}; }},
      {"stored hash of another length", {},
       [this](auto&, const Credential& c) {
         // Stores the first 16 bytes of the right hash and then logs in with the right secret.
         // Just the length differs, so a comparison that ran over the shorter of the two would let
         // this login through.
         const auto h = crypto::HashToken(c.clientSecret);
         EXPECT_TRUE(direct().exec("UPDATE credentials SET secret_hash=? WHERE id=?",
                                       {ByteView(h).first(16), c.clientID}));
         return Login{c.clientID, c.clientSecret};
       }},
      {"unknown client id", {}, [](auto&, const Credential& c) { return Login{newID("cred"), c.clientSecret}; },
       false},
      {"not a client id", {}, [](auto&, const Credential& c) { return Login{"x' OR '1'='1", c.clientSecret}; },
       false, false},
      {"client id that is not UTF-8", {},
       [](auto&, const Credential& c) { return Login{"cred_\xff\xfe", c.clientSecret}; }, false, false},
      // Last: the clock stays moved.
      {"expired credential", CredentialOptions{.lifetime = Duration(kHour)},
       [this](auto&, const Credential& c) {
         // Moves one second past the credential's one-hour lifetime. Later rows would run on the
         // moved clock, so a new row belongs above this one.
         shiftClock(kHour + kSecond);
         return Login{c.clientID, c.clientSecret};
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one store, so each gets a fresh name: bot-1, bot-2 and so on. This keeps the
    // revoked or disabled state of one row from causing the refusal in the next.
    const std::string who = "bot-" + std::to_string(++n);
    const Credential cred = machine(who, c.options);
    const Login attempt = c.prepare(who, cred);
    // Counted after prepare, because revoking or disabling writes an audit entry of its own that
    // must not be taken for the login's.
    const int64_t before = auditCount();
    auto s = vault_->access().Login(attempt.clientID, attempt.secret, attempt.address);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind, ErrorKind::Unauthenticated);
    EXPECT_EQ(s.error().message, "unauthenticated");
    EXPECT_EQ(auditCount(), before + 1);
    // The detail is the same for each refusal, so the log shows who was tried and from where, but
    // not which condition failed. The address is logged as given, even when it does not parse.
    EXPECT_EQ(lastEntry(), Logged(c.known ? who : "unknown", "auth:login",
                                  "credential/" + (c.wellFormedID ? attempt.clientID : "invalid-client-id"),
                                  attempt.address, "denied", "unauthenticated"));
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tokens"), 0);
}

TEST_P(Access, LoginIssuesATokenBoundToTheRanges) {
  const Credential cred = machine("ci", {.cidrs = {"10.0.0.0/8"}});
  // The login does not report its own time, so two clock readings enclose it. The expiry less 15
  // minutes, the default token lifetime, must fall strictly between them.
  const int64_t before = lastTS();
  const Session s = login(cred, "::ffff:10.1.2.3");
  const int64_t after = lastTS();
  EXPECT_EQ(s.identity, "ci");
  EXPECT_TRUE(std::regex_match(s.token, std::regex("cvt_[A-Za-z0-9_-]{43}"))) << s.token;
  EXPECT_GT(s.expiresAt - 15 * kMinute, before);  // 15 minutes after the login's own time
  EXPECT_LT(s.expiresAt - 15 * kMinute, after);
  // The address is logged in the mapped form it came in, although the range check treats it as
  // 10.1.2.3.
  EXPECT_EQ(lastEntry(), Logged("ci", "auth:login", "credential/" + cred.clientID, "::ffff:10.1.2.3", "ok", ""));

  // Only the token's hash is stored, with the credential's ranges.
  const auto hash = crypto::HashToken(s.token);
  // The row can be found by hashing the token again, which is how the test proves that the hash is
  // what was stored. The ranges are kept with the token itself.
  auto row = direct().queryRow("SELECT credential_id, cidrs, expires_at FROM tokens WHERE hash=?", {ByteView(hash)});
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->text(0), cred.clientID);
  EXPECT_EQ((*row)->text(1), "10.0.0.0/8");
  EXPECT_EQ((*row)->integer(2), s.expiresAt);

  EXPECT_TRUE(authenticates(s.token, "10.200.0.1"));
  EXPECT_TRUE(authenticates(s.token, "::ffff:10.1.2.3"));
  EXPECT_FALSE(authenticates(s.token, "192.168.0.1"));
  EXPECT_FALSE(authenticates(s.token, ""));
}

TEST_P(Access, TokenExpiry) {
  // A credential of one hour caps tokens of 24 hours.
  const Credential capped = machine("short", {.tokenTTL = Duration(24 * kHour), .lifetime = Duration(kHour)});
  // An expiry of 0 means none, so this makes sure there is a real limit before the token's expiry
  // is compared with it.
  ASSERT_NE(capped.expiresAt, 0);
  const Session s = login(capped);
  EXPECT_EQ(s.expiresAt, capped.expiresAt);

  const Credential minute = machine("quick", {.tokenTTL = Duration(kMinute)});
  const Session q = login(minute);
  // The two moves fall on either side of the quick token's one-minute life. The capped token
  // outlives both and ends with its credential's hour, not after the 24 hours asked for.
  shiftClock(59 * kSecond);
  EXPECT_TRUE(authenticates(q.token));
  shiftClock(61 * kSecond);
  EXPECT_FALSE(authenticates(q.token));
  EXPECT_TRUE(authenticates(s.token));
  shiftClock(kHour + kSecond);
  EXPECT_FALSE(authenticates(s.token));

  // The next login collects the expired rows.
  const Credential fresh = machine("fresh");
  // Two expired rows are still there, so neither the refused authentications nor creating a
  // credential removed them. The login then deletes both and adds its own, which leaves one.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tokens"), 2);
  login(fresh);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tokens"), 1);
}

TEST_P(Access, AuthenticateCarriesTheRulesOfLiveBindings) {
  // The token gets 24 hours so that it outlives the one-hour move of the clock below. With the
  // default of 15 minutes the second authentication would fail for the token's age, not show the
  // change in rules.
  const Credential cred = machine("dev", {.tokenTTL = Duration(24 * kHour)});
  auto id = direct().queryRow("SELECT id FROM identities WHERE name='dev'");
  ASSERT_TRUE(id && *id);
  const Rule opsV1{{"secrets:read"}, {"web"}, {}, {}};
  const Rule opsV2{{"secrets:write"}, {"api"}, {"prod"}, {"/x/*"}};
  ASSERT_TRUE(vault_->access().PutRole(admin_, "ops", {opsV1}));
  bindRole("dev", "viewer");
  bindRole("dev", "ops");
  // This binding ends after an hour, while the two before it have no end. It is the one that must
  // vanish from the rules after the clock moves.
  bindRole("dev", "developer", kHour);
  const Session s = login(cred);

  // Taken after the login, which is audited, so any increase could come only from authenticating.
  const int64_t entries = auditCount();
  auto a = vault_->access().Authenticate(s.token, "10.1.1.1");
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(a->id, (*id)->text(0));
  EXPECT_EQ(a->name, "dev");
  EXPECT_EQ(a->kind, "machine");
  EXPECT_EQ(a->ip, "10.1.1.1");
  // The rules of the three bindings arrive in an order the test does not rely on, so both sides
  // are sorted.
  EXPECT_EQ(sorted(a->rules), sorted({kViewerRule, opsV1, kDeveloperRule}));
  EXPECT_EQ(auditCount(), entries) << "authentication is not audited";

  // A changed role counts from the next request; an expired binding stops counting.
  ASSERT_TRUE(vault_->access().PutRole(admin_, "ops", {opsV2, opsV1}));
  shiftClock(kHour + kSecond);
  // The same token is used without a new login, which shows that rules are looked up on each
  // request and are not frozen into the session.
  a = vault_->access().Authenticate(s.token, "10.1.1.1");
  ASSERT_TRUE(a) << a.error().message;
  // The role now gives opsV2 as well as opsV1, and the developer rule is gone with its binding.
  EXPECT_EQ(sorted(a->rules), sorted({kViewerRule, opsV2, opsV1}));

  EXPECT_FALSE(authenticates("cvt_unknown"));
  EXPECT_FALSE(authenticates(""));
}

TEST_P(Access, DisablingEndsSessions) {
  const Credential cred = machine("bot");
  const Session s = login(cred);
  ASSERT_TRUE(vault_->access().SetIdentityDisabled(admin_, "bot", true));
  EXPECT_EQ(lastEntry(), Logged("admin", "identity:admin", "identity/bot", "127.0.0.1", "ok", "disabled=true"));
  EXPECT_FALSE(authenticates(s.token));
  // This refused login writes an audit entry too, so the entry for the disabling had to be checked
  // before it.
  EXPECT_FALSE(vault_->access().Login(cred.clientID, cred.clientSecret, "127.0.0.1"));

  ASSERT_TRUE(vault_->access().SetIdentityDisabled(admin_, "bot", false));
  EXPECT_EQ(std::get<5>(lastEntry()), "disabled=false");
  EXPECT_FALSE(authenticates(s.token)) << "enabling brings no session back";
  // The credential itself survives a spell of being disabled: just the old sessions are gone, and
  // the same secret logs in again.
  EXPECT_TRUE(authenticates(login(cred).token));

  // An unknown identity is found out inside the audited operation, so the failure is logged with
  // its message as the detail.
  const auto missing = vault_->access().SetIdentityDisabled(admin_, "ghost", true);
  EXPECT_EQ(errorText(missing), "not found: identity ghost");
  EXPECT_EQ(lastEntry(), Logged("admin", "identity:admin", "identity/ghost", "127.0.0.1", "error",
                                "not found: identity ghost"));
}

TEST_P(Access, RevokingEndsTheCredentialsSessions) {
  const Credential first = machine("bot");
  const Credential second = credential("bot");
  // Two sessions of the first credential check that revoking ends them both, and the third belongs
  // to the second credential, which must stay usable.
  const Session a = login(first), b = login(first), other = login(second);
  ASSERT_TRUE(vault_->access().RevokeCredential(admin_, first.clientID));
  EXPECT_EQ(lastEntry(), Logged("admin", "identity:admin", "credential/" + first.clientID, "127.0.0.1", "ok", "revoke"));
  EXPECT_FALSE(authenticates(a.token));
  EXPECT_FALSE(authenticates(b.token));
  EXPECT_TRUE(authenticates(other.token)) << "another credential of the identity is untouched";

  const std::string unknown = newID("cred");
  EXPECT_EQ(errorText(vault_->access().RevokeCredential(admin_, unknown)), "not found: credential " + unknown);
}

// An identity's credentials, oldest first: when each was made, expires and
// last logged in, and whether it was revoked; never the secret or its hash.
TEST_P(Access, ListCredentials) {
  const Credential used =
      machine("bot", {.tokenTTL = Duration(30 * kMinute), .cidrs = {"10.1.2.3/8", "192.168.0.0/16"}});
  // Puts the second credential clearly later than the first, so the order oldest first can be
  // checked and the creation times differ.
  shiftClock(kSecond);
  const Credential expiring = credential("bot", {.lifetime = Duration(kHour)});
  const Credential revoked = credential("bot");
  ASSERT_TRUE(vault_->access().RevokeCredential(admin_, revoked.clientID));
  const Session session = login(used, "10.0.0.1");
  // The credential has logged in once and so has one token row. Its creation time is the moment
  // that lastUsedAt must repeat.
  auto stamped = direct().queryRow("SELECT created_at FROM tokens WHERE credential_id=?", {used.clientID});
  ASSERT_TRUE(stamped && *stamped);
  const int64_t loggedInAt = (**stamped).integer(0);

  auto list = vault_->access().ListCredentials(admin_, "bot");
  ASSERT_TRUE(list) << list.error().message;
  EXPECT_EQ(lastEntry(), Logged("admin", "identity:admin", "identity/bot", "127.0.0.1", "ok", "list credentials"));
  ASSERT_EQ(list->size(), 3u);
  const CredentialInfo& first = (*list)[0];
  EXPECT_EQ(first.clientID, used.clientID);
  EXPECT_EQ(first.identity, "bot");
  EXPECT_THAT(first.cidrs, ElementsAre("10.0.0.0/8", "192.168.0.0/16"));
  EXPECT_EQ(first.tokenTTL, 30 * kMinute);
  EXPECT_EQ(first.expiresAt, 0);
  EXPECT_EQ(first.lastUsedAt, loggedInAt);
  EXPECT_FALSE(first.revoked);
  EXPECT_EQ((*list)[1].clientID, expiring.clientID);
  // The expiry counts from the creation time of the credential itself, so the sum is exact and
  // needs no tolerance.
  EXPECT_EQ((*list)[1].expiresAt, (*list)[1].createdAt + kHour);
  EXPECT_EQ((*list)[1].lastUsedAt, 0) << "never logged in";
  EXPECT_GT((*list)[1].createdAt, first.createdAt);
  EXPECT_EQ((*list)[2].clientID, revoked.clientID);
  EXPECT_TRUE((*list)[2].revoked);
  // A refused login is no use of the credential.
  EXPECT_FALSE(vault_->access().Login(expiring.clientID, "cvs_wrong", "10.0.0.1"));
  EXPECT_EQ((*vault_->access().ListCredentials(admin_, "bot"))[1].lastUsedAt, 0);

  // Searches the encoded list, field names included. The values catch a leaked secret or token,
  // and the bare words "secret" and "hash" catch a field added to the type even if its value is
  // one the test does not know.
  const std::string answer = json::encode(*list);
  for (const std::string& secret : {used.clientSecret, expiring.clientSecret, session.token})
    EXPECT_EQ(answer.find(secret), std::string::npos);
  EXPECT_EQ(answer.find("secret"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("hash"), std::string::npos) << answer;

  EXPECT_EQ(errorText(vault_->access().ListCredentials(admin_, "ghost")), "not found: identity ghost");
  EXPECT_EQ(lastEntry(), Logged("admin", "identity:admin", "identity/ghost", "127.0.0.1", "error",
                                "not found: identity ghost"));
}

TEST_P(Access, Logout) {
  const Credential cred = machine("bot", {.tokenTTL = Duration(kMinute)});
  const Session s = login(cred);
  const int64_t entries = auditCount();
  // Logging out with an unknown token succeeds, so the caller cannot learn from the answer whether
  // a token exists.
  EXPECT_TRUE(vault_->access().LogoutFrom("cvt_not-a-token", "10.0.0.7"));
  EXPECT_EQ(auditCount(), entries) << "an unknown token is ignored silently";

  ASSERT_TRUE(vault_->access().LogoutFrom(s.token, "10.0.0.7"));
  // The entry is made under the identity that owned the token, not under an administrator, with
  // the address given to LogoutFrom.
  EXPECT_EQ(lastEntry(), Logged("bot", "auth:logout", "identity/bot", "10.0.0.7", "ok", "signed out"));
  EXPECT_FALSE(authenticates(s.token));
  EXPECT_TRUE(vault_->access().LogoutFrom(s.token, "10.0.0.7"));
  // Of the three calls so far just the one that ended a live session was recorded. Logging out
  // twice is harmless and leaves the count at one more than before.
  EXPECT_EQ(auditCount(), entries + 1) << "an ended token is ignored silently";

  // An expired token's row is still removed, and the end is recorded.
  const Session old = login(cred);
  // Twice the token's one-minute life, so authentication would refuse it by now; logout still
  // finds its row.
  shiftClock(2 * kMinute);
  // Logout takes no address, so the entry's ip field is empty, unlike with LogoutFrom.
  ASSERT_TRUE(vault_->access().Logout(old.token));
  EXPECT_EQ(lastEntry(), Logged("bot", "auth:logout", "identity/bot", "", "ok", "signed out"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tokens"), 0);
}

TEST_P(Access, CredentialOptions) {
  identity("bot");
  struct Case {
    CredentialOptions options;
    std::string want;  // the audit detail, or the error
    // The token_ttl column counts seconds: one minute is stored as 60 and 24 hours as 86400. The
    // rows that are refused store nothing and keep the 0.
    int64_t storedTTL = 0;
  };
  // Both ends of the range are allowed, and one second beyond either is refused. Leaving the token
  // lifetime out gives 15 minutes, stored as 900. The ranges appear in the audit detail in
  // canonical form, not as typed.
  const Case cases[] = {
      {{.tokenTTL = Duration(59 * kSecond)}, "invalid request: token lifetime must be between 1m and 24h"},
      {{.tokenTTL = Duration(24 * kHour + kSecond)}, "invalid request: token lifetime must be between 1m and 24h"},
      {{.tokenTTL = Duration(-kMinute)}, "invalid request: token lifetime must be between 1m and 24h"},
      {{.tokenTTL = Duration(kMinute)}, "create token_ttl=1m0s cidrs=\"\"", 60},
      {{.tokenTTL = Duration(24 * kHour)}, "create token_ttl=24h0m0s cidrs=\"\"", 86400},
      {{}, "create token_ttl=15m0s cidrs=\"\"", 900},
      {{.lifetime = Duration(-1)}, "invalid request: credential lifetime cannot be negative"},
      {{.cidrs = {" 10.1.2.3/8 ", "", "192.168.0.0/16"}},
       "create token_ttl=15m0s cidrs=\"10.0.0.0/8,192.168.0.0/16\"", 900},
      {{.cidrs = {"10.0.0.1"}}, "invalid request: \"10.0.0.1\" is not a CIDR range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    const int64_t before = auditCount();
    // A reading from before the call; the stored creation time must be later than this.
    const int64_t start = lastTS();
    auto r = vault_->access().CreateCredential(admin_, "bot", c.options);
    if (!r) {
      EXPECT_EQ(r.error().message, c.want);
      EXPECT_EQ(r.error().kind, ErrorKind::InvalidRequest);
      EXPECT_EQ(auditCount(), before) << "refused before the envelope";
      continue;
    }
    EXPECT_EQ(lastEntry(), Logged("admin", "identity:admin", "identity/bot/credential/" + r->clientID, "127.0.0.1",
                                  "ok", c.want));
    EXPECT_TRUE(std::regex_match(r->clientID, std::regex("cred_[0-9a-f]{24}")));
    EXPECT_TRUE(std::regex_match(r->clientSecret, std::regex("cvs_[A-Za-z0-9_-]{43}")));
    EXPECT_EQ(r->identity, "bot");
    EXPECT_EQ(r->expiresAt, 0);
    auto row = direct().queryRow("SELECT secret_hash, token_ttl, expires_at, created_at FROM credentials WHERE id=?",
                                     {r->clientID});
    ASSERT_TRUE(row && *row);
    const auto hash = crypto::HashToken(r->clientSecret);
    // Compares the full stored blob with the hash of the secret handed out, so a secret stored in
    // plain form or a shortened hash would fail.
    EXPECT_EQ((*row)->blob(0), Bytes(hash.begin(), hash.end()));
    EXPECT_EQ((*row)->integer(1), c.storedTTL);
    EXPECT_EQ((*row)->integer(2), 0);
    EXPECT_GT((*row)->integer(3), start);
  }

  // A lifetime sets the expiry from the creation time.
  const Credential expiring = credential("bot", {.lifetime = Duration(kHour)});
  ASSERT_NE(expiring.expiresAt, 0);
  EXPECT_EQ(expiring.expiresAt,
            scalar("SELECT created_at FROM credentials WHERE id=?", {expiring.clientID}) + kHour);

  // Unlike a bad option, an unknown identity is noticed only after the audited operation has
  // begun, so this failure does leave an entry.
  auto missing = vault_->access().CreateCredential(admin_, "ghost", {});
  EXPECT_EQ(errorText(missing), "not found: identity ghost");
  EXPECT_EQ(std::get<4>(lastEntry()), "error");
}

TEST_P(Access, Identities) {
  struct Case {
    std::string name, kind;
    std::string want;  // "" creates
  };
  // The double faults fix the order of the checks: "Admin" with kind "robot" reports the name,
  // "operator" with "robot" reports the kind, and the reserved name is reported once both are
  // right. The last row names an identity that exists, yet the kind is reported first.
  const Case cases[] = {
      {"bot", "machine", ""},
      {"alice", "user", ""},
      {"Admin", "robot", "invalid request: identity name must be lowercase letters, digits, - or _, up to 63 characters"},
      {"operator", "robot", "invalid request: kind must be user or machine"},
      {"operator", "user", "invalid request: \"operator\" is a name the server uses for itself in the audit log"},
      {"invalid-identity", "machine",
       "invalid request: \"invalid-identity\" is a name the server uses for itself in the audit log"},
      {"bot", "Machine", "invalid request: kind must be user or machine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.kind);
    const int64_t before = auditCount();
    auto r = vault_->access().CreateIdentity(admin_, c.name, c.kind);
    EXPECT_EQ(errorText(r), c.want);
    if (!r) {
      EXPECT_EQ(auditCount(), before) << "refused before the envelope";
      continue;
    }
    EXPECT_TRUE(std::regex_match(r->id, std::regex("id_[0-9a-f]{24}")));
    EXPECT_EQ(std::tie(r->name, r->kind, r->email, r->disabled), std::make_tuple(c.name, c.kind, "", false));
    EXPECT_EQ(lastEntry(),
              Logged("admin", "identity:admin", "identity/" + c.name, "127.0.0.1", "ok", "create kind=" + c.kind));
  }
  // The new vault already has an identity "admin", and the name is not reserved. So the request
  // passes the early checks, fails as a duplicate and is audited, in contrast to the refused rows
  // above.
  auto duplicate = vault_->access().CreateIdentity(admin_, "admin", "user");
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().kind, ErrorKind::AlreadyExists);
  EXPECT_EQ(duplicate.error().message, "already exists: identity admin");
  EXPECT_EQ(lastEntry(), Logged("admin", "identity:admin", "identity/admin", "127.0.0.1", "error",
                                "already exists: identity admin"));

  // Byte order of names on both stores: "-" < "0" < "_" < "a".
  for (std::string name : {"a_b", "a0", "a-b"}) identity(name, "user");
  auto list = vault_->access().ListIdentities(admin_);
  ASSERT_TRUE(list) << list.error().message;
  std::vector<std::string> names;
  for (const auto& i : *list) names.push_back(i.name);
  // The names the table created are here beside the three new ones and the vault's own "admin". A
  // collation that ignored punctuation could order "a_b" and "admin" differently.
  EXPECT_THAT(names, ElementsAre("a-b", "a0", "a_b", "admin", "alice", "bot"));
  EXPECT_EQ(std::get<5>(lastEntry()), "list");
}

// Each operation is tried with an actor who has just the identity action, one who has just the
// role action, and one who has both but for a single project. The first two show that neither
// action stands in for the other.
TEST_P(Access, OperationsNeedTheirAction) {
  const Actor identities = actorWith({Rule{{"identity:admin"}, {}, {}, {}}});
  const Actor roles = actorWith({Rule{{"role:admin"}, {}, {}, {}}});
  // The "*" environment and path patterns do cover unnamed values, so the refusal comes from the
  // project "web" alone: it does not cover a need without a project.
  const Actor scoped = actorWith({Rule{{"identity:admin", "role:admin"}, {"web"}, {"*"}, {"*"}}});
  struct Case {
    std::string_view name;
    std::function<Result<void>(Vault&, const Actor&)> op;
    bool identityAdmin;  // else role:admin
  };
  // The operations return results of different types. This discards the value and keeps the error,
  // so that they fit one function signature in the table.
  const auto drop = [](auto r) -> Result<void> {
    if (!r) return fail(r.error());
    return {};
  };
  const Case cases[] = {
      {"ListIdentities", [&](Vault& v, const Actor& a) { return drop(v.access().ListIdentities(a)); }, true},
      {"ListCredentials", [&](Vault& v, const Actor& a) { return drop(v.access().ListCredentials(a, "admin")); }, true},
      {"CreateIdentity",
       [&](Vault& v, const Actor& a) { return drop(v.access().CreateIdentity(a, "n-" + a.name, "user")); }, true},
      {"ListRoles", [&](Vault& v, const Actor& a) { return drop(v.access().ListRoles(a)); }, false},
      {"ListBindings", [&](Vault& v, const Actor& a) { return drop(v.access().ListBindings(a)); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.op(*vault_, identities).has_value(), c.identityAdmin);
    EXPECT_EQ(c.op(*vault_, roles).has_value(), !c.identityAdmin);
    const auto denied = c.op(*vault_, scoped);
    EXPECT_EQ(errorText(denied), "permission denied") << "a project-scoped rule grants no unscoped need";
    EXPECT_EQ(std::get<4>(lastEntry()), "denied");
  }
}

TEST_P(Access, RolesOfAFreshVault) {
  auto roles = vault_->access().ListRoles(admin_);
  ASSERT_TRUE(roles) << roles.error().message;
  ASSERT_EQ(roles->size(), 4u);
  // Listed by name, which is why auditor stands before developer. The comparison goes by position,
  // so a new built-in role changes the size check above and the indexes here.
  const std::vector<std::pair<std::string, Rule>> want = {
      {"admin", kAdminRule}, {"auditor", kAuditorRule}, {"developer", kDeveloperRule}, {"viewer", kViewerRule}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((*roles)[i].name, want[i].first);
    EXPECT_TRUE((*roles)[i].builtin);
    EXPECT_THAT((*roles)[i].rules, ElementsAre(want[i].second));
  }
  EXPECT_EQ(lastEntry(), Logged("admin", "role:admin", "role", "127.0.0.1", "ok", "list"));
}

TEST_P(Access, PutRole) {
  struct Case {
    std::string name;
    std::vector<Rule> rules;
    std::string want;
    // Bad names and bad rules are refused before an entry is written, while an attempt to change a
    // built-in role is logged as an error.
    bool audited;
  };
  const Case cases[] = {
      {"admin", {kAuditorRule}, "invalid request: admin is a built-in role", true},
      {"viewer", {kAuditorRule}, "invalid request: viewer is a built-in role", true},
      {"Ops", {kAuditorRule}, "invalid request: role name must be lowercase letters, digits, - or _, up to 63 characters",
       false},
      {"ops", {}, "invalid request: a role needs at least one rule", false},
      {"ops", {Rule{{"secret:*"}, {}, {}, {}}}, "invalid request: \"secret:*\" matches no known action", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t before = auditCount();
    EXPECT_EQ(errorText(vault_->access().PutRole(admin_, c.name, c.rules)), c.want);
    EXPECT_EQ(auditCount(), before + (c.audited ? 1 : 0));
    if (c.audited) {
      EXPECT_EQ(lastEntry(), Logged("admin", "role:admin", "role/" + c.name, "127.0.0.1", "error", c.want));
    }
  }

  const Rule web{{"secrets:read"}, {"web"}, {}, {}};
  ASSERT_TRUE(vault_->access().PutRole(admin_, "ops", {web}));
  // The detail holds the new rules as JSON, with the empty environment and path lists left out.
  EXPECT_EQ(lastEntry(), Logged("admin", "role:admin", "role/ops", "127.0.0.1", "ok",
                                R"(put [{"actions":["secrets:read"],"projects":["web"]}])"));
  // Putting a role that exists replaces its rules as a whole, and they are kept in the order
  // given. "ops" sorts after developer and before viewer, hence index 3 of the five.
  ASSERT_TRUE(vault_->access().PutRole(admin_, "ops", {kAuditorRule, web}));
  auto roles = vault_->access().ListRoles(admin_);
  ASSERT_TRUE(roles);
  ASSERT_EQ(roles->size(), 5u);
  EXPECT_EQ((*roles)[3].name, "ops");
  EXPECT_FALSE((*roles)[3].builtin);
  EXPECT_THAT((*roles)[3].rules, ElementsAre(kAuditorRule, web));
}

// Group bindings are recognised by their creator, "scim". When a role's new rules may no longer be
// granted by a group, PutRole must also remove these bindings, or group members would gain
// administration through a role they already hold.
TEST_P(Access, UngrantableRoleLosesItsGroupBindings) {
  identity("alice", "user");
  ASSERT_TRUE(vault_->access().PutRole(admin_, "ops", {kDeveloperRule}));
  auto alice = direct().queryRow("SELECT id FROM identities WHERE name='alice'");
  ASSERT_TRUE(alice && *alice);
  const auto groupBinding = [&](const std::string& id) {
    // Writes the row directly, as though a group had granted the role. The values go in by column
    // position, so a change to the columns of the table must be carried over here.
    ASSERT_TRUE(direct().exec("INSERT INTO bindings VALUES (?,?,'ops',0,'scim',0)", {id, (*alice)->text(0)}));
  };
  groupBinding("bind_scim1");
  bindRole("alice", "ops");
  const auto byCreator = [&](std::string_view who) {
    return scalar("SELECT COUNT(*) FROM bindings WHERE role='ops' AND created_by=?", {who});
  };

  ASSERT_TRUE(vault_->access().PutRole(admin_, "ops", {kViewerRule}));  // still grantable
  EXPECT_EQ(byCreator("scim"), 1);
  // One rule for role:admin makes the whole list ungrantable, although the viewer rule beside it
  // is harmless. The group binding goes and the administrator's stays.
  ASSERT_TRUE(vault_->access().PutRole(admin_, "ops", {kViewerRule, Rule{{"role:admin"}, {}, {}, {}}}));
  EXPECT_EQ(byCreator("scim"), 0);
  EXPECT_EQ(byCreator("admin"), 1) << "bindings made by people stay";

  // The role is already ungrantable at this point, and the direct insert gets round that. The next
  // change goes from one ungrantable list to another, so the removal must depend on the new rules
  // and not on a change from grantable.
  groupBinding("bind_scim2");
  ASSERT_TRUE(vault_->access().PutRole(admin_, "ops", {Rule{{"identity:*"}, {}, {}, {}}}));
  EXPECT_EQ(byCreator("scim"), 0);
}

TEST_P(Access, Bindings) {
  identity("zed", "user");
  identity("bob", "user");
  const struct {
    std::string who, role;
    int64_t ttl;
    std::string want;
  } refusals[] = {
      {"bob", "viewer", -kSecond, "invalid request: ttl cannot be negative"},
      {"ghost", "viewer", 0, "not found: identity ghost"},
      {"bob", "ghost", 0, "not found: role ghost"},
  };
  // After each refusal the table must still hold the single binding the vault began with, so a
  // refused Bind leaves no partial row.
  for (const auto& c : refusals) {
    EXPECT_EQ(errorText(vault_->access().Bind(admin_, c.who, c.role, Duration(c.ttl))), c.want);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM bindings"), 1) << "only the first administrator's";
  }

  auto forever = vault_->access().Bind(admin_, "zed", "viewer", Duration(0));
  ASSERT_TRUE(forever) << forever.error().message;
  EXPECT_TRUE(std::regex_match(forever->id, std::regex("bind_[0-9a-f]{24}")));
  EXPECT_EQ(forever->expiresAt, 0);
  EXPECT_EQ(lastEntry(), Logged("admin", "role:admin", "identity/zed/role/viewer", "127.0.0.1", "ok",
                                "bind " + forever->id + " ttl=0s"));
  auto hour = vault_->access().Bind(admin_, "bob", "viewer", Duration(kHour));
  ASSERT_TRUE(hour);
  ASSERT_NE(hour->expiresAt, 0);
  EXPECT_EQ(std::get<5>(lastEntry()), "bind " + hour->id + " ttl=1h0m0s");
  auto dev = vault_->access().Bind(admin_, "bob", "developer", Duration(0));
  ASSERT_TRUE(dev);
  ASSERT_TRUE(vault_->access().Bind(admin_, "bob", "developer", Duration(0))) << "the same role twice is allowed";
  // Counts the four bindings made here, one for zed and three for bob. The vault's first binding
  // is not among them, since it was not created by "admin".
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM bindings WHERE created_by='admin'"), 4);

  // Reduces each binding to identity, role and expiry, because the ids are random and could not be
  // written into an expected list.
  const auto listed = [&] {
    std::vector<std::tuple<std::string, std::string, int64_t>> out;
    auto list = vault_->access().ListBindings(admin_);
    EXPECT_TRUE(list) << list.error().message;
    if (list)
      for (const auto& b : *list) out.emplace_back(b.identity, b.role, b.expiresAt);
    return out;
  };
  const int64_t hourEnd = hour->expiresAt;
  // The order is by identity and then by role, not by creation: zed was bound first and comes
  // last. The two equal developer bindings both appear, as each is a row of its own.
  EXPECT_THAT(listed(), ElementsAre(std::make_tuple("admin", "admin", 0), std::make_tuple("bob", "developer", 0),
                                    std::make_tuple("bob", "developer", 0), std::make_tuple("bob", "viewer", hourEnd),
                                    std::make_tuple("zed", "viewer", 0)));
  shiftClock(kHour + kSecond);
  EXPECT_THAT(listed(), ElementsAre(std::make_tuple("admin", "admin", 0), std::make_tuple("bob", "developer", 0),
                                    std::make_tuple("bob", "developer", 0), std::make_tuple("zed", "viewer", 0)));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM bindings WHERE id=?", {hour->id}), 1) << "hidden, not deleted";

  // Unbind goes by the binding's id, so it takes away one of bob's two developer bindings. Trying
  // the same id again is an error, unlike a repeated logout.
  ASSERT_TRUE(vault_->access().Unbind(admin_, dev->id));
  EXPECT_EQ(lastEntry(), Logged("admin", "role:admin", "binding/" + dev->id, "127.0.0.1", "ok", "unbind"));
  EXPECT_EQ(errorText(vault_->access().Unbind(admin_, dev->id)), "not found: binding " + dev->id);
}

}  // namespace
}  // namespace cv::vault::test
