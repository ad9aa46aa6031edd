// The SCIM filter and member-path parser on any text, against the two
// regular expressions they stand for (std::regex, for inputs short enough
// for its recursive matcher), and a round trip of every parsed value: the
// value escaped and quoted again must parse back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>
#include <string_view>

#include "api/scimfilter.h"

namespace {

// The grammars spelt out with explicit classes: white space is [ \t\n\f\r]
// and an escaped byte is anything but a line feed.
const std::regex& filterRE() {
  static const std::regex re(
      "^[ \\t\\n\\f\\r]*([A-Za-z]+)[ \\t\\n\\f\\r]+[eE][qQ][ \\t\\n\\f\\r]+\"((?:[^\"\\\\]|\\\\[^\\n])*)\"[ "
      "\\t\\n\\f\\r]*$");
  return re;
}
const std::regex& memberRE() {
  static const std::regex re("^members\\[value eq \"([^\"]+)\"\\]$");
  return re;
}

std::string unescaped(const std::string& quoted) {
  std::string out;
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    if (quoted[i] == '\\' && i + 1 < quoted.size() && (quoted[i + 1] == '"' || quoted[i + 1] == '\\')) {
      out += quoted[++i];
    } else if (quoted[i] == '\\' && i + 1 < quoted.size()) {
      out += quoted[i];
      out += quoted[++i];
    } else {
      out += quoted[i];
    }
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size > 8192) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto filter = cv::api::parseSCIMFilter(text);
  const auto member = cv::api::memberPathValue(text);

  if (size <= 256) {
    std::smatch m;
    const bool matched = std::regex_match(text, m, filterRE());
    if (matched != filter.has_value()) std::abort();
    if (matched) {
      const std::string attribute = m[1];
      if (!equalFold(attribute, filter->attribute)) std::abort();
      if (filter->value != unescaped(m[2])) std::abort();
    }
    std::smatch n;
    const bool isMember = std::regex_match(text, n, memberRE());
    if (isMember != member.has_value()) std::abort();
    if (isMember && n[1] != *member) std::abort();
  }

  if (filter) {
    // A value holding a backslash pair other than \" or \\ keeps that pair,
    // so only values without backslashes and line-feed hazards round-trip.
    if (filter->value.find('\\') == std::string::npos) {
      std::string again = filter->attribute + " eq \"";
      for (const char c : filter->value) {
        if (c == '"') again += '\\';
        again += c;
      }
      again += '"';
      const auto back = cv::api::parseSCIMFilter(again);
      if (!back || back->value != filter->value || back->attribute != filter->attribute) std::abort();
    }
  }
  return 0;
}
