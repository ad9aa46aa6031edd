/*
 * Runs programs as child processes and gathers what they print and how they end. runProgram and
 * runOnTerminal start a child through spawn, close their copies of its ends and let collect read
 * until both streams end or the time limit passes. Child instead keeps a program running while the
 * caller waits for lines on its stderr, signals it or waits for its exit. Its methods share one
 * descriptor, a line buffer and status_, and once status_ is set the pid has been reaped and must
 * not be used again.
 */
#include "cli/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace cv::test {
namespace {

using Clock = std::chrono::steady_clock;

// A name in the changes is first left out of the inherited entries, so it cannot occur twice; it
// is then added only if it has a value. A set to "1" and B without a value give A=1 and no B.
std::vector<std::string> childEnvironment(const EnvChanges& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (!changes.contains(entry.substr(0, entry.find('=')))) env.push_back(entry);
  }
  for (const auto& [name, value] : changes)
    if (value) env.push_back(name + "=" + *value);
  return env;
}

// Starts the program with stdin from /dev/null and the given pipe ends as
// stdout (-1: /dev/null) and stderr.
pid_t spawn(const std::string& program, const std::vector<std::string>& args, const EnvChanges& changes, int out,
            int err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The copy made by dup2 stays open across exec, while the callers' own descriptors are
  // close-on-exec. The child thus starts with just 0, 1 and 2 from here.
  if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, 1);
  else posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err, 2);
  // A child of its own process group, so a signal to the test's group
  // never reaches it by accident.
  posix_spawnattr_t attrs;
  posix_spawnattr_init(&attrs);
  posix_spawnattr_setflags(&attrs, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attrs, 0);

  // argvText and envText own the characters that the pointer arrays refer to. They must be
  // complete before the pointers are taken, since growth can move the strings, and must live until
  // posix_spawn returns.
  std::vector<std::string> argvText{program};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envText = childEnvironment(changes);
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  // The path is used as given, without a search of PATH. Errors come back as the return value and
  // not in errno.
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attrs, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attrs);
  if (rc != 0) throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
  return pid;
}

// Follows the shell's convention: exit code 3 stays 3, death by SIGKILL (9) becomes 137.
int statusOf(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw); }

// Reads the child's standard output and error from `out` and `err` to
// their ends (or kills it at `limit`), closes them and waits for it.
Outcome collect(pid_t pid, int out, int err, std::chrono::milliseconds limit) {
  Outcome result;
  const auto deadline = Clock::now() + limit;
  // Both streams are polled together; reading one to its end first could block a child that has
  // filled the other.
  pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
  std::string* into[2] = {&result.out, &result.err};
  int open = 2;
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    // A timeout or an interrupted poll goes back to the top, where the time left is worked out
    // again.
    if (poll(fds, 2, static_cast<int>(left)) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // A closed stream has fd -1, which poll skips. A hang-up is still read, because data may be
      // left before the end.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        into[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        // The end of a pipe, or a terminal whose other side every process
        // has closed (EIO).
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int raw = 0;
  // Reaps the child in either case, after its normal end or after the kill above.
  waitpid(pid, &raw, 0);
  result.status = statusOf(raw);
  return result;
}

}  // namespace

Outcome runProgram(const std::string& program, const std::vector<std::string>& args, const EnvChanges& env,
                   std::chrono::milliseconds limit) {
  int out[2], err[2];
  // Close-on-exec keeps children started elsewhere from inheriting a write end, which would hold
  // back the end of the stream.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const pid_t pid = spawn(program, args, env, out[1], err[1]);
  // While this process holds the write ends, the reads in collect would never see the end.
  close(out[1]);
  close(err[1]);
  return collect(pid, out[0], err[0], limit);
}

