// The SCIM service in process: replays of what the two most used identity
// providers send, the documents, PATCH, filters and paging, the token check
// with its throttle, and the refusals; plus the filter and member-path
// parser on its own.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <regex>
#include <set>

#include "api/fixture.h"
#include "api/scimfilter.h"
#include "support/time.h"

namespace cv::api {
namespace {

namespace bj = boost::json;
using test::ApiTest;
using test::header;
using test::Headers;
using test::parseBody;
using test::str;

using ::cv::test::kSecond;
// A bare member without the enclosing braces, so patch() can splice it in front of "Operations".
// Used on its own it is not a JSON document.
constexpr std::string_view kPatchOp = R"("schemas":["urn:ietf:params:scim:api:messages:2.0:PatchOp"])";

// ------------------------------------------------------------ the parser

TEST(SCIMFilterParser, OneEqualityTest) {
  struct Case {
    std::string_view text;
    // nullopt means the parser has to refuse the text. Otherwise the pair holds the attribute name
    // in the spelling the parser hands on and the value with its quotes and escapes resolved.
    std::optional<std::pair<std::string, std::string>> want;
  };
  // The accepted rows fix three rules. Known attribute names come back in one spelling whatever
  // case was sent, while the value keeps its case. Space, tab, CR and LF may surround the test. A
  // backslash is dropped only before a quote or another backslash, so backslash-n stays two
  // characters. Among the refusals, a vertical tab does not separate words, a backslash before a
  // raw line break is an error, and a final escaped quote leaves the string open.
  const Case cases[] = {
      {R"(userName eq "a@example.com")", {{"userName", "a@example.com"}}},
      {" \t USERNAME EQ \"A@Example.com\"\r\n", {{"userName", "A@Example.com"}}},
      {R"(externalid Eq "x")", {{"externalId", "x"}}},
      {R"(DisplayName eQ "Team \"A\"")", {{"displayName", "Team \"A\""}}},
      {R"(title eq "x")", {{"title", "x"}}},  // passed on, refused by the vault
      {R"(userName eq "")", {{"userName", ""}}},
      {R"(userName eq "back\\slash")", {{"userName", "back\\slash"}}},
      {R"(userName eq "keep\n")", {{"userName", "keep\\n"}}},
      {R"(userName eq "a" and active eq "true")", std::nullopt},
      {R"(userName co "a")", std::nullopt},
      {R"(userName eq a)", std::nullopt},
      {R"(userName eq "a)", std::nullopt},
      {R"(userName eq "a\")", std::nullopt},
      {R"(userNameeq "a")", std::nullopt},
      {R"(userName eq"a")", std::nullopt},
      {R"(emails.value eq "a")", std::nullopt},
      {R"(user_name eq "a")", std::nullopt},
      {"userName eq \"a\\\n\"", std::nullopt},
      {"userName\veq \"a\"", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    const std::optional<SCIMFilter> got = parseSCIMFilter(c.text);
    // Has to be fatal: both sides then agree on having a value, which is what makes reading c.want
    // inside the if below valid.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->attribute, c.want->first);
      EXPECT_EQ(got->value, c.want->second);
    }
  }
}

// The member path is matched far more strictly than a filter: lower-case "members", single spaces,
// a non-empty id without quotes inside, and nothing after the closing bracket. A sub-attribute
// such as .display is refused too.
TEST(SCIMFilterParser, MemberPath) {
  EXPECT_EQ(memberPathValue(R"(members[value eq "id_1"])"), "id_1");
  for (std::string_view bad : {R"(Members[value eq "id_1"])", R"(members[value eq ""])", R"(members[value  eq "a"])",
                               R"(members[value eq "a"b"])", R"(members[value eq "a"].display)", "members"})
    EXPECT_FALSE(memberPathValue(bad)) << bad;
}

// ------------------------------------------------------------ the service

