// The router's path handling (api/paths.h) on any text:
// - canonicalPath accepts exactly the texts that begin with "/" and whose
//   escapes all decode;
// - a canonical path begins with "/", holds no "//" and no segment that
//   decodes to "." or "..", keeps a final "/" of the input, and is its own
//   canonical form;
// - unescape refuses the same texts with and without plusIsSpace, and an
//   answer is the input less two bytes per escape, equal to it (with "+" as
//   a blank) when there is no escape.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/paths.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void checkUnescape(std::string_view in) {
  const auto plain = cv::api::unescape(in, false);
  const auto query = cv::api::unescape(in, true);
  check(plain.has_value() == query.has_value());
  if (!plain) return;
  const auto escapes = static_cast<std::size_t>(std::count(in.begin(), in.end(), '%'));
  check(plain->size() == in.size() - 2 * escapes && query->size() == plain->size());
  if (escapes == 0) {
    check(*plain == in);
    std::string spaced(in);
    std::replace(spaced.begin(), spaced.end(), '+', ' ');
    check(*query == spaced);
  }
}

void checkCanonical(std::string_view in) {
  const auto canonical = cv::api::canonicalPath(in);
  const bool acceptable = in.starts_with('/') && cv::api::unescape(in, false).has_value();
  check(canonical.has_value() == acceptable);
  if (!canonical) return;
  const std::string& c = *canonical;
  check(c.starts_with('/') && c.find("//") == std::string::npos);
  const auto pieces = cv::api::splitPath(c);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const auto text = cv::api::unescape(pieces[i], false);
    check(text.has_value() && *text != "." && *text != "..");
    // Only the last piece may be empty: the final "/" (or the root).
    check(!pieces[i].empty() || i + 1 == pieces.size());
  }
  if (in.size() > 1 && in.ends_with('/')) check(c.ends_with('/'));
  const auto again = cv::api::canonicalPath(c);
  check(again.has_value() && *again == c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  checkUnescape(in);
  checkCanonical(in);
  return 0;
}
