// A writer process killed with SIGKILL loses no write that it was told had
// succeeded, and leaves an audit log that verifies.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>
#include <sstream>

#include "vault/fixture.h"

namespace cv::vault::test {
namespace {

class CrashSafety : public VaultTest {};
CV_VAULT_STORES(CrashSafety);

struct Write {
  std::string name;
  int64_t version;
  std::string value;
};

// Runs the writer for `millis` and kills it; returns the complete lines it printed.
std::vector<Write> runAndKill(const std::string& location, const std::string& key, int millis) {
  int out[2];
  EXPECT_EQ(pipe(out), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    execl(CRASH_WRITER, CRASH_WRITER, location.c_str(), key.c_str(), static_cast<char*>(nullptr));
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

TEST_P(CrashSafety, KilledWriterLosesNothing) {
  ASSERT_TRUE(vault_->CreateProject(admin_, "crash", {"dev"}));
  vault_.reset();  // the writer is the only user of the store while it runs

  std::mt19937 rng(std::random_device{}());
  std::size_t total = 0;
  for (int round = 0; round < 3; ++round) {
    const auto writes = runAndKill(location_, boot_.unsealKey, 300 + static_cast<int>(rng() % 500));
    total += writes.size();
    reopen();
    auto report = vault_->VerifyAudit(admin_);
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_TRUE(report->ok) << report->problem;
    for (const auto& w : writes) {
      auto s = vault_->GetSecret(admin_, Ref{"crash", "dev", "/", w.name}, w.version, std::nullopt);
      ASSERT_TRUE(s) << w.name << " v" << w.version << ": " << s.error().message;
      EXPECT_EQ(s->value, w.value);
    }
    vault_.reset();
  }
  EXPECT_GT(total, 0u) << "the writer never reported a write";
  reopen();
}

}  // namespace
}  // namespace cv::vault::test
