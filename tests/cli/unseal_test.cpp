// readUnsealKey's sources and failures, with a real /bin/sh for the command
// source; writeSecretFile. Each test runs in a process of its own, so the
// environment changes stay with it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "cli/cli.h"

namespace cv::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The directory lives exactly as long as the object: the constructor creates it and the destructor
// deletes it with everything inside, so a test leaves no files behind even when an ASSERT returns
// early.
class TempDir {
 public:
  TempDir() : path_(fs::temp_directory_path() / ("cv-cli-" + std::to_string(std::random_device{}()))) {
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  // An empty name gives the directory itself with a trailing separator, which
  // FileErrorsAndNoSource uses to get a path that opens but cannot be read.
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// The stream is a temporary, so it is flushed and closed at the end of the statement and the file
// is complete when the function returns.
void writeFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Folds both outcomes into one string, so one comparison checks that the call succeeded or failed
// as expected and that the key or message is right.
std::string text(const Result<SecretText>& r) { return r ? std::string(r->begin(), r->end()) : "error: " + r.error().message; }

class ReadUnsealKey : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears what the test process inherited; otherwise a key or command set in the developer's
    // shell would be picked up as a source.
    for (const char* name : {"CINDERVALE_UNSEAL_KEY", "CINDERVALE_UNSEAL_KEY_COMMAND", "CINDERVALE_DB"}) unsetenv(name);
  }
  TempDir dir;
};

TEST_F(ReadUnsealKey, FileComesFirstAndTheVariableIsRemovedAnyway) {
  const std::string path = dir.file("unseal.key");
  writeFile(path, " cindervale-unseal-v1:abc\n");
  setenv("CINDERVALE_UNSEAL_KEY", "from-env", 1);
  setenv("CINDERVALE_UNSEAL_KEY_COMMAND", "printf from-command", 1);
  // Only command output is trimmed (see the Command test); a file's leading blank and final
  // newline come back as they were.
  EXPECT_EQ(text(readUnsealKey(path)), " cindervale-unseal-v1:abc\n");  // untrimmed
  EXPECT_EQ(std::getenv("CINDERVALE_UNSEAL_KEY"), nullptr);
}

TEST_F(ReadUnsealKey, VariableBeforeCommand) {
  setenv("CINDERVALE_UNSEAL_KEY", "from-env", 1);
  setenv("CINDERVALE_UNSEAL_KEY_COMMAND", "printf from-command", 1);
  EXPECT_EQ(text(readUnsealKey("")), "from-env");
  // The read takes the variable out of this process's environment, so repeating the same call need
  // not give the same answer.
  EXPECT_EQ(std::getenv("CINDERVALE_UNSEAL_KEY"), nullptr);
  // Gone now: the next read falls through to the command.
  EXPECT_EQ(text(readUnsealKey("")), "from-command");
}

TEST_F(ReadUnsealKey, FileErrorsAndNoSource) {
  const std::string missing = dir.file("absent.key");
  EXPECT_EQ(text(readUnsealKey(missing)), "error: open " + missing + ": no such file or directory");
  // On Linux a directory can be opened for reading and only the read fails, hence "read" here and
  // "open" for the missing file.
  EXPECT_EQ(text(readUnsealKey(dir.file(""))), "error: read " + dir.file("") + ": is a directory");
  // Both variables exist but are empty, and the expected error is the one for no source at all:
  // empty counts as not set.
  setenv("CINDERVALE_UNSEAL_KEY", "", 1);
  setenv("CINDERVALE_UNSEAL_KEY_COMMAND", "", 1);
  EXPECT_EQ(text(readUnsealKey("")),
            "error: need --unseal-key-file, CINDERVALE_UNSEAL_KEY or CINDERVALE_UNSEAL_KEY_COMMAND");
}