class SCIMApi : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so without this check the
    // token request would run on a half-built fixture.
    if (HasFatalFailure()) return;
    const http::Response res = sendAs(admin(), "POST", "/v1/scim/token");
    ASSERT_EQ(res.result_int(), 200u) << res.body();
    // Kept for scim(), which sends it with each request. Minting another token makes this one stop
    // working, so a test that does so has to store the new one here.
    token_ = str(parseBody(res).at("token"));
  }

  // Sends one request as the provider would. The target starts with a slash and is put behind
  // /scim/v2, and token_ is read at call time, so reassigning it affects the next call. A caller's
  // own headers are kept and the bearer header is added after them.
  http::Response scim(std::string_view method, std::string_view target, std::string body = {},
                      const http::Connection& connection = test::localPeer(), Headers headers = {}) {
    headers.emplace_back("Authorization", "Bearer " + token_);
    // A request without a body carries no content type, which covers the GET and DELETE calls
    // here.
    if (!body.empty()) headers.emplace_back("Content-Type", "application/scim+json");
    return send(method, "/scim/v2" + std::string(target), std::move(body), headers, connection);
  }
  // The answer's document, after checking its status and headers.
  bj::value expect(const http::Response& res, unsigned status) {
    // These are EXPECTs because ASSERT cannot be used in a function that returns a value; a wrong
    // status is recorded and the body is still parsed. The header checks apply to errors as much
    // as to successes. A 204 answer has no document to parse, so the tests check those responses
    // directly.
    EXPECT_EQ(res.result_int(), status) << res.body();
    EXPECT_EQ(header(res, "Content-Type"), "application/scim+json");
    EXPECT_EQ(header(res, "Cache-Control"), "no-store");
    EXPECT_EQ(header(res, "X-Content-Type-Options"), "nosniff");
    return parseBody(res);
  }
  std::string createUser(const std::string& body) {
    const bj::value doc = expect(scim("POST", "/Users", body), 201);
    // An answer that is not an object gives an empty id instead of throwing, so a caller can test
    // for it, as Paging does.
    return doc.is_object() ? str(doc.at("id")) : "";
  }
  // The address is pasted into the JSON unescaped, so it must not contain a quote or a backslash.
  std::string newUser(const std::string& email) { return createUser(R"({"userName":")" + email + "\"}"); }
  std::string createGroup(const std::string& body) {
    const bj::value doc = expect(scim("POST", "/Groups", body), 201);
    return doc.is_object() ? str(doc.at("id")) : "";
  }
  // Takes the operations as the text of a JSON array and wraps them in a PatchOp message.
  // patch("[]") gives {"schemas":[...],"Operations":[]}, a valid patch that asks for nothing.
  std::string patch(const std::string& operations) {
    return "{" + std::string(kPatchOp) + R"(,"Operations":)" + operations + "}";
  }

  // The vault as the provider sees it: every provisioned user by e-mail,
  // with its state, its groups and the roles provisioning bound.
  struct Person {
    bool active = false;
    std::set<std::string> groups;
    std::set<std::string> roles;  // "role/created_by"
    // Lets a test compare the whole directory map with one EXPECT_EQ, so an unexpected extra user,
    // group or role fails as surely as a missing one.
    bool operator==(const Person&) const = default;
  };
  // Reads the tables directly instead of asking the SCIM routes, so a wrong answer from the
  // service cannot hide a wrong state.
  std::map<std::string, Person> directory() {
    std::map<std::string, Person> out;
    // Identities not marked scim_managed are left out, so the size of the map counts provisioned
    // users and not the other identities in the vault.
    auto users = direct().query("SELECT id, email, disabled FROM identities WHERE scim_managed=1");
    EXPECT_TRUE(users);
    for (const auto& u : *users) {
      // Indexing creates the entry before groups and roles are looked up, so a user with neither
      // still appears, with empty sets.
      Person& p = out[u.text(1)];
      // The column stores the opposite of what SCIM reports: disabled=0 is active=true.
      p.active = u.integer(2) == 0;
      auto groups = direct().query(
          "SELECT g.display_name FROM scim_members m JOIN scim_groups g ON g.id=m.group_id WHERE m.identity_id=?",
          {u.text(0)});
      for (const auto& g : *groups) p.groups.insert(g.text(0));
      auto roles = direct().query("SELECT role, created_by FROM bindings WHERE identity_id=?", {u.text(0)});
      // Joining the role with its creator gives entries such as "developer/scim". A binding of the
      // same role made by somebody else would show as a different entry.
      for (const auto& r : *roles) p.roles.insert(r.text(0) + "/" + r.text(1));
    }
    return out;
  }
  // Runs a query whose first column is a number, binding args to its question marks. A failed
  // query or a missing row gives -1, which COUNT(*) cannot return, so an expected 0 is not met by
  // accident.
  int64_t count(std::string_view sql, std::initializer_list<db::Value> args = {}) {
    auto row = direct().queryRow(sql, args);
    return row && *row ? (**row).integer(0) : -1;
  }
  // A session of a provisioned user, from a credential an administrator made.
  std::string sessionOf(const std::string& identityName) {
    const http::Response cred = sendAs(admin(), "POST", "/v1/identities/" + identityName + "/credentials", "{}");
    EXPECT_EQ(cred.result_int(), 200u) << cred.body();
    const bj::value c = parseBody(cred);
    const http::Response login = send("POST", "/v1/auth/login",
                                      R"({"client_id":")" + str(c.at("client_id")) + R"(","client_secret":")" +
                                          str(c.at("client_secret")) + "\"}");
    EXPECT_EQ(login.result_int(), 200u) << login.body();
    return str(parseBody(login).at("token"));
  }
  // Turns a SCIM id into the identity name that the /v1 routes use. An unknown id gives an empty
  // string.
  std::string nameOf(const std::string& id) {
    auto row = direct().queryRow("SELECT name FROM identities WHERE id=?", {id});
    return row && *row ? (**row).text(0) : "";
  }

  std::string token_;
};

