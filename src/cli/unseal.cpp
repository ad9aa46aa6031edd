// Obtaining the unseal key for server and unseal-key: a file, the
// environment, or a command that prints it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cli/cli.h"
#include "common/text.h"

extern char** environ;

namespace cv::cli {
namespace {

constexpr std::string_view kKeyVariable = "CINDERVALE_UNSEAL_KEY";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Takes the key out of the environment, wiping the entry's text in place so
// that no copy stays behind in the process.
SecretText takeKeyVariable() {
  SecretText value;
  if (char* text = std::getenv(kKeyVariable.data())) {
    value = text;
    wipe(text, std::strlen(text));
  }
  ::unsetenv(kKeyVariable.data());
  return value;
}

Result<SecretText> readWhole(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(osError("open", path, errno));
  SecretText text;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      wipe(chunk, sizeof chunk);
      return fail(osError("read", path, err));
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  wipe(chunk, sizeof chunk);
  return text;
}

using Clock = std::chrono::steady_clock;

std::string durationText(std::chrono::milliseconds d) {
  return formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

// Runs `/bin/sh -c command` with the given environment and an empty
// standard input, collecting its standard output. The shell is killed once
// limits.run has passed; after it has ended, the output is waited for at
// most limits.output longer. Failures name their cause alone.
Result<SecretText> runCommand(const std::string& command, const std::vector<std::string>& env,
                              const CommandLimits& limits) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return fail(Error::internal("pipe: " + errnoText(errno)));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  char sh[] = "/bin/sh", dashC[] = "-c";
  char* argv[] = {sh, dashC, const_cast<char*>(command.c_str()), nullptr};
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, sh, &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return fail(Error::internal("fork/exec /bin/sh: " + errnoText(spawned)));
  }

  const auto killAt = Clock::now() + limits.run;
  std::optional<Clock::time_point> outputBy;  // set once the shell has ended
  bool killed = false, outputOpen = true;
  int status = 0;
  SecretText output;
  char chunk[4096];
  while (true) {
    if (!outputBy) {
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        outputBy = Clock::now() + limits.output;
      } else if (Clock::now() >= killAt && !killed) {
        ::kill(pid, SIGKILL);
        killed = true;
        continue;
      }
    }
    if (outputBy && !outputOpen) break;
    const auto now = Clock::now();
    if (outputBy && now >= *outputBy) break;
    // Wake at the next deadline, and at least every 20 ms to see whether
    // the shell has ended while its output stays open.
    auto wait = std::chrono::milliseconds(20);
    const auto next = outputBy ? *outputBy : killAt;
    if (next > now) wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(next - now));
    else if (!outputBy) wait = std::chrono::milliseconds(1);
    if (!outputOpen) {
      ::poll(nullptr, 0, static_cast<int>(wait.count()));
      continue;
    }
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) continue;
    const ssize_t n = ::read(out[0], chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      outputOpen = false;
      continue;
    }
    output.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  wipe(chunk, sizeof chunk);

  if (killed) return fail(Error::internal("killed after " + durationText(limits.run)));
  if (WIFSIGNALED(status)) return fail(Error::internal("signal: " + std::string(strsignal(WTERMSIG(status)))));
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
    return fail(Error::internal("exit status " + std::to_string(WEXITSTATUS(status))));
  if (outputOpen) return fail(Error::internal("its output stayed open " + durationText(limits.output) + " after it ended"));
  return output;
}

}  // namespace

std::vector<std::string> unsealCommandEnv(std::span<const std::string> entries) {
  std::vector<std::string> kept;
  for (const auto& entry : entries) {
    const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    if (name == kKeyVariable || name == "CINDERVALE_DB") continue;
    kept.push_back(entry);
  }
  return kept;
}

Result<SecretText> readUnsealKey(const std::string& path, const CommandLimits& limits) {
  const SecretText fromEnv = takeKeyVariable();
  if (!path.empty()) return readWhole(path);
  if (!fromEnv.empty()) return fromEnv;

  const char* command = std::getenv("CINDERVALE_UNSEAL_KEY_COMMAND");
  if (!command || !*command)
    return fail(Error::internal("need --unseal-key-file, CINDERVALE_UNSEAL_KEY or CINDERVALE_UNSEAL_KEY_COMMAND"));

  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  auto output = runCommand(command, unsealCommandEnv(env), limits);
  if (!output) return fail(output.error().wrap("the unseal key command failed"));
  std::size_t begin = 0, end = output->size();
  while (begin < end && isSpace((*output)[begin])) ++begin;
  while (end > begin && isSpace((*output)[end - 1])) --end;
  if (begin == end) return fail(Error::internal("the unseal key command printed nothing"));
  return output->substr(begin, end - begin);
}

}  // namespace cv::cli
