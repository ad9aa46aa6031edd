// The answers that tests receive from the API, kept for the contract check
// (tests/openapi/contract.mjs, the ctest openapi_contract that runs after
// the suites that record): when CINDERVALE_CONTRACT_DIR names a folder, each
// answer is a JSON line in a file of this process's own there. Suites that
// record carry the ctest fixture openapi_contract (cv_test CONTRACT).
#pragma once

#include <string>
#include <string_view>

namespace cv::test {

struct RecordedAnswer {
  std::string_view method;
  std::string_view target;  // the request target: path and query
  unsigned status = 0;
  std::string_view contentType;
  std::string_view contentEncoding;  // a compressed body is not checked
  std::string_view body;
  std::string_view requestBody = {};  // what was sent, checked when the answer is a success
};

// Whether answers are being kept.
bool recordingAnswers();
// Keeps one answer, with the name of the running test.
void recordAnswer(const RecordedAnswer& answer);
// Keeps the description the answers are checked against, unless another
// process already did (the server's own, which describes what it serves).
void recordDescription(std::string_view description);

}  // namespace cv::test
