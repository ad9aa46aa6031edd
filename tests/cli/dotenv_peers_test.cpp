// An exported .env file read back by the loaders people use: a POSIX shell,
// npm dotenv, Debian's python3-dotenv and import. Values that one form
// carries to all of them come back exactly from each; the others keep the
// shell's form, which the shell and import read, and export names them.
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <map>
#include <set>

#include "cli/dotenv.h"
#include "cli/e2e_server.h"
#include "peers/peers.h"

namespace cv::test {
namespace {

namespace bj = boost::json;
using Values = std::map<std::string, std::string>;

const std::string kPython = "/usr/bin/python3";

struct Awkward {
  std::string value;
  bool everyReader;  // one form carries it to all four
};

// None ends in a line break: set reads the value without its final CR and LF.
const Awkward kAwkward[] = {
    {"plain", true},
    {"", true},
    {"it's", true},
    {"'", true},
    {"'quoted'", true},
    {"say \"hi\"", true},
    {"\"", true},
    {"it's \"x\"", false},
    {"pa$$word $HOME $", true},
    {"${a:b}", true},
    {"a${HOME}b", false},
    {"${X:-default}", false},
    {"it's $5", false},
    {"C:\\dir\\sub", true},
    {"a\\nb \\t \\$x", true},
    {"a\\\nb", true},
    {"a\\\\b", false},
    {"end\\", false},
    {"\\'", false},
    {"it's C:\\dir", true},
    {"it's C:\\new", false},
    {"it's\\", false},
    {"one\ntwo\n\nthree", true},
    {"it's\nok", false},
    {"a\r\nb", false},
    {"a\rb", false},
    {"a #b", true},
    {"#x", true},
    {"it's #1", true},
    {"=a=b", true},
    {"it's=1", true},
    {"\ta\tb", true},
    {"it's\tx", true},
    {"  padded  ", true},
    {"a`b`", true},
    {"it's `x`", false},
    {"\xc5\xbelu\xc5\xa5 \xf0\x9f\x98\x80 \xc2\xa0\xe2\x80\x83", true},
    {"-----BEGIN KEY-----\nAbC+/=\n-----END KEY-----", true},
};

std::string nameOf(std::size_t i) { return "V" + std::to_string(100 + i); }

Values fromObject(const bj::value& v) {
  Values out;
  for (const auto& [k, value] : v.as_object())
    out[std::string(k)] = value.is_string() ? std::string(value.as_string()) : "<null>";
  return out;
}

// What each file gives a loader run as `program script file...`.
std::vector<Values> libraryReads(const std::string& program, const std::string& script,
                                 const std::vector<std::string>& files) {
  std::vector<std::string> args{script};
  args.insert(args.end(), files.begin(), files.end());
  const Outcome out = runProgram(program, args, {}, std::chrono::seconds(60));
  EXPECT_EQ(out.status, 0) << program << " " << script << ": " << out.err;
  boost::system::error_code ec;
  const bj::value list = bj::parse(out.out, ec);
  std::vector<Values> read;
  if (ec || !list.is_array()) {
    ADD_FAILURE() << script << " printed " << out.out;
    return std::vector<Values>(files.size());
  }
  for (const bj::value& one : list.as_array()) read.push_back(fromObject(one));
  return read;
}

// The variables `names` after a POSIX shell sources `file`; unset ones are
// left out.
Values shellReads(const std::string& file, const Values& names) {
  std::vector<std::string> args{"-c", R"(f=$1; shift; . "$f" || exit 1
for n do eval "set_=\${$n+=} value_=\${$n-}"; printf '%s%s\0' "$set_" "$value_"; done)",
                                "sh", file};
  for (const auto& [name, value] : names) args.push_back(name);
  const Outcome out = runProgram("/bin/sh", args);
  EXPECT_EQ(out.status, 0) << out.err;
  Values read;
  std::size_t at = 0;
  for (const auto& [name, value] : names) {
    const std::size_t end = out.out.find('\0', at);
    if (end == std::string::npos) break;
    if (out.out[at] == '=') read[name] = out.out.substr(at + 1, end - at - 1);
    at = end + 1;
  }
  return read;
}

class DotenvExport : public E2ETest {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NO_FATAL_FAILURE(startServer({.host = "127.0.0.1", .tls = false}));
    const Outcome project = run({"project", "create", "app", "--envs", "all,odd,allback,oddback"});
    ASSERT_EQ(project.status, 0) << project.err;
  }
  void SetUp() override {
    std::string why;
    if (!peersInstalled(&why)) GTEST_SKIP() << why;
    if (::access(kPython.c_str(), X_OK) != 0 || runProgram(kPython, {"-c", "import dotenv"}).status != 0)
      GTEST_SKIP() << "python3-dotenv is not installed (scripts/install-deps installs it)";
  }