// Runs one provider's life cycle in order, each step building on the state the earlier ones left.
// This provider capitalises its operations ("Add", "Replace", "Remove") and sends booleans as
// strings, and both have to be accepted.
TEST_F(SCIMApi, EntraReplay) {
  // Lookup before create, then the user with the enterprise extension.
  bj::value found = expect(scim("GET", "/Users?filter=userName+eq+%22alice%40contoso.example%22"), 200);
  // A lookup without a match is a 200 with an empty list, not a 404; the provider reads the zero
  // as leave to create the user.
  EXPECT_EQ(found.at("totalResults").as_int64(), 0);
  // Doubled braces are literal ones to fmt::format. The placeholders are numbered because the
  // address appears twice and the arguments are not used in order: 0 is the address, 1 the given
  // name, 2 the external id.
  auto entraUser = [](std::string_view email, std::string_view given, std::string_view object) {
    return fmt::format(
        R"({{"schemas":["urn:ietf:params:scim:schemas:core:2.0:User","urn:ietf:params:scim:schemas:extension:enterprise:2.0:User"],)"
        R"("externalId":"{2}","userName":"{0}","active":true,"displayName":"{1} Example",)"
        R"("emails":[{{"primary":true,"type":"work","value":"{0}"}}],"meta":{{"resourceType":"User"}},)"
        R"("name":{{"formatted":"{1} Example","familyName":"Example","givenName":"{1}"}},)"
        R"("urn:ietf:params:scim:schemas:extension:enterprise:2.0:User":{{"department":"Eng"}}}})",
        email, given, object);
  };
  const std::string alice = createUser(entraUser("alice@contoso.example", "Alice", "obj-a"));
  const std::string bob = createUser(entraUser("Bob@Contoso.example", "Bob", "obj-b"));
  const std::string carol = createUser(entraUser("carol@contoso.example", "Carol", "obj-c"));
  // The same lookup as before, but with spaces written as %20 where the first used plus signs.
  // Both forms have to decode to a space.
  found = expect(scim("GET", "/Users?filter=userName%20eq%20%22alice%40contoso.example%22"), 200);
  ASSERT_EQ(found.at("totalResults").as_int64(), 1);
  EXPECT_EQ(str(found.at("Resources").at(0).at("id")), alice);
  EXPECT_EQ(str(found.at("Resources").at(0).at("externalId")), "obj-a");

  // The group, looked up first, created empty, then members added in batches.
  EXPECT_EQ(expect(scim("GET", "/Groups?filter=displayName+eq+%22cindervale-developer%22"), 200)
                .at("totalResults")
                .as_int64(),
            0);
  // The name carries the prefix "cindervale-", yet the role bound to members is plain "developer",
  // as the final directory shows.
  const std::string group = createGroup(
      R"({"schemas":["urn:ietf:params:scim:schemas:core:2.0:Group"],"externalId":"grp-obj","displayName":"cindervale-developer","members":[]})");
  expect(scim("PATCH", "/Groups/" + group,
              patch(R"([{"op":"Add","path":"members","value":[{"value":")" + alice + R"("},{"value":")" + bob + R"("}]}])")),
         200);
  const bj::value afterBatch = expect(
      scim("PATCH", "/Groups/" + group, patch(R"([{"op":"Add","path":"members","value":[{"value":")" + carol + R"("}]}])")),
      200);
  // Two members from the first batch and one from the second make 3. A 1 here would mean that Add
  // replaced the list.
  EXPECT_EQ(afterBatch.at("members").as_array().size(), 3u);

  // Attribute updates the vault does not keep change nothing.
  expect(scim("PATCH", "/Users/" + alice,
              patch(R"([{"op":"Replace","path":"displayName","value":"Alice A"},)"
                    R"({"op":"Replace","path":"name.familyName","value":"A"},)"
                    R"({"op":"Add","path":"emails[type eq \"work\"].value","value":"x@contoso.example"}])")),
         200);

  // Soft-disable with the boolean as a string ends the person's sessions.
  const std::string bobSession = sessionOf(nameOf(bob));
  // Proves the session works before the user is disabled; without it, the 401 further down could
  // come from a login that never took effect.
  EXPECT_EQ(sendAs(bobSession, "GET", "/v1/whoami").result_int(), 200u);
  const bj::value disabled =
      expect(scim("PATCH", "/Users/" + bob, patch(R"([{"op":"Replace","path":"active","value":"False"}])")), 200);
  // The patch sent the string "False", but the document has to answer with a real JSON boolean;
  // as_bool() throws on a string.
  EXPECT_FALSE(disabled.at("active").as_bool());
  EXPECT_EQ(sendAs(bobSession, "GET", "/v1/whoami").result_int(), 401u);

  // Removal from the group, deletion later, and a changed address.
  expect(scim("PATCH", "/Groups/" + group,
              patch(R"([{"op":"Remove","path":"members","value":[{"value":")" + bob + R"("}]}])")),
         200);
  // Kept as a raw response because a 204 has no body for expect() to parse. The content type is
  // still set.
  const http::Response gone = scim("DELETE", "/Users/" + bob);
  EXPECT_EQ(gone.result_int(), 204u);
  EXPECT_EQ(header(gone, "Content-Type"), "application/scim+json");
  EXPECT_EQ(gone.body(), "");
  expect(scim("GET", "/Users/" + bob), 404);
  expect(scim("PATCH", "/Users/" + alice,
              patch(R"([{"op":"Replace","path":"userName","value":"alice.new@contoso.example"}])")),
         200);

  // Alice appears under her new address with group and role intact, so both hang on her identity
  // and not on the address. Bob is missing altogether, since he was deleted and not just disabled.
  const std::map<std::string, Person> want = {
      {"alice.new@contoso.example", {true, {"cindervale-developer"}, {"developer/scim"}}},
      {"carol@contoso.example", {true, {"cindervale-developer"}, {"developer/scim"}}},
  };
  EXPECT_EQ(directory(), want);
  // directory() reads bindings only for identities that still exist, so a row left behind by the
  // deletion would escape it. This asks for Bob's id directly.
  EXPECT_EQ(count("SELECT COUNT(*) FROM bindings WHERE identity_id=?", {bob}), 0);
  const bj::value members = expect(scim("GET", "/Groups/" + group), 200).at("members");
  ASSERT_EQ(members.as_array().size(), 2u);
  // Checked by position, so the order of the member list matters here. The display value is the
  // member's current address, not the one in force when she was added.
  EXPECT_EQ(str(members.at(0).at("display")), "alice.new@contoso.example");
  EXPECT_EQ(str(members.at(1).at("display")), "carol@contoso.example");
}

