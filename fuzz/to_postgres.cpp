// toPostgres on any text. For a text that is not a schema change (CREATE or
// ALTER), the rewrite must keep every quoted run as it was, leave no "?"
// outside them, and turn the k-th "?" into "$k" (so the text grows by the
// digits of 1..n); a text without "?" comes back unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "db/pgtext.h"

namespace {

struct Split {
  std::string quoted;       // the quoted runs, concatenated
  size_t placeholders = 0;  // "?" outside them
};

Split split(std::string_view text) {
  Split s;
  char quote = 0;
  for (char c : text) {
    if (quote != 0) {
      s.quoted += c;
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
      s.quoted += c;
    } else if (c == '?') {
      ++s.placeholders;
    }
  }
  return s;
}

bool isSpace(char c) { return std::string_view(" \t\n\v\f\r").find(c) != std::string_view::npos; }

bool startsWithWord(std::string_view t, std::string_view word) {
  if (t.size() <= word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i)
    if ((t[i] | 0x20) != word[i]) return false;
  return isSpace(t[word.size()]);
}

size_t digits(size_t n) { return n < 10 ? 1 : 1 + digits(n / 10); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string out = cv::db::toPostgres(in);

  std::string_view t = in;
  while (!t.empty() && isSpace(t.front())) t.remove_prefix(1);
  if (startsWithWord(t, "create") || startsWithWord(t, "alter")) return 0;

  if (in.find('?') == std::string_view::npos) {
    if (out != in) std::abort();
    return 0;
  }
  const Split before = split(in), after = split(out);
  if (after.placeholders != 0 || after.quoted != before.quoted) std::abort();
  size_t growth = 0;
  for (size_t k = 1; k <= before.placeholders; ++k) growth += digits(k);
  if (out.size() != in.size() + growth) std::abort();
  return 0;
}
