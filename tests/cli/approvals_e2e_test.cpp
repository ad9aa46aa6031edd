// The approval commands of the real executable against a real server over
// TLS 1.3: a policy set from the command line keeps direct writes out, a
// change opened with a multi-line value on standard input is approved by a
// second identity and applied, and the audit log stays intact; with the
// local checks, the output formats and the other subcommands beside it.
#include <gtest/gtest.h>

#include <regex>

#include "cli/e2e_server.h"

namespace cv::test {
namespace {

// Meant to be spliced into a larger pattern, so it holds for whatever second the server stamps on
// a change.
const std::string kTime = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)";
// Has no capture group of its own: opened() puts its own parentheses around it and reads group 1.
const std::string kChangeID = "chg_[0-9a-f]{24}";

// One server and its data serve the whole suite, so what a test leaves behind is seen by those
// after it. The tests stay apart by place: prod for the guarded change, dev for the policy
// commands, and side shared by two tests, one under /payments, the other under /cfg and the root
// folder.
class Approvals : public E2ETest {
 protected:
  // The inner assertion returns from startServer alone; the wrapper makes its failure end the
  // setup too, before commands run against a server that is not there.
  static void SetUpTestSuite() {
    ASSERT_NO_FATAL_FAILURE(startServer());
    // The first step spells out its type because the type of the list is deduced from it; nested
    // braces alone give nothing to deduce. Bob is created before the steps that name him.
    for (const std::vector<std::string>& step :
         {std::vector<std::string>{"project", "create", "app", "--envs", "prod,dev,side"},
          {"identity", "create", "bob", "--kind", "user"},
          {"bind", "bob", "developer"},
          {"credential", "create", "bob", "--out", file("bob.cred")}}) {
      const Outcome o = run(step);
      ASSERT_EQ(o.status, 0) << o.err;
    }
  }

