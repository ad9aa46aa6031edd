// The approval routes: strict bodies, the answer records and their keys,
// ok answers, and how the approval refusals reach HTTP.
#include <gtest/gtest.h>

#include <regex>

#include "api/fixture.h"

namespace cv::api {
namespace {

using test::ApiTest;
using test::parseBody;
using test::str;

// One answer covers an empty body, an undeclared key and a value of the wrong type; expectAll adds
// the newline that ends each body.
const std::string kBadBody = R"({"error":"invalid request: body is not the expected JSON"})";

// Each test starts with a project "app" that has the environments dev and prod. The tables given
// to expectAll are scripts: rows run in order against one server, and later rows rely on what
// earlier ones left behind.
class ApprovalRoutes : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so without this check the
    // setup would carry on with a broken fixture.
    if (HasFatalFailure()) return;
    ASSERT_EQ(call("POST", "/v1/projects", R"({"name":"app","environments":["dev","prod"]})").result_int(), 200u);
  }
  struct Case {
    std::string method, target, body;
    unsigned status;
    std::string answer;  // exact unless it starts with "~" (a regular expression); empty: not compared
  };
  // Sends every row under the same token, so a change of identity needs a separate call.
  void expectAll(const std::vector<Case>& cases, const std::string& token) {
    for (const Case& c : cases) {
      // Names the request in each failure message, since all rows fail on the same few lines.
      SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
      const http::Response res = sendAs(token, c.method, c.target, c.body);
      EXPECT_EQ(res.result_int(), c.status) << res.body();
      if (c.answer.starts_with("~")) {
        // regex_match must cover the whole body, and "." does not match a newline, so the final
        // one is added here. substr(1) drops the "~" marker.
        EXPECT_TRUE(std::regex_match(res.body(), std::regex(c.answer.substr(1) + "\n"))) << res.body();
      } else if (!c.answer.empty()) {
        EXPECT_EQ(res.body(), c.answer + "\n");
      }
    }
  }
};

