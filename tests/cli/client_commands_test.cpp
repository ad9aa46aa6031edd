// The secret and administration commands in process against a scripted
// server: the requests they send, and the paths that a real server does not
// easily take (a damaged audit log, a credential file that cannot be
// written, a NUL in a value, server texts with terminal controls).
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

// An empty error stands for success, so the tests compare it with an empty string to require that
// the command passed. The captured output is filled in both cases.
struct Ran {
  std::string error;  // empty on success
  std::string out;
};

// Runs a command as the given words with a credential login against `server`.
Ran runCommand(ScriptedServer& server, const std::vector<std::string>& words) {
  // env is a local, so these variables stay in place until the function returns and cover the
  // whole dispatch. The project and environment set here fill in for commands given without -p and
  // -e: get DB asks for /v1/projects/app/envs/dev/secrets/DB.
  ScopedEnv env(test::clean({{"CINDERVALE_ADDR", server.url()}, {"CINDERVALE_CLIENT_ID", "cred_x"},
                             {"CINDERVALE_CLIENT_SECRET", "cvs_x"}, {"CINDERVALE_PROJECT", "app"},
                             {"CINDERVALE_ENV", "dev"}}));
  testing::internal::CaptureStdout();
  // The first word picks the command and the rest are its arguments, so words must hold at least
  // one entry; words[0] on an empty vector is undefined behaviour.
  Result<void> r = dispatch(words[0], std::span(words).subspan(1));
  // The capture works on the file descriptor, so text still in the stdio buffer has to be pushed
  // out before the capture ends.
  std::fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  // The output is returned for a failed command too, so that a test can check what was printed
  // before the failure.
  return {r ? "" : r.error().message, out};
}

// Answers the login, then the route's body for everything else.
ScriptedServer::Script answering(std::string body, unsigned status = 200) {
  // The body and status are captured by copy because the server calls this function after
  // answering has returned. The login is answered with 200 whatever status was asked for, so a
  // status of 400 hits the command's own request and not the login.
  return [body, status](const Seen& s) -> test::Reply {
    if (s.target == "/v1/auth/login") return {200, R"({"token":"cvt_t"})"};
    return {status, body};
  };
}

