// Running tables of cases: the refusal text of a Result, and the walks over
// the test-vector files (each case traced by its id, the count reported).
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"
#include "support/testdata.h"

namespace cv::test {

// The error message of a failed Result, "" for a success: what a table of
// cases states as the expected refusal.
template <class T>
std::string errorText(const Result<T>& r) {
  return r ? std::string() : r.error().message;
}

// Calls check(case) for each object of doc[key] (the "cases" of an ACVP
// file), traced by its tcId, and reports how many `file` held.
template <class Check>
void forEachVector(const boost::json::value& doc, std::string_view key, std::string_view file, Check check) {
  std::size_t count = 0;
  for (const auto& item : doc.at(key).as_array()) {
    const auto& c = item.as_object();
    SCOPED_TRACE(std::string(file) + " tcId " + boost::json::serialize(c.at("tcId")));
    check(c);
    ++count;
  }
  EXPECT_GT(count, 0u) << file;
  reportVectors(file, count);
}

// Calls check(group, test) for each test of each group of a Wycheproof file,
// traced by its tcId and comment, and reports how many `file` held.
template <class Check>
void forEachWycheproofTest(const boost::json::value& doc, std::string_view file, Check check) {
  std::size_t count = 0;
  for (const auto& g : doc.at("testGroups").as_array()) {
    for (const auto& item : g.at("tests").as_array()) {
      const auto& t = item.as_object();
      SCOPED_TRACE(std::string(file) + " tcId " + boost::json::serialize(t.at("tcId")) + " " + str(t, "comment"));
      check(g.as_object(), t);
      ++count;
    }
  }
  EXPECT_GT(count, 0u) << file;
  reportVectors(file, count);
}

}  // namespace cv::test
