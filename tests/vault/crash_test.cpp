// A writer process killed with SIGKILL loses no write that it was told had
// succeeded, and leaves an audit log that verifies.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <set>
#include <random>
#include <thread>
#include <sstream>

#include "vault/fixture.h"
#include "vault/secrets/secrets.h"
#include "vault/core/audit_log.h"

namespace cv::vault::test {
namespace {

class CrashSafety : public VaultTest {};
CV_VAULT_STORES(CrashSafety);

struct Write {
  std::string name;
  int64_t version;
  std::string value;
};

// Runs the writer with `threads` concurrent writers for `millis` and kills
// it; returns the complete lines it printed.
std::vector<Write> runAndKill(const std::string& location, const std::string& key, int millis, int threads) {
  int out[2];
  EXPECT_EQ(pipe(out), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    const std::string count = std::to_string(threads);
    execl(CRASH_WRITER, CRASH_WRITER, location.c_str(), key.c_str(), count.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::this_thread::sleep_for(std::chrono::milliseconds(millis));
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself with status " << status;

  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  std::vector<Write> writes;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (lines.eof()) break;  // a line cut short by the kill
    std::istringstream fields(line);
    Write w;
    fields >> w.name >> w.version >> w.value;
    writes.push_back(w);
  }
  return writes;
}

// Kills a writer with `threads` concurrent writers three times; after each
// kill every write it reported is readable with its value, and the audit
// log is one unbroken, verified chain.
void killedWritersLoseNothing(std::unique_ptr<Vault>& vault, const std::string& location,
                              const std::string& key, const std::function<void()>& reopen, const Actor& admin,
                              int threads) {
  ASSERT_TRUE(vault->secrets().CreateProject(admin, "crash", {"dev"}));
  vault.reset();  // the writer is the only user of the store while it runs

  std::mt19937 rng(std::random_device{}());
  std::size_t total = 0;
  for (int round = 0; round < 3; ++round) {
    const auto writes = runAndKill(location, key, 300 + static_cast<int>(rng() % 500), threads);
    total += writes.size();
    reopen();
    auto report = vault->audit().VerifyAudit(admin);
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_TRUE(report->ok) << report->problem;
    // Every reported write has its audit entry: at least that many entries.
    EXPECT_GE(report->headSeq, static_cast<int64_t>(total));
    std::set<std::pair<std::string, int64_t>> seen;
    for (const auto& w : writes) {
      EXPECT_TRUE(seen.emplace(w.name, w.version).second) << "two writes reported as " << w.name << " v" << w.version;
      auto s = vault->secrets().GetSecret(admin, Ref{"crash", "dev", "/", w.name}, w.version, std::nullopt);
      ASSERT_TRUE(s) << w.name << " v" << w.version << ": " << s.error().message;
      EXPECT_EQ(s->value, w.value);
    }
    vault.reset();
  }
  EXPECT_GT(total, 0u) << "the writer never reported a write";
  reopen();
}

TEST_P(CrashSafety, KilledWriterLosesNothing) {
  killedWritersLoseNothing(vault_, location_, boot_.unsealKey, [this] { reopen(); }, admin_, 1);
}

// Sixteen writers at once: their writes share transactions.
TEST_P(CrashSafety, KilledConcurrentWritersLoseNothing) {
  killedWritersLoseNothing(vault_, location_, boot_.unsealKey, [this] { reopen(); }, admin_, 16);
}

}  // namespace
}  // namespace cv::vault::test
