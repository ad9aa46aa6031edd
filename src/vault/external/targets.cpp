// Admin connection URLs of outside databases, the guard that keeps them off
// the vault's own storage, and the targets of one vault.
#include "vault/external/targets.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>

#include <fmt/format.h>

#include "common/bytes.h"
#include "common/text.h"
#include "vault/external/mysql.h"
#include "vault/secrets/versions.h"

namespace cv::vault {

namespace {

constexpr std::string_view kPGInvalid = "the admin secret is not a valid Postgres connection URL";
constexpr std::string_view kPGSSLMode = "the admin connection URL's sslmode must be verify-full, verify-ca, require or disable";
constexpr std::string_view kPGParams =
    "the admin connection URL may carry only the parameters sslmode, connect_timeout and application_name";

// The C0 controls, DEL and the C1 range, so U+0085 is refused as well as a plain line feed.
bool controlRune(char32_t r) { return r < 0x20 || (r >= 0x7F && r <= 0x9F); }

// Valid UTF-8 without control characters.
bool cleanUTF8(std::string_view text) {
  while (!text.empty()) {
    // A U+FFFD of size 1 marks a byte that did not decode; the same character properly encoded
    // takes three bytes and passes.
    const Rune r = decodeRune(text);
    if ((r.value == 0xFFFD && r.size == 1) || controlRune(r.value)) return false;
    text.remove_prefix(r.size);
  }
  return true;
}

// Owns one curl URL handle for the length of a parse. Keep it a local and do not copy it: each
// copy would clean up the same handle.
struct CurlURL {
  CURLU* h = curl_url();
  ~CurlURL() { curl_url_cleanup(h); }
  // Copies the part out and frees curl's buffer. Nullopt covers a part the URL lacks as well as
  // one curl cannot decode, so callers pick the default with value_or or refuse.
  std::optional<std::string> part(CURLUPart which, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(h, which, &out, flags) != CURLUE_OK) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  }
};

// Turns %XX into bytes, in either case of hex: "%41" gives 4 * 16 + 1 = 65, "A". A "+" stays as it
// is; splitURL replaces it beforehand.
std::optional<std::string> percentDecode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must be there: in "a%4" the sign is at 1, and 1 + 3 > 3 refuses it.
    if (i + 3 > text.size()) return std::nullopt;
    const int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

}  // namespace

namespace detail {

// Checks the raw text first, then lets curl split and decode it, then checks the decoded pieces
// again. Every refusal is the same nullopt, so a caller can only report the URL as invalid,
// without a cause.
std::optional<URLParts> splitURL(std::string_view text, uint16_t defaultPort) {
  // Also rules out a NUL byte, at which the c_str() given to curl below would end early.
  if (!cleanUTF8(text)) return std::nullopt;
  const std::size_t scheme = text.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  // The authority as written: what curl accepts silently and the rules
  // refuse (an empty port after ":") is checked on it.
  std::string_view authority = text.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // A "#" is refused anywhere, so a password that contains one must carry it as %23.
  if (text.find('#') != std::string_view::npos) return std::nullopt;
  // The host starts after the last "@": "me:p@ss@db:5432" leaves "db:5432".
  const std::string_view hostport = authority.substr(authority.rfind('@') == std::string_view::npos
                                                         ? 0
                                                         : authority.rfind('@') + 1);
  if (hostport.ends_with(':')) return std::nullopt;

  CurlURL u;
  const std::string whole(text);
  // The first flag lets curl take schemes it has no protocol for, such as postgres; the second
  // keeps dot segments, which would otherwise be folded away and change the database name.
  if (curl_url_set(u.h, CURLUPART_URL, whole.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) != CURLUE_OK)
    return std::nullopt;
  URLParts parts;
  auto user = u.part(CURLUPART_USER, CURLU_URLDECODE);
  if (!user || user->empty()) return std::nullopt;
  parts.user = *user;
  parts.password = u.part(CURLUPART_PASSWORD, CURLU_URLDECODE).value_or("");
  auto host = u.part(CURLUPART_HOST, CURLU_URLDECODE);
  if (!host) return std::nullopt;
  std::string h = *host;
  // An IPv6 host loses its brackets, "[::1]" becoming "::1", the bare form that address functions
  // and storageKey compare with.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h.empty()) return std::nullopt;
  // libpq reads a comma as a list of hosts and a leading "/" or "@" as a Unix socket. The test
  // runs on the decoded host, so %2C is caught like a plain comma.
  for (const char c : h)
    if (c == '/' || c == '\\' || c == ',' || c == '@' || c == ' ') return std::nullopt;
  if (!cleanUTF8(h)) return std::nullopt;
  parts.host = h;
  if (auto port = u.part(CURLUPART_PORT)) {
    unsigned p = 0;
    auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), p);
    if (ec != std::errc() || end != port->data() + port->size() || p < 1 || p > 65535) return std::nullopt;
    parts.port = static_cast<uint16_t>(p);
  } else {
    parts.port = defaultPort;
  }
  // A port of 0 or beyond 65535 makes curl refuse or drop it; look at the
  // text to be sure.
  if (const auto colon = hostport.rfind(':');
      colon != std::string_view::npos && hostport.find(']', colon) == std::string_view::npos) {
    // The last colon counts only when no "]" follows: "[::1]" has no port, while "[::1]:5433"
    // gives "5433". The port read here replaces the one from curl.
    const std::string_view digits = hostport.substr(colon + 1);
    unsigned p = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), p);
    if (ec != std::errc() || end != digits.data() + digits.size() || p < 1 || p > 65535) return std::nullopt;
    parts.port = static_cast<uint16_t>(p);
  }
  const std::string path = u.part(CURLUPART_PATH, CURLU_URLDECODE).value_or("/");
  parts.path = path.starts_with('/') ? path.substr(1) : path;
  // The query is split while still encoded, so %26 and %3D stay inside a value. Empty pairs are
  // skipped, a key without "=" gets an empty value, and "a=b=c" gives "b=c" for a. Repeated keys
  // are kept for the caller to judge.
  if (auto query = u.part(CURLUPART_QUERY)) {
    std::string_view q = *query;
    while (!q.empty()) {
      const std::size_t amp = q.find('&');
      const std::string_view pair = q.substr(0, amp);
      q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
      if (pair.empty()) continue;
      if (pair.find(';') != std::string_view::npos) return std::nullopt;
      const std::size_t eq = pair.find('=');
      std::string key(pair.substr(0, eq)), value(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
      // Must come before the percent decoding, or a "+" written as %2B would turn into a space.
      std::replace(key.begin(), key.end(), '+', ' ');
      std::replace(value.begin(), value.end(), '+', ' ');
      auto k = percentDecode(key);
      auto v = percentDecode(value);
      if (!k || !v) return std::nullopt;
      parts.query.emplace_back(std::move(*k), std::move(*v));
    }
  }
  return parts;
}

}  // namespace detail

