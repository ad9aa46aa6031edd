// The progress line of the real executable's long commands (import,
// backup, audit verify-offline): drawn when standard error is a terminal,
// absent when it is redirected, and the commands' answers the same either
// way. The line's delay is taken away so that these short runs show it.
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/e2e_server.h"
#include "db/database.h"

namespace cv::test {
namespace {

const std::string kExe = CINDERVALE_EXE;

class ProgressLine : public E2ETest {
 protected:
  static void SetUpTestSuite() {
    startServer();
    const Outcome created = run({"project", "create", "web"});
    ASSERT_EQ(created.status, 0) << created.err;
  }

  static EnvChanges env() { return server().clientEnv({{"CINDERVALE_TEST_PROGRESS_DELAY", "0s"}, {"TERM", "xterm"}}); }
  // `args` with standard error on a terminal.
  static Outcome onTerminal(const std::vector<std::string>& args) {
    auto o = runOnTerminal(kExe, args, env());
    if (!o) {
      ADD_FAILURE() << "no pseudo-terminal";
      return {};
    }
    return *o;
  }
  // `args` with standard error a pipe.
  static Outcome redirected(const std::vector<std::string>& args) { return runProgram(kExe, args, env()); }

  void SetUp() override {
    if (!runOnTerminal("/bin/true", {})) GTEST_SKIP() << "no pseudo-terminal";
  }
};

// What the terminal shows: lines of `label` and `unit` redrawn in place,
// the last one complete and ended. `total` is a count, or a pattern.
::testing::AssertionResult drawnLines(const std::string& screen, const std::string& label, const std::string& unit,
                                      const std::string& total) {
  const std::regex line("(\\r" + label + ": \\d+ of " + total + " " + unit + " \\(\\d+%\\))*" + "\\r" + label +
                        ": (" + total + ") of \\2 " + unit + " \\(100%\\)\\n");
  if (std::regex_match(screen, line)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the terminal showed " << ::testing::PrintToString(screen);
}

TEST_F(ProgressLine, ImportOfAFile) {
  std::string dotenv;
  for (int i = 0; i < 40; ++i) dotenv += "K" + std::to_string(i) + "=v" + std::to_string(i) + "\n";
  const std::string path = write("forty.env", dotenv);
  const std::vector<std::string> args = {"import", path, "-p", "web", "-e", "dev"};

  const Outcome shown = onTerminal(args);
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out, "imported 40 secrets into web/dev\n");
  EXPECT_TRUE(drawnLines(shown.err, "importing", "secrets", "40"));

  const Outcome quiet = redirected(args);
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.out, shown.out);
  EXPECT_EQ(quiet.err, "");
}

// A backup of the live vault, either way, is a copy whose log verifies;
// verify-offline's answer is the same whether or not its line is drawn,
// and a log that fails keeps its message alone.
TEST_F(ProgressLine, BackupAndOfflineVerification) {
  const Outcome key = run({"audit", "public-key"});
  ASSERT_EQ(key.status, 0) << key.err;
  const std::string keyFile = write("audit-public.json", key.out);
  const std::string live = server().file("v/vault.db");

  const std::string shownCopy = file("shown.db"), quietCopy = file("quiet.db");
  const Outcome shown = onTerminal({"backup", "--db", live, "--out", shownCopy});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out, "backup written to " + shownCopy + " (it holds every secret: keep it as safe as the vault)\n");
  EXPECT_TRUE(drawnLines(shown.err, "copying", "pages", "\\d+"));
  const Outcome quiet = redirected({"backup", "--db", live, "--out", quietCopy});
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "");

  for (const std::string& copy : {shownCopy, quietCopy, live}) {
    SCOPED_TRACE(copy);
    const std::vector<std::string> args = {"audit", "verify-offline", "--db", copy, "--public-key", keyFile};
    const Outcome checked = onTerminal(args);
    const Outcome answer = redirected(args);
    EXPECT_EQ(checked.status, 0) << checked.err;
    EXPECT_TRUE(checked.out.starts_with("audit log intact: ")) << checked.out;
    EXPECT_EQ(checked.out, answer.out);
    EXPECT_TRUE(drawnLines(checked.err, "checking", "entries", "\\d+"));
    EXPECT_EQ(answer.status, 0);
    EXPECT_EQ(answer.err, "");
  }

  {
    auto db = db::openSqlite(quietCopy, false);
    ASSERT_TRUE(db) << db.error().message;
    ASSERT_TRUE((*db)->exec("UPDATE audit SET detail='forged' WHERE seq=2", {}));
  }
  const std::vector<std::string> args = {"audit", "verify-offline", "--db", quietCopy, "--public-key", keyFile};
  const Outcome checked = onTerminal(args);
  const Outcome answer = redirected(args);
  EXPECT_EQ(answer.status, 1);
  EXPECT_EQ(answer.err, "cindervale: AUDIT LOG FAILED VERIFICATION: entry 2 does not match the hash chain\n");
  EXPECT_EQ(checked.status, answer.status);
  EXPECT_EQ(checked.out, answer.out);
  EXPECT_EQ(checked.err, answer.err);
}

// backup leaves a vault in PostgreSQL to pg_dump, as before: the same
// refusal on a terminal, no line drawn and no file made.
TEST_F(ProgressLine, PostgresBackupIsRefusedAsBefore) {
  const std::string out = file("pg.db");
  const std::vector<std::string> args = {"backup", "--db", "postgres://127.0.0.1:1/vault", "--out", out};
  const Outcome shown = onTerminal(args);
  EXPECT_EQ(shown.status, 1);
  EXPECT_EQ(shown.err,
            "cindervale: backup copies SQLite vaults; for PostgreSQL use pg_dump of the vault's database\n");
  EXPECT_EQ(redirected(args).err, shown.err);
  EXPECT_FALSE(std::filesystem::exists(out));
}

}  // namespace
}  // namespace cv::test
