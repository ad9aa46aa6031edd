// Address parsing is GMime's RFC 5322 parser in its strict mode; this file
// only adds the rules of a bare address on top of it.
#include "vault/email.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include <gmime/gmime.h>

namespace cv::vault {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The library's global state is set up once, on first use.
GMimeParserOptions* strictOptions() {
  static GMimeParserOptions* options = [] {
    g_mime_init();
    GMimeParserOptions* o = g_mime_parser_options_new();
    g_mime_parser_options_set_address_compliance_mode(o, GMIME_RFC_COMPLIANCE_STRICT);
    return o;
  }();
  return options;
}

struct ListDeleter {
  void operator()(InternetAddressList* list) const { g_object_unref(list); }
};

}  // namespace

std::optional<std::string> canonicalEmail(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c); });
  // A NUL would end the text early for the C parser, which would then judge
  // only its first part.
  if (lower.empty() || lower.find('\0') != std::string::npos) return std::nullopt;

  // The library does not promise that its parser may run on several
  // threads at once, and a parse takes microseconds: one at a time.
  static std::mutex parsing;
  std::unique_lock lock(parsing);
  std::unique_ptr<InternetAddressList, ListDeleter> list(internet_address_list_parse(strictOptions(), lower.c_str()));
  if (!list || internet_address_list_length(list.get()) != 1) return std::nullopt;
  InternetAddress* address = internet_address_list_get_address(list.get(), 0);
  if (!INTERNET_ADDRESS_IS_MAILBOX(address)) return std::nullopt;  // a group
  const char* name = internet_address_get_name(address);
  if (name && *name) return std::nullopt;
  const char* bare = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address));
  // The parser also takes a local part alone; a bare address has a domain.
  if (!bare || lower != bare) return std::nullopt;
  const std::size_t at = lower.rfind('@');
  if (at == std::string::npos || at == 0 || at + 1 == lower.size()) return std::nullopt;
  return lower;
}

Result<std::string> normalEmail(std::string_view text) {
  std::optional<std::string> email = canonicalEmail(text);
  if (!email) return fail(ErrorKind::InvalidRequest, "userName must be an email address");
  return *std::move(email);
}

}  // namespace cv::vault