// The scheme is matched in lower case only; checkAdminDSN and externalExec send whatever does not
// match to the Postgres parser, which refuses what isPostgres does not accept.
bool isMySQL(std::string_view url) { return url.starts_with("mysql://"); }
bool isPostgres(std::string_view url) { return url.starts_with("postgres://") || url.starts_with("postgresql://"); }

// Used both by checkAdminDSN and by pgExec, so a URL is judged and connected to by one reading.
// Parameters the URL leaves out keep the defaults of PGTarget.
Result<PGTarget> parsePGURL(std::string_view url) {
  if (!isPostgres(url)) return fail(ErrorKind::InvalidRequest, kPGInvalid);
  auto parts = detail::splitURL(url, 5432);
  if (!parts) return fail(ErrorKind::InvalidRequest, kPGInvalid);
  PGTarget t;
  t.host = parts->host;
  t.port = parts->port;
  t.user = parts->user;
  t.password = parts->password;
  // Without a path the database is named after the user, as libpq does it; the storage guard
  // relies on the name being filled in here.
  t.database = parts->path.empty() ? parts->user : parts->path;
  std::map<std::string, int> seen;
  for (const auto& [key, value] : parts->query) {
    // Keys are already decoded, so "sslmode" and "%73slmode" count as the same one, and neither
    // can override the other.
    if (++seen[key] > 1) return fail(ErrorKind::InvalidRequest, kPGParams);
    if (key == "sslmode") {
      // The modes allow and prefer are left out because they let the connection end up unencrypted
      // or not without saying so.
      if (value != "verify-full" && value != "verify-ca" && value != "require" && value != "disable")
        return fail(ErrorKind::InvalidRequest, kPGSSLMode);
      t.sslmode = value;
    } else if (key == "connect_timeout") {
      int n = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // Zero is refused since libpq takes it as waiting without limit; comparing end rejects
      // trailing text such as "5s".
      if (value.empty() || ec != std::errc() || end != value.data() + value.size() || n < 1 || n > 30)
        return fail(ErrorKind::InvalidRequest, kPGParams);
      t.connectTimeout = n;
    } else if (key == "application_name") {
      const bool ok = !value.empty() && value.size() <= 63 && std::all_of(value.begin(), value.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
               c == '-';
      });
      if (!ok) return fail(ErrorKind::InvalidRequest, kPGParams);
      t.appName = value;
    } else {
      return fail(ErrorKind::InvalidRequest, kPGParams);
    }
  }
  return t;
}

