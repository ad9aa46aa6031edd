// The server's diagnostic log: lines on standard error. Failures that an
// operator must see later (audit-write failures, internal errors) carry the
// local date and time in front.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace cv {

// "YYYY/MM/DD HH:MM:SS " + text, one line on standard error.
void logTimestamped(std::string_view text);
// The text alone, one line on standard error.
void logLine(std::string_view text);

// From now on the two above write through a LogWriter on standard error, so
// that a failure met by every request writes a line a second rather than a
// line a request. Its counts still pending are written when the process
// exits. The server turns this on at its start.
void foldRepeatedLogLines();

// Writes lines to a sink, folding repeats: a line written again within
// `window` of its last writing is counted instead, and when that window is
// over one line "<line> (repeated N times)" says how many came (with the
// time of that moment in front, for a timestamped line); a line whose
// window passes without repeats is forgotten, and written at once when it
// comes again. So a line's first occurrence is never delayed, and a steady
// stream of one line writes it once per window. Counts are written by a
// thread of the writer's own, started on the first repeat, and all that are
// pending when the writer is destroyed (or flush() is called).
class LogWriter {
 public:
  using Sink = std::function<void(std::string_view line)>;  // one line, with its line feed

  explicit LogWriter(Sink sink, std::chrono::milliseconds window = std::chrono::seconds(1));
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  void write(std::string_view text, bool timestamped);
  // Writes every count pending now, whatever its window.
  void flush();

 private:
  using Clock = std::chrono::steady_clock;
  struct Recent {
    std::string text;
    bool timestamped = false;
    Clock::time_point written;  // when the line or its last count was written
    std::size_t repeats = 0;    // since then
  };

  void emit(std::string_view text, bool timestamped);  // with mu_ held
  void writeCount(Recent& recent, Clock::time_point now);  // with mu_ held
  // Writes the counts whose window is over and forgets the lines whose
  // window passed without repeats; with mu_ held.
  void expire(Clock::time_point now);
  void startCounter();  // with mu_ held
  void writeCounts();   // the thread

  const Sink sink_;
  const std::chrono::milliseconds window_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::vector<Recent> recent_;  // mu_; in the order the lines first came
  bool stop_ = false;           // mu_
  std::thread counter_;         // mu_ (started under it)
};

}  // namespace cv