  // Runs with bob's credential file from the suite setup and empty standard input. Plain run()
  // acts as admin, which is what makes approval by a second identity testable.
  static Outcome asBob(std::vector<std::string> args) {
    return run(std::move(args), "", {{"CINDERVALE_CRED_FILE", file("bob.cred")}});
  }
  // The change request id in the answer of change open.
  static std::string opened(const Outcome& o) {
    // The match refers into o.out, so the id is copied out as a string. Without a match the test
    // is marked failed but goes on with an empty id.
    std::smatch m;
    EXPECT_TRUE(std::regex_search(o.out, m, std::regex("change request (" + kChangeID + ") opened"))) << o.out << o.err;
    return m.empty() ? std::string() : m[1].str();
  }
};

// One expected outcome. check() runs nothing itself: args and input matter to the table of local
// checks, which feeds them to run(), while direct callers leave them empty.
struct Expect {
  std::vector<std::string> args;
  std::string input;
  int status;
  std::string out;  // exact, unless it starts with "~" (a regular expression)
  std::string err;  // the same
};

void check(const Outcome& o, const Expect& e) {
  // Names the failing row of a table in every message; for direct callers it is just an empty
  // list.
  const std::string what = ::testing::PrintToString(e.args);
  EXPECT_EQ(o.status, e.status) << what << "\n" << o.err;
  const auto match = [&](const std::string& got, const std::string& want) {
    // The pattern after "~" must cover the whole output, final newline included. A dot does not
    // match a newline here, which is why patterns spanning several lines use (.|\n)*.
    if (want.starts_with("~")) {
      EXPECT_TRUE(std::regex_match(got, std::regex(want.substr(1)))) << what << "\n" << got;
    } else {
      EXPECT_EQ(got, want) << what;
    }
  };
  match(o.out, e.out);
  match(o.err, e.err);
}

TEST_F(Approvals, GuardedChangeGoesInThroughApproval) {
  check(run({"policy", "set", "-p", "app", "-e", "prod", "--path", "/payments/*", "--approvals", "1"}),
        {{}, "", 0,
         "~changes to app/prod matching \"/payments/\\*\" now need 1 approval\\(s\\) \\(policy pol_[0-9a-f]{24}\\)\n",
         ""});
  // The path falls under the pattern just set, and even admin, who set the policy, is held to it.
  check(run({"set", "CARD_KEY", "-p", "app", "-e", "prod", "--path", "/payments/card"}, "direct"),
        {{}, "", 1, "", "cindervale: this location requires approval: open a change request instead\n"});

  const Outcome open =
      run({"change", "open", "CARD_KEY", "-p", "app", "-e", "prod", "--path", "/payments/card"}, "line one\nline two\n");
  check(open, {{}, "", 0, "~change request " + kChangeID + " opened; it needs 1 approval\\(s\\) from someone else\n", ""});
  const std::string id = opened(open);
  // The remaining commands all act on this id, so there is no point in going on without one.
  ASSERT_FALSE(id.empty());

  // The pattern allows one row only, so no other test may open a change in prod on this server.
  check(run({"change", "list", "-p", "app", "-e", "prod"}),
        {{}, "", 0,
         "~CHANGE +STATUS +AUTHOR +EDITS +OPENED\n" + id + "  open    admin   1      " + kTime + "\n", ""});
  // Compared exactly, so this also shows that the pending value is not printed, only its path.
  check(run({"change", "show", id}),
        {{}, "", 0, id + "  open  by admin  approvals 0/1\n  set    /payments/card/CARD_KEY\n", ""});
  // The refusal must not count: had it been taken as the one approval needed, bob's approval below
  // would find the change already applied.
  check(run({"change", "approve", id}),
        {{}, "", 1, "", "cindervale: permission denied: you cannot approve your own change request\n"});
  // The approval that reaches the required number, here 1 of 1, also applies the change; there is
  // no separate step for it.
  check(asBob({"change", "approve", id}),
        {{}, "", 0, id + "  applied  by admin  approvals 1/1\n  set    /payments/card/CARD_KEY\n", ""});
  check(run({"get", "CARD_KEY", "-p", "app", "-e", "prod", "--path", "/payments/card"}),
        {{}, "", 0, "line one\nline two\n", ""});
  // Approving again is an error, not a second application.
  check(asBob({"change", "approve", id}),
        {{}, "", 1, "", "cindervale: already exists: change request is already applied\n"});
  // The number of entries is left open because it depends on which tests ran before on the shared
  // server.
  check(run({"audit", "verify"}), {{}, "", 0, "~audit log intact: [0-9]+ entries, (.|\n)*", ""});
}

// The README's example: a policy on a folder and what is under it guards
// the folder itself, and a pattern that guards nothing is refused.
TEST_F(Approvals, TheReadmeExampleGuardsTheFolder) {
  check(run({"policy", "set", "-p", "app", "-e", "side", "--path", "/payments/*", "--approvals", "2"}),
        {{}, "", 0, "~changes to app/side matching \"/payments/\\*\" now need 2 approval\\(s\\) .*\n", ""});
  check(run({"set", "STRIPE_KEY", "-p", "app", "-e", "side", "--path", "/payments"}, "sk_live_direct"),
        {{}, "", 1, "", "cindervale: this location requires approval: open a change request instead\n"});
  // This change stays open in side, so later listings of that environment filter by status or
  // search within the output.
  check(run({"change", "open", "STRIPE_KEY", "-p", "app", "-e", "side", "--path", "/payments"}, "sk_live_..."),
        {{}, "", 0, "~change request " + kChangeID + " opened; it needs 2 approval\\(s\\) from someone else\n", ""});
  check(run({"policy", "set", "-p", "app", "-e", "side", "--path", "/payments/", "--approvals", "2"}),
        {{}, "", 1, "",
         "cindervale: invalid request: the policy path pattern \"/payments/\" matches no secret path; its clean form "
         "is \"/payments\" (that folder alone), or \"/payments/*\" for the folder and everything under it\n"});
}

TEST_F(Approvals, PoliciesFromTheCommandLine) {
  // Without --approvals the policy asks for one. It would guard all of dev, which no other test
  // writes to, and it is removed at the end.
  const Outcome set = run({"policy", "set", "-p", "app", "-e", "dev"});  // no --path: every path
  check(set, {{}, "", 0, "~changes to app/dev matching \"\\*\" now need 1 approval\\(s\\) \\(policy pol_[0-9a-f]{24}\\)\n", ""});
  std::smatch m;
  // The match points into set.out, so the outcome has to be a named object that outlives it.
  ASSERT_TRUE(std::regex_search(set.out, m, std::regex("pol_[0-9a-f]{24}")));
  const std::string policyID = m.str();
  // The loose lines on either side let policies of other tests stand before or after this row, so
  // the test passes alone or in any order.
  check(run({"policy", "list", "-p", "app"}),
        {{}, "", 0, "~ENV +PATH +APPROVALS +POLICY\n(.*\n)*dev +\\* +1 +" + policyID + "\n(.*\n)*", ""});
  check(run({"policy", "list", "-p", "app", "--format", "json"}),
        {{}, "", 0, "~\\[\n(.|\n)*\"path_pattern\": \"\\*\"(.|\n)*\\]\n", ""});
  check(run({"policy", "remove", policyID}), {{}, "", 0, "", ""});
  // Removing the same policy twice is reported as not found, which also proves that the first
  // removal took effect.
  check(run({"policy", "remove", policyID}), {{}, "", 1, "", "cindervale: not found: policy " + policyID + "\n"});
}

TEST_F(Approvals, OpeningFromAFileDeletingAndRejecting) {
  // Goes in directly, since the policy another test may have set on side covers /payments and not
  // the root folder.
  ASSERT_EQ(run({"set", "OLD", "-p", "app", "-e", "side"}, "x").status, 0);
  // Four lines but three entries: the quoted value of B runs over a line break.
  const std::string env = write("three.env", "A=1\nB='two\nlines'\nC=3\n");
  const Outcome fromFile = run({"change", "open", "--from", env, "-p", "app", "-e", "side", "--path", "/cfg"});
  const std::string batch = opened(fromFile);
  // The whole file becomes one change with three edits, each under the folder given by --path. It
  // needs one approval although no policy covers /cfg.
  check(run({"change", "show", batch}),
        {{}, "", 0, batch + "  open  by admin  approvals 0/1\n  set    /cfg/A\n  set    /cfg/B\n  set    /cfg/C\n", ""});
  const std::string deletion = opened(run({"change", "open", "OLD", "--delete", "-p", "app", "-e", "side"}));
  check(run({"change", "show", deletion}),
        {{}, "", 0, deletion + "  open  by admin  approvals 0/1\n  delete /OLD\n", ""});
  // The author may reject a change of their own, though not approve it.
  check(run({"change", "reject", deletion}), {{}, "", 0, deletion + " rejected\n", ""});
  check(asBob({"change", "approve", batch}),
        {{}, "", 0, "~" + batch + "  applied  by admin  approvals 1/1\n(.*\n){3}", ""});
  // The value in the file ends without a newline, yet the output has one: get adds it.
  check(run({"get", "B", "-p", "app", "-e", "side", "--path", "/cfg"}), {{}, "", 0, "two\nlines\n", ""});

  check(run({"change", "list", "-p", "app", "-e", "side", "--status", "rejected"}),
        {{}, "", 0, "~CHANGE +STATUS +AUTHOR +EDITS +OPENED\n" + deletion + "  rejected  admin   1      " + kTime + "\n", ""});
  const Outcome json = run({"change", "list", "-p", "app", "-e", "side", "--format=json"});
  // The approvals array must hold bob and nobody else, as on the batch he approved above.
  check(json, {{}, "", 0, "~\\[\n(.|\n)*\"approvals\": \\[\n +\"bob\"\n +\\](.|\n)*", ""});
  // A listing must not give away the values that the edits carry.
  EXPECT_EQ(json.out.find("\"value\""), std::string::npos) << json.out;
  // A status that no change has is no error: the header comes alone, its columns no wider than
  // their titles.
  check(run({"change", "list", "-p", "app", "-e", "side", "--status", "pending"}),
        {{}, "", 0, "CHANGE  STATUS  AUTHOR  EDITS  OPENED\n", ""});
}

TEST_F(Approvals, LocalChecksAndOptionErrors) {
  // A server address that does not answer: any request would fail differently.
  const EnvChanges nowhere = {{"CINDERVALE_ADDR", "https://127.0.0.1:1"}};
  // Exit status 1 is for a command that is wrong or incomplete, 2 for an option that cannot be
  // parsed, with usage on standard error, and 0 for help, on standard output. In the help row for
  // change show, the lookahead is tried before each character, so the pattern matches only if
  // --status appears nowhere after the first line. The last row's two bytes cannot occur in UTF-8.
  const Expect steps[] = {
      {{"policy"}, "", 1, "", "cindervale: policy needs a subcommand; see cindervale help\n"},
      {{"change", "merge", "x"}, "", 1, "", "cindervale: unknown command \"change merge\"; see cindervale help\n"},
      {{"policy", "set", "-p", "app"}, "", 1, "", "cindervale: policy set needs -p PROJECT and -e ENV\n"},
      {{"policy", "set", "-p", "app", "-e", "prod", "/payments/*"}, "", 1, "",
       "cindervale: policy set takes no arguments; see cindervale help\n"},
      {{"policy", "list"}, "", 1, "", "cindervale: policy list needs -p PROJECT\n"},
      {{"policy", "remove"}, "", 1, "", "cindervale: policy remove needs exactly one argument: the policy id\n"},
      {{"change", "open", "A", "B", "-p", "app", "-e", "prod"}, "", 1, "",
       "cindervale: change open needs exactly one argument: the secret name\n"},
      {{"change", "open", "A"}, "", 1, "", "cindervale: change open needs -p PROJECT and -e ENV\n"},
      {{"change", "open", "--from", file("missing.env"), "-p", "app", "-e", "prod"}, "", 1, "",
       "cindervale: open " + file("missing.env") + ": no such file or directory\n"},
      {{"change", "show"}, "", 1, "", "cindervale: change show needs exactly one argument: the change request id\n"},
      {{"change", "approve", "a", "b"}, "", 1, "",
       "cindervale: change approve needs exactly one argument: the change request id\n"},
      {{"change", "reject"}, "", 1, "", "cindervale: change reject needs exactly one argument: the change request id\n"},
      {{"change", "list", "-e", "prod"}, "", 1, "", "cindervale: change list needs -p PROJECT and -e ENV\n"},
      {{"change", "list", "-p", "app", "-e", "prod", "--format", "xml"}, "", 2, "",
       "~invalid value \"xml\" for flag -format: want table or json\nusage: cindervale change list (.|\n)*"},
      {{"policy", "set", "-p", "app", "-e", "prod", "--aprovals", "3"}, "", 2, "",
       "~flag provided but not defined: -aprovals\n(.|\n)*"},
      // The help of one subcommand lists none of the others' options.
      {{"change", "show", "-h"}, "", 0, "~usage: cindervale change show ID\n((?!--status)(.|\n))*", ""},
      {{"change", "list", "-h"}, "", 0, "~usage: cindervale change list (.|\n)*  --status string\n(.|\n)*", ""},
      {{"change", "open", "A", "--project", "app", "--env", "prod"}, "\xff\xfe", 1, "",
       "cindervale: the value is not UTF-8 text; store binary data base64-encoded\n"},
  };
  // Each row supplies both the command to run and the outcome to compare it with.
  for (const Expect& e : steps) check(run(e.args, e.input, nowhere), e);
  // Project and environment from the environment.
  check(run({"change", "open", "A"}, "v", {{"CINDERVALE_PROJECT", "app"}, {"CINDERVALE_ENV", "nope"}}),
        {{}, "", 1, "", "cindervale: not found: environment nope\n"});
}

}  // namespace
}  // namespace cv::test