  // The environment's secrets after `import` of `file` into `env`.
  static Values importReads(const std::string& file, const std::string& env) {
    const Outcome imported = run({"import", file, "-p", "app", "-e", env});
    EXPECT_EQ(imported.status, 0) << imported.err;
    const Outcome json = run({"export", "--format", "json", "-p", "app", "-e", env});
    EXPECT_EQ(json.status, 0) << json.err;
    return fromObject(bj::parse(json.out));
  }
  static std::vector<Values> npmReads(const std::vector<std::string>& files) {
    return libraryReads(nodeProgram(), testsDir() + "/peers/dotenv-read.mjs", files);
  }
  static std::vector<Values> pythonReads(const std::vector<std::string>& files) {
    return libraryReads(kPython, testsDir() + "/peers/dotenv-read.py", files);
  }
};

TEST_F(DotenvExport, TheLoadersReadItBackExactly) {
  Values carried, shellOnly;
  for (std::size_t i = 0; i < std::size(kAwkward); ++i)
    (kAwkward[i].everyReader ? carried : shellOnly)[nameOf(i)] = kAwkward[i].value;

  struct Round {
    std::string env;
    const Values& values;
    bool everyReader;
  };
  for (const auto& [env, values, everyReader] : {Round{"all", carried, true}, Round{"odd", shellOnly, false}}) {
    SCOPED_TRACE(env);
    for (const auto& [name, value] : values) ASSERT_EQ(run({"set", name, "-p", "app", "-e", env}, value).status, 0);
    const Outcome exported = run({"export", "-p", "app", "-e", env});
    ASSERT_EQ(exported.status, 0) << exported.err;

    // Each value that only the shell's form holds is named on standard
    // error, once.
    std::multiset<std::string> warned, wanted;
    for (std::size_t at = 0, end; (end = exported.err.find('\n', at)) != std::string::npos; at = end + 1) {
      const std::string line = exported.err.substr(at, end - at);
      EXPECT_TRUE(line.starts_with("cindervale: V") &&
                  line.ends_with("; only a shell and import read it back exactly (use --format json for exact values)"))
          << line;
      warned.insert(line.substr(12, line.find(' ', 12) - 12));
    }
    if (!everyReader)
      for (const auto& [name, value] : values) wanted.insert(name);
    EXPECT_EQ(warned, wanted) << exported.err;

    const std::string file = write(env + ".env", exported.out);
    EXPECT_EQ(shellReads(file, values), values) << "sh";
    EXPECT_EQ(importReads(file, env + "back"), values) << "import";
    if (everyReader) {
      EXPECT_EQ(npmReads({file}).at(0), values) << "npm dotenv";
      EXPECT_EQ(pythonReads({file}).at(0), values) << "python-dotenv";
    }
  }

  // Not a needless warning: each of those values, followed by another,
  // comes back changed from one of the two libraries, or changes the other.
  std::vector<std::string> files;
  for (const auto& [name, value] : shellOnly)
    files.push_back(write(name + ".env", "V=" + cli::quoteDotenv(value) + "\nNEXT='x'\n"));
  const std::vector<Values> npm = npmReads(files), python = pythonReads(files);
  std::size_t i = 0;
  for (const auto& [name, value] : shellOnly) {
    const Values want{{"NEXT", "x"}, {"V", value}};
    EXPECT_TRUE(npm.at(i) != want || python.at(i) != want) << name << " = " << value;
    ++i;
  }
}

}  // namespace
}  // namespace cv::test
