// The progress of a long command on a terminal: one line, "copying: 1200 of
// 5000 pages (24%)", redrawn in place with a carriage return. It is shown
// only when its descriptor (standard error) is a terminal and TERM is not
// "dumb", and only once the work has taken longer than a short delay, so
// that scripts, redirected output and quick runs see nothing at all. It is
// redrawn at most once per interval, however often it is updated, and never
// wider than the terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace cv::cli {

class Progress {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    int fd = 2;
    std::chrono::milliseconds delay{700};
    std::chrono::milliseconds interval{100};
    // Where the time comes from; Clock::now when empty.
    std::function<Clock::time_point()> now;
  };

  // `label` ("copying") and `unit` ("pages") as the line shows them. The
  // delay runs from here.
  Progress(std::string label, std::string unit, Options options);
  // The commands' line: on standard error, with the default timing (tests
  // of the executable shorten the delay with the undocumented
  // CINDERVALE_TEST_PROGRESS_DELAY, a duration such as 0s).
  Progress(std::string label, std::string unit);
  // A line still shown is ended with a newline, the last count left on it.
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Whether anything can be shown at all: the descriptor is a terminal and
  // TERM is not "dumb". When false, updates cost a test of this flag.
  bool shown() const { return terminal_; }

  // `done` of `total`; a total of 0 or less is unknown, and the line then
  // gives the count alone.
  void update(int64_t done, int64_t total);
  // The work is over: a line already shown is redrawn with `done` of
  // `total` and ended with a newline; none is started.
  void finish(int64_t done, int64_t total);

 private:
  Clock::time_point now() const;
  void draw(int64_t done, int64_t total);
  void write(const std::string& text);

  std::string label_, unit_;
  Options options_;
  bool terminal_ = false;
  std::size_t columns_ = 0;  // the terminal's width; 0 when it does not say
  Clock::time_point start_, drawn_;
  bool open_ = false;  // a line is shown and not yet ended
  std::size_t width_ = 0;  // of the line last drawn
};

}  // namespace cv::cli