// This provider differs in style: lower-case operations, whole-user PUTs, patches without a path,
// and a bracketed path to remove a member. The outcome in the vault follows the same rules as in
// the other replay.
TEST_F(SCIMApi, OktaReplay) {
  // fmt writes a bool as true or false, and placeholder 2 stands without quotes, so "active" is a
  // real JSON boolean. The password, locale and empty groups list are extra members the service
  // has to tolerate.
  auto oktaUser = [](std::string_view email, std::string_view given, bool active, std::string_view ext) {
    return fmt::format(
        R"({{"schemas":["urn:ietf:params:scim:schemas:core:2.0:User"],"userName":"{0}",)"
        R"("name":{{"givenName":"{1}","familyName":"Okta"}},"emails":[{{"primary":true,"value":"{0}","type":"work"}}],)"
        R"("displayName":"{1} Okta","locale":"en-US","externalId":"{3}","groups":[],)"
        R"("password":"not-kept-1!","active":{2}}})",
        email, given, active, ext);
  };
  std::map<std::string, std::string> ids;
  for (std::string_view who : {"dana", "eli", "fay", "gus"}) {
    const std::string email = std::string(who) + "@okta.example";
    // The filter arrives together with paging parameters, so one query string has to yield both.
    const bj::value none =
        expect(scim("GET", "/Users?filter=userName+eq+%22" + std::string(who) + "%40okta.example%22&startIndex=1&count=100"), 200);
    EXPECT_EQ(none.at("totalResults").as_int64(), 0);
    ids[std::string(who)] = createUser(oktaUser(email, who, true, "00u" + std::string(who)));
  }

  // Updates are a PUT of the whole user.
  const bj::value eli = expect(scim("PUT", "/Users/" + ids["eli"], oktaUser("eli@okta.example", "Elias", true, "00u-eli-2")), 200);
  // The user was created with "00ueli", so this value shows that PUT replaces the external id.
  EXPECT_EQ(str(eli.at("externalId")), "00u-eli-2");

  // Group push: create with members, add and remove, then rename.
  const std::string group = createGroup(R"({"schemas":["urn:ietf:params:scim:schemas:core:2.0:Group"],"displayName":"viewer","members":[{"value":")" +
                                        ids["dana"] + R"(","display":"dana@okta.example"}]})");
  // The map is a temporary and indexing a missing address would add an empty Person, whose empty
  // role set still fails this comparison. Here the group name has no prefix and gives its role all
  // the same.
  EXPECT_EQ(directory()["dana@okta.example"].roles, std::set<std::string>{"viewer/scim"});
  expect(scim("PATCH", "/Groups/" + group,
              patch(R"([{"op":"add","path":"members","value":[{"value":")" + ids["eli"] + R"(","display":"eli@okta.example"}]}])")),
         200);
  // The quotes around the id are escaped for JSON, so the service sees the path members[value eq
  // "id"] after decoding.
  expect(scim("PATCH", "/Groups/" + group, patch(R"([{"op":"remove","path":"members[value eq \")" + ids["dana"] + R"(\"]"}])")),
         200);
  // The value object repeats the group's own id beside the new name, and that must not be refused.
  // The rename also moves the remaining member from the viewer role to auditor, as the final
  // directory shows.
  const bj::value renamed = expect(
      scim("PATCH", "/Groups/" + group, patch(R"([{"op":"replace","value":{"id":")" + group + R"(","displayName":"cindervale-auditor"}}])")),
      200);
  EXPECT_EQ(str(renamed.at("displayName")), "cindervale-auditor");

  // Deprovisioning is active false: by PATCH with an object, or by PUT.
  expect(scim("PATCH", "/Users/" + ids["fay"], patch(R"([{"op":"replace","value":{"active":false}}])")), 200);
  expect(scim("PUT", "/Users/" + ids["gus"], oktaUser("gus@okta.example", "gus", false, "00ugus")), 200);

  // The provider walks the pages until it has every user.
  std::set<std::string> seen;
  // SCIM counts from 1, so the first page starts there.
  int64_t start = 1, total = 0;
  // With four users and pages of three, the first pass takes 3 and moves start to 4; 4 is not past
  // the total, so a second pass takes 1 and moves it to 5, which ends the loop. The limit of ten
  // only stops the test from hanging if the pages never end.
  for (int page = 0; page < 10; ++page) {
    const bj::value list = expect(scim("GET", "/Users?startIndex=" + std::to_string(start) + "&count=3"), 200);
    total = list.at("totalResults").as_int64();
    EXPECT_EQ(list.at("startIndex").as_int64(), start);
    const auto& resources = list.at("Resources").as_array();
    EXPECT_EQ(list.at("itemsPerPage").as_int64(), static_cast<int64_t>(resources.size()));
    for (const auto& r : resources) seen.insert(str(r.at("userName")));
    // Advances by what actually came back and not by the count asked for, since the service may
    // return fewer.
    start += static_cast<int64_t>(resources.size());
    if (start > total || resources.empty()) break;
  }
  EXPECT_EQ(total, 4);
  EXPECT_EQ(seen, (std::set<std::string>{"dana@okta.example", "eli@okta.example", "fay@okta.example", "gus@okta.example"}));

  // Dana is active but holds no role, having been taken out of the group. Fay and Gus stay in the
  // directory as inactive, because active=false disables a user and does not delete it.
  const std::map<std::string, Person> want = {
      {"dana@okta.example", {true, {}, {}}},
      {"eli@okta.example", {true, {"cindervale-auditor"}, {"auditor/scim"}}},
      {"fay@okta.example", {false, {}, {}}},
      {"gus@okta.example", {false, {}, {}}},
  };
  EXPECT_EQ(directory(), want);
}

// Pins the exact form of the answers, including key order, escaping and the trailing newline. A
// change in how JSON is written fails here even if the content is equivalent.
TEST_F(SCIMApi, Documents) {
  const http::Response created = scim("POST", "/Users", R"({"userName":"Pat@Example.com","externalId":"e<1>"})");
  const bj::value user = expect(created, 201);
  const std::string id = str(user.at("id"));
  const std::string created_at = str(user.at("meta").at("created"));
  // Whole seconds in UTC with a final Z. The value is taken from the answer and pasted into the
  // expected body below, so its format has to be checked separately.
  EXPECT_TRUE(std::regex_match(created_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << created_at;
  EXPECT_EQ(header(created, "Location"), "http://localhost:8200/scim/v2/Users/" + id);
  EXPECT_EQ(created.body(),
            R"({"active":true,"displayName":"pat","emails":[{"primary":true,"value":"pat@example.com"}],)"
            R"("externalId":"e\u003c1\u003e","id":")" +
                id + R"(","meta":{"created":")" + created_at +
                R"(","location":"http://localhost:8200/scim/v2/Users/)" + id +
                R"(","resourceType":"User"},"schemas":["urn:ietf:params:scim:schemas:core:2.0:User"],)"
                R"("userName":"pat@example.com"})"
                "\n");

  // Behind a TLS-terminating proxy the locations are https.
  const bj::value group = expect(
      scim("POST", "/Groups", R"({"displayName":"developer","members":[{"value":")" + id + R"("}]})", test::localPeer(),
           {{"X-Forwarded-Proto", "https"}, {"Host", "vault.example"}}),
      201);
  EXPECT_EQ(str(group.at("meta").at("location")), "https://vault.example/scim/v2/Groups/" + str(group.at("id")));
  // Links to members are built from the same forwarded scheme and host as the group's own
  // location, even though the user was created without those headers.
  EXPECT_EQ(str(group.at("members").at(0).at("$ref")), "https://vault.example/scim/v2/Users/" + id);
  EXPECT_EQ(str(group.at("members").at(0).at("display")), "pat@example.com");
  // A value that was not given is left out of the document, not written as null.
  EXPECT_FALSE(group.as_object().contains("externalId"));

  // The limit of 200 announced here has to agree with the cap that Paging checks.
  EXPECT_EQ(scim("GET", "/ServiceProviderConfig").body(),
            R"({"authenticationSchemes":[{"description":"The provisioning token from: cindervale scim token",)"
            R"("name":"Bearer token","type":"oauthbearertoken"}],)"
            R"("bulk":{"maxOperations":0,"maxPayloadSize":0,"supported":false},)"
            R"("changePassword":{"supported":false},"etag":{"supported":false},)"
            R"("filter":{"maxResults":200,"supported":true},"patch":{"supported":true},)"
            R"("schemas":["urn:ietf:params:scim:schemas:core:2.0:ServiceProviderConfig"],"sort":{"supported":false}})"
            "\n");
  const bj::value types = expect(scim("GET", "/ResourceTypes"), 200);
  EXPECT_EQ(types.at("totalResults").as_int64(), 2);
  EXPECT_EQ(types.at("itemsPerPage").as_int64(), 2);
  EXPECT_EQ(str(types.at("Resources").at(0).at("endpoint")), "/Users");
  EXPECT_EQ(str(types.at("Resources").at(1).at("schema")), "urn:ietf:params:scim:schemas:core:2.0:Group");

  // The schemas, listed and one by one, with locations like the resources'.
  const bj::value listed =
      expect(scim("GET", "/Schemas", "", test::localPeer(), {{"X-Forwarded-Proto", "https"}, {"Host", "vault.example"}}),
             200);
  EXPECT_EQ(listed.at("totalResults").as_int64(), 2);
  for (const bj::value& schema : listed.at("Resources").as_array()) {
    const std::string id = str(schema.at("id"));
    EXPECT_EQ(str(schema.at("meta").at("location")), "https://vault.example/scim/v2/Schemas/" + id);
    // Only the attributes are compared, because the list was fetched with proxy headers and this
    // single schema without them, so their meta.location values differ.
    EXPECT_EQ(expect(scim("GET", "/Schemas/" + id), 200).at("attributes"), schema.at("attributes")) << id;
  }
  struct Unknown {
    std::string target, detail;
  };
  // An id that looks like a schema name is echoed in the message. The second target decodes to
  // <b>, which must not be echoed, so the message says invalid-id in its place.
  for (const Unknown& u : {Unknown{"/Schemas/urn:ietf:params:scim:schemas:core:2.0:Role",
                                   "not found: schema urn:ietf:params:scim:schemas:core:2.0:Role"},
                           Unknown{"/Schemas/%3Cb%3E", "not found: schema invalid-id"}})
    EXPECT_EQ(str(expect(scim("GET", u.target), 404).at("detail")), u.detail) << u.target;
}

