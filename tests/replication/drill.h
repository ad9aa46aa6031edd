// What the failover and pooler drills share: the real `cindervale server`
// over a PostgreSQL vault, plain HTTP clients on loopback, writers that
// record every write the server acknowledged, and the checks made after a
// drill (every acknowledged write stored with its value, the audit chain,
// the sweep lock).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/client_support.h"
#include "cli/process.h"

namespace cv::test {

using Clock = std::chrono::steady_clock;

struct Reply {
  long status = 0;  // 0: no answer (refused, cut, timed out)
  std::string body;
};

// One keep-alive HTTP connection (libcurl), a request at a time.
class Http {
 public:
  Http();
  ~Http();
  Http(const Http&) = delete;
  Http& operator=(const Http&) = delete;
  Reply request(const std::string& method, const std::string& url, const std::string& token = "",
                const std::string& body = "", std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  void* curl_;
};

// `cindervale init` on one URL and `cindervale server` on another (both
// hosts of a failover pair, or a pooler), on plain HTTP, with the metrics
// and a sweep every 200 ms; logged in as the first administrator, with the
// project "app" and its environment "dev".
class DrillServer {
 public:
  DrillServer() : port_(freePort()) {}
  ~DrillServer();
  DrillServer(const DrillServer&) = delete;
  DrillServer& operator=(const DrillServer&) = delete;

  // Fatal failures: call through ASSERT_NO_FATAL_FAILURE.
  void start(const std::string& initDsn, const std::string& serverDsn);
  // Runs only the server over an existing vault; its outcome when it ends
  // within `limit`, else nullopt (it is then still running).
  std::optional<Outcome> tryServe(const std::string& serverDsn, std::chrono::milliseconds limit);
  // `cindervale init` alone.
  void init(const std::string& initDsn);

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  const std::string& token() const { return token_; }
  std::string log();
  // A counter of GET /metrics: the sum of the lines that start with `series`.
  double metric(const std::string& series);

 private:
  uint16_t port_;
  ScratchDir dir_;
  std::unique_ptr<Child> child_;
  std::string token_;
};

// One acknowledged write: the version the server answered, for the value sent.
struct Ack {
  std::string name;
  int64_t version = 0;
  std::string value;
  Clock::time_point at;
};

// Threads that each write a secret of their own (W0, W1, ...) in app/dev over
// and over, a new value each time, until stopped; a failed write is tried
// again after a short pause. Every acknowledged write is kept.
class Writers {
 public:
  Writers(DrillServer& server, int threads);
  ~Writers() { stop(); }
  void stop();
  std::vector<Ack> acks();
  std::size_t ackCount();
  // The first acknowledgement after `t`, if any.
  std::optional<Clock::time_point> firstAckAfter(Clock::time_point t);
  int failures() const { return failures_; }

 private:
  DrillServer& server_;
  std::atomic<bool> stop_{false};
  std::atomic<int> failures_{0};
  std::mutex mu_;
  std::vector<Ack> acks_;  // guarded by mu_
  std::vector<std::thread> threads_;
};

// GET /v1/health every 25 ms until stopped, each answer kept with the time
// its request was sent.
class HealthWatch {
 public:
  struct Answer {
    Clock::time_point sent;
    long status = 0;  // 0: no answer
  };
  explicit HealthWatch(DrillServer& server);
  ~HealthWatch() { stop(); }
  void stop();
  std::vector<Answer> answers();
  // How often each status came.
  std::string summary();

 private:
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Answer> answers_;  // guarded by mu_
  std::thread thread_;
};

// Waits up to `limit` for `done` to hold.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));

// The acknowledged writes whose version does not hold the value that was
// acknowledged for it (read back through the server), or is gone.
std::vector<Ack> missingWrites(DrillServer& server, const std::vector<Ack>& acks);

// The audit chain as the server verifies it: fails the test unless it is intact.
void expectChainIntact(DrillServer& server);

// The server sweeps under its session lock on the database named by `dsn`:
// its sweeps run; while this test holds the lock there, they are skipped;
// once it lets go, they run again.
void expectSweepLockOn(DrillServer& server, const std::string& dsn);

}  // namespace cv::test
