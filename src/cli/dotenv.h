// Dotenv files: reading them for `import` and quoting values for `export`.
//
// Uses the standard library alone (the fuzz build compiles it on its own).
//
// A file is a list of NAME=VALUE lines, read in order; a name may come
// twice. Blank lines and lines starting with "#" are skipped, and a leading
// "export " is dropped. Values are bare (trimmed, cut before a blank that
// starts a "#" comment), double-quoted on one line (\n, \" and \\ escapes),
// or single-quoted as a shell writes them: no escapes, any number of lines,
// and '\'' for a single quote inside.
#pragma once

#include <cstddef>
#include <istream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cv::cli {

// The longest line the reader takes (1 MiB + 4 KiB, without its LF).
inline constexpr std::size_t kDotenvMaxLine = 1'052'672;
// A single-quoted value that is still open past this size is refused.
inline constexpr std::size_t kDotenvMaxValue = 1'048'576;

using DotenvPair = std::pair<std::string, std::string>;

struct DotenvResult {
  std::vector<DotenvPair> pairs;
  std::vector<std::size_t> lines;  // the line each pair starts on, from 1
  std::string error;  // empty when the whole file was read
  bool ok() const { return error.empty(); }
};

enum class LineRead { line, end, tooLong };

// The next line of `in`, split at LF only: a CR before the LF stays in
// `line`, and a last line without LF counts. A line longer than
// kDotenvMaxLine answers tooLong.
LineRead splitLF(std::istream& in, std::string& line);

// Reads the whole stream; `fileName` names the file in messages such as
// "env.txt line 3 is not KEY=VALUE". Stops at the first error.
DotenvResult parseDotenv(std::istream& in, std::string_view fileName);

struct QuotedScan {
  bool closed = false;          // the closing quote was on this text
  bool trailingText = false;    // something other than a comment follows it
};

// Scans a single-quoted text that starts at its opening quote, appending
// what it holds to `value`. When it does not close, the value goes on with
// the next line (see shellSingleQuotedMore).
QuotedScan shellSingleQuoted(std::string_view text, std::string& value);
// The same for a line that continues an open single-quoted value.
QuotedScan shellSingleQuotedMore(std::string_view line, std::string& value);

// The value quoted for an exported file: in single quotes when it has no
// single quote, else in double quotes when every common reader takes them
// as they stand, else in single quotes with '\'' for each single quote
// (the rule and its reasons are in dotenv.cpp).
std::string quoteDotenv(std::string_view value);

// Why npm dotenv or python-dotenv would not read quoteDotenv's form of the
// value back exactly ("holds a carriage return, ..."); empty when they do.
// A shell and parseDotenv always do.
std::string dotenvCaveat(std::string_view value);

}  // namespace cv::cli