// Discovery documents are refused without a valid token like the resources are. The request goes
// through send() because scim() would add the good token, and four failures stay below the ten
// that lock an address out.
TEST_F(SCIMApi, DiscoveryNeedsTheToken) {
  for (const char* target : {"/ServiceProviderConfig", "/ResourceTypes", "/Schemas",
                             "/Schemas/urn:ietf:params:scim:schemas:core:2.0:User"}) {
    const http::Response res = send("GET", std::string("/scim/v2") + target, "", {{"Authorization", "Bearer cvp_x"}});
    EXPECT_EQ(str(expect(res, 401).at("detail")), "unauthenticated") << target;
  }
}

TEST_F(SCIMApi, Refusals) {
  // The table needs this user and group: the duplicates collide with them, and the patches that
  // fail on their content need an existing target, or they would end in 404 first.
  const std::string taken = newUser("taken@example.com");
  const std::string group = createGroup(R"({"displayName":"team"})");
  struct Case {
    std::string name, method, target, body;
    unsigned status;
    // The detail is compared in full. An empty scimType means the member has to be absent, which
    // is the case for the two 404 rows.
    std::string detail, scimType;
  };
  // A few rows need care. The body with 1048576 letters passes 1 MiB once the JSON around them is
  // added, and is answered like broken JSON. A filter that cannot be decoded, through a bare
  // semicolon or %zz, is an invalidFilter error and not dropped, since dropping it would list
  // every resource as a match.
  const Case cases[] = {
      {"duplicate userName", "POST", "/Users", R"({"userName":"TAKEN@example.com"})", 409,
       "already exists: a user with that userName exists", "uniqueness"},
      {"duplicate group", "POST", "/Groups", R"({"displayName":"team"})", 409,
       "already exists: a group with that displayName exists", "uniqueness"},
      {"not an address", "POST", "/Users", R"({"userName":"Pat <pat@example.com>"})", 400,
       "invalid request: userName must be an email address", "invalidValue"},
      {"no userName", "POST", "/Users", R"({"externalId":"x"})", 400, "invalid request: userName is required",
       "invalidValue"},
      {"active no", "POST", "/Users", R"({"userName":"n@example.com","active":"no"})", 400,
       "invalid request: active must be true or false", "invalidValue"},
      {"not JSON", "POST", "/Users", R"({"userName":)", 400, "invalid request: body is not valid JSON", "invalidValue"},
      {"over 1 MiB", "POST", "/Users", R"({"userName":"big@example.com","x":")" + std::string(1 << 20, 'a') + "\"}",
       400, "invalid request: body is not valid JSON", "invalidValue"},
      {"malformed filter", "GET", "/Users?filter=userName+co+%22a%22", "", 400,
       "invalid request: resources can be filtered by one 'attribute eq \"value\"' test only", "invalidFilter"},
      {"two tests", "GET", "/Users?filter=userName+eq+%22a%22+and+active+eq+%22true%22", "", 400,
       "invalid request: resources can be filtered by one 'attribute eq \"value\"' test only", "invalidFilter"},
      {"unreadable filter", "GET", "/Users?filter=userName+eq+%22a;b%22", "", 400,
       "invalid request: resources can be filtered by one 'attribute eq \"value\"' test only", "invalidFilter"},
      {"bad escape in filter", "GET", "/Groups?filter=displayName+eq+%22a%zz%22", "", 400,
       "invalid request: resources can be filtered by one 'attribute eq \"value\"' test only", "invalidFilter"},
      {"unknown user attribute", "GET", "/Users?filter=emails+eq+%22a%40example.com%22", "", 400,
       "invalid request: users can be filtered by userName or externalId only", "invalidFilter"},
      {"unknown group attribute", "GET", "/Groups?filter=externalId+eq+%22a%22", "", 400,
       "invalid request: groups can be filtered by displayName only", "invalidFilter"},
      {"unknown user", "GET", "/Users/id_000000000000000000000000", "", 404,
       "not found: user id_000000000000000000000000", ""},
      {"unknown group", "PATCH", "/Groups/grp_000000000000000000000000", patch("[]"), 404,
       "not found: group grp_000000000000000000000000", ""},
      {"move", "PATCH", "/Groups/" + group, patch(R"([{"op":"move","path":"members"}])"), 400,
       "invalid request: unknown patch operation move", "invalidValue"},
      {"user remove", "PATCH", "/Users/" + taken, patch(R"([{"op":"remove","path":"active"}])"), 400,
       "invalid request: user patches support add and replace only", "invalidValue"},
      {"pathless scalar", "PATCH", "/Users/" + taken, patch(R"([{"op":"replace","value":false}])"), 400,
       "invalid request: a patch without a path needs an object value", "invalidValue"},
      {"userName number", "PATCH", "/Users/" + taken, patch(R"([{"op":"replace","path":"userName","value":1}])"), 400,
       "invalid request: userName must be a string", "invalidValue"},
      {"members object", "POST", "/Groups", R"({"displayName":"x","members":{"value":"a"}})", 400,
       "invalid request: members must be a list of {value: id}", "invalidValue"},
      {"foreign member", "POST", "/Groups", R"({"displayName":"x","members":[{"value":"id_000000000000000000000000"}]})",
       400, "invalid request: member id_000000000000000000000000 is not a provisioned user", "invalidValue"},
      {"displayName number", "PATCH", "/Groups/" + group, patch(R"([{"op":"replace","path":"displayName","value":7}])"),
       400, "invalid request: displayName must be a string", "invalidValue"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bj::value doc = expect(scim(c.method, c.target, c.body), c.status);
    // Stops before the at() calls below, which would throw on anything but an object.
    ASSERT_TRUE(doc.is_object());
    EXPECT_EQ(str(doc.at("status")), std::to_string(c.status));
    EXPECT_EQ(str(doc.at("detail")), c.detail);
    EXPECT_EQ(doc.as_object().contains("scimType") ? str(doc.at("scimType")) : "", c.scimType);
    EXPECT_EQ(str(doc.at("schemas").at(0)), "urn:ietf:params:scim:api:messages:2.0:Error");
  }
  // Only the user made at the top is there, so none of the refused requests left a user behind.
  EXPECT_EQ(directory().size(), 1u);
}

