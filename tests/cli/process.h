// Running the real executable from tests: one-shot runs with their output,
// and long-running children (the server) whose standard error is read line
// by line while they run.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace cv::test {

// Changes to the test's own environment for the child: a value sets the
// variable, nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

struct Outcome {
  int status = -1;  // the exit status; 128 + N when ended by signal N
  std::string out;
  std::string err;
};

// Runs `program args...` to its end (killed after `limit`), stdin empty.
Outcome runProgram(const std::string& program, const std::vector<std::string>& args, const EnvChanges& env = {},
                   std::chrono::milliseconds limit = std::chrono::seconds(60));

// Runs like runProgram, but with standard error on a pseudo-terminal
// `columns` wide that passes bytes through as written (no newline
// translation): `err` holds what the terminal received. Nullopt when the
// system has no pseudo-terminal to give.
std::optional<Outcome> runOnTerminal(const std::string& program, const std::vector<std::string>& args,
                                     const EnvChanges& env = {}, unsigned short columns = 200,
                                     std::chrono::milliseconds limit = std::chrono::seconds(60));

class Child {
 public:
  Child(const std::string& program, const std::vector<std::string>& args, const EnvChanges& env = {});
  ~Child();  // kills the child if it still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Reads standard error until a line holding `text` arrives (true), or the
  // child closes it or the time is up (false). Every line read is kept.
  bool waitForLine(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // The standard error lines read so far.
  const std::vector<std::string>& lines() const { return lines_; }
  // Reads whatever standard error holds without waiting long.
  void drain(std::chrono::milliseconds limit = std::chrono::milliseconds(200));
  void signal(int sig);
  // Waits for the exit (killing the child after `limit`) and returns the
  // status as Outcome::status does; standard error is read to its end.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  enum class Read { data, quiet, closed };
  Read readSome(std::chrono::milliseconds limit);

  pid_t pid_ = -1;
  int err_ = -1;
  std::string partial_;
  std::vector<std::string> lines_;
  std::optional<int> status_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
uint16_t freePort();

}  // namespace cv::test
