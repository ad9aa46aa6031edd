// scrubDSN on any URL and message (the input's first line is the URL): it
// never fails, and a password of eight or more bytes (without brackets or
// escapes, and not a piece of the replacement texts) never survives.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "db/pgtext.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nl = in.find('\n');
  const std::string_view url = in.substr(0, nl);
  const std::string_view message = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  const std::string out = cv::db::scrubDSN(message, url);

  // The raw password of "scheme://user:password@host/...".
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return 0;
  std::string_view authority = url.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return 0;
  const std::string_view userinfo = authority.substr(0, at);
  const size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) return 0;
  const std::string_view password = userinfo.substr(colon + 1);
  const bool canHide = std::string_view("[password][database url]").find(password) != std::string_view::npos;
  if (password.size() >= 8 && !canHide && password.find_first_of("[]%") == std::string_view::npos &&
      out.find(password) != std::string::npos)
    std::abort();
  return 0;
}
