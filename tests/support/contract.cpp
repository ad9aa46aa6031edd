/*
 * Appends each answer as a JSON line to a file named after the process id, and keeps one copy of
 * the API description beside it; with CINDERVALE_CONTRACT_DIR unset or empty, both calls return
 * without doing anything.
 */
#include "support/contract.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace cv::test {

namespace {

const char* folder() {
  const char* dir = std::getenv("CINDERVALE_CONTRACT_DIR");
  return dir != nullptr && *dir != '\0' ? dir : nullptr;
}

std::mutex recordMutex;

}  // namespace

bool recordingAnswers() { return folder() != nullptr; }

void recordAnswer(const RecordedAnswer& answer) {
  const char* dir = folder();
  if (dir == nullptr) return;
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const boost::json::object line{
      {"test", test ? std::string(test->test_suite_name()) + "." + test->name() : std::string()},
      {"method", answer.method},
      {"target", answer.target},
      {"status", answer.status},
      {"contentType", answer.contentType},
      {"contentEncoding", answer.contentEncoding},
      {"body", answer.body},
      {"requestBody", answer.requestBody},
  };
  const std::lock_guard lock(recordMutex);
  // Opened at the first answer and kept for the life of the process, so a later change of the
  // variable does not move it. The lock keeps lines from several threads whole, and the flush
  // leaves them on disk if the test crashes.
  static std::ofstream out(std::filesystem::path(dir) / (std::to_string(::getpid()) + ".jsonl"), std::ios::app);
  out << boost::json::serialize(line) << '\n' << std::flush;
}

void recordDescription(std::string_view description) {
  const char* dir = folder();
  if (dir == nullptr) return;
  const std::filesystem::path file = std::filesystem::path(dir) / "openapi.json";
  // Two processes may both get past this check; each then writes its own part file, and the later
  // rename replaces a whole file with a whole file.
  if (std::filesystem::exists(file)) return;
  // Written aside and renamed, so that the check never reads half of it.
  const std::filesystem::path part = std::filesystem::path(dir) / ("openapi.json." + std::to_string(::getpid()));
  std::ofstream(part) << description;
  std::error_code ec;
  std::filesystem::rename(part, file, ec);
}

}  // namespace cv::test
