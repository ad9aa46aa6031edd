// Fatal failures from helpers that return a value.
#pragma once

#include <gtest/gtest.h>

#include <source_location>
#include <string_view>

namespace cv::test {

// Fails the running test fatally at the caller's line, as FAIL() does, from
// a function that returns a value (FAIL() itself returns void). The helper
// then returns an empty value; the fixture or test that called it stops on
// HasFatalFailure(), and gtest runs no test body after a SetUp that failed
// fatally, so the other tests of the binary still run.
inline void failFatally(std::string_view message, std::source_location at = std::source_location::current()) {
  [&] { GTEST_FAIL_AT(at.file_name(), static_cast<int>(at.line())) << message; }();
}

}  // namespace cv::test
