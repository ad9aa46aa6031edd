// glob on any pattern and text, against an independent statement of the
// pattern language: a table over prefixes in which "*" takes any run of
// characters (none included) and every other byte matches itself.
// The input is the pattern, a line feed, then the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "vault/core/rules.h"

namespace {

// matches[j]: the pattern's first i bytes match the text's first j bytes.
bool reference(std::string_view pattern, std::string_view text) {
  std::vector<char> matches(text.size() + 1, 0), next(text.size() + 1, 0);
  matches[0] = 1;
  for (char p : pattern) {
    if (p == '*') {
      next[0] = matches[0];
      for (std::size_t j = 1; j <= text.size(); ++j) next[j] = matches[j] || next[j - 1];
    } else {
      next[0] = 0;
      for (std::size_t j = 1; j <= text.size(); ++j) next[j] = matches[j - 1] && text[j - 1] == p;
    }
    matches.swap(next);
  }
  return matches[text.size()];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = in.find('\n');
  const std::string_view pattern = in.substr(0, cut);
  const std::string_view text = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);
  if (cv::vault::glob(pattern, text) != reference(pattern, text)) std::abort();
  if (!cv::vault::glob("*", text)) std::abort();
  if (!cv::vault::glob(text, text) && text.find('*') == std::string_view::npos) std::abort();
  return 0;
}
