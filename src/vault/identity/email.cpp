// Address parsing is GMime's RFC 5322 parser in its strict mode; this file
// only adds the rules of a bare address on top of it.
#include "vault/identity/email.h"

#include <map>
#include <memory>
#include <mutex>

#include <gmime/gmime.h>

#include "common/log.h"
#include "common/text.h"
#include "db/database.h"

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

std::optional<std::string> foldEmail(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  // A NUL would end the text early for the C functions below.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const auto len = static_cast<gssize>(text.size());
  if (!g_utf8_validate(text.data(), len, nullptr)) return std::nullopt;
  // Lower-casing can leave a text that composes differently (a capital
  // with a combining mark), so the composition is taken before and after.
  // The program sets no locale, so GLib lower-cases by Unicode's default
  // rules (never Turkish or Lithuanian ones) on every machine.
  std::unique_ptr<gchar, decltype(&g_free)> composed(g_utf8_normalize(text.data(), len, G_NORMALIZE_NFC), g_free);
  if (!composed) return std::nullopt;
  std::unique_ptr<gchar, decltype(&g_free)> lower(g_utf8_strdown(composed.get(), -1), g_free);
  if (!lower) return std::nullopt;
  std::unique_ptr<gchar, decltype(&g_free)> folded(g_utf8_normalize(lower.get(), -1, G_NORMALIZE_NFC), g_free);
  if (!folded) return std::nullopt;
  return std::string(folded.get());
}

std::optional<std::string> canonicalEmail(std::string_view text) {
  const std::optional<std::string> folded = foldEmail(text);
  if (!folded || folded->empty()) return std::nullopt;
  const std::string& lower = *folded;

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

Result<void> foldStoredEmails(db::Executor& tx) {
  auto rows = tx.query("SELECT id, name, email FROM identities WHERE email != '' ORDER BY created_at, id");
  if (!rows) return fail(rows.error());
  std::map<std::string, std::string, std::less<>> holders;  // stored address -> identity name
  for (const db::Row& row : *rows) holders.emplace(row.text(2), row.text(1));
  for (const db::Row& row : *rows) {
    const std::string stored = row.text(2);
    const std::optional<std::string> folded = foldEmail(stored);
    if (!folded || *folded == stored) continue;
    if (const auto held = holders.find(*folded); held != holders.end()) {
      logTimestamped("identity " + row.text(1) + " keeps its e-mail address " + quoteGo(stored) + ": " +
                     held->second + " has " + quoteGo(*folded) + ", the same address; give one of them another");
      continue;
    }
    if (auto r = tx.exec("UPDATE identities SET email=? WHERE id=?", {*folded, row.text(0)}); !r)
      return fail(r.error());
    holders.emplace(*folded, row.text(1));
  }
  return {};
}

}  // namespace cv::vault
