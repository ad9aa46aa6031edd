// The command line as a first-time user and a script meet it, with the real
// executable against a real TLS server: what run hands to its program, core
// dumps, values that are not UTF-8, import checked whole, run's size limit,
// --format, long option names, option errors, the hidden prompt on a
// terminal, connection hints and the role warning.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "cli/e2e_server.h"

// The terminal test walks this block to build the environment of the client it starts by hand.
extern char** environ;

namespace cv::test {
namespace {

const std::string kExe = CINDERVALE_EXE;

// Compares the exit status and the whole of standard error. Both checks are non-fatal, so a caller
// can put several in a row and see each result.
void check(const Outcome& o, int status, const std::string& err) {
  EXPECT_EQ(o.status, status) << o.err;
  EXPECT_EQ(o.err, err);
}

class CommandLine : public E2ETest {
 protected:
  // One server and one project serve the whole suite, so secrets set by one test stay visible to
  // later ones. The separate environments keep them apart: the import test, for example, expects
  // the listing of imp to be empty, so no other test may write there. startServer reports failure
  // by returning after a fatal assertion, which the wrapper turns into an early end here too.
  static void SetUpTestSuite() {
    ASSERT_NO_FATAL_FAILURE(startServer());
    const Outcome project = run({"project", "create", "app", "--envs", "dev,imp,big,fmt,tty"});
    ASSERT_EQ(project.status, 0) << project.err;
  }

