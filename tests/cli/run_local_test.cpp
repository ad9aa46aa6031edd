// make run's pieces: the package sets of scripts/install-deps, and
// scripts/run-local with the real executable, on a free port and on one
// that something already holds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "cli/client_support.h"
#include "cli/process.h"

namespace cv::test {
namespace {

// Runs the two shell scripts through bash as child processes and judges them by exit status, by
// the two output streams kept apart, and by the files they leave behind. The package test compares
// the sets that two listings print. The run-local tests hand the script the executable, a
// directory inside a ScratchDir and an address: one expects a refusal that creates nothing, the
// other waits for the listening line before it looks at settings, file modes and a client call.
// The last test runs nothing and only scans the README.
const std::string kExe = CINDERVALE_EXE;
const std::string kScripts = std::string(CINDERVALE_SOURCE_DIR) + "/scripts";

// Each output line becomes one element, so order and repeats do not matter. A non-zero exit is
// recorded without stopping, and the set read so far is still returned.
std::set<std::string> packages(const std::vector<std::string>& args) {
  const Outcome o = runProgram("/bin/bash", args);
  EXPECT_EQ(o.status, 0) << o.err;
  std::set<std::string> out;
  std::istringstream in(o.out);
  for (std::string line; std::getline(in, line);) out.insert(line);
  return out;
}

TEST(InstallDeps, RunningNeedsNoTestToolchain) {
  const auto run = packages({kScripts + "/install-deps", "--list", "run"});
  const auto all = packages({kScripts + "/install-deps", "--list"});
  for (const char* p : {"cmake", "libssl-dev", "libcurl4-openssl-dev", "libsqlite3-dev", "openssl"}) {
    EXPECT_TRUE(run.contains(p)) << p;
    EXPECT_TRUE(all.contains(p)) << p;
  }
  // Finding these in the full list also shows that the names are spelt as the script spells them,
  // so their absence from the run list means something.
  for (const char* p : {"chromium", "postgresql-15", "clang-16", "valgrind", "hyperfine"}) {
    EXPECT_FALSE(run.contains(p)) << p;
    EXPECT_TRUE(all.contains(p)) << p;
  }
  EXPECT_EQ(runProgram("/bin/bash", {kScripts + "/install-deps", "--list", "bogus"}).status, 2);
}

EnvChanges quiet() {
  return {{"CINDERVALE_DB", std::nullopt}, {"CINDERVALE_UNSEAL_KEY", std::nullopt},
          {"CINDERVALE_UNSEAL_KEY_COMMAND", std::nullopt}};
}

TEST(RunLocal, RefusesAnAddressInUseBeforePrintingSettings) {
  // A listening socket that holds a port.
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  // The port stays zero from the initialiser, so bind lets the kernel pick a free one; getsockname
  // then reads the choice back into the same structure.
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(holder, 8), 0);
  socklen_t len = sizeof at;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&at), &len);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(at.sin_port));

  ScratchDir dir;
  // The holder must stay open until the script has returned, or the port would be free when it is
  // checked.
  const Outcome o = runProgram("/bin/bash", {kScripts + "/run-local", kExe, dir.file("var"), addr}, quiet());
  ::close(holder);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_NE(o.err.find("something already listens on " + addr), std::string::npos) << o.err;
  EXPECT_FALSE(std::filesystem::exists(dir.file("var")));
  // A bare port without a host is a usage error with status 2, distinct from the 1 for an occupied
  // address.
  EXPECT_EQ(runProgram("/bin/bash", {kScripts + "/run-local", kExe, dir.file("var"), "8200"}, quiet()).status, 2);
}

TEST(RunLocal, MakesAVaultAndServesIt) {
  ScratchDir dir;
  const std::string addr = "127.0.0.1:" + std::to_string(freePort());
  // Standard output goes to standard error, which the child's reader follows.
  Child server("/bin/sh",
               {"-c", "exec \"$0\" \"$@\" 1>&2", "/bin/bash", kScripts + "/run-local", kExe, dir.file("var"), addr,
                "--tls-allow-classical"},
               quiet());
  ASSERT_TRUE(server.waitForLine("listening on https://" + addr)) << ::testing::PrintToString(server.lines());
  // Keeping the newline lets the searches below pin the end of a line: a port 4567 cannot match a
  // printed 45678.
  std::string seen;
  for (const auto& line : server.lines()) seen += line + "\n";
  EXPECT_NE(seen.find("  export CINDERVALE_ADDR=https://" + addr + "\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("  export CINDERVALE_CACERT=" + dir.file("var") + "/ca.pem\n"), std::string::npos) << seen;
  // Exactly 0600 is required once the mode is masked to the permission bits; an extra group or
  // world bit fails.
  for (const char* name : {"vault.db", "unseal.key", "admin.cred", "ca.key", "server.key"})
    EXPECT_EQ(std::filesystem::status(dir.file("var/") + name).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
        << name;
  // The settings it printed reach the server.
  const Outcome who = runProgram(kExe, {"whoami"},
                                 {{"CINDERVALE_ADDR", "https://" + addr},
                                  {"CINDERVALE_CACERT", dir.file("var/ca.pem")},
                                  {"CINDERVALE_CRED_FILE", dir.file("var/admin.cred")},
                                  {"CINDERVALE_IDENTITY", std::nullopt}});
  EXPECT_EQ(who.status, 0) << who.err;
  EXPECT_NE(who.out.find("\"identity\": \"admin\""), std::string::npos) << who.out;
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(), 0);
}

// The README's examples, run from the checkout as it says, write their files
// into var/ (git-ignored, made by make run) or a system path: nothing lands
// in the checkout itself. Placeholders in capitals (FILE) are the reader's.
TEST(Readme, ExamplesWriteIntoVar) {
  std::ifstream in(std::string(CINDERVALE_SOURCE_DIR) + "/README.md");
  ASSERT_TRUE(in);
  int examined = 0;
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("    ") || line.find("cindervale ") == std::string::npos) continue;
    std::istringstream words(line);
    std::vector<std::string> w{std::istream_iterator<std::string>(words), {}};
    // Stopping one word early means that an operator at the end of a line, which has no target, is
    // passed over.
    for (std::size_t i = 0; i + 1 < w.size(); ++i) {
      if (w[i] != ">" && w[i] != "--out") continue;
      const std::string& target = w[i + 1];
      ++examined;
      const bool placeholder = std::all_of(target.begin(), target.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
      EXPECT_TRUE(target.starts_with("var/") || target.starts_with("/") || placeholder) << line;
    }
  }
  // Guards against an empty pass, should the README's layout change so that no line matches.
  EXPECT_GE(examined, 3);
}

}  // namespace
}  // namespace cv::test