std::optional<Outcome> runOnTerminal(const std::string& program, const std::vector<std::string>& args,
                                     const EnvChanges& env, unsigned short columns, std::chrono::milliseconds limit) {
  // Raw mode passes output through unchanged, so a newline is not turned into a carriage return
  // and newline.
  termios raw{};
  cfmakeraw(&raw);
  winsize size{.ws_row = 24, .ws_col = columns, .ws_xpixel = 0, .ws_ypixel = 0};
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, &raw, &size) != 0) return std::nullopt;
  fcntl(master, F_SETFD, FD_CLOEXEC);
  fcntl(slave, F_SETFD, FD_CLOEXEC);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // Only stderr is the terminal; stdout remains a pipe, and what the terminal receives ends up in
  // Outcome::err.
  const pid_t pid = spawn(program, args, env, out[1], slave);
  close(out[1]);
  close(slave);
  return collect(pid, out[0], master, limit);
}

// The child's stdout goes to /dev/null; only stderr is kept for the line methods.
Child::Child(const std::string& program, const std::vector<std::string>& args, const EnvChanges& env) {
  int err[2];
  if (pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_ = spawn(program, args, env, -1, err[1]);
  close(err[1]);
  err_ = err[0];
}

// Without a stored status the child has not been reaped, so it is killed and waited for to leave
// no zombie.
Child::~Child() {
  if (!status_) {
    kill(pid_, SIGKILL);
    int raw = 0;
    waitpid(pid_, &raw, 0);
  }
  if (err_ >= 0) close(err_);
}

Child::Read Child::readSome(std::chrono::milliseconds limit) {
  if (err_ < 0) return Read::closed;
  pollfd p{err_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return Read::quiet;
  char buf[4096];
  const ssize_t n = read(err_, buf, sizeof buf);
  if (n <= 0) {
    close(err_);
    err_ = -1;
    // A last line without a newline still counts as a line.
    if (!partial_.empty()) lines_.push_back(std::move(partial_));
    partial_.clear();
    return Read::closed;
  }
  partial_.append(buf, static_cast<std::size_t>(n));
  // The rest after the last newline waits for the next read: "ab" followed by "c\nd" yields the
  // line "abc" and keeps "d".
  for (std::size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
    lines_.push_back(partial_.substr(0, nl));
    partial_.erase(0, nl + 1);
  }
  return Read::data;
}

// The search starts at the first line ever read, so text printed before the call is found too.
bool Child::waitForLine(const std::string& text, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (std::size_t seen = 0;; ++seen) {
    while (seen == lines_.size()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0 || readSome(left) == Read::closed) {
        // The read that found the end may have added the unfinished last line, so the remaining
        // lines are checked once more.
        for (; seen < lines_.size(); ++seen)
          if (lines_[seen].find(text) != std::string::npos) return true;
        return false;
      }
    }
    if (lines_[seen].find(text) != std::string::npos) return true;
  }
}

void Child::drain(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline && readSome(std::chrono::milliseconds(20)) != Read::closed) {
  }
}

void Child::signal(int sig) {
  if (!status_) kill(pid_, sig);
}

int Child::wait(std::chrono::milliseconds limit) {
  if (status_) return *status_;
  const auto deadline = Clock::now() + limit;
  int raw = 0;
  while (waitpid(pid_, &raw, WNOHANG) == 0) {
    if (Clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &raw, 0);
      break;
    }
    // Reading between the checks keeps the child from blocking on a full pipe. Once stderr is
    // closed readSome returns at once, and the sleep prevents a busy loop.
    if (readSome(std::chrono::milliseconds(20)) == Read::closed) usleep(20'000);
  }
  // Output may still be in the pipe after the exit; the limit matters when another process keeps
  // the write end open.
  drain(std::chrono::milliseconds(500));
  status_ = statusOf(raw);
  return *status_;
}

// Binding to port 0 lets the kernel choose, getsockname tells the choice, and closing the socket
// frees the port for the program that is to use it.
uint16_t freePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("no free port");
  close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace cv::test