// Each row pins the exact bytes of one request. Query parameters come in name order, not in the
// order typed: --as-of, --version, --path becomes as_of, path, version. A space turns into + in
// the query (/a b gives %2Fa+b) but into %20 in a path segment (my proj gives my%20proj), and a
// slash inside a name becomes %2F so that it cannot split the segment.
TEST(ClientCommands, RequestsSent) {
  struct Case {
    std::vector<std::string> words;
    std::string answer;
    std::string method, target, body, out;
  };
  const Case cases[] = {
      {{"get", "DB", "--as-of", "2026-12-16T18:00:00Z", "--version", "3", "--path", "/a b"}, R"({"value":"v"})",
       "GET", "/v1/projects/app/envs/dev/secrets/DB?as_of=2026-12-16T18%3A00%3A00Z&path=%2Fa+b&version=3", "", "v\n"},
      {{"list", "-p", "my proj", "-e", "dev/x"}, "null", "GET",
       "/v1/projects/my%20proj/envs/dev%2Fx/secrets?path=%2F", "", "NAME  VERSION  UPDATED  BY\n"},
      {{"export", "--as-of", "2026-12-16T18:00:00Z"}, "null", "GET",
       "/v1/projects/app/envs/dev/secrets?as_of=2026-12-16T18%3A00%3A00Z&path=%2F&values=true", "", ""},
      {{"export", "--format", "json"}, R"([{"name":"b","value":"<&>"},{"name":"a","value":"1"}])", "GET",
       "/v1/projects/app/envs/dev/secrets?path=%2F&values=true", "",
       "{\n  \"a\": \"1\",\n  \"b\": \"\\u003c\\u0026\\u003e\"\n}\n"},
      {{"rollback", "--to", "2026-12-16T18:00:00Z", "--path", "/ignored"}, R"({"changed":3})", "POST",
       "/v1/projects/app/envs/dev/rollback", R"({"to":"2026-12-16T18:00:00Z"})",
       "app/dev restored to 2026-12-16T18:00:00Z: 3 secrets changed\n"},
      {{"project", "create", "p", "--envs", "dev, prod"}, R"({"name":"p","environments":["dev"," prod"]})", "POST",
       "/v1/projects", R"({"name":"p","environments":["dev"," prod"]})",
       "project p created with environments dev,  prod\n"},
      {{"project", "create", "p"}, R"({"name":"p","environments":null})", "POST", "/v1/projects",
       R"({"name":"p","environments":null})", "project p created with environments \n"},
      {{"identity", "create", "ci"}, "{}", "POST", "/v1/identities", R"({"name":"ci","kind":"machine"})",
       "identity ci created; it has no access until you bind a role and no login until you create a credential\n"},
      {{"identity", "disable", "a/b"}, R"({"ok":true})", "POST", "/v1/identities/a%2Fb/disable", "", ""},
      {{"bind", "ci", "viewer", "--ttl", "1h"},
       R"({"id":"bind_1","identity":"ci","role":"viewer","expires_at":"2026-12-16T18:00:00.5Z"})", "POST",
       "/v1/bindings", R"({"identity":"ci","role":"viewer","ttl":"1h"})",
       "ci granted viewer until 2026-12-16T18:00:00Z (binding bind_1)\n"},
      {{"bind", "ci", "viewer"}, R"({"id":"bind_1","identity":"ci","role":"viewer"})", "POST", "/v1/bindings",
       R"({"identity":"ci","role":"viewer","ttl":""})", "ci granted viewer (binding bind_1)\n"},
      {{"unbind", "bind_1"}, R"({"ok":true})", "DELETE", "/v1/bindings/bind_1", "", ""},
      {{"audit", "list", "--after", "5"},
       R"([{"seq":6,"time_unix_nano":1797444000123456789,"actor":"a\u001b[1m","action":"x:y","resource":"r\u202e",
           "ip":"::1","outcome":"ok","detail":"d\u200bd","hash":"00"}])",
       "GET", "/v1/audit?after=5&limit=1000", "",
       "SEQ  WHEN                  ACTOR  ACTION  RESOURCE  IP   OUTCOME  DETAIL\n"
       "6    2026-12-16T18:00:00Z  a[1m   x:y     r         ::1  ok       dd\n"},
      {{"whoami"}, R"({"kind":"user","identity":"admin","extra":[1]})", "GET", "/v1/whoami", "",
       "{\n  \"extra\": [\n    1\n  ],\n  \"identity\": \"admin\",\n  \"kind\": \"user\"\n}\n"},
  };
  for (const Case& c : cases) {
    // A fresh server for each row keeps its record of requests to this one command, which the
    // count of two below relies on.
    ScriptedServer server(answering(c.answer));
    const Ran ran = runCommand(server, c.words);
    const std::string what = testing::PrintToString(c.words);
    EXPECT_EQ(ran.error, "") << what;
    EXPECT_EQ(ran.out, c.out) << what;
    const std::vector<Seen> seen = server.seen();
    // This has to be fatal, since the checks below index seen[0] and seen[1]. It also ends the
    // test, so later rows are not tried.
    ASSERT_EQ(seen.size(), 2u) << what;
    EXPECT_EQ(seen[0].target, "/v1/auth/login");
    EXPECT_EQ(seen[1].method, c.method) << what;
    EXPECT_EQ(seen[1].target, c.target) << what;
    EXPECT_EQ(seen[1].body, c.body) << what;
    EXPECT_EQ(seen[1].authorization, "Bearer cvt_t") << what;
  }
}

