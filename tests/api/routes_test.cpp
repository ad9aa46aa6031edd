// The core REST routes: each one's own parameter checks, its main path, and
// how the vault's refusals reach HTTP.
#include <gtest/gtest.h>

#include <sodium.h>

#include <regex>

#include "api/fixture.h"
#include "db/database.h"

namespace cv::api {
namespace {

using test::ApiTest;
using test::parseBody;
using test::str;

constexpr std::string_view kEnv = "/v1/projects/app/envs/dev";

// Name and query go in as given, so callers must write their own percent escapes, as in
// "version=%2B2".
std::string secretURL(std::string_view name, std::string_view query = {}) {
  std::string url = std::string(kEnv) + "/secrets/" + std::string(name);
  if (!query.empty()) url.append("?").append(query);
  return url;
}

class RoutesTest : public ApiTest {
 protected:
  // An ASSERT that fails in the base SetUp returns from that function alone, so the check is
  // needed to keep this one from going on with a broken server. Afterwards each test has the
  // project app with dev and prod.
  void SetUp() override {
    ApiTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(call("POST", "/v1/projects", R"({"name":"app","environments":["dev","prod"]})").result_int(), 200u);
  }

  // Status and body (without its final line feed) of each request.
  struct Case {
    std::string method, target, body;
    unsigned status;
    // Written without the final line feed, which expectAll adds before it compares.
    std::string answer;  // empty: not compared
  };
  // The cases run in order against one vault, so earlier rows prepare later ones: adding "staging"
  // succeeds once and is a conflict the second time. A failed row does not stop the rest, so one
  // failure can cause more further down.
  void expectAll(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
      const http::Response res = call(c.method, c.target, c.body);
      EXPECT_EQ(res.result_int(), c.status) << res.body();
      if (!c.answer.empty()) {
        EXPECT_EQ(res.body(), c.answer + "\n");
      }
    }
  }
};

const std::string kBadBody = R"({"error":"invalid request: body is not the expected JSON"})";
const std::string kBadTime = R"({"error":"invalid request: time must be RFC 3339, like 2026-12-16T18:00:00Z"})";
const std::string kBadDuration = R"({"error":"invalid request: duration must look like 15m or 8h"})";
const std::string kOKBody = R"({"ok":true})";

// A fixture of its own because RoutesTest creates a project first, and the empty list could not be
// seen there.
class EmptyVaultTest : public ApiTest {};

TEST_F(EmptyVaultTest, ProjectsListIsNull) {
  const http::Response res = sendAs(admin(), "GET", "/v1/projects");
  EXPECT_EQ(res.result_int(), 200u);
  // An empty list is sent as null rather than []; clients have to accept both null and an array.
  EXPECT_EQ(res.body(), "null\n");
}

TEST_F(RoutesTest, Projects) {
  // Field names match in any case, so "NAME" is accepted, while an unknown field such as "owner"
  // refuses the whole body. Rows with an empty answer have just their status checked.
  expectAll({
      {"GET", "/v1/projects", "", 200, R"([{"name":"app","environments":["dev","prod"]}])"},
      {"POST", "/v1/projects", R"({"NAME":"second"})", 200, ""},
      {"POST", "/v1/projects", R"({"name":"third","owner":"x"})", 400, kBadBody},
      {"POST", "/v1/projects", "", 400, kBadBody},
      {"POST", "/v1/projects", R"({"name":"app"})", 409, ""},
      {"POST", "/v1/projects", R"({"name":"Not A Name"})", 400, ""},
      {"POST", "/v1/projects/app/environments", R"({"name":"staging"})", 200, kOKBody},
      {"POST", "/v1/projects/app/environments", R"({"name":"staging"})", 409, ""},
      {"POST", "/v1/projects/missing/environments", R"({"name":"dev"})", 404, ""},
      {"POST", "/v1/projects/app/environments", "{}", 400, ""},
      {"POST", "/v1/projects/app/environments", R"({"env":"x"})", 400, kBadBody},
      {"PATCH", "/v1/projects", "", 405, ""},
  });
  const auto list = parseBody(call("GET", "/v1/projects")).as_array();
  // Only app and second exist, so the refused requests left no project behind. The assertion is
  // fatal because both entries are indexed below.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].at("environments"), boost::json::parse(R"(["dev","prod","staging"])"));
  EXPECT_EQ(str(list[1].at("name")), "second");
}

TEST_F(RoutesTest, SecretWriteNeedsAValue) {
  // A missing value and a null one get the same message, while a value of the wrong type counts as
  // a malformed body. Versions are counted per path: DB at the default path has reached 2 when DB
  // under /svc starts at 1.
  expectAll({
      {"PUT", secretURL("DB"), "{}", 400, R"({"error":"invalid request: value is required"})"},
      {"PUT", secretURL("DB"), R"({"value":null})", 400, R"({"error":"invalid request: value is required"})"},
      {"PUT", secretURL("DB"), "", 400, kBadBody},
      {"PUT", secretURL("DB"), R"({"value":1})", 400, kBadBody},
      {"PUT", secretURL("DB"), R"({"value":"x","path":"/a"})", 400, kBadBody},
      {"PUT", secretURL("DB"), R"({"value":""})", 200, R"({"version":1})"},
      {"PUT", secretURL("DB"), R"({"Value":"s2"})", 200, R"({"version":2})"},
      {"GET", secretURL("DB", "version=1"), "", 200, ""},
      {"PUT", secretURL("DB", "path=/svc"), R"({"value":"other"})", 200, R"({"version":1})"},
      {"PUT", "/v1/projects/app/envs/nope/secrets/DB", R"({"value":"x"})", 404, ""},
      {"PUT", "/v1/projects/nope/envs/dev/secrets/DB", R"({"value":"x"})", 404, ""},
  });
  // The empty value was written as a value.
  const auto first = parseBody(call("GET", secretURL("DB", "version=1"))).as_object();
  EXPECT_EQ(first.at("version").as_int64(), 1);
  // An empty value is left out of the answer, and so is the deleted flag of a live version. A
  // reader of version 1 therefore sees neither field, and has to take that as an empty value, not
  // a deletion.
  EXPECT_FALSE(first.contains("value"));
  EXPECT_FALSE(first.contains("deleted"));
}

TEST_F(RoutesTest, SecretReads) {
  // Makes versions 1 to 3 with the values in this order. The values are spliced into the JSON as
  // they are, so they must not need escaping.
  for (const std::string value : {"one", "two", "three"})
    ASSERT_EQ(call("PUT", secretURL("DB"), R"({"value":")" + value + "\"}").result_int(), 200u);
  ASSERT_EQ(call("PUT", secretURL("TOKEN", "path=/svc"), R"({"value":"t"})").result_int(), 200u);
  const auto history = parseBody(call("GET", secretURL("DB") + "/history")).as_array();
  ASSERT_EQ(history.size(), 3u);  // newest first
  EXPECT_EQ(history[0].at("version").as_int64(), 3);
  // With the newest first, index 2 is version 1. Asking as of this very time must give "one", so a
  // version counts from its own time on, not just after it.
  const std::string firstTime = str(history[2].at("created_at"));
  const std::string positive = R"({"error":"invalid request: version must be a positive number"})";

