// The metrics exposition: what promtool accepts, and counters that move.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "metrics/metrics.h"

namespace cv::metrics {
namespace {

// promtool's verdict on a text, with its output.
std::pair<int, std::string> promtool(const std::string& text) {
  // The process id in the name keeps test programs that run at the same time from overwriting each
  // other's text.
  const auto path = std::filesystem::temp_directory_path() / ("cv-metrics-" + std::to_string(::getpid()));
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the shell opens it for promtool.
  std::ofstream(path) << text;
  std::string output;
  // popen reads standard output only, so 2>&1 is what brings promtool's complaints into the
  // returned text.
  std::FILE* p = ::popen(("promtool check metrics < " + path.string() + " 2>&1").c_str(), "r");
  if (p == nullptr) return {-1, "cannot run promtool"};
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) output += buf;
  const int status = ::pclose(p);
  std::filesystem::remove(path);
  // pclose gives a wait status, not an exit code; WEXITSTATUS takes the code out. A shell that
  // cannot find promtool exits with 127, so a missing tool also fails the check for 0.
  return {WEXITSTATUS(status), output};
}

TEST(Metrics, ExpositionPassesPromtool) {
  Registry r;
  r.requests.inc({"GET", "/v1/projects/{project}/envs/{env}/secrets/{name}", "200"});
  r.requests.inc({"GET", "unmatched", "404"}, 3);
  r.latency.observe({"/v1/health"}, 0.0007);
  r.latency.observe({"/v1/health"}, 20);
  r.connections.add(2);
  r.handshakes.inc({"X25519MLKEM768"});
  r.auditEntries.inc({"ok"});
  // This counter has no labels, so its list of label values is empty.
  r.checkpoints.inc({});
  r.sweeps.inc({"ok"});
  const std::string text = r.render();
  const auto [status, output] = promtool(text);
  EXPECT_EQ(status, 0) << output << "\n" << text;
  // Checked apart from the exit status, so that a warning printed along with status 0 fails the
  // test too.
  EXPECT_EQ(output.find("WARN"), std::string::npos) << output;
}

// Histogram buckets are cumulative: each counts the observations at or below its bound. Of 0.0001,
// 0.003 and 60, the 0.0005 bucket holds one, the 0.005 bucket two, the 10 bucket still two, and
// +Inf all three, which must equal the _count line.
TEST(Metrics, CountersAndHistogramsAddUp) {
  Registry r;
  for (int i = 0; i < 5; ++i) r.requests.inc({"PUT", "/v1/x", "200"});
  r.latency.observe({"/v1/x"}, 0.003);   // le 0.005
  r.latency.observe({"/v1/x"}, 0.0001);  // le 0.0005
  r.latency.observe({"/v1/x"}, 60);      // +Inf only
  // The route holds a raw quote, backslash and newline. The text format needs them escaped, since
  // a raw newline would end the sample line early.
  r.requests.inc({"PUT", "a\"b\\c\nd", "500"});
  const std::string text = r.render();
  EXPECT_NE(text.find("cindervale_http_requests_total{method=\"PUT\",route=\"/v1/x\",status=\"200\"} 5\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("route=\"a\\\"b\\\\c\\nd\""), std::string::npos) << text;
  EXPECT_NE(text.find("cindervale_http_request_duration_seconds_bucket{route=\"/v1/x\",le=\"0.0005\"} 1\n"),
            std::string::npos);
  EXPECT_NE(text.find("cindervale_http_request_duration_seconds_bucket{route=\"/v1/x\",le=\"0.005\"} 2\n"),
            std::string::npos);
  EXPECT_NE(text.find("cindervale_http_request_duration_seconds_bucket{route=\"/v1/x\",le=\"10\"} 2\n"),
            std::string::npos);
  EXPECT_NE(text.find("cindervale_http_request_duration_seconds_bucket{route=\"/v1/x\",le=\"+Inf\"} 3\n"),
            std::string::npos);
  EXPECT_NE(text.find("cindervale_http_request_duration_seconds_count{route=\"/v1/x\"} 3\n"), std::string::npos);
  // Nothing here touches the checkpoint counter, yet its line must be present with 0.
  EXPECT_NE(text.find("cindervale_audit_checkpoints_total 0\n"), std::string::npos);
}

// Series are found without a lock while the family's index has room and
// under it beyond: threads that add and count the same series at once, more
// of them than the index holds, lose no count and make no series twice.
TEST(Metrics, ConcurrentCountsAddUpPastTheIndex) {
  CounterFamily family("cv_test_total", "test", {"route"}, 8);  // six series found without the lock
  // With six series found without the lock, the other fourteen of the 20 take the locked path.
  // Each series gets 8 * 200 = 1600 counts.
  constexpr int kThreads = 8, kSeries = 20, kRounds = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&family] {
      for (int k = 0; k < kRounds; ++k)
        for (int i = 0; i < kSeries; ++i) family.inc({"/r" + std::to_string(i)});
    });
  for (auto& t : threads) t.join();
  std::string text;
  family.render(text);
  for (int i = 0; i < kSeries; ++i) {
    // The closing quote keeps /r1 from matching /r10, and the newline keeps 1600 from matching a
    // longer number.
    const std::string line = "cv_test_total{route=\"/r" + std::to_string(i) + "\"} " + std::to_string(kThreads * kRounds) + "\n";
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
  std::size_t series = 0;
  // The leading newline and the brace restrict matches to sample lines, leaving out the family's
  // comment lines. A series made twice would raise this count above 20 even if one of its lines
  // had the right total.
  for (std::size_t at = 0; (at = text.find("\ncv_test_total{", at)) != std::string::npos; ++at) ++series;
  EXPECT_EQ(series, std::size_t{kSeries}) << text;
}

}  // namespace
}  // namespace cv::metrics
