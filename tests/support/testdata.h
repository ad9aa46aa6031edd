// Test helpers: hex, and the shared test vectors read from ../shared at run
// time (tests skip with a message when the folder is absent).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "common/bytes.h"

namespace cv::test {

Bytes unhex(std::string_view hex);
std::string hex(ByteView bytes);

// The shared folder: $CINDERVALE_SHARED, else the build's default. Empty
// when it does not exist.
std::optional<std::filesystem::path> sharedDir();

// Parses the JSON file at `relative` under the shared folder; nullopt when
// the folder or the file is absent.
std::optional<boost::json::value> loadShared(std::string_view relative);

// Reads a text file under the shared folder; nullopt when absent.
std::optional<std::string> readShared(std::string_view relative);

// The text of a JSON string field, or "" when absent.
std::string str(const boost::json::object& o, std::string_view key);
// unhex of a JSON string field ("" when absent).
Bytes hexField(const boost::json::object& o, std::string_view key);

// Prints how many vectors a file contributed, so test logs show it.
void reportVectors(std::string_view file, std::size_t count);

}  // namespace cv::test

// Loads shared JSON into `var` or skips the test with a clear message.
#define CV_LOAD_SHARED_OR_SKIP(var, relative)                                         \
  auto var##_loaded = ::cv::test::loadShared(relative);                               \
  if (!var##_loaded) GTEST_SKIP() << "shared test data absent: ../shared/" << relative \
                                  << " (set CINDERVALE_SHARED to its folder)";         \
  const boost::json::value& var = *var##_loaded