// Order and clock matter throughout: the failure counts and the audit total carry over from one
// block to the next, so adding a request in the middle shifts the numbers after it.
TEST_F(SCIMApi, TheTokenCheckAndItsThrottle) {
  // Goes through send() because both the peer address and the whole Authorization header vary. An
  // empty string sends no header at all.
  auto from = [&](std::string peer, std::string authorization) {
    Headers h;
    if (!authorization.empty()) h.emplace_back("Authorization", authorization);
    return send("GET", "/scim/v2/Users", "", h, http::Connection{.peer = std::move(peer)});
  };
  // Counts the audit rows for refused SCIM tokens over the whole test, so the expected numbers
  // below are running totals.
  auto scimAuthEntries = [&] { return count("SELECT COUNT(*) FROM audit WHERE action='scim:auth'"); };
  const std::string good = "Bearer " + token_;

  // Refusals: none, a wrong token, the scheme in lower case.
  for (const std::string& bad : {std::string(), std::string("Bearer cvp_wrong"), "bearer " + token_, "Bearer  " + token_}) {
    SCOPED_TRACE(bad);
    // The last two values hold the right token and still fail: the scheme has to be "Bearer" in
    // this exact case, followed by a single space.
    const bj::value doc = expect(from("192.0.2.1:4000", bad), 401);
    EXPECT_EQ(str(doc.at("detail")), "unauthenticated");
    EXPECT_EQ(str(doc.at("status")), "401");
    EXPECT_FALSE(doc.as_object().contains("scimType"));
  }
  EXPECT_EQ(scimAuthEntries(), 1);  // one entry per address and minute

  // Ten failures from one address lock it out, even with the right token;
  // other addresses go on.
  for (int i = 0; i < 6; ++i) expect(from("192.0.2.1:4000", "Bearer nope"), 401);
  // The four refusals above and these six make ten failures. The tenth is still answered 401; the
  // next request gets 429 although its token is right, so the throttle is consulted before the
  // token can let it in.
  const http::Response locked = from("192.0.2.1:4000", good);
  const bj::value doc = expect(locked, 429);
  EXPECT_EQ(header(locked, "Retry-After"), "60");
  EXPECT_EQ(str(doc.at("detail")), "too many failed attempts; retry later");
  EXPECT_EQ(str(doc.at("status")), "429");
  EXPECT_FALSE(doc.as_object().contains("scimType"));
  expect(from("192.0.2.2:4000", good), 200);
  // Neither the further failures nor the lockout wrote another row, so a flood of bad tokens from
  // one address does not flood the audit log.
  EXPECT_EQ(scimAuthEntries(), 1);
  // Moves the fixture's clock just past the 60 seconds of Retry-After, so the lock has run out
  // without any real waiting.
  clock_ += 61 * kSecond;
  expect(from("192.0.2.1:4000", good), 200);

  // IPv6 addresses of one /64 share a count.
  for (int i = 0; i < 10; ++i) expect(from("[2001:db8:1:2::" + std::to_string(i + 1) + "]:4000", "Bearer x"), 401);
  // The ten failures came from ::1 to ::10, one each, and ::99 has not failed at all. It is locked
  // out because it shares the prefix 2001:db8:1:2, while 2001:db8:1:3 on the next line is another
  // /64 and gets in.
  expect(from("[2001:db8:1:2::99]:4000", good), 429);
  expect(from("[2001:db8:1:3::1]:4000", good), 200);
  EXPECT_EQ(scimAuthEntries(), 2);  // the /64's first failure

  // With provisioning off every token is refused and nothing is listed.
  clock_ += 61 * kSecond;
  ASSERT_EQ(sendAs(admin(), "DELETE", "/v1/scim/token").result_int(), 200u);
  expect(from("192.0.2.3:4000", good), 401);
  // The refusal just above wrote no row. It came from a new address after the clock had moved on,
  // so the rule of one entry per minute is not what held the count at 2; while provisioning is
  // off, refusals are not recorded.
  EXPECT_EQ(scimAuthEntries(), 2);
}

