// cleanPathText (the core of cleanPath) on any text, against an independent
// statement of the clean form: "/" or "/"-led segments of [A-Za-z0-9_-], at
// most 255 bytes, no trailing "/". An input is accepted exactly when it is
// empty, clean, or clean with one trailing "/" (within 255 bytes), and then
// comes back as that clean form, which cleans to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vault/secrets/names.h"

namespace {

bool segmentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool isClean(std::string_view p) {
  if (p == "/") return true;
  if (p.size() < 2 || p.size() > 255 || p.front() != '/' || p.back() == '/') return false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '/' ? p[i + 1] == '/' : !segmentChar(p[i])) return false;
  }
  return true;
}

// What the input must clean to, or "" when it must be refused.
std::string expected(std::string_view in) {
  if (in.empty()) return "/";
  if (isClean(in)) return std::string(in);
  if (in.size() <= 255 && in.size() >= 3 && in.back() == '/' && isClean(in.substr(0, in.size() - 1)))
    return std::string(in.substr(0, in.size() - 1));
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto out = cv::vault::cleanPathText(in);
  const std::string want = expected(in);
  if (out.has_value() != !want.empty()) std::abort();
  if (!out) return 0;
  if (*out != want) std::abort();
  const auto again = cv::vault::cleanPathText(*out);
  if (!again || *again != *out) std::abort();
  return 0;
}
