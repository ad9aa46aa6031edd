// The progress line, written to a real pseudo-terminal and read back from
// its other end: when it is shown at all, how often it is redrawn, and how
// it ends. The time is the test's own.
#include "cli/progress.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <vector>
#include <string>

#include <gtest/gtest.h>

namespace cv::cli {
namespace {

using namespace std::chrono_literals;

// A terminal pair without line discipline translations, `columns` wide.
class Terminal {
 public:
  explicit Terminal(unsigned short columns = 80) {
    termios raw{};
    ::cfmakeraw(&raw);
    winsize size{.ws_row = 24, .ws_col = columns, .ws_xpixel = 0, .ws_ypixel = 0};
    if (::openpty(&master_, &slave_, nullptr, &raw, &size) != 0) master_ = slave_ = -1;
  }
  ~Terminal() {
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
  }
  bool ok() const { return master_ >= 0; }
  int fd() const { return slave_; }
  // Everything written to the terminal since the last call.
  std::string screen() {
    std::string out;
    pollfd p{master_, POLLIN, 0};
    while (::poll(&p, 1, 50) > 0) {
      char buf[4096];
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int master_ = -1, slave_ = -1;
};

// TERM as the test sets it, put back afterwards.
class TermVariable {
 public:
  explicit TermVariable(std::optional<std::string> value) {
    if (const char* was = std::getenv("TERM")) saved_ = was;
    set(value);
  }
  ~TermVariable() { set(saved_); }

 private:
  static void set(const std::optional<std::string>& value) {
    if (value) ::setenv("TERM", value->c_str(), 1);
    else ::unsetenv("TERM");
  }
  std::optional<std::string> saved_;
};

class ProgressLine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!terminal_.ok()) GTEST_SKIP() << "no pseudo-terminal";
  }
  Progress::Options options(int fd) {
    return {.fd = fd, .delay = 700ms, .interval = 100ms, .now = [this] { return now_; }};
  }
  Progress::Clock::time_point now_{};
  Terminal terminal_;
  TermVariable term_{"xterm"};
};

// Only a terminal whose TERM is not "dumb" sees anything; scripts whose
// standard error is a pipe or a file see nothing at all.
TEST_F(ProgressLine, ShownOnlyOnATerminalThatIsNotDumb) {
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  struct Case {
    const char* name;
    int fd;
    std::optional<std::string> term;
    std::string seen;  // on the terminal, or in the pipe
  };
  const std::string line = "\rimporting: 3 of 3 secrets (100%)";
  const Case cases[] = {
      {"terminal", terminal_.fd(), "xterm-256color", line + line + "\n"},
      {"terminal, TERM unset", terminal_.fd(), std::nullopt, line + line + "\n"},
      {"dumb terminal", terminal_.fd(), "dumb", ""},
      {"pipe", pipeEnds[1], "xterm", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TermVariable term(c.term);
    {
      Progress progress("importing", "secrets", options(c.fd));
      EXPECT_EQ(progress.shown(), !c.seen.empty());
      now_ += 1s;
      progress.update(3, 3);
      progress.finish(3, 3);
    }
    if (c.fd == terminal_.fd()) {
      EXPECT_EQ(terminal_.screen(), c.seen);
    } else {
      ::close(pipeEnds[1]);
      char buf[64];
      EXPECT_EQ(::read(pipeEnds[0], buf, sizeof buf), 0);
    }
  }
  ::close(pipeEnds[0]);
}

// A run shorter than the delay stays quiet, to its end.
TEST_F(ProgressLine, QuickRunsShowNothing) {
  {
    Progress progress("copying", "pages", options(terminal_.fd()));
    for (int i = 1; i <= 60; ++i) {
      now_ += 10ms;
      progress.update(i, 60);
    }
    progress.finish(60, 60);
  }
  EXPECT_EQ(terminal_.screen(), "");
}

// Updated every millisecond for three seconds, the line is redrawn at most
// once per interval once the delay is over, and ends on the final count
// and a newline. The count is the milliseconds passed, so each line drawn
// tells when it was.
TEST_F(ProgressLine, RedrawnAtMostTenTimesASecond) {
  {
    Progress progress("importing", "secrets", options(terminal_.fd()));
    for (int i = 1; i <= 3000; ++i) {
      now_ += 1ms;
      progress.update(i, 3001);
    }
    progress.finish(3001, 3001);
  }
  const std::string screen = terminal_.screen();
  ASSERT_TRUE(screen.ends_with("\rimporting: 3001 of 3001 secrets (100%)\n")) << screen;
  std::vector<int> drawnAt;
  for (std::size_t at = screen.find("\rimporting: "); at != std::string::npos;
       at = screen.find("\rimporting: ", at + 1))
    drawnAt.push_back(std::atoi(screen.c_str() + at + 12));
  drawnAt.pop_back();  // the final line
  ASSERT_FALSE(drawnAt.empty()) << screen;
  EXPECT_GE(drawnAt.front(), 700);
  for (std::size_t i = 1; i < drawnAt.size(); ++i) EXPECT_GE(drawnAt[i] - drawnAt[i - 1], 100) << screen;
  EXPECT_GE(drawnAt.size(), 20u) << screen;
}

// A count without a total, a line shorter than the one before (its rest is
// blanked), a terminal narrower than the line, and a command that ends
// without finishing (the line is ended, its last count kept).
TEST_F(ProgressLine, TheLineAsDrawn) {
  {
    Progress progress("checking", "entries", options(terminal_.fd()));
    now_ += 1s;
    progress.update(4096, 0);
    now_ += 1s;
    progress.update(8192, 0);
  }
  EXPECT_EQ(terminal_.screen(), "\rchecking: 4096 entries\rchecking: 8192 entries\n");

  {
    Progress progress("copying", "pages", options(terminal_.fd()));
    now_ += 1s;
    progress.update(10000, 20000);
    now_ += 1s;
    progress.update(5, 20000);  // the snapshot began again
    progress.finish(20000, 20000);
  }
  EXPECT_EQ(terminal_.screen(),
            "\rcopying: 10000 of 20000 pages (50%)"
            "\rcopying: 5 of 20000 pages (0%)     "
            "\rcopying: 20000 of 20000 pages (100%)\n");

  Terminal narrow(20);
  ASSERT_TRUE(narrow.ok());
  {
    Progress progress("importing", "secrets", options(narrow.fd()));
    now_ += 1s;
    progress.update(1, 2);
    progress.finish(2, 2);
  }
  EXPECT_EQ(narrow.screen(), "\rimporting: 1 of 2 s\rimporting: 2 of 2 s\n");
}

// Counts read from a file anyone wrote may be anything: the share stays
// between 0 and 100.
TEST_F(ProgressLine, ExtremeCounts) {
  {
    Progress progress("checking", "entries", options(terminal_.fd()));
    now_ += 1s;
    progress.update(INT64_MAX, 3);
    now_ += 1s;
    progress.update(-5, INT64_MAX);
  }
  EXPECT_EQ(terminal_.screen(),
            "\rchecking: 9223372036854775807 of 3 entries (100%)"
            "\rchecking: -5 of 9223372036854775807 entries (0%) \n");
}

}  // namespace
}  // namespace cv::cli