// The listings of a whole project narrow to the environment that -e names,
// as a table and as JSON; CINDERVALE_ENV alone does not narrow them.
TEST(ClientCommands, ProjectListingsNarrowToTheEnvironmentAsked) {
  // The scripted server returns the whole list whatever the request asks for, so a record missing
  // from the output was left out by the client.
  const std::string rotations =
      R"([{"id":"rot_a","env":"dev","path":"/","name":"A","kind":"random","every":"1h0m0s"},)"
      R"({"id":"rot_b","env":"prod","path":"/","name":"B","kind":"random","every":"1h0m0s"}])";
  const std::string dynamic = R"([{"env":"dev","name":"ro","config":{"admin_secret":"A"}},)"
                              R"({"env":"prod","name":"rw","config":{"admin_secret":"B"}}])";
  const std::string syncs = R"([{"id":"syn_a","env":"dev","path":"/","kind":"fly","config":{"app":"a"}},)"
                            R"({"id":"syn_b","env":"prod","path":"/","kind":"fly","config":{"app":"b"}}])";
  const std::string policies = R"([{"id":"pol_a","env":"dev","path_pattern":"*","required_approvals":1},)"
                               R"({"id":"pol_b","env":"prod","path_pattern":"*","required_approvals":2}])";
  struct Case {
    std::vector<std::string> words;
    std::string answer;
    std::vector<std::string> shown, hidden;  // texts in the output, and texts not in it
  };
  // runCommand sets CINDERVALE_ENV to dev for every row, so the rows without -e show that the
  // variable alone hides nothing. The space in "ro " keeps the search from being met by letters
  // inside another word such as prod. An environment without records, staging, still prints the
  // table header.
  const Case cases[] = {
      {{"rotation", "list", "-e", "prod"}, rotations, {"rot_b"}, {"rot_a"}},
      {{"rotation", "list", "--env=prod", "--format", "json"}, rotations, {"\"rot_b\""}, {"rot_a"}},
      {{"rotation", "list"}, rotations, {"rot_a", "rot_b"}, {}},
      {{"dynamic", "list", "-e", "dev"}, dynamic, {"ro "}, {"rw"}},
      {{"sync", "list", "-e", "prod"}, syncs, {"syn_b"}, {"syn_a"}},
      {{"sync", "list", "-e", "prod", "--format", "json"}, syncs, {"syn_b"}, {"syn_a"}},
      {{"policy", "list", "-e", "prod"}, policies, {"pol_b"}, {"pol_a"}},
      {{"policy", "list"}, policies, {"pol_a", "pol_b"}, {}},
      {{"policy", "list", "-e", "staging"}, policies, {"POLICY"}, {"pol_a", "pol_b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    ScriptedServer server(answering(c.answer));
    const Ran ran = runCommand(server, c.words);
    EXPECT_EQ(ran.error, "");
    for (const auto& text : c.shown) EXPECT_NE(ran.out.find(text), std::string::npos) << ran.out;
    for (const auto& text : c.hidden) EXPECT_EQ(ran.out.find(text), std::string::npos) << ran.out;
  }
}

TEST(ClientCommands, RolePutSendsOnlyTheRuleKeys) {
  ScratchDir dir;
  // The key is spelled Actions here and must arrive as actions, while color must not be sent at
  // all.
  const std::string rules = dir.write("r.json", R"([{"Actions":["secrets:read"],"paths":["/db/*"],"color":"red"}])");
  ScriptedServer server(answering(R"({"ok":true})"));
  EXPECT_EQ(runCommand(server, {"role", "put", "reader", "--rules", rules}).error, "");
  // Entry 0 is the login, so entry 1 is the command's request. at() throws if the request was
  // never made.
  EXPECT_EQ(server.seen().at(1).target, "/v1/roles/reader");
  EXPECT_EQ(server.seen().at(1).body, R"({"rules":[{"actions":["secrets:read"],"paths":["/db/*"]}]})");
}

TEST(ClientCommands, DamagedAuditLog) {
  // The answer has status 200, so the command has to take its failure from ok being false in the
  // body.
  ScriptedServer server(answering(R"({"ok":false,"problem":"entry 7: hash does not match","entries":9})"));
  EXPECT_EQ(runCommand(server, {"audit", "verify"}).error,
            "AUDIT LOG FAILED VERIFICATION: entry 7: hash does not match");
  EXPECT_EQ(server.seen().at(1).method, "POST");
  EXPECT_EQ(server.seen().at(1).target, "/v1/audit/verify");
}

TEST(ClientCommands, CredentialThatCannotBeWrittenIsRevoked) {
  ScratchDir dir;
  ScriptedServer server(answering(R"({"client_id":"cred_9","client_secret":"cvs_SECRET","identity":"ci"})"));
  // The parent folders do not exist, so opening the file fails.
  const std::string out = dir.file("missing/dir/ci.cred");
  const Ran ran = runCommand(server, {"credential", "create", "ci", "--out", out, "--cidr", "10.0.0.0/8,::1/128"});
  EXPECT_EQ(ran.error, "open " + out + ": no such file or directory");
  EXPECT_EQ(ran.out.find("cvs_SECRET"), std::string::npos);
  const std::vector<Seen> seen = server.seen();
  // Three requests are expected: login, create, and the delete that takes back a credential whose
  // secret could not be saved. Its id, cred_9, comes from the answer to the create.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].target, "/v1/identities/ci/credentials");
  EXPECT_EQ(seen[1].body, R"({"token_ttl":"","lifetime":"","cidrs":["10.0.0.0/8","::1/128"]})");
  EXPECT_EQ(seen[2].method, "DELETE");
  EXPECT_EQ(seen[2].target, "/v1/credentials/cred_9");
}

TEST(ClientCommands, ExportStopsAtANul) {
  ScriptedServer server(answering(R"([{"name":"A","value":"1"},{"name":"B","value":"x\u0000y"},{"name":"C"}])"));
  const Ran ran = runCommand(server, {"export"});
  EXPECT_EQ(ran.error, "secret B contains a NUL byte and cannot be written as dotenv; use --format json");
  EXPECT_EQ(ran.out, "A='1'\n");
}

TEST(ClientCommands, ServerRefusalsCarryTheServerText) {
  // The doubled backslashes leave JSON escapes in the body, which decode to the ESC and BEL
  // characters. Only those two are dropped from the message; the printable rest of the sequence,
  // ]0;x, stays.
  ScriptedServer server(answering("{\"error\":\"invalid request: bad\\u001b]0;x\\u0007 name\"}", 400));
  ScratchDir dir;
  const std::string file = dir.write("e.env", "OK=1\n");
  // import sends one secret at a time and puts its name before the server's text; delete passes
  // the text on alone.
  EXPECT_EQ(runCommand(server, {"import", file}).error, "OK: invalid request: bad]0;x name");
  EXPECT_EQ(runCommand(server, {"delete", "X"}).error, "invalid request: bad]0;x name");
}

}  // namespace
}  // namespace cv::cli
