/*
 * Puts log lines on standard error, directly at first and through one process-wide LogWriter once
 * folding is on. write() settles expired entries, then either counts the text against a remembered
 * line or emits it. The counting thread sleeps until the earliest window with repeats ends, then
 * settles entries through the same expire(). One mutex guards the remembered lines, and the sink
 * runs with it held, so a sink must not log through its own writer.
 */
#include "common/log.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>

namespace cv {

namespace {

// Lines remembered at once; past that a new line is written as it comes.
constexpr std::size_t kRemembered = 64;

std::string stamped(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line = stamp;
  line.append(text);
  return line;
}

void toStandardError(std::string_view line) { std::fwrite(line.data(), 1, line.size(), stderr); }

std::string withLineFeed(std::string line) {
  line += '\n';
  return line;
}

// Set once by foldRepeatedLogLines and never freed: lines may be logged
// until the process ends.
std::atomic<LogWriter*> folding = nullptr;

}  // namespace

void logTimestamped(std::string_view text) {
  if (LogWriter* writer = folding.load()) return writer->write(text, true);
  toStandardError(withLineFeed(stamped(text)));
}

void logLine(std::string_view text) {
  if (LogWriter* writer = folding.load()) return writer->write(text, false);
  toStandardError(withLineFeed(std::string(text)));
}

void foldRepeatedLogLines() {
  static std::once_flag once;
  std::call_once(once, [] {
    folding = new LogWriter(toStandardError);
    // The writer is not destroyed, so its destructor cannot write the last counts; this exit
    // handler does.
    std::atexit([] { folding.load()->flush(); });
  });
}

LogWriter::LogWriter(Sink sink, std::chrono::milliseconds window) : sink_(std::move(sink)), window_(window) {}

LogWriter::~LogWriter() {
  {
    // Set under the mutex so that the thread cannot miss it between testing stop_ and going to
    // sleep. The lock ends before the join, since the thread needs the mutex to leave its wait.
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (counter_.joinable()) counter_.join();
  flush();
}

void LogWriter::write(std::string_view text, bool timestamped) {
  std::lock_guard lock(mu_);
  const Clock::time_point now = Clock::now();
  expire(now);
  const auto same = std::find_if(recent_.begin(), recent_.end(), [&](const Recent& r) {
    return r.timestamped == timestamped && r.text == text;
  });
  if (same != recent_.end()) {
    // Only the first repeat sets a deadline, so only it wakes the thread; later ones just raise
    // the count.
    if (same->repeats++ == 0) {
      if (!counter_.joinable() && !stop_) startCounter();
      wake_.notify_all();
    }
    return;
  }
  if (recent_.size() < kRemembered) recent_.push_back({std::string(text), timestamped, now, 0});
  emit(text, timestamped);
}

void LogWriter::flush() {
  std::lock_guard lock(mu_);
  const Clock::time_point now = Clock::now();
  for (Recent& r : recent_)
    if (r.repeats > 0) writeCount(r, now);
}

void LogWriter::emit(std::string_view text, bool timestamped) {
  sink_(withLineFeed(timestamped ? stamped(text) : std::string(text)));
}

void LogWriter::writeCount(Recent& recent, Clock::time_point now) {
  emit(recent.text + " (repeated " + std::to_string(recent.repeats) + (recent.repeats == 1 ? " time)" : " times)"),
       recent.timestamped);
  // The count opens a new window: a line written at 0 s and then repeated three times is counted
  // at about 1 s, and further repeats at about 2 s.
  recent.written = now;
  recent.repeats = 0;
}

void LogWriter::expire(Clock::time_point now) {
  std::erase_if(recent_, [&](Recent& r) {
    if (now - r.written < window_) return false;
    if (r.repeats == 0) return true;
    writeCount(r, now);
    return false;
  });
}

void LogWriter::startCounter() {
  // With every signal blocked, which the thread inherits: signals are for
  // the threads that wait for them.
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &before);
  counter_ = std::thread([this] { writeCounts(); });
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

void LogWriter::writeCounts() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    // Worked out afresh after each wake, so a spurious one does no harm.
    std::optional<Clock::time_point> due;
    for (const Recent& r : recent_)
      if (r.repeats > 0 && (!due || r.written + window_ < *due)) due = r.written + window_;
    if (due)
      wake_.wait_until(lock, *due);
    else
      wake_.wait(lock);
    expire(Clock::now());
  }
}

}  // namespace cv
