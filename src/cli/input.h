// Where the client's secret values come from before anything is sent: the
// value of `set` (standard input, or a hidden prompt on a terminal) and the
// dotenv file of `import`, checked whole so that a bad line is found before
// the first request.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace cv::cli {

// The message for a value that is not UTF-8 text.
inline constexpr std::string_view kNotUTF8 = "the value is not UTF-8 text; store binary data base64-encoded";

// The value of `set NAME`. From a terminal: a prompt on standard error, the
// line typed without echo, ended by Enter. Otherwise all of standard input,
// at most 1 MiB + 1 byte, without its trailing CR and LF characters. Refuses
// a value that is not UTF-8.
Result<std::string> readValue(std::string_view name);

// The pairs of a dotenv file, in file order; a file that cannot be read
// fails with "open <file>: ..." or "read <file>: ...", a syntax error with
// its line.
Result<std::vector<std::pair<std::string, std::string>>> readDotenvFile(const std::string& path);

// The pairs of a dotenv file for `import`, every one checked: the syntax, the
// secret name, the size and the UTF-8 of the value. The first problem fails
// as "<file> line <n>: <problem>".
Result<std::vector<std::pair<std::string, std::string>>> readImportFile(const std::string& path);

}  // namespace cv::cli
