// The log writer's folding of repeated lines, into a sink that keeps them.
#include "common/log.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cv {
namespace {

using namespace std::chrono_literals;

// The lines a writer wrote, without their line feeds.
class Lines {
 public:
  LogWriter::Sink sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu_);
      EXPECT_TRUE(line.ends_with('\n'));
      lines_.emplace_back(line.substr(0, line.size() - 1));
    };
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Waits up to 5 s for at least `n` lines.
  std::vector<std::string> atLeast(std::size_t n) {
    for (int i = 0; i < 500 && get().size() < n; ++i) std::this_thread::sleep_for(10ms);
    return get();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// How many writes the lines of `text` stand for: one for the line, N for
// "<text> (repeated N times)".
std::size_t writesOf(const std::vector<std::string>& lines, const std::string& text) {
  std::size_t n = 0;
  for (const std::string& line : lines) {
    if (line == text) ++n;
    if (line.starts_with(text + " (repeated ")) n += std::stoul(line.substr(text.size() + 11));
  }
  return n;
}

// Whether the line begins with "YYYY/MM/DD HH:MM:SS ".
bool stamped(const std::string& line) {
  const std::string digits = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < digits.size()) return false;
  for (std::size_t i = 0; i < digits.size(); ++i)
    if (digits[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != digits[i]) return false;
  return true;
}

TEST(LogWriter, RepeatsWithinTheWindowBecomeOneCount) {
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    std::vector<std::string> lines;  // once the writer is gone
  };
  const Case cases[] = {
      {"one line", {"x"}, {"x"}},
      {"a repeat", {"x", "x"}, {"x", "x (repeated 1 time)"}},
      {"many repeats", {"x", "x", "x", "x"}, {"x", "x (repeated 3 times)"}},
      {"two lines taking turns",
       {"x", "y", "x", "y", "x"},
       {"x", "y", "x (repeated 2 times)", "y (repeated 1 time)"}},
      {"lines that differ only at the end", {"ab", "abc", "ab"}, {"ab", "abc", "ab (repeated 1 time)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lines lines;
    {
      LogWriter writer(lines.sink(), 1h);
      for (const std::string& w : c.writes) writer.write(w, false);
      // Every first occurrence is out at once, no count yet.
      std::vector<std::string> firsts;
      for (const std::string& line : c.lines)
        if (line.find(" (repeated ") == std::string::npos) firsts.push_back(line);
      EXPECT_EQ(lines.get(), firsts);
    }
    EXPECT_EQ(lines.get(), c.lines);
  }
}

TEST(LogWriter, CountsComeWhenTheWindowIsOver) {
  Lines lines;
  LogWriter writer(lines.sink(), 300ms);
  for (int i = 0; i < 5; ++i) writer.write("store down", false);
  EXPECT_EQ(lines.atLeast(2), (std::vector<std::string>{"store down", "store down (repeated 4 times)"}));
}

TEST(LogWriter, ALineWhoseWindowPassedIsWrittenAtOnce) {
  Lines lines;
  LogWriter writer(lines.sink(), 50ms);
  writer.write("x", false);
  std::this_thread::sleep_for(200ms);
  writer.write("x", false);
  EXPECT_EQ(lines.get(), (std::vector<std::string>{"x", "x"}));
}

TEST(LogWriter, AStreamOfOneLineWritesItOncePerWindow) {
  Lines lines;
  const auto start = std::chrono::steady_clock::now();
  std::size_t windows = 0;
  {
    LogWriter writer(lines.sink(), 100ms);
    for (int i = 0; i < 400; ++i) {
      writer.write("cannot reach the database", true);
      std::this_thread::sleep_for(1ms);
    }
    windows = static_cast<std::size_t>((std::chrono::steady_clock::now() - start) / 100ms);
  }
  const std::vector<std::string> got = lines.get();
  EXPECT_LE(got.size(), windows + 2);
  std::vector<std::string> texts;  // without the date and time
  for (const std::string& line : got) {
    EXPECT_TRUE(stamped(line)) << line;
    texts.push_back(line.substr(20));
  }
  // Every write is in a line or a count.
  EXPECT_EQ(writesOf(texts, "cannot reach the database"), 400u);
}

TEST(LogWriter, FlushWritesThePendingCounts) {
  Lines lines;
  LogWriter writer(lines.sink(), 1h);
  writer.write("x", true);
  writer.write("x", true);
  writer.flush();
  const std::vector<std::string> got = lines.get();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(stamped(got[1])) << got[1];
  EXPECT_EQ(got[1].substr(20), "x (repeated 1 time)");
}

}  // namespace
}  // namespace cv