  struct Case {
    std::string query;
    unsigned status;
    std::string value;  // for 200, or the error body
  };
  // "%2B2" decodes to "+2" and reads as 2, while "+2" decodes to a blank and 2 and is refused. The
  // twenty-digit number does not fit 64 bits and is refused rather than wrapped. The time
  // 2020-01-01T00:00:00.5+01:00 is 2019-12-31T23:00:00.5Z: fractions and offsets are valid, so it
  // gets as far as 404.
  const Case cases[] = {
      {"", 200, "three"},
      {"version=2", 200, "two"},
      {"version=%2B2", 200, "two"},
      {"version=+2", 400, positive},  // "+" in a query is a blank
      {"as_of=" + firstTime, 200, "one"},
      {"version=2&as_of=" + firstTime, 200, "two"},  // a positive version wins
      {"version=", 200, "three"},
      {"version=0", 400, positive},
      {"version=-3", 400, positive},
      {"version=abc", 400, positive},
      {"version=2x", 400, positive},
      {"version=99999999999999999999", 400, positive},
      {"version=9", 404, ""},
      {"as_of=2026-12-16", 400, kBadTime},
      {"as_of=2026-12-16&version=abc", 400, kBadTime},  // as_of is checked first
      {"as_of=2020-01-01T00:00:00.5%2B01:00", 404, ""},  // before the first version
      {"as_of=1970-01-01T00:00:00Z", 404, ""},  // the Unix epoch is a time too
      {"as_of=", 200, "three"},                 // empty is no time
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const http::Response res = call("GET", secretURL("DB", c.query));
    EXPECT_EQ(res.result_int(), c.status) << res.body();
    if (c.status == 200) {
      EXPECT_EQ(str(parseBody(res).at("value")), c.value);
    } else if (!c.value.empty()) {
      EXPECT_EQ(res.body(), c.value + "\n");
    }
  }
  // The path comes from the query; a secret elsewhere is not found.
  EXPECT_EQ(str(parseBody(call("GET", secretURL("TOKEN", "path=/svc"))).at("value")), "t");
  // Of two path parameters the first counts, after its escape is decoded.
  EXPECT_EQ(str(parseBody(call("GET", secretURL("TOKEN", "path=%2Fsvc&path=/other"))).at("path")), "/svc");
  // Without a path the lookup stays at the default one and does not search /svc for the name.
  EXPECT_EQ(call("GET", secretURL("TOKEN")).result_int(), 404u);
}

