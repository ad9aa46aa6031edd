#include "cli/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "common/text.h"

namespace cv::cli {
namespace {

bool onTerminal(int fd) {
  if (::isatty(fd) != 1) return false;
  const char* term = std::getenv("TERM");
  return term == nullptr || std::strcmp(term, "dumb") != 0;
}

std::size_t terminalColumns(int fd) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

// The share done in whole percent, 0 to 100; computed in floating point
// since the counts may come from a file anyone wrote and be near the
// limits of int64_t.
int percent(int64_t done, int64_t total) {
  const double share = 100.0 * static_cast<double>(done) / static_cast<double>(total);
  return static_cast<int>(std::clamp(share, 0.0, 100.0));
}

Progress::Options commandOptions() {
  Progress::Options options;
  if (const char* text = std::getenv("CINDERVALE_TEST_PROGRESS_DELAY"))
    if (auto d = parseDuration(text); d && *d >= 0)
      options.delay = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(*d));
  return options;
}

}  // namespace

Progress::Progress(std::string label, std::string unit)
    : Progress(std::move(label), std::move(unit), commandOptions()) {}

Progress::Progress(std::string label, std::string unit, Options options)
    : label_(std::move(label)), unit_(std::move(unit)), options_(std::move(options)) {
  terminal_ = onTerminal(options_.fd);
  if (terminal_) columns_ = terminalColumns(options_.fd);
  start_ = now();
}

Progress::~Progress() {
  if (open_) write("\n");
}

Progress::Clock::time_point Progress::now() const { return options_.now ? options_.now() : Clock::now(); }

void Progress::update(int64_t done, int64_t total) {
  if (!terminal_) return;
  const auto at = now();
  if (at - start_ < options_.delay) return;
  if (open_ && at - drawn_ < options_.interval) return;
  drawn_ = at;
  draw(done, total);
}

void Progress::finish(int64_t done, int64_t total) {
  if (!terminal_ || !open_) return;
  draw(done, total);
  write("\n");
  open_ = false;
}

void Progress::draw(int64_t done, int64_t total) {
  std::string line = total > 0 ? fmt::format("{}: {} of {} {} ({}%)", label_, done, total, unit_, percent(done, total))
                               : fmt::format("{}: {} {}", label_, done, unit_);
  // The last column is left free: writing into it wraps some terminals to
  // the next row, where the carriage return would no longer reach the line.
  if (columns_ > 1 && line.size() > columns_ - 1) line.resize(columns_ - 1);
  const std::size_t width = line.size();
  // Spaces over what a longer line before left behind.
  if (width < width_) line.append(width_ - width, ' ');
  width_ = width;
  write("\r" + line);
  open_ = true;
}

void Progress::write(const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = ::write(options_.fd, text.data() + sent, text.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The terminal has gone: nothing more is drawn.
      terminal_ = false;
      open_ = false;
      return;
    }
    sent += static_cast<std::size_t>(n);
  }
}

}  // namespace cv::cli
