// The approval commands in process against a scripted server: the requests
// they send (escaped path segments and queries, the bodies of policies and
// change items) and what they print from the answers.
#include <cstdio>

#include <gtest/gtest.h>

#include "cli/client.h"
#include "cli/client_support.h"
#include "cli/scripted_server.h"

namespace cv::cli {
namespace {

using test::ScopedEnv;
using test::ScratchDir;
using test::ScriptedServer;
using test::Seen;

TEST(ApprovalCommands, RequestsSent) {
  ScratchDir dir;
  // The second line checks that the "export" prefix and the quotes are stripped: the request must
  // carry the name B and the value two words.
  const std::string edits = dir.write("edits.env", "A=1\nexport B=\"two words\"\n");
  // One change serves several cases. It has a plain edit and a deletion, one approval of two, and
  // a fractional time that the list prints in whole seconds.
  const std::string change =
      R"({"id":"chg_1","project":"app","env":"dev","author":"alice","status":"open","items":[)"
      R"({"path":"/","name":"ROOT"},{"path":"/db","name":"URL","delete":true}],"approvals":["bob"],)"
      R"("required_approvals":2,"created_at":"2026-12-16T18:00:00.25Z"})";
  // Show and approve print the same summary. An item at the root path is joined as /ROOT, without
  // a doubled slash.
  const std::string printed = "chg_1  open  by alice  approvals 1/2\n  set    /ROOT\n  delete /db/URL\n";
  // The answer is what the server returns to the command. The fields after it are what the test
  // expects: the request sent and the text printed.
  struct Case {
    std::vector<std::string> words;
    std::string answer;
    std::string method, target, body, out;
  };
  const Case cases[] = {
      {{"policy", "set", "-p", "my proj", "-e", "dev/x"},
       R"({"id":"pol_1","project":"my proj","env":"dev/x","path_pattern":"*","required_approvals":1})", "PUT",
       "/v1/projects/my%20proj/envs/dev%2Fx/policy", R"({"path_pattern":"","required_approvals":1})",
       "changes to my proj/dev/x matching \"*\" now need 1 approval(s) (policy pol_1)\n"},
      {{"policy", "set", "--path=/pay/*", "--approvals", "3"},
       R"({"id":"pol_2","project":"app","env":"dev","path_pattern":"/pay/*","required_approvals":3})", "PUT",
       "/v1/projects/app/envs/dev/policy", R"({"path_pattern":"/pay/*","required_approvals":3})",
       "changes to app/dev matching \"/pay/*\" now need 3 approval(s) (policy pol_2)\n"},
      {{"policy", "list"},
       R"([{"id":"pol_1","project":"app","env":"dev","path_pattern":"/a\u001b[2J","required_approvals":2}])", "GET",
       "/v1/projects/app/policies", "", "ENV  PATH   APPROVALS  POLICY\ndev  /a[2J  2          pol_1\n"},
      {{"policy", "list"}, "null", "GET", "/v1/projects/app/policies", "", "ENV  PATH  APPROVALS  POLICY\n"},
      {{"policy", "remove", "pol/1"}, R"({"ok":true})", "DELETE", "/v1/policies/pol%2F1", "", ""},
      {{"change", "open", "--delete", "URL", "--path", "/db"}, change, "POST", "/v1/projects/app/envs/dev/changes",
       R"({"items":[{"path":"/db","name":"URL","delete":true}]})",
       "change request chg_1 opened; it needs 2 approval(s) from someone else\n"},
      {{"change", "open", "--from", edits, "ignored"}, change, "POST", "/v1/projects/app/envs/dev/changes",
       R"({"items":[{"path":"/","name":"A","value":"1"},{"path":"/","name":"B","value":"two words"}]})",
       "change request chg_1 opened; it needs 2 approval(s) from someone else\n"},
      {{"change", "list"}, "[" + change + "]", "GET", "/v1/projects/app/envs/dev/changes?status=", "",
       "CHANGE  STATUS  AUTHOR  EDITS  OPENED\nchg_1   open    alice   2      2026-12-16T18:00:00Z\n"},
      {{"change", "list", "--status", "open&x=1"}, "null", "GET",
       "/v1/projects/app/envs/dev/changes?status=open%26x%3D1", "", "CHANGE  STATUS  AUTHOR  EDITS  OPENED\n"},
      {{"change", "list", "--format", "json"}, R"([{"id":"chg_1","extra":true}])", "GET",
       "/v1/projects/app/envs/dev/changes?status=", "", "[\n  {\n    \"extra\": true,\n    \"id\": \"chg_1\"\n  }\n]\n"},
      {{"change", "show", "chg 1"}, change, "GET", "/v1/changes/chg%201", "", printed},
      {{"change", "approve", "chg_1"}, change, "POST", "/v1/changes/chg_1/approve", "", printed},
      {{"change", "reject", "chg_1"}, R"({"ok":true})", "POST", "/v1/changes/chg_1/reject", "", "chg_1 rejected\n"},
  };
  for (const Case& c : cases) {
    const std::string what = testing::PrintToString(c.words);
    // Sign-in has to succeed before the command's own request, so that target gets a token and any
    // other gets the scripted answer.
    ScriptedServer server([&](const Seen& s) -> test::Reply {
      if (s.target == "/v1/auth/login") return {200, R"({"token":"cvt_t"})"};
      return {200, c.answer};
    });
    // The address is known only once the server exists, so the environment is set after it, afresh
    // for each case.
    ScopedEnv env(test::clean({{"CINDERVALE_ADDR", server.url()}, {"CINDERVALE_CLIENT_ID", "cred_x"},
                               {"CINDERVALE_CLIENT_SECRET", "cvs_x"}, {"CINDERVALE_PROJECT", "app"},
                               {"CINDERVALE_ENV", "dev"}}));
    testing::internal::CaptureStdout();
    // The first word selects the command and the rest are its arguments.
    const Result<void> r = dispatch(c.words[0], std::span(c.words).subspan(1));
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    // The message after the check is evaluated only on failure, so error() is not called on a
    // successful result.
    EXPECT_TRUE(r) << what << ": " << r.error().message;
    EXPECT_EQ(out, c.out) << what;
    const std::vector<Seen> seen = server.seen();
    // The first request is the sign-in and the second the command's own. The check is fatal
    // because the lines below index the second entry, and it also catches a command that sends
    // extra requests.
    ASSERT_EQ(seen.size(), 2u) << what;
    EXPECT_EQ(seen[1].method, c.method) << what;
    EXPECT_EQ(seen[1].target, c.target) << what;
    EXPECT_EQ(seen[1].body, c.body) << what;
  }
}

}  // namespace
}  // namespace cv::cli
