// The client commands of the real executable against a real server over
// TLS 1.3 with the hybrid group: every secret and administration command
// through its main path, the local checks that fail before any request,
// server refusals, option errors, run replacing the process, and an
// export/import round trip.
#include <gtest/gtest.h>

#include <regex>

#include "cli/e2e_server.h"

namespace cv::test {
namespace {

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an empty
// string, so a missing file shows up as a failed match in the caller.
std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The server and the project app are set up once and shared by the tests of this suite, so what
// one test stores is there for the next. Most tests keep to environments of their own: prod and
// fresh for the round trip, unsafe for refused names, ro for rollback. AdministrationCommands
// compares whole listings of projects and identities, so it has to run before ListRecursive, which
// adds the project tree and the identity lister.
class Client : public E2ETest {
 protected:
  static void SetUpTestSuite() {
    // A fatal failure inside a helper only returns from that helper; the macro makes it end the
    // setup here as well.
    ASSERT_NO_FATAL_FAILURE(startServer({.trailingSlash = true}));
    const Outcome project = run({"project", "create", "app", "--envs", "dev,prod,fresh,unsafe,ro"});
    ASSERT_EQ(project.status, 0) << project.err;
  }
};

// One run of the executable and its expected result. The args are what the run is given and also
// what check prints when something differs, so a caller that builds its own run may leave them
// empty.
struct Expect {
  std::vector<std::string> args;
  std::string input;
  int status;
  std::string out;  // exact, unless it starts with "~" (a regular expression)
  std::string err;
  std::size_t firstLines = 0;  // when not 0, out is matched against that many first lines only
};

// Returns the first lines of the text with their line feeds: for "a\nb\nc\n" and 2, end moves to 2
// and then to 4, which gives "a\nb\n". A text with fewer lines is returned whole.
std::string head(const std::string& text, std::size_t lines) {
  std::size_t end = 0;
  for (std::size_t i = 0; i < lines && end != std::string::npos; ++i) {
    end = text.find('\n', end);
    if (end != std::string::npos) ++end;
  }
  return end == std::string::npos ? text : text.substr(0, end);
}

// An expected output or error that starts with "~" is a regular expression, anything else must be
// equal. The output pattern has to match the whole text, while the error pattern may match
// anywhere in it, which is why some error patterns begin with ^. firstLines has an effect only on
// an output pattern.
void check(const Outcome& o, const Expect& e) {
  const std::string what = ::testing::PrintToString(e.args);
  EXPECT_EQ(o.status, e.status) << what << "\n" << o.err;
  if (e.out.starts_with("~")) {
    const std::string out = e.firstLines != 0 ? head(o.out, e.firstLines) : o.out;
    EXPECT_TRUE(std::regex_match(out, std::regex(e.out.substr(1)))) << what << "\n" << o.out;
  } else {
    EXPECT_EQ(o.out, e.out) << what;
  }
  if (e.err.starts_with("~")) {
    EXPECT_TRUE(std::regex_search(o.err, std::regex(e.err.substr(1)))) << what << "\n" << o.err;
  } else {
    EXPECT_EQ(o.err, e.err) << what;
  }
}

// UTC time in whole seconds. It is regular expression text, so it works only in expectations that
// start with "~".
const std::string kTime = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)";

TEST_F(Client, SecretCommands) {
  // The steps build on each other: DB gets version 1, then 2, and its deletion is recorded as
  // version 3. Line ends at the end of the input are not stored, so "s3cret\r\n\r\n" is read back
  // as s3cret, while the line feed inside "a\nb\n" is kept. Options may stand before or after the
  // name. The option errors exit with 2, the other failures with 1, and asking for help exits with
  // 0.
  const Expect steps[] = {
      {{"set", "DB", "-p", "app", "-e", "dev"}, "s3cret\r\n\r\n", 0, "DB set (version 1)\n", ""},
      {{"get", "DB", "-p", "app", "-e", "dev"}, "", 0, "s3cret\n", ""},
      {{"get", "-e", "dev", "DB", "-p", "app"}, "", 0, "s3cret\n", ""},
      {{"set", "--path=/db", "-p", "app", "-e", "dev", "MULTI"}, "a\nb\n", 0, "MULTI set (version 1)\n", ""},
      {{"get", "--path", "/db", "-p", "app", "-e", "dev", "MULTI"}, "", 0, "a\nb\n", ""},
      {{"set", "DB", "-p", "app", "-e", "dev"}, "second", 0, "DB set (version 2)\n", ""},
      {{"get", "DB", "-p", "app", "-e", "dev", "--version", "1"}, "", 0, "s3cret\n", ""},
      {{"list", "-p", "app", "-e", "dev"}, "", 0,
       "~NAME  VERSION  UPDATED               BY\nDB    2        " + kTime + "  admin\n", ""},
      {{"history", "DB", "-p", "app", "-e", "dev"}, "", 0,
       "~VERSION  WHEN                  BY     STATE\n([12]        " + kTime + "  admin  set\n){2}",
       ""},
      {{"delete", "DB", "-p", "app", "-e", "dev"}, "", 0,
       "DB deleted (its history is kept; rollback can restore it)\n", ""},
      {{"history", "DB", "-p", "app", "-e", "dev"}, "", 0, "~(.|\n)*3        " + kTime + "  admin  deleted\n(.|\n)*", ""},
      {{"get", "DB", "-p", "app", "-e", "dev"}, "", 1, "", "~^cindervale: not found"},
      {{"set", "bad name", "-p", "app", "-e", "dev"}, "x", 1, "", "~^cindervale: invalid request: "},
      {{"get", "DB", "-p", "app", "-e", "dev", "--version", "x"}, "", 2, "", "~invalid value \"x\" for flag -version"},
      {{"run", "-h"}, "", 0, "~usage: cindervale run (.|\n)*\noptions:\n(.|\n)*  --allow-unsafe-names\n(.|\n)*", ""},
      {{"get", "-h"}, "", 0, "~usage: cindervale get NAME ((?!allow-unsafe-names)(.|\n))*", ""},
      {{"list", "-p", "app", "-e", "dev", "--nope"}, "", 2, "", "~flag provided but not defined: -nope"},
  };
  for (const Expect& e : steps) check(run(e.args, e.input), e);
}

// The address is one where no server listens, so getting exactly these messages shows that the
// check came first. That order matters most for credential create: an existing output file is
// noticed before a credential is made.
TEST_F(Client, LocalChecksFailBeforeAnyRequest) {
  // A server address that does not answer: any request would fail differently.
  const EnvChanges nowhere = {{"CINDERVALE_ADDR", "https://127.0.0.1:1"}};
  // get DB fails because these runs name no project or environment by option or variable. Leaving
  // out --rules is not checked separately: the empty file name is opened, hence the odd "open :"
  // in the message.
  const Expect steps[] = {
      {{"get", "DB"}, "", 1, "", "cindervale: get needs -p PROJECT and -e ENV\n"},
      {{"get", "-p", "app", "-e", "dev"}, "", 1, "", "cindervale: get needs exactly one argument: the secret name\n"},
      {{"set", "A", "B", "-p", "app", "-e", "dev"}, "", 1, "",
       "cindervale: set needs exactly one argument: the secret name\n"},
      {{"import", "-p", "app", "-e", "dev"}, "", 1, "", "cindervale: import needs exactly one argument: a dotenv file\n"},
      {{"run", "-p", "app", "-e", "dev", "--"}, "", 1, "", "cindervale: run needs a command after --\n"},
      {{"rollback", "-p", "app", "-e", "dev"}, "", 1, "", "cindervale: rollback needs --to TIME\n"},
      {{"import", "-p", "app", "-e", "dev", file("missing.env")}, "", 1, "",
       "cindervale: open " + file("missing.env") + ": no such file or directory\n"},
      {{"bind", "ci"}, "", 1, "", "cindervale: bind needs: IDENTITY ROLE\n"},
      {{"project", "add-env", "app"}, "", 1, "", "cindervale: project add-env needs: PROJECT ENV\n"},
      {{"credential", "create", "ci"}, "", 1, "",
       "cindervale: credential create needs --out FILE; the secret is written there and never printed\n"},
      {{"credential", "create", "ci", "--out", file("v/admin.cred")}, "", 1, "",
       "cindervale: " + file("v/admin.cred") + " already exists\n"},
      {{"role", "put", "r"}, "", 1, "", "cindervale: role put needs --rules FILE: open : no such file or directory\n"},
      {{"identity", "bogus"}, "", 1, "", "cindervale: unknown command \"identity bogus\"; see cindervale help\n"},
  };
  for (const Expect& e : steps) check(run(e.args, e.input, nowhere), e);
  // A single rule object is valid JSON but not a list, so it has to be refused with the file's
  // name.
  const std::string notList = write("notlist.json", R"({"actions":["*"]})");
  check(run({"role", "put", "r", "--rules", notList}, "", nowhere),
        {{}, "", 1, "", "~^cindervale: " + notList + " is not a JSON list of rules: json: "});
  // The dotenv file is read before logging in, too.
  const std::string bad = write("bad.env", "A=1\nB='open\n");
  check(run({"import", bad, "-p", "app", "-e", "dev"}, "", nowhere),
        {{}, "", 1, "", "cindervale: " + bad + " line 2: quoted value is not closed\n"});
  // Without any credential or saved sign-in.
  check(run({"whoami"}, "", {{"CINDERVALE_CRED_FILE", std::nullopt}}),
        {{}, "", 1, "",
         "cindervale: not logged in: run \"cindervale login\", or set CINDERVALE_CRED_FILE, or CINDERVALE_IDENTITY "
         "for OIDC login\n"});
}

// Secrets go from prod through a dotenv file into fresh, and the two environments are then
// compared as JSON, which holds the exact values. Comparing two dotenv exports would miss a fault
// that both share.
TEST_F(Client, ExportImportRoundTrip) {
  // Each value tries one thing a dotenv reader can get wrong: an apostrophe, line feeds and a
  // carriage return, a # after a space, and blanks at both ends. db.url has a plain value but a
  // name that a shell cannot use.
  const std::string tricky[][2] = {{"QUOTE", "it's a 'test'"}, {"LINES", "one\ntwo\r\nthree"},
                                   {"HASH", "a #b"},          {"SPACES", "  padded  "},
                                   {"db.url", "postgres://x"}};
  for (const auto& [name, value] : tricky) ASSERT_EQ(run({"set", name, "-p", "app", "-e", "prod"}, value).status, 0);

  const Outcome dotenv = run({"export", "-p", "app", "-e", "prod"});
  EXPECT_EQ(dotenv.status, 0);
  // Both notes are warnings: they go to the error stream and the status stays 0, so the output
  // holds nothing but dotenv text and can be written to a file as it is.
  EXPECT_EQ(dotenv.err,
            "cindervale: LINES holds a carriage return, which the dotenv libraries read as a line feed; only a shell "
            "and import read it back exactly (use --format json for exact values)\n"
            "cindervale: db.url is not a valid shell variable name and was left out; use --format json to export it\n");
  // Values are put in single quotes unless they contain one, as here, where double quotes are
  // used.
  EXPECT_NE(dotenv.out.find("QUOTE=\"it's a 'test'\"\n"), std::string::npos) << dotenv.out;
  EXPECT_NE(dotenv.out.find("LINES='one\ntwo\r\nthree'\n"), std::string::npos) << dotenv.out;

  const std::string envFile = write("prod.env", dotenv.out);
  const Outcome imported = run({"import", envFile, "-p", "app", "-e", "fresh"});
  EXPECT_EQ(imported.status, 0) << imported.err;
  // Four of the five secrets arrive, because db.url was left out of the export.
  EXPECT_EQ(imported.out, "imported 4 secrets into app/fresh\n");

  const Outcome prodJSON = run({"export", "-p", "app", "-e", "prod", "--format", "json"});
  const Outcome freshJSON = run({"export", "--format=json", "-p", "app", "-e", "fresh"});
  EXPECT_NE(prodJSON.out.find("\"db.url\": \"postgres://x\""), std::string::npos) << prodJSON.out;
  // Removing the entry together with the comma before it works because db.url sorts last, after
  // the upper-case names. A new secret that sorts behind it would still leave valid JSON, but one
  // that made db.url the first entry would leave this pattern without a match.
  std::string withoutURL = std::regex_replace(prodJSON.out, std::regex(",\n  \"db.url\": \"postgres://x\""), "");
  EXPECT_EQ(freshJSON.out, withoutURL);
  EXPECT_TRUE(freshJSON.out.starts_with("{\n  \"HASH\": \"a #b\",\n")) << freshJSON.out;

  // A file with a bad name is refused whole, naming its line.
  const std::string badName = write("badname.env", "OK=1\n9BAD=2\nLATER=3\n");
  const Outcome refused = run({"import", badName, "-p", "app", "-e", "fresh"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(refused.err.starts_with("cindervale: " + badName + " line 2: secret name \"9BAD\" must ")) << refused.err;
  // Status 1 means that OK is not there, so nothing was stored before the file was refused.
  EXPECT_EQ(run({"get", "OK", "-p", "app", "-e", "fresh"}).status, 1);
}

TEST_F(Client, RunReplacesTheProcess) {
  ASSERT_EQ(run({"set", "RUN_A", "-p", "app", "-e", "dev"}, "alpha").status, 0);
  // The exit status of the command comes back unchanged.
  EXPECT_EQ(run({"run", "-p", "app", "-e", "dev", "--", "sh", "-c", "exit 7"}).status, 7);
  // env prints the environment the command was given. One of the two extra variables must be gone
  // and the other must come through.
  const Outcome o = run({"run", "-p", "app", "-e", "dev", "--", "env"}, "",
                        {{"ACTIONS_ID_TOKEN_REQUEST_TOKEN", "t"}, {"ZZ_KEPT", "1"}});
  EXPECT_EQ(o.status, 0) << o.err;
  std::vector<std::string> names;
  std::istringstream lines(o.out);
  for (std::string line; std::getline(lines, line);) {
    // A value may contain line feeds, and its further lines need not hold a name, so lines without
    // an equals sign are passed over.
    if (line.find('=') == std::string::npos) continue;
    const std::string name = line.substr(0, line.find('='));
    names.push_back(name);
  }
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << o.out;
  EXPECT_NE(o.out.find("RUN_A=alpha\n"), std::string::npos);
  EXPECT_NE(o.out.find("ZZ_KEPT=1\n"), std::string::npos);
  // The client's own settings, which include the way to its credential, must not reach the
  // command; neither must the token variable of the CI job.
  EXPECT_EQ(o.out.find("CINDERVALE_"), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find("ACTIONS_ID_TOKEN"), std::string::npos);

  // Options after the command word belong to the command.
  const Outcome args = run({"run", "-p", "app", "-e", "dev", "printf", "%s|", "-p", "--x"});
  EXPECT_EQ(args.status, 0) << args.err;
  EXPECT_EQ(args.out, "-p|--x|");
  EXPECT_EQ(run({"run", "-p", "app", "-e", "dev", "--", "no-such-program-here"}).err,
            "cindervale: exec: \"no-such-program-here\": executable file not found in $PATH\n");

  // Names differ by case, so these are two secrets. The refusal names the upper-case one and stops
  // the whole run instead of leaving that secret out.
  ASSERT_EQ(run({"set", "LD_PRELOAD", "-p", "app", "-e", "unsafe"}, "").status, 0);
  ASSERT_EQ(run({"set", "ld_preload", "-p", "app", "-e", "unsafe"}, "fine").status, 0);
  EXPECT_EQ(run({"run", "-p", "app", "-e", "unsafe", "--", "true"}).err,
            "cindervale: refusing to put secret LD_PRELOAD in the environment: a variable of that name makes "
            "programs load or run code. Rename the secret, or pass --allow-unsafe-names if that is what it is for\n");
  // With the option the run goes ahead, and the lower-case variable still has its own value.
  const Outcome allowed =
      run({"run", "--allow-unsafe-names", "-p", "app", "-e", "unsafe", "--", "sh", "-c", "echo $ld_preload"});
  EXPECT_EQ(allowed.status, 0) << allowed.err;
  EXPECT_EQ(allowed.out, "fine\n");
}

// The order of the steps is the test: R is set to old, the time is taken, and only then is R
// changed and S added. The rollback must therefore undo exactly two changes.
TEST_F(Client, Rollback) {
  ASSERT_EQ(run({"set", "R", "-p", "app", "-e", "ro"}, "old").status, 0);
  // The time carries nanoseconds because the writes before and after it can fall within the same
  // second.
  const Outcome when = runProgram("/bin/date", {"-u", "+%Y-%m-%dT%H:%M:%S.%NZ"});
  ASSERT_EQ(when.status, 0);
  // Drops the line feed that date prints, which would otherwise become part of the option's value.
  const std::string to = when.out.substr(0, when.out.size() - 1);
  ASSERT_EQ(run({"set", "R", "-p", "app", "-e", "ro"}, "new").status, 0);
  ASSERT_EQ(run({"set", "S", "-p", "app", "-e", "ro"}, "added").status, 0);
  check(run({"rollback", "-p", "app", "-e", "ro", "--to", to}),
        {{}, "", 0, "app/ro restored to " + to + ": 2 secrets changed\n", ""});
  check(run({"get", "R", "-p", "app", "-e", "ro"}), {{}, "", 0, "old\n", ""});
  // Reading as of that moment gives the old value as well, so the rollback has not disturbed the
  // history before it.
  check(run({"get", "R", "-p", "app", "-e", "ro", "--as-of", to}), {{}, "", 0, "old\n", ""});
}

TEST_F(Client, AdministrationCommands) {
  // The key extra is not part of a rule; the role listing further down must not contain it.
  const std::string rules =
      write("rules.json", R"([{"actions":["secrets:read","secrets:list"],"projects":["app"],"extra":1}])");
  const std::string id = "[a-z]+_[0-9a-f]{24}";
  // The steps share state and depend on their order: ci must exist before it is bound or given a
  // credential, and pat is disabled and enabled again before the bindings are listed. An identity
  // made without --kind is a machine. "dev, prod" is refused because the blank stays in the second
  // name. The audit listing after 5 must start with entry 6, so the steps before it have to leave
  // at least that many entries.
  const Expect steps[] = {
      {{"project", "create", "web"}, "", 0, "~project web created with environments \\w.*\n", ""},
      {{"project", "create", "two", "--envs", "a,b"}, "", 0, "project two created with environments a, b\n", ""},
      {{"project", "add-env", "web", "stage"}, "", 0, "", ""},
      {{"project", "create", "bad", "--envs", "dev, prod"}, "", 1, "", "~^cindervale: invalid request"},
      {{"project", "list"}, "", 0, "~PROJECT  ENVIRONMENTS\napp      [a-z, ]+\ntwo      a, b\nweb      [a-z, ]*stage[a-z, ]*\n", ""},
      {{"identity", "create", "ci"}, "", 0,
       "identity ci created; it has no access until you bind a role and no login until you create a credential\n", ""},
      {{"identity", "create", "--kind", "user", "pat"}, "", 0, "~identity pat created.*\n", ""},
      {{"identity", "create", "ci"}, "", 1, "", "~^cindervale: already exists"},
      {{"identity", "list"}, "", 0, "~IDENTITY  KIND     STATE\nadmin     user     active\nci        machine  active\npat       user     active\n", ""},
      {{"identity", "disable", "pat"}, "", 0, "", ""},
      {{"identity", "list"}, "", 0, "~IDENTITY  KIND     STATE\nadmin     user     active\nci        machine  active\npat       user     disabled\n", ""},
      {{"identity", "enable", "pat"}, "", 0, "", ""},
      {{"role", "put", "reader", "--rules", rules}, "", 0, "", ""},
      {{"role", "list"}, "", 0, "~\\[\n  \\{\n    \"builtin\": true,\n    \"name\": \"admin\",\n", "", 4},
      {{"bind", "ci", "reader", "--ttl", "1h"}, "", 0, "~ci granted reader until " + kTime + " \\(binding " + id + "\\)\n", ""},
      {{"bind", "pat", "viewer"}, "", 0, "~pat granted viewer \\(binding " + id + "\\)\n", ""},
      {{"bindings"}, "", 0, "~IDENTITY  ROLE    EXPIRES               BINDING\nadmin     admin   never                 " + id + "\nci        reader  " + kTime + "  " + id + "\npat       viewer  never                 " + id + "\n", ""},
      {{"credential", "create", "ci", "--out", file("ci.cred"), "--token-ttl", "10m", "--cidr", "127.0.0.0/8,::1/128"},
       "", 0, "~credential cred_[0-9a-f]{24} for ci written to " + file("ci.cred") + "\n", ""},
      {{"credential", "create", "nobody", "--out", file("nobody.cred")}, "", 1, "", "~^cindervale: not found"},
      {{"audit", "list", "--after", "5"}, "", 0,
       "~SEQ +WHEN +ACTOR +ACTION +RESOURCE +IP +OUTCOME +DETAIL\n6 +" + kTime + "  .*\n", "", 2},
      {{"audit", "verify"}, "", 0,
       "~audit log intact: \\d+ entries, \\d+ signed checkpoints, covered through entry \\d+\n  chain only:  \\d+ "
       "entries after the last signed checkpoint \\(hash-chained, not yet signed\\)\n  head:        entry \\d+, hash "
       "[0-9a-f]{64}\n", ""},
      {{"whoami"}, "", 0, "{\n  \"identity\": \"admin\",\n  \"kind\": \"user\"\n}\n", ""},
  };
  for (const Expect& e : steps) check(run(e.args, e.input), e);
  // The create for the unknown identity failed, so it must not leave an output file behind.
  EXPECT_FALSE(std::filesystem::exists(file("nobody.cred")));
  const std::string roles = run({"role", "list"}).out;
  EXPECT_NE(roles.find("    \"name\": \"reader\",\n    \"rules\": [\n      {\n        \"actions\": [\n          "
                       "\"secrets:read\",\n          \"secrets:list\"\n        ],\n        \"projects\": [\n          \"app\"\n"
                       "        ]\n      }\n    ]\n"),
            std::string::npos)
      << roles;

  // The new credential's file, and what its identity may do.
  const std::string cred = readText(file("ci.cred"));
  // The pattern must match the whole file, so a further key or a change of order fails the test.
  EXPECT_TRUE(std::regex_match(cred, std::regex("\\{\n  \"addr\": \"https://localhost:\\d+\",\n  \"client_id\": "
                                                "\"cred_[0-9a-f]{24}\",\n  \"client_secret\": \"cvs_[A-Za-z0-9_-]+\"\n\\}\n")))
      << cred;
  // The file holds a secret, so its owner may read and write it and nobody else has access (mode
  // 0600).
  EXPECT_EQ(std::filesystem::status(file("ci.cred")).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The address is removed as well, so the client has to take it from the credential file.
  const EnvChanges asCI = {{"CINDERVALE_CRED_FILE", file("ci.cred")}, {"CINDERVALE_ADDR", std::nullopt}};
  check(run({"whoami"}, "", asCI), {{}, "", 0, "{\n  \"identity\": \"ci\",\n  \"kind\": \"machine\"\n}\n", ""});
  // The reader role grants reading and listing in app but no writing, so the login succeeds and
  // the set is denied.
  check(run({"set", "X", "-p", "app", "-e", "dev"}, "v", asCI), {{}, "", 1, "", "cindervale: permission denied\n"});

  // Revoking the credential and the bindings.
  const std::string clientID = std::regex_replace(cred, std::regex("(.|\n)*\"client_id\": \"([^\"]+)\"(.|\n)*"), "$2");
  // The last-used column holds a time because the two runs as ci above logged in with this
  // credential.
  check(run({"credential", "list", "ci"}),
        {{}, "", 0,
         "~CREDENTIAL +CREATED +EXPIRES +LAST USED +STATE\n" + clientID + " +" + kTime + " +never +" + kTime + " +active\n",
         ""});
  check(run({"credential", "revoke", clientID}), {{}, "", 0, "credential " + clientID + " revoked; its sessions ended\n", ""});
  check(run({"credential", "list", "ci"}), {{}, "", 0, "~(.|\n)* +revoked\n", ""});
  const Outcome listed = run({"credential", "list", "ci", "--format", "json"});
  EXPECT_NE(listed.out.find("\"cidrs\": [\n      \"127.0.0.0/8\",\n      \"::1/128\"\n    ]"), std::string::npos)
      << listed.out;
  // Neither the secret nor anything with its prefix may show up in a listing.
  EXPECT_EQ(listed.out.find("cvs_"), std::string::npos);
  check(run({"credential", "list"}), {{}, "", 1, "", "cindervale: credential list needs: IDENTITY\n"});
  // The credential file is unchanged and still readable; it is the login that now fails.
  check(run({"whoami"}, "", asCI), {{}, "", 1, "", "cindervale: login: unauthenticated\n"});
  const Outcome bindings = run({"bindings"});
  std::smatch m;
  // The match keeps iterators into bindings.out, so that string must outlive m. The \S+ in the
  // pattern steps over the expiry column to reach the binding's id.
  ASSERT_TRUE(std::regex_search(bindings.out, m, std::regex("ci +reader +\\S+ +(\\S+)")));
  check(run({"unbind", m[1].str()}), {{}, "", 0, "", ""});
  EXPECT_EQ(run({"bindings"}).out.find("reader"), std::string::npos);
}

// Secrets in folders below --path are found without knowing their paths,
// and only in the folders the caller may list.
TEST_F(Client, ListRecursive) {
  ASSERT_EQ(run({"project", "create", "tree", "--envs", "dev"}).status, 0);
  // An assertion that fails inside the lambda only leaves the lambda, so the calls are wrapped in
  // ASSERT_NO_FATAL_FAILURE to stop the test.
  const auto put = [](std::string path, std::string name) {
    const Outcome o = run({"set", name, "-p", "tree", "-e", "dev", "--path", path}, "v");
    ASSERT_EQ(o.status, 0) << o.err;
  };
  // /application begins with the same letters as /app but is not a folder below it, so it shows up
  // any matching by plain text prefix.
  for (const auto& [path, name] : {std::pair{"/", "TOP"}, {"/app", "A"}, {"/app", "B"}, {"/application", "X"},
                                   {"/ops", "GONE"}})
    ASSERT_NO_FATAL_FAILURE(put(path, name));
  // The moment is taken between the first writes and the next two changes: D does not exist yet
  // and GONE is not deleted yet, so a listing as of then must show GONE and not D.
  const Outcome when = runProgram("/bin/date", {"-u", "+%Y-%m-%dT%H:%M:%S.%NZ"});
  ASSERT_EQ(when.status, 0);
  const std::string before = when.out.substr(0, when.out.size() - 1);
  ASSERT_NO_FATAL_FAILURE(put("/app/deep", "D"));
  ASSERT_EQ(run({"delete", "GONE", "-p", "tree", "-e", "dev", "--path", "/ops"}).status, 0);

  // Two patterns are given, one for the folder /app itself and one for what lies below it. Neither
  // covers /, /application or /ops.
  const std::string rules = write("app-lister.json", R"([{"actions":["secrets:list"],"projects":["tree"],)"
                                                     R"("envs":["dev"],"paths":["/app","/app/*"]}])");
  // The role and the identity must exist before they are bound, and the credential needs the
  // identity.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"role", "put", "app-lister", "--rules", rules}, {"identity", "create", "lister"},
        {"bind", "lister", "app-lister"}, {"credential", "create", "lister", "--out", file("lister.cred")}}) {
    const Outcome o = run(args);
    ASSERT_EQ(o.status, 0) << o.err;
  }
  const EnvChanges asLister = {{"CINDERVALE_CRED_FILE", file("lister.cred")}, {"CINDERVALE_ADDR", std::nullopt}};

  // Builds the pattern for a whole table, so a missing, extra or misplaced row fails. It expects
  // version 1 in each row, which holds because no secret in this project is set twice.
  const auto rows = [](std::initializer_list<std::pair<std::string, std::string>> secrets) {
    std::string out = "~PATH +NAME +VERSION +UPDATED +BY\n";
    for (const auto& [path, name] : secrets) out += path + " +" + name + " +1 +" + kTime + "  admin\n";
    return out;
  };
  const std::vector<std::string> list = {"list", "-p", "tree", "-e", "dev", "--recursive"};
  // Adds options to a copy of the common arguments, so the cases do not affect each other.
  const auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> args = list;
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  struct Case {
    std::vector<std::string> args;
    EnvChanges env;
    int status;
    std::string out, err;
  };
  // A slash at the end of --path makes no difference. A folder with nothing in it is not an error:
  // it prints the header alone, or null as JSON. For lister the recursive listing leaves out the
  // folders it may not list, while the plain listing, which reads / itself, is denied. --recursive
  // belongs to list, so get rejects it as an unknown option.
  const Case cases[] = {
      {list, {}, 0, rows({{"/", "TOP"}, {"/app", "A"}, {"/app", "B"}, {"/app/deep", "D"}, {"/application", "X"}}), ""},
      {with({"--path", "/app/"}), {}, 0, rows({{"/app", "A"}, {"/app", "B"}, {"/app/deep", "D"}}), ""},
      {with({"--as-of", before}), {}, 0,
       rows({{"/", "TOP"}, {"/app", "A"}, {"/app", "B"}, {"/application", "X"}, {"/ops", "GONE"}}), ""},
      {with({"--path", "/app/deep", "--format", "json"}), {}, 0,
       "~\\[\n  \\{\n    \"created_at\": \"[^\"]+\",\n    \"created_by\": \"admin\",\n    \"name\": \"D\",\n"
       "    \"path\": \"/app/deep\",\n    \"version\": 1\n  \\}\n\\]\n",
       ""},
      {with({"--path", "/nothing"}), {}, 0, "PATH  NAME  VERSION  UPDATED  BY\n", ""},
      {with({"--path", "/nothing", "--format", "json"}), {}, 0, "null\n", ""},
      {with({"--path", "app"}), {}, 1, "", "cindervale: invalid request: path must look like /app/db\n"},
      {list, asLister, 0, rows({{"/app", "A"}, {"/app", "B"}, {"/app/deep", "D"}}), ""},
      {{"list", "-p", "tree", "-e", "dev"}, asLister, 1, "", "cindervale: permission denied\n"},
      {{"get", "TOP", "-p", "tree", "-e", "dev", "--recursive"}, {}, 2, "",
       "~flag provided but not defined: -recursive"},
  };
  for (const Case& c : cases) check(run(c.args, "", c.env), {c.args, "", c.status, c.out, c.err});
}

}  // namespace
}  // namespace cv::test