TEST_F(RoutesTest, SecretLists) {
  ASSERT_EQ(call("PUT", secretURL("A"), R"({"value":"va"})").result_int(), 200u);
  ASSERT_EQ(call("PUT", secretURL("B", "path=/svc"), R"({"value":"vb"})").result_int(), 200u);
  const std::string list = std::string(kEnv) + "/secrets";
  struct Case {
    std::string query;
    unsigned status;
    std::vector<std::string> names;
    // Whether the entries must carry a value field. Only names and this presence are compared, not
    // the values themselves.
    bool values;
  };
  // Just the exact text "true" turns values on; "1" and "TRUE" are taken as off without an error.
  // A list covers one path and not those below it, so the default query finds A and leaves out B
  // under /svc.
  const Case cases[] = {
      {"", 200, {"A"}, false},
      {"values=true", 200, {"A"}, true},
      {"values=1", 200, {"A"}, false},
      {"values=TRUE", 200, {"A"}, false},
      {"path=/svc&values=true", 200, {"B"}, true},
      {"as_of=2000-01-01T00:00:00Z", 200, {}, false},
      {"as_of=1970-01-01T00:00:00Z", 200, {}, false},
      {"as_of=1970-01-01T00:00:00Z&values=true", 200, {}, true},
      {"as_of=noon", 400, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const http::Response res = call("GET", list + "?" + c.query);
    EXPECT_EQ(res.result_int(), c.status) << res.body();
    if (c.status != 200) {
      EXPECT_EQ(res.body(), kBadTime + "\n");
      continue;
    }
    // No entries are sent as null, on which as_array() below would throw, so these cases end here.
    if (c.names.empty()) {
      EXPECT_EQ(res.body(), "null\n");
      continue;
    }
    const auto got = parseBody(res).as_array();
    ASSERT_EQ(got.size(), c.names.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(str(got[i].at("name")), c.names[i]);
      EXPECT_EQ(got[i].as_object().contains("value"), c.values);
    }
  }
}

TEST_F(RoutesTest, PathListing) {
  ASSERT_EQ(call("PUT", secretURL("A"), R"({"value":"va"})").result_int(), 200u);
  ASSERT_EQ(call("PUT", secretURL("B", "path=/svc"), R"({"value":"vb"})").result_int(), 200u);
  ASSERT_EQ(call("PUT", secretURL("C", "path=/svc/deep"), R"({"value":"vc"})").result_int(), 200u);
  ASSERT_EQ(call("PUT", secretURL("D", "path=/svc/deep"), R"({"value":"vd"})").result_int(), 200u);
  const std::string role =
      R"({"rules":[{"actions":["secrets:list"],"projects":["app"],"envs":["dev"],"paths":["/svc/*"]}]})";
  ASSERT_EQ(call("PUT", "/v1/roles/svc-lister", role).result_int(), 200u);
  // The token is obtained before the binding is made, so the binding has to take effect on a token
  // already in use.
  const std::string limited = newcomer("limited");
  ASSERT_EQ(call("POST", "/v1/bindings", R"({"identity":"limited","role":"svc-lister"})").result_int(), 200u);
  const std::string nobody = newcomer("nobody");
  const std::string paths = std::string(kEnv) + "/paths";
  const std::string all = R"([{"path":"/","count":1},{"path":"/svc","count":1},{"path":"/svc/deep","count":2}])";
  struct Case {
    std::string token, target;
    unsigned status;
    std::string answer;
  };
  // A caller with rights to part of the environment gets a shortened list with 200; one without
  // any rights gets 403, not an empty list. The admin rows for unknown names tell a missing
  // environment from a missing project.
  const Case cases[] = {
      {admin(), paths, 200, all},
      {admin(), paths + "?path=/svc", 200, all},  // the listing is the whole environment's
      {admin(), paths + "?as_of=1970-01-01T00:00:00Z", 200, "null"},
      {admin(), paths + "?as_of=noon", 400, kBadTime},
      {admin(), "/v1/projects/app/envs/nope/paths", 404, R"({"error":"not found: environment nope"})"},
      {admin(), "/v1/projects/nope/envs/dev/paths", 404, R"({"error":"not found: project nope"})"},
      {limited, paths, 200, R"([{"path":"/svc/deep","count":2}])"},
      {nobody, paths, 403, R"({"error":"permission denied"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const http::Response res = sendAs(c.token, "GET", c.target);
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(res.body(), c.answer + "\n");
  }
}

TEST_F(RoutesTest, DeleteHistoryAndRollback) {
  ASSERT_EQ(call("PUT", secretURL("DB"), R"({"value":"one"})").result_int(), 200u);
  // Taken between the two writes, so it is the time of version 1 and the rollback below has to
  // bring back "one".
  const std::string firstTime(parseBody(call("GET", secretURL("DB"))).at("created_at").as_string());
  ASSERT_EQ(call("PUT", secretURL("DB"), R"({"value":"two"})").result_int(), 200u);
  // The order matters: the secret is deleted first, the refused rollbacks change nothing, and the
  // good one then counts a single changed secret. An empty "to" is a malformed body, whereas a
  // missing one gets through the parser and is refused further on.
  expectAll({
      {"DELETE", secretURL("DB"), "", 200, kOKBody},
      {"GET", secretURL("DB"), "", 404, ""},
      {"DELETE", secretURL("NOPE"), "", 404, ""},
      {"POST", std::string(kEnv) + "/rollback", "", 400, kBadBody},
      {"POST", std::string(kEnv) + "/rollback", R"({"to":"2026-12-16"})", 400, kBadTime},
      {"POST", std::string(kEnv) + "/rollback", R"({"to":"","path":"/"})", 400, kBadBody},
      {"POST", std::string(kEnv) + "/rollback", "{}", 400, ""},  // the vault refuses the zero time
      {"POST", std::string(kEnv) + "/rollback", R"({"to":")" + firstTime + "\"}", 200, R"({"changed":1})"},
      {"POST", "/v1/projects/app/envs/nope/rollback", R"({"to":")" + firstTime + "\"}", 404, ""},
  });
  EXPECT_EQ(str(parseBody(call("GET", secretURL("DB"))).at("value")), "one");
  const auto history = parseBody(call("GET", secretURL("DB") + "/history")).as_array();
  // A rollback adds a version instead of removing later ones: two values, the deletion and the
  // restored value make four. The size is asserted before the entries are indexed.
  ASSERT_EQ(history.size(), 4u);  // newest first: the rollback, the deletion, two values
  EXPECT_TRUE(history[1].at("deleted").as_bool());
  EXPECT_EQ(str(history[1].at("created_by")), "admin");
  // The flag is left out for a live version, so its absence is what marks the restored value.
  EXPECT_FALSE(history[0].as_object().contains("deleted"));
  EXPECT_EQ(call("GET", secretURL("NOPE") + "/history").result_int(), 404u);
}

TEST_F(RoutesTest, ApprovalPolicyAnswersNeedsApproval) {
  ASSERT_EQ(call("PUT", secretURL("DB"), R"({"value":"before"})").result_int(), 200u);
  auto project = direct().queryRow("SELECT id FROM projects WHERE name='app'");
  // Both levels are checked because the insert below reads the id through both.
  ASSERT_TRUE(project && *project);
  // The policy is written straight into the table, bypassing the API. It covers each path of dev
  // in this project and asks for one approval.
  ASSERT_TRUE(direct().exec(
      "INSERT INTO approval_policies (id, project_id, env, path_pattern, required, created_at) VALUES (?,?,?,?,?,?)",
      {"pol_1", (*project)->text(0), "dev", "*", 1, 1}));
  const std::string needs =
      R"({"code":"needs_approval","error":"this location requires approval: open a change request instead"})";
  // Writing, deleting and rolling back in dev are all stopped, so none of the three gets round the
  // policy. The policy names dev alone, so the same write in prod goes through.
  expectAll({
      {"PUT", secretURL("DB"), R"({"value":"x"})", 403, needs},
      {"DELETE", secretURL("DB"), "", 403, ""},
      {"POST", std::string(kEnv) + "/rollback", R"({"to":"2026-01-01T00:00:00Z"})", 403, ""},
      {"PUT", "/v1/projects/app/envs/prod/secrets/DB", R"({"value":"x"})", 200, ""},
  });
}

TEST_F(RoutesTest, PermissionDenied) {
  // This identity gets a valid token but no binding, so the answers must be 403 and not 401.
  const std::string token = newcomer("nobody");
  for (const auto& [method, target, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"PUT", secretURL("DB"), R"({"value":"x"})"},
           {"GET", "/v1/identities", ""},
           {"GET", "/v1/audit", ""},
           {"POST", "/v1/projects", R"({"name":"mine"})"},
       }) {
    SCOPED_TRACE(method + " " + target);
    const http::Response res = sendAs(token, method, target, body);
    EXPECT_EQ(res.result_int(), 403u);
    EXPECT_NE(res.body().find("permission denied"), std::string::npos) << res.body();
  }
  // Any caller may read the audit public key.
  const http::Response res = sendAs(token, "GET", "/v1/audit/public-key");
  ASSERT_EQ(res.result_int(), 200u);
  const auto body = parseBody(res).as_object();
  EXPECT_EQ(str(body.at("algorithm")), "Ed25519+ML-DSA-65");
  const std::string text(body.at("public_key").as_string());
  const Bytes pub = vault_->AuditPublicKey();
  // The three spare bytes let a text that is slightly too long decode as well; it then fails the
  // comparison with the key instead of the decoding.
  std::vector<unsigned char> decoded(pub.size() + 3);
  std::size_t n = 0;
  // The first nullptr means no characters are skipped, and the last one makes sodium fail unless
  // the whole text is used. The variant is the standard alphabet with padding, so a URL-safe or
  // unpadded key does not pass.
  ASSERT_EQ(sodium_base642bin(decoded.data(), decoded.size(), text.data(), text.size(), nullptr, &n, nullptr,
                              sodium_base64_VARIANT_ORIGINAL),
            0);
  decoded.resize(n);
  EXPECT_EQ(Bytes(decoded.begin(), decoded.end()), pub);
  EXPECT_EQ(text.size() % 4, 0u);
}

TEST_F(RoutesTest, Identities) {
  // An identity without a kind becomes a machine, as ci shows in the list below. Disabling and
  // then enabling ci leaves it active, which the last check of this test relies on.
  expectAll({
      {"POST", "/v1/identities", R"({"name":"ci"})", 200, ""},
      {"POST", "/v1/identities", R"({"Name":"alice","KIND":"user"})", 200, ""},
      {"POST", "/v1/identities", R"({"name":"bob","kind":"robot"})", 400, ""},
      {"POST", "/v1/identities", R"({"name":"ci"})", 409, ""},
      {"POST", "/v1/identities", R"({"name":"x","email":"x@example.com"})", 400, kBadBody},
      {"POST", "/v1/identities/ci/disable", "", 200, kOKBody},
      {"POST", "/v1/identities/ci/enable", "", 200, kOKBody},
      {"POST", "/v1/identities/ghost/disable", "", 404, ""},
      {"POST", "/v1/identities/ghost/enable", "", 404, ""},
  });
  const auto list = parseBody(call("GET", "/v1/identities")).as_array();
  std::map<std::string, std::string> kinds;
  for (const auto& id : list) kinds[str(id.at("name"))] = str(id.at("kind"));
  // The whole map is compared, so the refused bob and x must not have been stored. The admin entry
  // was there before this test's requests.
  EXPECT_EQ(kinds, (std::map<std::string, std::string>{{"admin", "user"}, {"alice", "user"}, {"ci", "machine"}}));
  EXPECT_TRUE(std::regex_search(call("GET", "/v1/identities").body(),
                                std::regex(R"(\{"id":"[a-z]+_[0-9a-f]{24}","name":"ci","kind":"machine","disabled":false\})")));
}

TEST_F(RoutesTest, Credentials) {
  ASSERT_EQ(call("POST", "/v1/identities", R"({"name":"ci"})").result_int(), 200u);
  const std::string url = "/v1/identities/ci/credentials";
  // These rows create no credential, and the listing further down depends on that: its pattern
  // allows exactly two entries.
  expectAll({
      {"POST", url, R"({"token_ttl":"1d"})", 400, kBadDuration},
      {"POST", url, R"({"token_ttl":"1x","lifetime":"2y"})", 400, kBadDuration},
      {"POST", url, R"({"lifetime":"forever"})", 400, kBadDuration},
      {"POST", url, R"({"token_ttl":900})", 400, kBadBody},
      {"POST", url, R"({"cidrs":["not a range"]})", 400, ""},
      {"POST", url, R"({"token_ttl":"48h"})", 400, ""},  // the vault's bound
      {"POST", url, "", 400, kBadBody},
      {"POST", "/v1/identities/ghost/credentials", "{}", 404, ""},
      {"DELETE", "/v1/credentials/cred_000000000000000000000000", "", 404, ""},
  });
  http::Response res = call("POST", url, R"({"token_ttl":"30m","lifetime":"720h","cidrs":["127.0.0.0/8"]})");
  ASSERT_EQ(res.result_int(), 200u) << res.body();
  EXPECT_TRUE(std::regex_match(
      res.body(), std::regex(R"(\{"client_id":"cred_[0-9a-f]{24}","client_secret":"cvs_[A-Za-z0-9_-]{43}","identity":"ci","expires_at":"[0-9T:.Z-]+"\}\n)")))
      << res.body();
  // The second credential uses the defaults. Its id and secret are the ones kept for the login,
  // the listing and the revocation below.
  res = call("POST", url, "{}");
  ASSERT_EQ(res.result_int(), 200u);
  EXPECT_FALSE(parseBody(res).as_object().contains("expires_at"));  // no lifetime, no expiry
  const std::string id(parseBody(res).at("client_id").as_string());
  const std::string secret(parseBody(res).at("client_secret").as_string());

  const std::string login = R"({"client_id":")" + id + R"(","client_secret":")" + secret + "\"}";
  // Besides proving that the pair works, this login is what gives the second credential its
  // last_used_at in the listing.
  EXPECT_EQ(send("POST", "/v1/auth/login", login).result_int(), 200u);

  // The listing: ranges, lifetimes and last use, never a secret.
  res = call("GET", url);
  ASSERT_EQ(res.result_int(), 200u) << res.body();
  // The entries come in order of creation, and fields without a value are left out: the first has
  // never been used, the second has no ranges and no expiry. "30m" comes back as "30m0s", and the
  // default is 15m0s. The id can be put into the pattern unescaped because it holds no special
  // characters.
  EXPECT_TRUE(std::regex_match(
      res.body(),
      std::regex(R"(\[\{"client_id":"cred_[0-9a-f]{24}","identity":"ci","cidrs":\["127\.0\.0\.0/8"\],"token_ttl":"30m0s",)"
                 R"("created_at":"[0-9T:.Z-]+","expires_at":"[0-9T:.Z-]+","revoked":false\},)"
                 R"(\{"client_id":")" + id + R"(","identity":"ci","token_ttl":"15m0s","created_at":"[0-9T:.Z-]+",)"
                 R"("last_used_at":"[0-9T:.Z-]+","revoked":false\}\]\n)")))
      << res.body();
  EXPECT_EQ(res.body().find(secret), std::string::npos);
  EXPECT_EQ(call("GET", "/v1/identities/ghost/credentials").result_int(), 404u);
  EXPECT_EQ(sendAs(newcomer("nobody"), "GET", url).result_int(), 403u);

  EXPECT_EQ(call("DELETE", "/v1/credentials/" + id).body(), kOKBody + "\n");
  // The same login body worked before, so the 401 comes from the revocation alone.
  EXPECT_EQ(send("POST", "/v1/auth/login", login).result_int(), 401u);
  // Revoking keeps the credential in the list and marks it, so its record is not lost.
  EXPECT_NE(call("GET", url).body().find(R"("revoked":true)"), std::string::npos);
}

TEST_F(RoutesTest, Roles) {
  const std::string rules = R"({"rules":[{"actions":["secrets:read"],"projects":["app"],"paths":["/svc/*"]}]})";
  // A second PUT replaces the rules as a whole and does not merge them. The rows refused
  // afterwards must leave the role as it was, so the listing shows secrets:list and nothing of the
  // first version.
  expectAll({
      {"PUT", "/v1/roles/reader", rules, 200, kOKBody},
      {"PUT", "/v1/roles/reader", R"({"RULES":[{"Actions":["secrets:list"]}]})", 200, kOKBody},
      {"PUT", "/v1/roles/reader", R"({"rules":[{"actions":["*"],"paths":["/"],"extra":1}]})", 400, kBadBody},
      {"PUT", "/v1/roles/reader", R"({"rules":[{"actions":["nothing:known"]}]})", 400, ""},
      {"PUT", "/v1/roles/reader", R"({"rules":[]})", 400, ""},
      {"PUT", "/v1/roles/admin", rules, 400, ""},  // built in
  });
  const http::Response res = call("GET", "/v1/roles");
  // Scopes that were not given are left out of the listing rather than shown as empty lists or
  // filled with "*".
  EXPECT_NE(res.body().find(R"({"name":"reader","builtin":false,"rules":[{"actions":["secrets:list"]}]})"),
            std::string::npos)
      << res.body();
  EXPECT_NE(res.body().find(R"({"name":"admin","builtin":true,"rules":[{"actions":["*"],"projects":["*"],"envs":["*"],"paths":["*"]}]})"),
            std::string::npos)
      << res.body();
}

TEST_F(RoutesTest, Bindings) {
  ASSERT_EQ(call("POST", "/v1/identities", R"({"name":"ci"})").result_int(), 200u);
  // Binding the same identity to the same role twice is accepted both times and is no conflict,
  // unlike creating an identity twice.
  expectAll({
      {"POST", "/v1/bindings", R"({"Identity":"ci","Role":"viewer"})", 200, ""},
      {"POST", "/v1/bindings", R"({"identity":"ci","role":"viewer"})", 200, ""},
      {"POST", "/v1/bindings", R"({"Identity":"ci","Role":"viewer","note":"x"})", 400, kBadBody},
      {"POST", "/v1/bindings", R"({"identity":"ci","role":"viewer","extra":true})", 400, kBadBody},
      {"POST", "/v1/bindings", R"({"identity":"ci","role":"viewer","ttl":"1d"})", 400, kBadDuration},
      {"POST", "/v1/bindings", R"({"identity":"ci","role":"viewer","ttl":"-1h"})", 400, ""},
      {"POST", "/v1/bindings", R"({"identity":"ghost","role":"viewer"})", 404, ""},
      {"DELETE", "/v1/bindings/bind_000000000000000000000000", "", 404, ""},
  });
  http::Response res = call("POST", "/v1/bindings", R"({"identity":"ci","role":"viewer","ttl":"1h30m"})");
  ASSERT_EQ(res.result_int(), 200u);
  EXPECT_TRUE(std::regex_match(
      res.body(), std::regex(R"(\{"id":"[a-z]+_[0-9a-f]{24}","identity":"ci","role":"viewer","expires_at":"[0-9T:.Z-]+"\}\n)")))
      << res.body();
  const std::string id(parseBody(res).at("id").as_string());
  // Counted after the new binding was made, so removing that one must lower the number by exactly
  // one.
  const std::size_t before = parseBody(call("GET", "/v1/bindings")).as_array().size();
  EXPECT_EQ(call("DELETE", "/v1/bindings/" + id).body(), kOKBody + "\n");
  EXPECT_EQ(parseBody(call("GET", "/v1/bindings")).as_array().size(), before - 1);
}

TEST_F(RoutesTest, Audit) {
  for (int i = 0; i < 30; ++i) ASSERT_EQ(call("GET", "/v1/projects").result_int(), 200u);
  // Each call is itself a request that is audited, so the log grows while the test reads it. An
  // answer of null gives an empty vector.
  auto seqs = [&](std::string_view query) {
    std::vector<int64_t> out;
    const auto body = parseBody(call("GET", "/v1/audit" + std::string(query)));
    if (body.is_array())
      for (const auto& e : body.as_array()) out.push_back(e.at("seq").as_int64());
    return out;
  };
  const std::vector<int64_t> all = seqs("?limit=1000");
  ASSERT_GT(all.size(), 30u);
  // A read is recorded after its entries were collected, so it is missing from its own answer. If
  // the list ends at 40, the read itself is entry 41, and that is the head the next call sees.
  const int64_t head = all.back() + 1;  // the read above was audited too

  std::vector<int64_t> newest = seqs("?after=-1&limit=10");
  ASSERT_EQ(newest.size(), 10u);
  EXPECT_EQ(newest.back(), head);  // the newest ten, oldest first
  EXPECT_TRUE(std::is_sorted(newest.begin(), newest.end()));
  // Ten entries without a gap: with a head of 41 they run from 32 to 41.
  EXPECT_EQ(newest.front(), head - 9);

  // The bound is exclusive: after=3 starts at 4.
  EXPECT_EQ(seqs("?after=3&limit=2"), (std::vector<int64_t>{4, 5}));
  EXPECT_EQ(seqs("?after=%2B3&limit=2"), (std::vector<int64_t>{4, 5}));
  EXPECT_EQ(seqs("?after=x&limit=2"), (std::vector<int64_t>{1, 2}));       // malformed counts as 0
  // A limit that is not a number falls back to a default instead of giving an error. The entries
  // still start right after the given number, here at 2.
  const std::vector<int64_t> defaultLimit = seqs("?after=1&limit=lots");
  ASSERT_FALSE(defaultLimit.empty());
  EXPECT_EQ(defaultLimit.front(), 2);
  EXPECT_LE(defaultLimit.size(), 200u);
  // Limits that are too large, even one beyond 32 bits, are not refused either, and the answer
  // stays within 200 entries.
  EXPECT_LE(seqs("?limit=5000").size(), 200u);
  EXPECT_LE(seqs("?limit=99999999999999").size(), 200u);

  const http::Response entry = call("GET", "/v1/audit?after=0&limit=1");
  // The pattern fixes the order of the fields and permits nothing extra; detail alone may be
  // missing.
  EXPECT_TRUE(std::regex_match(
      entry.body(),
      std::regex(R"(\[\{"seq":1,"time_unix_nano":\d+,"actor":"[^"]+","action":"[^"]+","resource":"[^"]*","ip":"[^"]*","outcome":"ok",("detail":"[^"]*",)?"hash":"[0-9a-f]{64}"\}\]\n)")))
      << entry.body();

  const http::Response verify = call("POST", "/v1/audit/verify");
  ASSERT_EQ(verify.result_int(), 200u);
  // A good result has no field for a problem, as the pattern spans the whole body. The counts are
  // left open because they depend on how many requests came before.
  EXPECT_TRUE(std::regex_match(
      verify.body(),
      std::regex(R"(\{"ok":true,"entries":\d+,"checkpoints":\d+,"covered_through_seq":\d+,"chain_only_entries":\d+,"head_seq":\d+,"head_hash":"[0-9a-f]{64}"\}\n)")))
      << verify.body();
}

TEST_F(RoutesTest, EveryRouteNeedsAuthentication) {
  // DB, ci and the ids used here do not exist in this test. The answer must be 401 all the same
  // and not 404, or a caller without a token could learn which names exist. A new route that needs
  // sign-in gets its row here.
  const std::pair<std::string, std::string> routes[] = {
      {"GET", "/v1/projects"},
      {"POST", "/v1/projects"},
      {"POST", "/v1/projects/app/environments"},
      {"GET", std::string(kEnv) + "/secrets"},
      {"GET", std::string(kEnv) + "/paths"},
      {"GET", secretURL("DB")},
      {"PUT", secretURL("DB")},
      {"DELETE", secretURL("DB")},
      {"GET", secretURL("DB") + "/history"},
      {"POST", std::string(kEnv) + "/rollback"},
      {"GET", "/v1/identities"},
      {"POST", "/v1/identities"},
      {"POST", "/v1/identities/ci/disable"},
      {"POST", "/v1/identities/ci/enable"},
      {"POST", "/v1/identities/ci/credentials"},
      {"GET", "/v1/identities/ci/credentials"},
      {"DELETE", "/v1/credentials/cred_000000000000000000000000"},
      {"GET", "/v1/roles"},
      {"PUT", "/v1/roles/reader"},
      {"GET", "/v1/bindings"},
      {"POST", "/v1/bindings"},
      {"DELETE", "/v1/bindings/bind_000000000000000000000000"},
      {"GET", "/v1/audit"},
      {"POST", "/v1/audit/verify"},
      {"GET", "/v1/audit/activity"},
      {"GET", "/v1/audit/public-key"},
      {"GET", "/v1/whoami"},
  };
  for (const auto& [method, target] : routes) {
    SCOPED_TRACE(method + " " + target);
    // send adds no token, unlike call. The body "{}" would be refused by some of these routes, so
    // a 401 shows that the caller is checked before the body.
    const http::Response res = send(method, target, "{}");
    EXPECT_EQ(res.result_int(), 401u);
    EXPECT_EQ(res.body(), "{\"error\":\"unauthenticated\"}\n");
  }
}

}  // namespace
}  // namespace cv::api