TEST_F(SCIMApi, TokenRoutesNeedAnAdministrator) {
  // A logged-in identity without administrator rights, hence 403 and not the 401 of a missing
  // login.
  const std::string nobody = newcomer("nobody");
  EXPECT_EQ(sendAs(nobody, "POST", "/v1/scim/token").result_int(), 403u);
  EXPECT_EQ(sendAs(nobody, "DELETE", "/v1/scim/token").result_int(), 403u);
  const http::Response made = sendAs(admin(), "POST", "/v1/scim/token");
  ASSERT_EQ(made.result_int(), 200u);
  // The prefix is followed by 43 characters of the URL-safe base64 alphabet, the length of 32
  // bytes without padding. The pattern covers the whole body, so no other member may be returned.
  EXPECT_TRUE(std::regex_match(made.body(), std::regex(R"(\{"token":"cvp_[A-Za-z0-9_-]{43}"\}\n)"))) << made.body();
  // The token of SetUp no longer works.
  expect(scim("GET", "/Users"), 401);
  // From here scim() sends the new token, so the 200 that follows belongs to it and the earlier
  // 401 to the one it replaced.
  token_ = str(parseBody(made).at("token"));
  expect(scim("GET", "/Users"), 200);
  const http::Response off = sendAs(admin(), "DELETE", "/v1/scim/token");
  EXPECT_EQ(off.body(), "{\"ok\":true}\n");
  // The token that worked a moment ago is refused once provisioning is switched off.
  expect(scim("GET", "/Users"), 401);
}

TEST_F(SCIMApi, UserBodiesAndPatches) {
  // Member names are matched in any letter case, and the string "False" counts as a boolean in a
  // create as well as in a patch.
  const bj::value off = expect(scim("POST", "/Users", R"({"USERNAME":"off@example.com","Active":"False"})"), 201);
  EXPECT_FALSE(off.at("active").as_bool());
  // A null counts as not given, so the user starts active.
  const bj::value on = expect(scim("POST", "/Users", R"({"userName":"on@example.com","active":null})"), 201);
  EXPECT_TRUE(on.at("active").as_bool());
  const std::string id = str(on.at("id"));

  // Two operations, one update and one audit entry.
  const int64_t entries = count("SELECT COUNT(*) FROM audit");
  const bj::value both = expect(
      scim("PATCH", "/Users/" + id,
           patch(R"([{"op":"replace","path":"active","value":false},{"op":"Replace","path":"userName","value":"ON2@example.com"}])")),
      200);
  EXPECT_FALSE(both.at("active").as_bool());
  EXPECT_EQ(str(both.at("userName")), "on2@example.com");
  // One more entry for two operations shows that a user patch is gathered into a single update.
  // Group patches behave differently, with one update for each operation.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit"), entries + 1);
  // A later operation wins, field by field.
  const bj::value later = expect(
      scim("PATCH", "/Users/" + id,
           patch(R"([{"op":"add","value":{"active":true,"externalId":"a"}},{"op":"replace","path":"externalId","value":"b"}])")),
      200);
  // The first operation set active and externalId "a", the second only externalId "b". The result
  // keeps active from the first and takes "b" from the second.
  EXPECT_TRUE(later.at("active").as_bool());
  EXPECT_EQ(str(later.at("externalId")), "b");
  // No operation at all is an update with no change.
  expect(scim("PATCH", "/Users/" + id, patch("[]")), 200);
  auto detail = direct().queryRow("SELECT detail FROM audit ORDER BY seq DESC LIMIT 1");
  EXPECT_EQ((**detail).text(0), "update on: no change");

  // PUT leaves what it does not name.
  const bj::value put = expect(scim("PUT", "/Users/" + id, R"({"userName":"on2@example.com"})"), 200);
  EXPECT_EQ(str(put.at("externalId")), "b");
  EXPECT_TRUE(put.at("active").as_bool());
  // PUT keeps an external id or active flag that is left out, but userName is required even when
  // only the flag is to change.
  expect(scim("PUT", "/Users/" + id, R"({"active":false})"), 400);

  // Filters read in any letter case compare the address in lower case.
  const bj::value found = expect(scim("GET", "/Users?filter=USERNAME%20EQ%20%22On2%40Example.COM%22"), 200);
  EXPECT_EQ(found.at("totalResults").as_int64(), 1);
}