  // A server address where nothing answers: a command that fails with its
  // own message there failed before sending anything.
  static EnvChanges nowhere() { return {{"CINDERVALE_ADDR", "https://127.0.0.1:" + std::to_string(freePort())}}; }
};

// The descriptors of the program that run starts: ls lists its own, and
// the one it opened to read the list points at that list.
TEST_F(CommandLine, RunHandsTheProgramOnlyTheStandardDescriptors) {
  // The value x reaches set through standard input. It gives run a secret to fetch, so the client
  // has talked to the server before it starts ls.
  ASSERT_EQ(run({"set", "FD_A", "-p", "app", "-e", "dev"}, "x").status, 0);
  const Outcome o = run({"run", "-p", "app", "-e", "dev", "--", "ls", "-l", "/proc/self/fd"});
  ASSERT_EQ(o.status, 0) << o.err;
  std::istringstream lines(o.out);
  std::vector<std::string> others;
  for (std::string line; std::getline(lines, line);) {
    // A line of ls -l for a descriptor ends like "3 -> /proc/123/fd": group 1 is the number, group
    // 2 the target. Lines without an arrow, such as the total, are skipped.
    std::smatch m;
    if (!std::regex_search(line, m, std::regex(" (\\d+) -> (.*)$"))) continue;
    const int fd = std::stoi(m[1]);
    if (fd <= 2) continue;
    if (std::regex_match(m[2].str(), std::regex("/proc/\\d+/fd"))) continue;  // ls's own
    others.push_back(line);
  }
  EXPECT_TRUE(others.empty()) << o.out;
}

TEST_F(CommandLine, CoreDumpsAreOffForServerAndClient) {
  // Picks the soft and hard limit out of the limits table, so a row with both at zero gives "0/0".
  // A table without the row, or one that could not be read, gives "missing" and fails the
  // comparison instead of passing unnoticed.
  auto coreLimit = [](const std::string& limits) {
    std::smatch m;
    return std::regex_search(limits, m, std::regex("Max core file size +(\\S+) +(\\S+)"))
               ? m[1].str() + "/" + m[2].str()
               : std::string("missing");
  };
  std::ifstream in("/proc/" + std::to_string(server().process().pid()) + "/limits");
  const std::string limits{std::istreambuf_iterator<char>(in), {}};
  EXPECT_EQ(coreLimit(limits), "0/0") << limits;
  // The client's limit, as the program it starts inherits it.
  const Outcome o = run({"run", "-p", "app", "-e", "dev", "--", "cat", "/proc/self/limits"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(coreLimit(o.out), "0/0") << o.out;
}

TEST_F(CommandLine, ValuesThatAreNotUTF8AreRefusedBeforeSending) {
  // The literal is split in two because a, b and c are hex digits: written in one piece, the
  // escape \x80 would run on into them. The byte 0xff cannot occur in UTF-8 at all.
  const std::string notText = "\xff\xfe\x80" "abc";
  const Outcome set = run({"set", "BIN", "-p", "app", "-e", "dev"}, notText, nowhere());
  EXPECT_EQ(set.status, 1);
  EXPECT_EQ(set.err, "cindervale: the value is not UTF-8 text; store binary data base64-encoded\n");
  EXPECT_EQ(run({"get", "BIN", "-p", "app", "-e", "dev"}).status, 1);
  // Well-formed text outside ASCII, a literal U+FFFD included, is fine.
  const Outcome ok = run({"set", "TEXT", "-p", "app", "-e", "dev"}, "gr\xc3\xbc\xc3\x9f \xef\xbf\xbd");
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(run({"get", "TEXT", "-p", "app", "-e", "dev"}).out, "gr\xc3\xbc\xc3\x9f \xef\xbf\xbd\n");
}

TEST_F(CommandLine, ImportChecksTheWholeFileFirst) {
  struct Case {
    std::string text;
    std::string error;  // after "cindervale: <file> "
  };
  const Case cases[] = {
      {"IMP_A=1\nIMP_B=2\n9BAD=3\n",
       "line 3: secret name \"9BAD\" must start with a letter or _ and use letters, digits, _ . -"},
      {"IMP_A=1\n# note\nIMP_B='two\nlines'\nbad name=x\n",
       "line 5: secret name \"bad name\" must start with a letter or _ and use letters, digits, _ . -"},
      {"IMP_A=1\nIMP_B=\xff\n", "line 2: the value is not UTF-8 text; store binary data base64-encoded"},
      {"IMP_A=1\nIMP_B=" + std::string((1u << 20) + 1, 'x') + "\n", "line 2: the value of IMP_B is larger than 1 MiB"},
      {"IMP_A=1\nIMP_B\n", "line 2 is not KEY=VALUE"},
  };
  for (const Case& c : cases) {
    const std::string path = write("bad.env", c.text);
    const Outcome o = run({"import", path, "-p", "app", "-e", "imp"});
    EXPECT_EQ(o.status, 1) << c.error;
    EXPECT_EQ(o.err, "cindervale: " + path + " " + c.error + "\n");
  }
  // Nothing of those files was written.
  EXPECT_EQ(run({"list", "-p", "app", "-e", "imp"}).out, "NAME  VERSION  UPDATED  BY\n");

  // A folder, or a file whose reading fails, is an error, not a crash.
  check(run({"import", file("v"), "-p", "app", "-e", "imp"}), 1, "cindervale: read " + file("v") + ": is a directory\n");
  // Opening /proc/self/mem succeeds, but reading from offset 0 fails, since nothing is mapped at
  // address zero. That reaches the error path of reading rather than that of opening.
  check(run({"import", "/proc/self/mem", "-p", "app", "-e", "imp"}), 1,
        "cindervale: read /proc/self/mem: input/output error\n");
  // The rules file is read before any connection is made: with no server at the address, the
  // message is still the one about the file.
  check(run({"role", "put", "r", "--rules", file("v")}, "", nowhere()), 1,
        "cindervale: role put needs --rules FILE: read " + file("v") + ": is a directory\n");
}

TEST_F(CommandLine, RunNamesASecretTooLargeForTheEnvironment) {
  // The value is below the 1 MiB that import allows, so the server takes it and the failure comes
  // later, when run builds the environment.
  ASSERT_EQ(run({"set", "HUGE", "-p", "app", "-e", "big"}, std::string(200'000, 'h')).status, 0);
  const Outcome o = run({"run", "-p", "app", "-e", "big", "--", "true"});
  EXPECT_EQ(o.status, 1);
  // The 200006 bytes are 4 for the name HUGE, 1 for the equals sign, 200000 for the value and 1
  // for the closing NUL. Linux applies its limit to each such string, not just to the environment
  // as a whole.
  EXPECT_EQ(o.err,
            "cindervale: secret HUGE is too large for an environment variable: with its name it takes 200006 bytes, "
            "and the system's limit is 131072 (128 KiB)\n");
  // The length 3 is given because a string built from the literal alone would end at the NUL. The
  // new value replaces the large one, so the size check no longer gets in the way.
  ASSERT_EQ(run({"set", "HUGE", "-p", "app", "-e", "big"}, std::string("a\0b", 3)).status, 0);
  EXPECT_EQ(run({"run", "-p", "app", "-e", "big", "--", "true"}).err,
            "cindervale: secret HUGE contains a NUL byte and cannot be put in an environment variable\n");
}

TEST_F(CommandLine, ListingsAnswerJSONOnRequest) {
  // Puts one secret into fmt so that list and history have something to show.
  ASSERT_EQ(run({"set", "F1", "-p", "app", "-e", "fmt"}, "one").status, 0);
  struct Case {
    std::vector<std::string> args;
    std::string key;  // a key of every element
  };
  // The cases mix short and long option names and both ways of giving a value, "--format json" and
  // "--format=json". role list appears without --format as well, because JSON is its default.
  const Case cases[] = {
      {{"list", "-p", "app", "-e", "fmt", "--format", "json"}, "version"},
      {{"history", "F1", "--project", "app", "--env=fmt", "--format=json"}, "created_by"},
      {{"project", "list", "--format", "json"}, "environments"},
      {{"identity", "list", "--format", "json"}, "kind"},
      {{"role", "list", "--format", "json"}, "rules"},
      {{"role", "list"}, "rules"},
      {{"bindings", "--format", "json"}, "role"},
      {{"audit", "list", "--format", "json"}, "action"},
  };
  for (const Case& c : cases) {
    const Outcome o = run(c.args);
    ASSERT_EQ(o.status, 0) << ::testing::PrintToString(c.args) << o.err;
    boost::system::error_code ec;
    const boost::json::value v = boost::json::parse(o.out, ec);
    ASSERT_FALSE(ec) << o.out;
    // An empty array must fail here, or the loop below would check no element and pass.
    ASSERT_TRUE(v.is_array() && !v.as_array().empty()) << o.out;
    for (const auto& element : v.as_array())
      EXPECT_TRUE(element.is_object() && element.as_object().contains(c.key)) << o.out;
  }
  // The table stays the default; role list has one on request.
  EXPECT_TRUE(run({"list", "--project=app", "--env", "fmt"}).out.starts_with("NAME  VERSION  UPDATED ")) ;
  const Outcome roles = run({"role", "list", "--format", "table"});
  EXPECT_TRUE(roles.out.starts_with("ROLE       BUILTIN  RULES\nadmin      yes      *\n")) << roles.out;
}

// Every command that prints a result answers JSON on request, each step in
// the state the steps before it left; the text stays the default.
TEST_F(CommandLine, ResultsAnswerJSONOnRequest) {
  ASSERT_EQ(run({"project", "create", "jp", "--envs", "dev"}).status, 0);
  const std::string dotenv = write("j.env", "J3=three\nJ4=four\n");
  std::map<std::string, std::string> ids;  // the ids answered on the way, by the word that stands for them
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string key;     // a key of the answer's object
    std::string saveID;  // when set, the answer's "id" stands for this word in later steps
  };
  const Case cases[] = {
      {{"whoami"}, "", "identity"},
      {{"whoami", "--format", "json"}, "", "kind"},
      {{"audit", "verify", "--format", "json"}, "", "problems"},
      {{"audit", "public-key"}, "", "public_key"},
      {{"project", "create", "jq", "--format", "json"}, "", "environments"},
      {{"identity", "create", "jid", "--format", "json"}, "", "kind"},
      {{"bind", "jid", "viewer", "--format", "json"}, "", "role"},
      {{"credential", "create", "jid", "--out", file("jid.cred"), "--format", "json"}, "", "client_id"},
      {{"set", "J1", "-p", "jp", "-e", "dev", "--format", "json"}, "one", "version"},
      {{"get", "J1", "-p", "jp", "-e", "dev", "--format", "json"}, "", "value"},
      {{"delete", "J1", "-p", "jp", "-e", "dev", "--format", "json"}, "", "ok"},
      {{"import", dotenv, "-p", "jp", "-e", "dev", "--format", "json"}, "", "imported"},
      {{"rollback", "-p", "jp", "-e", "dev", "--to", "2001-01-01T00:00:00Z", "--format", "json"}, "", "changed"},
      {{"rotation", "set", "R1", "-p", "jp", "-e", "dev", "--every", "720h", "--format", "json"}, "", "next_at",
       "ROTATION"},
      {{"rotation", "run", "ROTATION", "--format", "json"}, "", "ok"},
      {{"set", "GH", "-p", "jp", "-e", "dev", "--format", "json"}, "token", "version"},
      {{"sync", "add", "-p", "jp", "-e", "dev", "--to", "github", "--repo", "o/r", "--token-secret", "GH", "--format",
        "json"},
       "", "kind"},
      {{"policy", "set", "-p", "jp", "-e", "dev", "--path", "/guarded/*", "--format", "json"}, "", "path_pattern"},
      {{"change", "open", "J2", "-p", "jp", "-e", "dev", "--path", "/guarded", "--format", "json"}, "two",
       "required_approvals", "CHANGE"},
      {{"change", "show", "CHANGE", "--format", "json"}, "", "items"},
      {{"change", "reject", "CHANGE", "--format", "json"}, "", "ok"},
  };
  for (Case c : cases) {
    for (auto& arg : c.args)
      if (ids.contains(arg)) arg = ids[arg];
    const std::string what = ::testing::PrintToString(c.args);
    const Outcome o = run(c.args, c.input);
    ASSERT_EQ(o.status, 0) << what << o.err;
    boost::system::error_code ec;
    const boost::json::value v = boost::json::parse(o.out, ec);
    ASSERT_FALSE(ec) << what << o.out;
    ASSERT_TRUE(v.is_object() && v.as_object().contains(c.key)) << what << o.out;
    if (!c.saveID.empty()) ids[c.saveID] = v.as_object().at("id").as_string().c_str();
    EXPECT_EQ(o.out.find("cvs_"), std::string::npos) << what << ": no secret but the value asked for";
  }
  // The text stays the default; whoami and audit public-key, JSON by
  // default, have a table on request.
  EXPECT_EQ(run({"whoami", "--format", "table"}).out, "IDENTITY  KIND\nadmin     user\n");
  EXPECT_TRUE(run({"audit", "public-key", "--format", "table"}).out.starts_with("ALGORITHM          PUBLIC KEY\n"
                                                                                 "Ed25519+ML-DSA-65  "));
  EXPECT_EQ(run({"set", "J5", "-p", "jp", "-e", "dev"}, "five").out, "J5 set (version 1)\n");
}

// The key that audit public-key prints is the file audit verify-offline
// reads, and the server's log verifies with it.
TEST_F(CommandLine, PublicKeyForOfflineVerification) {
  const Outcome key = run({"audit", "public-key"});
  ASSERT_EQ(key.status, 0) << key.err;
  const std::string keyFile = write("audit-public.json", key.out);
  const Outcome offline = run({"audit", "verify-offline", "--db", file("v/vault.db"), "--public-key", keyFile});
  EXPECT_EQ(offline.status, 0) << offline.err;
  EXPECT_TRUE(offline.out.starts_with("audit log intact: ")) << offline.out;
}

TEST_F(CommandLine, OptionErrorsShowTheCommandsOwnUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message, usage;
  };
  const Case cases[] = {
      {{"list", "-p", "app", "-e", "fmt", "--format", "yaml"}, "invalid value \"yaml\" for flag -format: want table or json",
       "usage: cindervale list [--recursive] [--as-of TIME] [--format json] -p PROJECT -e ENV [--path /]"},
      {{"export", "-p", "app", "-e", "fmt", "--format=yaml"}, "invalid value \"yaml\" for flag -format: want dotenv or json",
       "usage: cindervale export [--format dotenv|json] -p PROJECT -e ENV [--path /]"},
      {{"bindings", "--format", "csv"}, "invalid value \"csv\" for flag -format: want table or json",
       "usage: cindervale bindings [--format json]"},
      {{"get", "X", "--nope"}, "flag provided but not defined: -nope",
       "usage: cindervale get NAME [--version N] [--as-of TIME] -p PROJECT -e ENV [--path /]"},
      {{"role", "put", "r", "--rules"}, "flag needs an argument: -rules", "usage: cindervale role put NAME --rules FILE"},
  };
  for (const Case& c : cases) {
    const Outcome o = run(c.args, "", nowhere());
    EXPECT_EQ(o.status, 2) << c.message;
    const std::string word = c.args[0] == "role" ? "role put" : c.args[0];
    EXPECT_EQ(o.err, c.message + "\n" + c.usage + "\n\"cindervale " + word + " -h\" lists its options\n");
    EXPECT_EQ(o.out, "");
  }
  // -h lists the options on standard output, the long names beside the
  // short ones, written as the README writes them.
  const Outcome help = run({"get", "-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_TRUE(help.out.starts_with("usage: cindervale get NAME")) << help.out;
  EXPECT_NE(help.out.find("  -p, --project string\n"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("  --as-of string\n"), std::string::npos) << help.out;
}

// An empty value from a pipe or a file is stored (it is a valid value) and
// named on standard error, since it is more often an unset variable.
TEST_F(CommandLine, EmptyInputIsStoredAndNamed) {
  struct Case {
    std::string input, stored, err;
  };
  const Case cases[] = {
      {"", "", "cindervale: stored an empty value for EMPTY\n"},
      {"\r\n", "", "cindervale: stored an empty value for EMPTY\n"},
      {"v", "v", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.input));
    const Outcome set = run({"set", "EMPTY", "-p", "app", "-e", "fmt"}, c.input);
    EXPECT_EQ(set.status, 0) << set.err;
    EXPECT_TRUE(set.out.starts_with("EMPTY set (version ")) << set.out;
    EXPECT_EQ(set.err, c.err);
    EXPECT_EQ(run({"get", "EMPTY", "-p", "app", "-e", "fmt"}).out, c.stored + "\n");
  }
}

// A secret printed into a file the shell made under umask 022 leaves that
// file owner-only; output without a secret keeps the shell's permission.
TEST_F(CommandLine, SecretsRedirectedIntoAFileAreOwnerOnly) {
  ASSERT_EQ(run({"set", "REDIRECTED", "-p", "app", "-e", "fmt"}, "s3cret").status, 0);
  struct Case {
    std::vector<std::string> args;
    unsigned mode;
    std::string holds;  // a text of the file
  };
  const Case cases[] = {
      {{"get", "REDIRECTED", "-p", "app", "-e", "fmt"}, 0600, "s3cret"},
      {{"export", "-p", "app", "-e", "fmt"}, 0600, "REDIRECTED='s3cret'"},
      {{"export", "-p", "app", "-e", "fmt", "--format", "json"}, 0600, "s3cret"},
      {{"scim", "token"}, 0600, "cvp_"},
      {{"list", "-p", "app", "-e", "fmt"}, 0644, "REDIRECTED"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const std::string out = file("redirected-" + std::to_string(n++));
    std::vector<std::string> args = {"-c", "umask 022; exec \"$0\" \"$@\" > \"$OUT\"", kExe};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome o = runProgram("/bin/sh", args, server().clientEnv({{"OUT", out}}));
    ASSERT_EQ(o.status, 0) << o.err;
    struct stat st{};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.mode);
    std::ifstream in(out);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    EXPECT_NE(text.find(c.holds), std::string::npos) << text;
  }
}

TEST_F(CommandLine, ConnectionFailuresSayWhatToCheck) {
  const std::string addr = "https://127.0.0.1:" + std::to_string(freePort());
  const Outcome down = run({"whoami"}, "", {{"CINDERVALE_ADDR", addr}});
  EXPECT_EQ(down.status, 1);
  // Just the hint at the end is compared, so the wording of the connection failure in front of it
  // may vary.
  EXPECT_TRUE(down.err.ends_with("; is the server running at " + addr + "?\n")) << down.err;
  // The empty optional removes the variable that clientEnv sets. The server does answer here, but
  // the client no longer knows the certificate it presents.
  const Outcome untrusted = run({"whoami"}, "", {{"CINDERVALE_CACERT", std::nullopt}});
  EXPECT_EQ(untrusted.status, 1);
  EXPECT_TRUE(untrusted.err.ends_with(
      "; set CINDERVALE_CACERT to the file of the CA that signed the server's certificate\n"))
      << untrusted.err;
}

TEST_F(CommandLine, RolePutWarnsOfAdministrationInDisguise) {
  struct Case {
    std::string rules;
    std::string granted;  // empty: no warning
  };
  // A wildcard counts as the administrative action it covers, so "identity:*" is reported as
  // identity:admin and "*" as both. The scope matters too: "*" limited to project app gives no
  // warning, while a project list of "*" does not prevent one.
  const Case cases[] = {
      {R"([{"actions":["identity:*"]}])", "identity:admin"},
      {R"([{"actions":["secrets:read","role:admin"],"projects":["*"]}])", "role:admin"},
      {R"([{"actions":["*"]}])", "identity:admin and role:admin"},
      {R"([{"actions":["*"],"projects":["app"]}])", ""},
      {R"([{"actions":["secrets:*","project:read"]}])", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "warn" + std::to_string(n++);
    const Outcome o = run({"role", "put", name, "--rules", write(name + ".json", c.rules)});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "");
    // The warning goes to standard error and leaves the status at 0, so a script that puts such a
    // role does not fail.
    EXPECT_EQ(o.err, c.granted.empty() ? ""
                                       : "cindervale: warning: role " + name + " grants " + c.granted +
                                             ", which is in effect full administration: its holders can mint a "
                                             "credential for admin or bind themselves to the admin role\n");
  }
}

// set on a terminal: the prompt on standard error, nothing typed echoed.
TEST_F(CommandLine, SetPromptsOnATerminalWithoutEcho) {
  // O_NOCTTY keeps the test process from taking this terminal as its own, and O_CLOEXEC keeps the
  // master end out of the client after exec.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) GTEST_SKIP() << "no pseudo-terminal: " << std::strerror(errno);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string slave = ::ptsname(master);

  // Builds what execve needs before the fork, so the child has little left to do. An inherited
  // entry is dropped when its name occurs in the changes, and those that carry a value are
  // appended; a variable marked for removal is thus simply absent.
  std::vector<std::string> envText;
  const EnvChanges changes = server().clientEnv();
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (!changes.contains(entry.substr(0, entry.find('=')))) envText.push_back(entry);
  }
  for (const auto& [k, v] : changes)
    if (v) envText.push_back(k + "=" + *v);
  std::vector<std::string> argText = {kExe, "set", "TYPED", "-p", "app", "-e", "tty"};
  // These pointers refer into argText and envText, which must not change from here until execve.
  // Both arrays end with a null pointer, as execve requires.
  std::vector<char*> argv, envp;
  for (auto& a : argText) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child starts a session without a terminal, so opening the slave end makes that its
  // controlling terminal. It leaves through _exit on failure, which skips the exit handlers and
  // buffered output copied from the test process; 126 and 127 fail the status check at the end.
  if (pid == 0) {
    ::setsid();
    const int fd = ::open(slave.c_str(), O_RDWR);  // the controlling terminal
    if (fd < 0) ::_exit(126);
    for (int i = 0; i < 3; ++i) ::dup2(fd, i);
    ::execve(kExe.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  // Everything the terminal shows, until `want` appears or the child ends.
  std::string screen;
  // Adds to the shared screen text and searches all of it, so output that arrived along with an
  // earlier match still counts. Each poll waits at most 200 ms, which lets the 20 second deadline
  // take effect even when the client prints nothing.
  auto readUntil = [&](const std::string& want) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (screen.find(want) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[1024];
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;  // the child closed the terminal
      screen.append(buf, static_cast<std::size_t>(n));
    }
    return screen.find(want) != std::string::npos;
  };
  // Typing has to wait for the prompt. Until the client turns echo off, the terminal itself shows
  // whatever is written to the master end, and the check for hidden input would fail.
  EXPECT_TRUE(readUntil("value of TYPED (not shown, end with Enter): ")) << screen;
  const std::string typed = "typed-s3cret\n";
  ASSERT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  EXPECT_TRUE(readUntil("TYPED set (version 1)")) << screen;
  // A client still waiting for more input by now is stopped.
  int raw = 0;
  // Polls for up to 5 seconds, 100 times 50 ms. Once the loop has reaped the child, the next
  // waitpid returns -1 and leaves raw as it is, so the kill is reached just by a child that is
  // still running; its status then fails the check below.
  for (int i = 0; i < 100 && ::waitpid(pid, &raw, WNOHANG) == 0; ++i) ::usleep(50'000);
  if (::waitpid(pid, &raw, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &raw, 0);
  }
  ::close(master);
  EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << screen;
  EXPECT_EQ(screen.find("typed-s3cret"), std::string::npos) << screen;
  EXPECT_EQ(run({"get", "TYPED", "-p", "app", "-e", "tty"}).out, "typed-s3cret\n");
}

}  // namespace
}  // namespace cv::test