// The list is "null" until the one accepted PUT, whose policy then makes the write under /payments
// fail with 403. That PUT spells its key "Path_Pattern", which shows that keys match in any case.
// "{}" passes the check of the JSON shape and fails only on the range of required approvals.
TEST_F(ApprovalRoutes, Policies) {
  const std::string id = "pol_[0-9a-f]{24}";
  expectAll(
      {
          {"GET", "/v1/projects/app/policies", "", 200, "null"},
          {"PUT", "/v1/projects/app/envs/prod/policy", "", 400, kBadBody},
          {"PUT", "/v1/projects/app/envs/prod/policy", R"({"path_pattern":"*","required_approvals":2,"x":1})", 400,
           kBadBody},
          {"PUT", "/v1/projects/app/envs/prod/policy", R"({"path_pattern":"*","required_approvals":"2"})", 400,
           kBadBody},
          {"PUT", "/v1/projects/app/envs/prod/policy", "{}", 400,
           R"({"error":"invalid request: required approvals must be between 1 and 10"})"},
          {"PUT", "/v1/projects/app/envs/prod/policy", R"({"Path_Pattern":"/payments/*","required_approvals":2})",
           200,
           R"(~\{"id":")" + id +
               R"(","project":"app","env":"prod","path_pattern":"/payments/\*","required_approvals":2\})"},
          {"PUT", "/v1/projects/app/envs/qa/policy", R"({"required_approvals":1})", 404,
           R"({"error":"not found: environment qa"})"},
          {"GET", "/v1/projects/app/policies", "", 200, R"(~\[\{"id":")" + id + R"(".*\}\])"},
          {"PUT", "/v1/projects/app/envs/prod/secrets/KEY?path=/payments/card", R"({"value":"x"})", 403,
           R"({"code":"needs_approval","error":"this location requires approval: open a change request instead"})"},
          {"DELETE", "/v1/policies/pol_000000000000000000000000", "", 404,
           R"({"error":"not found: policy pol_000000000000000000000000"})"},
      },
      admin());
  // The server chooses the id, so it is read back from the list before the policy can be deleted.
  const std::string policyID = str(parseBody(call("GET", "/v1/projects/app/policies")).as_array().at(0).at("id"));
  // Deleting the only policy brings the list back to "null", the same answer as before any
  // existed.
  expectAll({{"DELETE", "/v1/policies/" + policyID, "", 200, R"({"ok":true})"},
             {"GET", "/v1/projects/app/policies", "", 200, "null"}},
            admin());
}

// Two identities are needed because an author cannot approve their own request: admin opens it and
// bob approves. The policy asks for one approval, so bob's alone is enough to apply the change.
TEST_F(ApprovalRoutes, ChangeRequests) {
  const std::string bob = newcomer("bob");
  // Bob's token alone is not enough for the steps below; the developer role comes from this
  // binding.
  ASSERT_EQ(call("POST", "/v1/bindings", R"({"identity":"bob","role":"developer"})").result_int(), 200u);
  ASSERT_EQ(call("PUT", "/v1/projects/app/envs/prod/policy", R"({"path_pattern":"/payments/*","required_approvals":1})")
                .result_int(),
            200u);
  const std::string changes = "/v1/projects/app/envs/prod/changes";
  // The refused rows leave no request behind, so the last row creates the only one. Deleting a
  // secret that does not exist is already refused when the request is opened. The accepted answer
  // names the item's path and name but leaves out its value.
  expectAll(
      {
          {"GET", changes, "", 200, "null"},
          {"POST", changes, "", 400, kBadBody},
          {"POST", changes, R"({"items":[{"name":"A","value":"1","owner":"x"}]})", 400, kBadBody},
          {"POST", changes, R"({"items":[]})", 400,
           R"({"error":"invalid request: a change request needs between 1 and 500 items"})"},
          {"POST", changes, R"({"items":[{"path":"/payments","name":"GONE","delete":true}]})", 404,
           R"({"error":"not found: secret GONE"})"},
          {"POST", changes, R"({"items":[{"path":"/payments/card","name":"KEY","value":"s3cret"}]})", 200,
           R"(~\{"id":"chg_[0-9a-f]{24}","project":"app","env":"prod","author":"admin","status":"open",)"
           R"("items":\[\{"path":"/payments/card","name":"KEY"\}\],"approvals":\[\],"required_approvals":1,)"
           R"("created_at":"[0-9T:.Z-]+"\})"},
      },
      admin());
  const auto list = parseBody(call("GET", changes));
  // An empty list is answered as "null", which is not an array, so this stops the test before the
  // element access.
  ASSERT_TRUE(list.is_array()) << list;
  const std::string id = str(list.as_array().at(0).at("id"));
  const std::string change = "/v1/changes/" + id;
  // The request is "open", so filtering by "pending" finds nothing. The refused approval must
  // leave it open, which bob's first row then confirms.
  expectAll({{"GET", changes + "?status=pending", "", 200, "null"},
             {"POST", change + "/approve", "", 403,
              R"({"error":"permission denied: you cannot approve your own change request"})"},
             {"GET", "/v1/changes/chg_nope", "", 404, R"({"error":"not found: change request chg_nope"})"}},
            admin());
  // The order matters: the approval applies the change at once, the rejection then conflicts with
  // the applied state, and the last row reads the secret to show that the value really was
  // written.
  expectAll({{"GET", change, "", 200, "~.*\"status\":\"open\".*"},
             {"POST", change + "/approve", "", 200, "~.*\"status\":\"applied\",.*\"approvals\":\\[\"bob\"\\].*"},
             {"POST", change + "/reject", "", 409, R"({"error":"already exists: change request is already applied"})"},
             {"GET", "/v1/projects/app/envs/prod/secrets/KEY?path=/payments/card", "", 200, "~.*\"value\":\"s3cret\".*"}},
            bob);

  // A request withdrawn by its author.
  const auto opened = parseBody(call("POST", changes, R"({"items":[{"name":"B","value":"2"}]})"));
  // An author may reject their own request although they may not approve it. The filter leaves out
  // the applied request from above, so the list begins with this one.
  expectAll({{"POST", "/v1/changes/" + str(opened.at("id")) + "/reject", "", 200, R"({"ok":true})"},
             {"GET", changes + "?status=rejected", "", 200, "~\\[\\{\"id\":\"" + str(opened.at("id")) + "\".*"}},
            admin());
}

}  // namespace
}  // namespace cv::api