// Follows one group through many patches, with the member set after each step being the start of
// the next. Role checks in between show that bindings move with membership and name.
TEST_F(SCIMApi, GroupPatches) {
  std::vector<std::string> users;
  for (int i = 0; i < 4; ++i) users.push_back(newUser("m" + std::to_string(i) + "@example.com"));
  // Fetches the members afresh through the API and returns their ids as a set, so the order of the
  // list plays no part.
  auto members = [&](const std::string& group) {
    std::set<std::string> out;
    const bj::value doc = expect(scim("GET", "/Groups/" + group), 200);
    for (const auto& m : doc.at("members").as_array()) out.insert(str(m.at("value")));
    return out;
  };
  auto memberList = [&](std::initializer_list<int> which) {
    std::string out = "[";
    // The text starts with an opening bracket, so a size above 1 means an entry is already there
    // and a comma is due. memberList({0, 2}) gives two objects with one comma between them.
    for (int i : which) out += std::string(out.size() > 1 ? "," : "") + R"({"value":")" + users[i] + "\"}";
    return out + "]";
  };
  const std::string g = createGroup(R"({"displayName":"developer","members":)" + memberList({0, 1, 2}) + "}");

  // Remove one member by the bracketed path, in any letter case of the op.
  expect(scim("PATCH", "/Groups/" + g, patch(R"([{"op":"Remove","path":"members[value eq \")" + users[1] + R"(\"]"}])")), 200);
  EXPECT_EQ(members(g), (std::set<std::string>{users[0], users[2]}));
  // Replace the list, then a pathless replace with members and a new name.
  expect(scim("PATCH", "/Groups/" + g, patch(R"([{"op":"replace","path":"members","value":)" + memberList({3}) + "}]")), 200);
  // Users 0 and 2 were members before and are gone, so replace swaps the list and does not add to
  // it.
  EXPECT_EQ(members(g), std::set<std::string>{users[3]});
  const bj::value renamed = expect(
      scim("PATCH", "/Groups/" + g,
           patch(R"([{"op":"add","value":{"displayName":"viewer","members":)" + memberList({0}) + R"(,"externalId":"ignored"}}])")),
      200);
  EXPECT_EQ(str(renamed.at("displayName")), "viewer");
  // The operation was an add, so user 0 joined user 3 and did not replace him. The externalId in
  // the same object was ignored without an error.
  EXPECT_EQ(members(g), (std::set<std::string>{users[0], users[3]}));
  // Only the viewer role is left after the rename from developer; the old role must not remain
  // beside the new one.
  EXPECT_EQ(directory()["m0@example.com"].roles, std::set<std::string>{"viewer/scim"});
  // Paths the vault does not keep are skipped; the group is answered as it is.
  const bj::value skipped = expect(scim("PATCH", "/Groups/" + g, patch(R"([{"op":"add","path":"externalId","value":"x"}])")), 200);
  EXPECT_EQ(skipped.at("members").as_array().size(), 2u);
  // remove of members without a value empties the group.
  expect(scim("PATCH", "/Groups/" + g, patch(R"([{"op":"remove","path":"members"}])")), 200);
  EXPECT_TRUE(members(g).empty());
  // Emptying the group also takes away the role its members had through it.
  EXPECT_TRUE(directory()["m0@example.com"].roles.empty());

  // One operation per update: a failure stops the loop, earlier ones stay.
  const int64_t before = count("SELECT COUNT(*) FROM audit");
  expect(scim("PATCH", "/Groups/" + g,
              patch(R"([{"op":"add","path":"members","value":)" + memberList({2}) +
                    R"(},{"op":"add","path":"members","value":[{"value":"id_000000000000000000000000"}]},)" +
                    R"({"op":"add","path":"members","value":)" + memberList({1}) + "}]")),
         400);
  // User 2 came from the first operation and stays. The second names an unknown id and fails, so
  // the third is not reached and user 1 is absent. A provider that gets a 400 therefore cannot
  // assume the group is unchanged.
  EXPECT_EQ(members(g), std::set<std::string>{users[2]});
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit"), before + 2);  // one applied, one refused

  // PUT without members empties the group; PUT with a name renames it.
  expect(scim("PUT", "/Groups/" + g, R"({"displayName":"viewer"})"), 200);
  // For a group, a missing member list means an empty one, whereas a user PUT leaves alone what it
  // does not name.
  EXPECT_TRUE(members(g).empty());
  expect(scim("PUT", "/Groups/" + g, R"({"displayName":"auditor","members":)" + memberList({1, 2}) + "}"), 200);
  EXPECT_EQ(directory()["m1@example.com"].roles, std::set<std::string>{"auditor/scim"});
  const http::Response gone = scim("DELETE", "/Groups/" + g);
  EXPECT_EQ(gone.result_int(), 204u);
  EXPECT_EQ(gone.body(), "");
  // Deleting the group ends the roles it gave, though the users themselves remain.
  EXPECT_TRUE(directory()["m1@example.com"].roles.empty());
  // A second delete is a 404, so deletion does not pretend to succeed on a group that is already
  // gone.
  expect(scim("DELETE", "/Groups/" + g), 404);
}

TEST_F(SCIMApi, Paging) {
  // 205 users exceed both the default page of 100 and the cap of 200, so each limit shows.
  // Stopping at the first failed create keeps the counts below meaningful.
  for (int i = 0; i < 205; ++i) ASSERT_FALSE(newUser("p" + std::to_string(i) + "@example.com").empty());
  struct Case {
    std::string query;
    // The start the answer has to report, which is the corrected value and not always the one in
    // the query.
    int64_t startIndex;
    std::size_t items;
  };
  // Bad values are corrected, not refused. 500 is cut to 200; a count that is missing, negative or
  // not a number becomes 100; a start of 0, below 0 or too large for 64 bits becomes 1. A count of
  // 0 is valid and returns just the total. With 205 users, start 205 gives the last one and 206 an
  // empty page that still reports 206.
  const Case cases[] = {
      {"count=500", 1, 200}, {"", 1, 100},          {"startIndex=0&count=2", 1, 2}, {"startIndex=-4&count=x", 1, 100},
      {"count=0", 1, 0},     {"startIndex=205", 205, 1}, {"startIndex=206&count=5", 206, 0}, {"count=-1", 1, 100},
      {"startIndex=99999999999999999999", 1, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const bj::value list = expect(scim("GET", "/Users?" + c.query), 200);
    // The total covers all matches whatever the page holds, since a provider uses it to decide
    // when to stop.
    EXPECT_EQ(list.at("totalResults").as_int64(), 205);
    EXPECT_EQ(list.at("startIndex").as_int64(), c.startIndex);
    EXPECT_EQ(list.at("Resources").as_array().size(), c.items);
    EXPECT_EQ(list.at("itemsPerPage").as_int64(), static_cast<int64_t>(c.items));
  }
  const bj::value second = expect(scim("GET", "/Users?startIndex=2&count=1"), 200);
  EXPECT_EQ(str(second.at("Resources").at(0).at("userName")), "p1@example.com");
}

// Covers deletion of a user who is active, in a group and logged in, without disabling the user or
// editing the group first.
TEST_F(SCIMApi, DeprovisioningEndsSessionsAtOnce) {
  const std::string id = newUser("leaver@example.com");
  // Gives the user a membership and a role binding, so the last two checks have something to find
  // missing.
  const std::string group = createGroup(R"({"displayName":"developer","members":[{"value":")" + id + R"("}]})");
  // The session has to exist before the delete, because the point is that a token already issued
  // stops working at once.
  const std::string token = sessionOf(nameOf(id));
  EXPECT_EQ(sendAs(token, "GET", "/v1/whoami").result_int(), 200u);
  EXPECT_EQ(scim("DELETE", "/Users/" + id).result_int(), 204u);
  EXPECT_EQ(sendAs(token, "GET", "/v1/whoami").result_int(), 401u);
  // The group was not patched, so the deletion itself has to take the user out of the member list.
  // The group remains and answers with an empty array.
  EXPECT_TRUE(expect(scim("GET", "/Groups/" + group), 200).at("members").as_array().empty());
  // Looked up by id, since the identity can no longer be found through the directory.
  EXPECT_EQ(count("SELECT COUNT(*) FROM bindings WHERE identity_id=?", {id}), 0);
}

}  // namespace
}  // namespace cv::api