TEST_F(ReadUnsealKey, Command) {
  // run bounds the shell itself, output bounds the wait for its output to close afterwards. Both
  // are far below the 5 s and 3 s sleeps in the table, so those cases end by the limit and not by
  // themselves.
  const CommandLimits quick{.run = 300ms, .output = 300ms};
  struct Case {
    const char* command;
    std::string want;
  };
  // The doubled backslashes leave the escapes for the shell's printf to expand. Output on standard
  // error never becomes part of the key, and a key already printed is discarded when the command
  // then fails. In the kill case $$ is the shell's own process id, so the shell dies by the
  // signal; exec puts sleep in the shell's place, so the time limit hits the sleeper directly.
  const Case cases[] = {
      {"printf ' \\n\\tcindervale-unseal-v1:k \\r\\n'", "cindervale-unseal-v1:k"},
      {"echo key; echo 'diagnostics' >&2", "key"},
      {"printf ' \\n\\t '", "error: the unseal key command printed nothing"},
      {"cat", "error: the unseal key command printed nothing"},  // standard input is empty
      {"printf key; exit 3", "error: the unseal key command failed: exit status 3"},
      {"kill -TERM $$", "error: the unseal key command failed: signal: Terminated"},
      {"printf key; exec sleep 5", "error: the unseal key command failed: killed after 300ms"},
      // A descendant keeps the output open after the shell has ended.
      {"printf key; sleep 3 &", "error: the unseal key command failed: its output stayed open 300ms after it ended"},
      {"exec /nonexistent/program", "error: the unseal key command failed: exit status 127"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    setenv("CINDERVALE_UNSEAL_KEY_COMMAND", c.command, 1);
    EXPECT_EQ(text(readUnsealKey("", quick)), c.want);
  }
}

TEST_F(ReadUnsealKey, CommandSeesTheEnvironmentButNotTheSecrets) {
  setenv("CINDERVALE_DB", "postgres://user:password@db/vault", 1);
  setenv("CV_TEST_OTHER", "visible", 1);
  // ${NAME-unset} yields "unset" only when the variable is absent; one that is set but empty would
  // print nothing, so the test tells removal from blanking.
  setenv("CINDERVALE_UNSEAL_KEY_COMMAND",
         "printf '%s|%s|%s' \"${CINDERVALE_DB-unset}\" \"${CINDERVALE_UNSEAL_KEY-unset}\" \"$CV_TEST_OTHER\"", 1);
  EXPECT_EQ(text(readUnsealKey("")), "unset|unset|visible");
  EXPECT_STREQ(std::getenv("CINDERVALE_DB"), "postgres://user:password@db/vault");  // ours stays
}

TEST(UnsealCommandEnv, DropsExactlyTheTwoNames) {
  // A name is compared whole, up to the first '=' or the end of the entry, and with case. So the
  // bare CINDERVALE_UNSEAL_KEY goes, while CINDERVALE_UNSEAL_KEY_COMMAND, which merely starts with
  // it, stays. The survivors keep their order.
  const std::vector<std::string> in = {
      "PATH=/bin",
      "CINDERVALE_UNSEAL_KEY=secret",
      "CINDERVALE_DB=postgres://u:p@h/d",
      "CINDERVALE_UNSEAL_KEY",
      "CINDERVALE_DB=",
      "CINDERVALE_UNSEAL_KEY_COMMAND=vault-key",
      "CINDERVALE_DBX=1",
      "XCINDERVALE_DB=1",
      "cindervale_db=1",
      "NOEQUALS",
      "A=B=C",
  };
  EXPECT_EQ(unsealCommandEnv(in), (std::vector<std::string>{"PATH=/bin", "CINDERVALE_UNSEAL_KEY_COMMAND=vault-key",
                                                            "CINDERVALE_DBX=1", "XCINDERVALE_DB=1", "cindervale_db=1",
                                                            "NOEQUALS", "A=B=C"}));
}

TEST(WriteSecretFile, ExclusiveOwnerOnly) {
  TempDir dir;
  const std::string path = dir.file("admin.cred");
  const std::string data = "line one\nline two\n";
  ASSERT_TRUE(writeSecretFile(path, view(data)));
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask includes the setuid, setgid and sticky bits, so none of those may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), data);

  // Any existing entry of that name stops it, a dangling link included.
  auto again = writeSecretFile(path, view(std::string_view("other")));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "open " + path + ": file exists");
  const std::string link = dir.file("dangling");
  ASSERT_EQ(symlink(dir.file("nowhere").c_str(), link.c_str()), 0);
  EXPECT_FALSE(writeSecretFile(link, view(std::string_view("x"))));
  // The refused write must not have gone through the link and created its target.
  EXPECT_FALSE(fs::exists(dir.file("nowhere")));
}

}  // namespace
}  // namespace cv::cli