// Looser than splitURL on purpose of reading only: it yields the password even of a URL that
// parsePGURL would refuse for its parameters. Empty means no password or a text curl cannot parse.
std::string dsnPassword(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  CurlURL u;
  const std::string whole(url);
  if (curl_url_set(u.h, CURLUPART_URL, whole.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return {};
  return u.part(CURLUPART_PASSWORD, CURLU_URLDECODE).value_or("");
}

// ---- the storage guard ----

std::string storageKey(std::string_view host, uint16_t port, std::string_view database) {
  std::string h(host);
  // "DB.local." and "db.local" name one host, so the root dot and the case are dropped; the
  // database name keeps its case, which matters to PostgreSQL.
  if (h.ends_with('.')) h.pop_back();
  std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (h == "127.0.0.1" || h == "::1") h = "localhost";
  std::string key = h;
  // The NUL separators keep fields apart: without them port 5432 with database "1" and port 54321
  // with an empty name would give the same key.
  key += '\0';
  key += std::to_string(port);
  key += '\0';
  key += database;
  return key;
}

std::optional<std::string> storageKeyOf(std::string_view location) {
  if (!isPostgres(location)) return std::nullopt;
  CurlURL u;
  const std::string whole(location);
  if (curl_url_set(u.h, CURLUPART_URL, whole.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) != CURLUE_OK)
    return std::nullopt;
  auto host = u.part(CURLUPART_HOST, CURLU_URLDECODE);
  if (!host) return std::nullopt;
  std::string h = *host;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h.empty()) return std::nullopt;
  uint16_t port = 5432;
  if (auto p = u.part(CURLUPART_PORT)) {
    unsigned n = 0;
    auto [end, ec] = std::from_chars(p->data(), p->data() + p->size(), n);
    if (ec != std::errc() || end != p->data() + p->size() || n < 1 || n > 65535) return std::nullopt;
    port = static_cast<uint16_t>(n);
  }
  std::string path = u.part(CURLUPART_PATH, CURLU_URLDECODE).value_or("/");
  if (path.starts_with('/')) path.erase(0, 1);
  // The same fallback as in parsePGURL; if the two differed, one database would get two keys and
  // the guard would miss it.
  if (path.empty()) path = u.part(CURLUPART_USER, CURLU_URLDECODE).value_or("");
  return storageKey(h, port, path);
}

// ---- the targets of one vault ----

Targets::Targets(std::string_view storage, SQLRunner runner, OutboundTrust trust)
    : runner_(std::move(runner)), trust_(std::move(trust)), guarded_(storageKeyOf(storage)) {}

// Replaces the guarded database. A location that yields no key leaves the earlier guard in place.
void Targets::GuardStorage(std::string_view location) {
  auto key = storageKeyOf(location);
  if (!key) return;
  std::lock_guard lock(guardMu_);
  guarded_ = std::move(*key);
}

// Validates an admin URL without connecting. MySQL URLs return before the guard, which only ever
// holds a Postgres key.
Result<void> Targets::checkAdminDSN(std::string_view url) const {
  if (isMySQL(url)) {
    auto config = mysqlConfig(url);
    if (!config) return fail(config.error());
    return {};
  }
  auto target = parsePGURL(url);
  if (!target) return fail(target.error());
  // GuardStorage may replace the key from another thread, so it is compared under the lock.
  std::lock_guard lock(guardMu_);
  if (guarded_ && *guarded_ == storageKey(target->host, target->port, target->database))
    return fail(ErrorKind::InvalidRequest, "the admin secret points at the vault's own storage database");
  return {};
}

// Does not consult the guard, so checkAdminDSN has to come first. A runner given to the
// constructor takes the place of externalExec and does not receive trust_.
std::optional<SQLError> Targets::run(const Context& ctx, const std::string& url,
                                     const std::vector<std::string>& statements) const {
  if (runner_) return runner_(ctx, url, statements);
  return externalExec(ctx, url, statements, trust_);
}

// ---- warnings ----

std::string unverifiedServerWarning(std::string_view url, std::string_view secretName) {
  std::string setting, advice;
  if (isMySQL(url)) {
    auto config = mysqlConfig(url);
    // An invalid URL gives no warning here; refusing it is left to checkAdminDSN.
    if (!config || config->tls == "true") return {};
    setting = "tls=" + config->tls;
    advice = "tls=true";
  } else {
    auto target = parsePGURL(url);
    // The remaining modes are require and disable, for which connectionParams gives libpq no root
    // file to check a certificate against.
    if (!target || target->sslmode == "verify-full" || target->sslmode == "verify-ca") return {};
    setting = "sslmode=" + target->sslmode;
    advice = "sslmode=verify-full";
  }
  return fmt::format(
      "warning: the admin URL in {} does not verify the database server ({}): whoever answers at its address "
      "receives the admin password; use {} (and --outbound-cacert on the server for a private CA)",
      secretName, setting, advice);
}

// Warns about the newest stored value of the admin secret; no value means no warning. The text
// holds the secret's name and the mode, never the URL.
std::string adminURLWarning(db::Executor& tx, std::string_view projectID, ByteView key, const Ref& admin) {
  auto url = newestValue(tx, projectID, key, admin);
  if (!url) return {};
  std::string warning = unverifiedServerWarning(*url, admin.name);
  // The clear URL holds the admin password, so it is wiped once the warning has been built from
  // it.
  wipe(url->data(), url->size());
  return warning;
}

}  // namespace cv::vault
