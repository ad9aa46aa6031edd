// Admin connection URLs of outside databases, the guard that keeps them off
// the vault's own storage, PostgreSQL batches through libpq, and the texts
// that outside failures are reduced to before anyone sees them.
#include <curl/curl.h>
#include <libpq-fe.h>
#include <openssl/x509.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "common/text.h"
#include "crypto/crypto.h"
#include "vault/mysql.h"
#include "vault/rotation.h"
#include "vault/targets.h"
#include "vault/core/entry.h"
#include "vault/vault.h"

namespace cv::vault {

// ---- cancellation ----

Context Context::within(std::chrono::milliseconds limit) const {
  // Only ever shortens the deadline. With 10 s left, within(30 s) keeps the 10 s, while within(5
  // s) cuts it to 5 s, so a nested step can't outlive the context it came from.
  Context c = *this;
  const auto now = std::chrono::steady_clock::now();
  if (deadline - now > limit) c.deadline = now + limit;
  return c;
}

// Time left, never negative and never above cap. The final cast rounds down, so less than one
// millisecond left comes back as 0, the same as a deadline already passed.
std::chrono::milliseconds Context::remaining(std::chrono::milliseconds cap) const {
  const auto now = std::chrono::steady_clock::now();
  if (deadline <= now) return std::chrono::milliseconds(0);
  if (deadline - now > cap) return cap;
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
}

namespace {

// These texts go to callers as they stand, so they are fixed and quote nothing from the URL, which
// carries the admin password.
constexpr std::string_view kPGInvalid = "the admin secret is not a valid Postgres connection URL";
constexpr std::string_view kPGSSLMode = "the admin connection URL's sslmode must be verify-full, verify-ca, require or disable";
constexpr std::string_view kPGParams =
    "the admin connection URL may carry only the parameters sslmode, connect_timeout and application_name";
constexpr std::string_view kPrepare = "could not prepare the Postgres connection";
constexpr std::string_view kUnreachable = "could not reach the database";

// Covers the C0 controls, DEL and the C1 controls (0x80 to 0x9F). cleanUTF8 refuses text holding
// one; cleanText drops them instead.
bool controlRune(char32_t r) { return r < 0x20 || (r >= 0x7F && r <= 0x9F); }

// Valid UTF-8 without control characters.
bool cleanUTF8(std::string_view text) {
  while (!text.empty()) {
    // A bad byte decodes to U+FFFD with size 1, while a U+FFFD really written in the text takes
    // three bytes. Testing the size refuses the first and lets the second through.
    const Rune r = decodeRune(text);
    if ((r.value == 0xFFFD && r.size == 1) || controlRune(r.value)) return false;
    text.remove_prefix(r.size);
  }
  return true;
}

// Owns one curl URL handle for the length of a scope. Don't copy it: the copy would hold the same
// handle, and both destructors would free it.
struct CurlURL {
  CURLU* h = curl_url();
  ~CurlURL() { curl_url_cleanup(h); }
  // Gives nullopt for a part the URL doesn't have as well as for one that can't be decoded. The
  // text is copied into a std::string so that curl's buffer can be freed at once.
  std::optional<std::string> part(CURLUPart which, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(h, which, &out, flags) != CURLUE_OK) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  }
};

// Strict decoding: a "%" without two hex digits after it fails the whole text rather than being
// kept as it is. "%2F" gives 2 * 16 + 15 = 47, which is "/".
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
    // Both digits must lie inside the text: in "a%4" the "%" is at 1, and 1 + 3 > 3, so it is
    // refused before anything past the end is read.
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

// Checks the raw text first, then lets curl split it, then checks the decoded parts again, because
// percent-decoding can bring in characters the raw text didn't show. A user name is required, a
// password is not; any broken rule gives nullopt without saying which.
std::optional<URLParts> splitURL(std::string_view text, uint16_t defaultPort) {
  if (!cleanUTF8(text)) return std::nullopt;
  const std::size_t scheme = text.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  // The authority as written: what curl accepts silently and the rules
  // refuse (an empty port after ":") is checked on it.
  std::string_view authority = text.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // No fragment is accepted, so a "#" inside a password has to be written as %23.
  if (text.find('#') != std::string_view::npos) return std::nullopt;
  const std::string_view hostport = authority.substr(authority.rfind('@') == std::string_view::npos
                                                         ? 0
                                                         : authority.rfind('@') + 1);
  if (hostport.ends_with(':')) return std::nullopt;

  CurlURL u;
  const std::string whole(text);
  // CURLU_NON_SUPPORT_SCHEME is needed because curl has no postgres or mysql scheme and would
  // refuse the URL. CURLU_PATH_AS_IS keeps dot segments in the path, which is a database name here
  // and not a file path.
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
  // An IPv6 host comes back in brackets. They belong to URL syntax only, so "[::1]" is stored as
  // "::1".
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h.empty()) return std::nullopt;
  // These can appear through decoding, such as %2F or %2C. libpq reads a comma as a list of hosts
  // and a leading "/" as a socket directory, so either would change where the connection goes.
  for (const char c : h)
    if (c == '/' || c == '\\' || c == ',' || c == '@' || c == ' ') return std::nullopt;
  if (!cleanUTF8(h)) return std::nullopt;
  parts.host = h;
  if (auto port = u.part(CURLUPART_PORT)) {
    unsigned p = 0;
    auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), p);
    // from_chars stops at the first character that isn't a digit, so the end pointer must be
    // compared too; otherwise "5432x" would pass as 5432.
    if (ec != std::errc() || end != port->data() + port->size() || p < 1 || p > 65535) return std::nullopt;
    parts.port = static_cast<uint16_t>(p);
  } else {
    parts.port = defaultPort;
  }
  // A port of 0 or beyond 65535 makes curl refuse or drop it; look at the
  // text to be sure.
  if (const auto colon = hostport.rfind(':');
      colon != std::string_view::npos && hostport.find(']', colon) == std::string_view::npos) {
    // Reached only when the last colon has no "]" after it: "[::1]" is left alone because its
    // colons are inside the brackets, while "[::1]:5433" yields "5433".
    const std::string_view digits = hostport.substr(colon + 1);
    unsigned p = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), p);
    if (ec != std::errc() || end != digits.data() + digits.size() || p < 1 || p > 65535) return std::nullopt;
    parts.port = static_cast<uint16_t>(p);
  }
  const std::string path = u.part(CURLUPART_PATH, CURLU_URLDECODE).value_or("/");
  // Drops only the slash that separates host and database: "/app" becomes "app", and "/" or no
  // path at all becomes empty, which parsePGURL fills in with the user name.
  parts.path = path.starts_with('/') ? path.substr(1) : path;
  // Taken undecoded, since an encoded "&" or "=" must not act as a separator. Pairs are split
  // first and decoded one by one. Repeated keys are kept in their order, and refusing them is left
  // to the caller.
  if (auto query = u.part(CURLUPART_QUERY)) {
    std::string_view q = *query;
    while (!q.empty()) {
      const std::size_t amp = q.find('&');
      const std::string_view pair = q.substr(0, amp);
      q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
      if (pair.empty()) continue;
      if (pair.find(';') != std::string_view::npos) return std::nullopt;
      const std::size_t eq = pair.find('=');
      // A key without "=" gets an empty value. Only the first "=" separates, so further ones stay
      // in the value.
      std::string key(pair.substr(0, eq)), value(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
      // "+" has to become a space before percent-decoding: "a+b" gives "a b", while "a%2Bb" keeps
      // its plus. In the other order both would end up with a space.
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

bool isMySQL(std::string_view url) { return url.starts_with("mysql://"); }
// The comparison is case-sensitive and takes both spellings of the scheme. Everything on the
// Postgres side, including the storage guard, relies on this test.
bool isPostgres(std::string_view url) { return url.starts_with("postgres://") || url.starts_with("postgresql://"); }

// Turns a URL into the settings pgExec connects with. Only three parameters are known and any
// other is an error, so a URL can't slip further libpq settings into the connection. A setting the
// URL leaves out keeps PGTarget's default.
Result<PGTarget> parsePGURL(std::string_view url) {
  if (!isPostgres(url)) return fail(ErrorKind::InvalidRequest, kPGInvalid);
  auto parts = detail::splitURL(url, 5432);
  if (!parts) return fail(ErrorKind::InvalidRequest, kPGInvalid);
  PGTarget t;
  t.host = parts->host;
  t.port = parts->port;
  t.user = parts->user;
  t.password = parts->password;
  // Follows the Postgres convention that a connection without a database name uses the one named
  // like the user.
  t.database = parts->path.empty() ? parts->user : parts->path;
  std::map<std::string, int> seen;
  for (const auto& [key, value] : parts->query) {
    // A repeated parameter is refused even if both values agree, so there is no question of which
    // one counts.
    if (++seen[key] > 1) return fail(ErrorKind::InvalidRequest, kPGParams);
    if (key == "sslmode") {
      if (value != "verify-full" && value != "verify-ca" && value != "require" && value != "disable")
        return fail(ErrorKind::InvalidRequest, kPGSSLMode);
      t.sslmode = value;
    } else if (key == "connect_timeout") {
      int n = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // Whole seconds from 1 to 30. A 0 must not get through, as libpq takes it to mean waiting
      // without limit.
      if (value.empty() || ec != std::errc() || end != value.data() + value.size() || n < 1 || n > 30)
        return fail(ErrorKind::InvalidRequest, kPGParams);
      t.connectTimeout = n;
    } else if (key == "application_name") {
      // 63 bytes is the longest application name a standard Postgres server keeps.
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

// Gets the decoded password without applying the rules of splitURL, so it also finds the one in a
// URL that parsePGURL would refuse, such as one with a fragment. An empty result means either no
// password or a text curl can't parse.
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
  if (h.ends_with('.')) h.pop_back();
  std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (h == "127.0.0.1" || h == "::1") h = "localhost";
  std::string key = h;
  // A zero byte between the parts keeps them from running together, so different splits of the
  // same characters can't produce equal keys.
  key += '\0';
  key += std::to_string(port);
  key += '\0';
  key += database;
  return key;
}

// Must derive host, port and database by the same defaults as parsePGURL (5432, and the user name
// for a missing database), or the keys of one database would differ. It asks for less, though: a
// location without a user still gets a key. Storage that isn't Postgres gets none.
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
  if (path.empty()) path = u.part(CURLUPART_USER, CURLU_URLDECODE).value_or("");
  return storageKey(h, port, path);
}

namespace {

// Held for every access to the registry, which all vaults of the process share.
std::mutex guardMu;
// Never destroyed: a vault held in a static object may close after this
// file's statics are gone, and its Close still looks here.
std::map<const void*, std::string>& guards() {
  static auto* registry = new std::map<const void*, std::string>;
  return *registry;
}

}  // namespace

void Vault::GuardStorage(std::string_view location) {
  auto key = storageKeyOf(location);
  // Without a key nothing changes, so an entry set by an earlier call stays. With a key, a second
  // call replaces the first.
  if (!key) return;
  std::lock_guard lock(guardMu);
  guards()[this] = std::move(*key);
}

void Vault::unguardStorage() {
  std::lock_guard lock(guardMu);
  // Entries are keyed by the vault's address. One left behind could be taken over by a later vault
  // that happens to be built at the same address. Erasing when there is no entry does nothing.
  guards().erase(this);
}

Result<void> Vault::checkAdminDSN(std::string_view url) const {
  // MySQL URLs are checked for form only: storage keys exist just for Postgres locations, so there
  // is nothing to compare them with.
  if (isMySQL(url)) {
    auto config = mysqlConfig(url);
    if (!config) return fail(config.error());
    return {};
  }
  auto target = parsePGURL(url);
  if (!target) return fail(target.error());
  std::lock_guard lock(guardMu);
  // A vault without an entry passes. The port and database must match along with the host, so
  // another database on the vault's own server is accepted.
  const auto it = guards().find(this);
  if (it != guards().end() && it->second == storageKey(target->host, target->port, target->database))
    return fail(ErrorKind::InvalidRequest, "the admin secret points at the vault's own storage database");
  return {};
}

std::optional<SQLError> Vault::runSQL(const Context& ctx, const std::string& url,
                                      const std::vector<std::string>& statements) {
  if (options_.sqlExec) return options_.sqlExec(ctx, url, statements);
  return externalExec(ctx, url, statements, OutboundTrust{options_.outboundCACert});
}

// ---- running statements ----

namespace {

std::string firstLine(std::string_view text) {
  text = text.substr(0, text.find_first_of("\r\n"));
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

SQLError notConnected(std::string cause) {
  SQLError e;
  e.origin = SQLError::Origin::NotConnected;
  e.serverMessage = firstLine(cause);
  e.error = Error::internal(std::string(kUnreachable) + ": " + e.serverMessage);
  return e;
}

std::optional<SQLError> externalExec(const Context& ctx, const std::string& url,
                                     const std::vector<std::string>& statements, const OutboundTrust& trust) {
  if (isMySQL(url)) return mysqlExec(ctx, url, statements, trust);
  return pgExec(ctx, url, statements, trust);
}

namespace {

// PQfinish is due even for a connection that failed, so the handle is owned from the moment it is
// created.
struct ConnDeleter {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using PgConn = std::unique_ptr<PGconn, ConnDeleter>;
struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, ResultDeleter>;

// A file of the system's roots and the extra ones, for libpq, which takes a
// single root file (no directory); removed when the batch is done.
class RootFile {
 public:
  // Without an extra file the system's own path is used directly and nothing is created. If the
  // temporary file can't be made or written, the path stays empty, which pgExec treats as a failed
  // preparation when certificates are to be verified.
  explicit RootFile(const std::string& extra) {
    const char* system = X509_get_default_cert_file();
    if (extra.empty()) {
      path_ = system;
      return;
    }
    std::string dir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
    std::string templ = dir + "/cv-roots-XXXXXX";
    // mkstemp replaces the X's in templ with the name it chose and creates the file readable by
    // this user only.
    const int fd = ::mkstemp(templ.data());
    if (fd < 0) return;
    std::ostringstream all;
    for (const std::string& file : {std::string(system), extra}) {
      std::ifstream in(file, std::ios::binary);
      all << in.rdbuf() << "\n";
    }
    const std::string text = all.str();
    // A short write counts as failure too: a cut-off bundle could lack the very root that is
    // needed.
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!written) {
      ::unlink(templ.c_str());
      return;
    }
    path_ = templ;
    // Set only for the temporary file, so the destructor never deletes the system's bundle.
    owned_ = true;
  }
  ~RootFile() {
    if (owned_) ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool owned_ = false;
};

// Waits until the socket is ready for `events` or 50 ms pass.
void waitSocket(PGconn* conn, short events) {
  // poll's result is ignored because the callers look at the connection and the deadline again on
  // every round. The 50 ms limit is therefore also about how late a passed deadline is noticed.
  pollfd p{PQsocket(conn), events, 0};
  (void)::poll(&p, 1, 50);
}

// libpq's messages span lines and end in a line break. A run of breaks becomes one space, and none
// is put at the start: "a\r\nb\n" gives "a b".
std::string oneLine(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n' || c == '\r') {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

SQLError serverError(const PGresult* r, PGconn* conn) {
  SQLError e;
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  // Errors raised by libpq itself, such as a lost connection, carry no SQLSTATE. They become
  // Other, which pgExec never retries and externalError reduces to a fixed text.
  if (state && primary) {
    e.origin = SQLError::Origin::Postgres;
    e.sqlstate = state;
    e.serverMessage = primary;
    e.error = Error::internal(fmt::format("{} (SQLSTATE {})", primary, state));
  } else {
    e.origin = SQLError::Origin::Other;
    e.error = Error::internal(oneLine(PQerrorMessage(conn)));
  }
  return e;
}

// Sends one statement and collects its results, giving up (and asking the
// server to cancel it) when the context ends.
std::optional<SQLError> runStatement(PGconn* conn, const std::string& sql, const Context& ctx) {
  if (!PQsendQuery(conn, sql.c_str())) {
    SQLError e;
    e.error = Error::internal(oneLine(PQerrorMessage(conn)));
    return e;
  }
  std::optional<SQLError> failure;
  for (;;) {
    // PQgetResult would block while the connection is busy, so it is called only once PQisBusy
    // says a result is complete. That keeps the deadline in force during a long statement.
    while (PQisBusy(conn)) {
      if (ctx.done()) {
        if (PGcancel* cancel = PQgetCancel(conn)) {
          char buf[256];
          (void)PQcancel(cancel, buf, sizeof buf);
          PQfreeCancel(cancel);
        }
        SQLError e;
        e.error = Error::internal("the statement was cancelled: time is up");
        return e;
      }
      waitSocket(conn, POLLIN);
      // PQisBusy only looks at data already read; without this call the loop would never see the
      // answer arrive.
      if (!PQconsumeInput(conn)) {
        SQLError e;
        e.error = Error::internal(oneLine(PQerrorMessage(conn)));
        return e;
      }
    }
    PgResult r(PQgetResult(conn));
    if (!r) break;
    const ExecStatusType status = PQresultStatus(r.get());
    // Keeps the first error but goes on reading until PQgetResult returns null, since libpq
    // accepts no new statement before that.
    if (status == PGRES_FATAL_ERROR && !failure) failure = serverError(r.get(), conn);
  }
  return failure;
}

}  // namespace

std::optional<SQLError> pgExec(const Context& outer, const std::string& url, const std::vector<std::string>& statements,
                               const OutboundTrust& trust) {
  auto target = parsePGURL(url);
  if (!target) {
    SQLError e;
    e.origin = SQLError::Origin::Invalid;
    e.error = target.error();
    return e;
  }
  const Context ctx = outer.within(std::chrono::seconds(30));
  const long long connectSeconds =
      std::max<long long>(1, std::min<long long>(target->connectTimeout, ctx.remaining(std::chrono::seconds(30)).count() / 1000 + 1));

  // Every setting that libpq would otherwise take from the environment is
  // given here, so neither PG* variables nor a password or service file of
  // this process's user can redirect the connection or change how it is
  // checked. A path that does not exist stands for "no file".
  constexpr const char* kNoFile = "/nonexistent/cindervale";
  const RootFile roots(trust.caFile);
  const bool verify = target->sslmode == "verify-full" || target->sslmode == "verify-ca";
  if (verify && roots.path().empty()) {
    SQLError e;
    e.origin = SQLError::Origin::Prepare;
    e.error = Error::internal(std::string(kPrepare));
    return e;
  }
  const std::string port = std::to_string(target->port);
  const std::string timeout = std::to_string(connectSeconds);
  std::vector<std::pair<std::string, std::string>> params = {
      {"host", target->host},
      {"port", port},
      {"user", target->user},
      {"password", target->password},
      {"dbname", target->database},
      {"passfile", kNoFile},
      {"servicefile", kNoFile},
      {"application_name", target->appName},
      {"fallback_application_name", target->appName},
      {"connect_timeout", timeout},
      {"client_encoding", "UTF8"},
      {"options", "-c statement_timeout=30000 -c TimeZone=UTC"},
      {"sslmode", target->sslmode},
      {"sslrootcert", verify ? roots.path() : std::string(kNoFile)},
      {"sslcert", kNoFile},
      {"sslkey", kNoFile},
      {"sslcrl", kNoFile},
      {"sslcrldir", kNoFile},
      {"sslsni", "1"},
      {"ssl_min_protocol_version", "TLSv1.2"},
      {"ssl_max_protocol_version", "TLSv1.3"},
      {"gssencmode", "disable"},
      {"channel_binding", "prefer"},
      {"target_session_attrs", "any"},
      {"krbsrvname", "postgres"},
  };
  // libpq treats an empty value as "not given" and would take PGPASSWORD
  // from the environment (and send it to this server): a URL without a
  // password gets a random one instead, which a server that asks for a
  // password refuses just as it would refuse none.
  if (target->password.empty()) params[3].second = randomString(32);
  // PGHOSTADDR would bypass the host's resolution.
  if (std::getenv("PGHOSTADDR") != nullptr) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::string address;
    if (::getaddrinfo(target->host.c_str(), nullptr, &hints, &found) == 0 && found) {
      char text[INET6_ADDRSTRLEN] = {};
      const void* raw = found->ai_family == AF_INET6
                            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(found->ai_addr)->sin6_addr)
                            : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr);
      if (::inet_ntop(found->ai_family, raw, text, sizeof text)) address = text;
      ::freeaddrinfo(found);
    }
    if (address.empty()) return notConnected("could not resolve the host name");
    params.emplace_back("hostaddr", address);
  }
  // Only the keywords this libpq knows (servicefile, for one, is newer).
  static const std::set<std::string> known = [] {
    std::set<std::string> names;
    if (PQconninfoOption* all = PQconndefaults()) {
      for (PQconninfoOption* o = all; o->keyword; ++o) names.insert(o->keyword);
      PQconninfoFree(all);
    }
    return names;
  }();
  std::vector<const char*> keys, values;
  for (const auto& [k, v] : params) {
    if (!known.contains(k)) continue;
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);

  PgConn conn(PQconnectStartParams(keys.data(), values.data(), 0));
  if (!conn) {
    SQLError e;
    e.origin = SQLError::Origin::Prepare;
    e.error = Error::internal(std::string(kPrepare));
    return e;
  }
  if (PQstatus(conn.get()) == CONNECTION_BAD) return notConnected(PQerrorMessage(conn.get()));
  // Polled here, so the URL's connect timeout is kept here too.
  const Context connecting = ctx.within(std::chrono::seconds(target->connectTimeout));
  for (PostgresPollingStatusType st = PGRES_POLLING_WRITING;;) {
    if (st == PGRES_POLLING_OK) break;
    if (st == PGRES_POLLING_FAILED) return notConnected(PQerrorMessage(conn.get()));
    if (connecting.done()) return notConnected("timed out");
    waitSocket(conn.get(), st == PGRES_POLLING_READING ? POLLIN : POLLOUT);
    st = PQconnectPoll(conn.get());
  }

  // A transaction that the server rolled back because another one touched
  // the same rows meanwhile is run again, a few times: GRANT and REVOKE on
  // one database, say, update one catalog row and fail with "tuple
  // concurrently updated" when two sessions do it at once. Nothing of a
  // rolled-back attempt was kept, so running it again is safe.
  auto transient = [](const SQLError& e) {
    return e.origin == SQLError::Origin::Postgres &&
           (e.sqlstate == "40001" || e.sqlstate == "40P01" ||
            (e.sqlstate == "XX000" && e.serverMessage == "tuple concurrently updated"));
  };
  std::optional<SQLError> failure;
  for (int attempt = 1;; ++attempt) {
    failure = [&]() -> std::optional<SQLError> {
      if (auto e = runStatement(conn.get(), "BEGIN", ctx)) return e;
      for (const std::string& sql : statements) {
        if (auto e = runStatement(conn.get(), sql, ctx)) {
          (void)runStatement(conn.get(), "ROLLBACK", ctx.within(std::chrono::seconds(5)));
          return e;
        }
      }
      return runStatement(conn.get(), "COMMIT", ctx);
    }();
    if (!failure || !transient(*failure) || attempt == 8 || ctx.done()) return failure;
    std::this_thread::sleep_for(std::chrono::milliseconds(10 * attempt + randombytes_uniform(20)));
  }
}

// ---- passwords as the servers store them ----

Result<std::string> pgPasswordVerifier(std::string_view password) {
  // libpq computes a verifier only for a connection object; one whose
  // settings it refuses before any attempt to connect (an sslmode it does
  // not know) serves, and nothing leaves the process.
  const char* keys[] = {"sslmode", nullptr};
  const char* values[] = {"none", nullptr};
  PgConn conn(PQconnectStartParams(keys, values, 0));
  if (!conn) return fail(Error::internal("could not compute the password verifier: out of memory"));
  std::string clear(password);
  char* verifier = PQencryptPasswordConn(conn.get(), clear.c_str(), "", "scram-sha-256");
  wipe(clear.data(), clear.size());
  if (!verifier)
    return fail(Error::internal("could not compute the password verifier: " + oneLine(PQerrorMessage(conn.get()))));
  std::string out(verifier);
  PQfreemem(verifier);
  return out;
}

std::string unverifiedServerWarning(std::string_view url, std::string_view secretName) {
  std::string setting, advice;
  if (isMySQL(url)) {
    auto config = mysqlConfig(url);
    if (!config || config->tls == "true") return {};
    setting = "tls=" + config->tls;
    advice = "tls=true";
  } else {
    auto target = parsePGURL(url);
    if (!target || target->sslmode == "verify-full" || target->sslmode == "verify-ca") return {};
    setting = "sslmode=" + target->sslmode;
    advice = "sslmode=verify-full";
  }
  return fmt::format(
      "warning: the admin URL in {} does not verify the database server ({}): whoever answers at its address "
      "receives the admin password; use {} (and --outbound-cacert on the server for a private CA)",
      secretName, setting, advice);
}

// ---- texts ----

std::string externalError(const SQLError& err, const std::vector<std::string>& hide) {
  switch (err.origin) {
    case SQLError::Origin::Invalid: return publicError(err.error);
    case SQLError::Origin::Postgres:
      return cleanText(scrub(fmt::format("{} (SQLSTATE {})", err.serverMessage, err.sqlstate), hide), 300);
    case SQLError::Origin::MySQL:
      return cleanText(scrub(fmt::format("{} (MySQL error {})", err.serverMessage, err.mysqlCode), hide), 300);
    case SQLError::Origin::NotConnected:
      // A MySQL server that refused the connection (a wrong password, say)
      // has said why.
      if (err.mysqlCode != 0 && err.mysqlCode < 2000)
        return cleanText(scrub(fmt::format("{} (MySQL error {})", err.serverMessage, err.mysqlCode), hide), 300);
      // Else the client's own first line: no TLS, an unknown CA, a closed
      // port, a refused password.
      if (err.serverMessage.empty()) return std::string(kUnreachable);
      return cleanText(scrub(fmt::format("{}: {}", kUnreachable, err.serverMessage), hide), 300);
    case SQLError::Origin::Prepare: return std::string(kPrepare);
    case SQLError::Origin::Other: break;
  }
  return std::string(kUnreachable);
}

// 42704 is Postgres's code for any undefined object and 1396 MySQL's for any failed user
// operation. The answer is therefore meaningful only for an error from a statement that acts on a
// role or user.
bool roleIsGone(const SQLError& err) {
  return (err.origin == SQLError::Origin::Postgres && err.sqlstate == "42704") ||
         (err.origin == SQLError::Origin::MySQL && err.mysqlCode == 1396);
}

std::string randomString(std::size_t n) {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    // Draws n bytes per round. About 3 in 100 are thrown away (8 of 256 values), so another round
    // usually fills the gap; for n = 0 nothing is drawn.
    const Bytes raw = crypto::RandomBytes(n);
    for (const uint8_t b : raw) {
      if (b >= 248) continue;  // 248 = 4 * 62: keeps every character equally likely
      out += kAlphabet[b % 62];
      if (out.size() == n) break;
    }
  }
  return out;
}

// Quotes a name as a Postgres identifier, doubling each quote inside so that it can't end the name
// early: a"b becomes "a""b". Quoting also keeps upper case, which Postgres would otherwise fold to
// lower.
std::string quoteIdent(std::string_view name) {
  std::string out = "\"";
  for (const char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace cv::vault
