// The admin URLs of outside databases (PostgreSQL and MySQL) and the
// storage location's key, on any text:
// - refusals are invalid requests;
// - an accepted PostgreSQL URL has a host, a user, a port, and settings
//   within their rules; an accepted MySQL URL likewise, with an address
//   that joins its host and port;
// - the storage guard reads a PostgreSQL URL as the admin URL parser does:
//   the key of an accepted admin URL is the key of the same text taken as
//   a storage location, so no spelling of the vault's own database passes
//   as another one;
// - the password that the scrubbing uses is the one the parser took.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vault/external/mysql.h"
#include "vault/external/targets.h"

namespace {

namespace vault = cv::vault;

void check(bool ok) {
  if (!ok) std::abort();
}

template <class T>
void checkRefusal(const cv::Result<T>& r) {
  if (!r) check(r.error().is(cv::ErrorKind::InvalidRequest));
}

void checkPostgres(std::string_view url) {
  const cv::Result<vault::PGTarget> t = vault::parsePGURL(url);
  checkRefusal(t);
  if (!t) return;
  check(vault::isPostgres(url));
  check(!t->host.empty() && !t->user.empty() && !t->database.empty() && t->port >= 1);
  check(t->sslmode == "verify-full" || t->sslmode == "verify-ca" || t->sslmode == "require" ||
        t->sslmode == "disable");
  check(t->connectTimeout >= 1 && t->connectTimeout <= 30);
  check(!t->appName.empty() && t->appName.size() <= 63);
  const std::optional<std::string> key = vault::storageKeyOf(url);
  check(key.has_value() && *key == vault::storageKey(t->host, t->port, t->database));
  check(vault::dsnPassword(url) == t->password);
}

void checkMySQL(std::string_view url) {
  const cv::Result<vault::MySQLConfig> c = vault::mysqlConfig(url);
  checkRefusal(c);
  if (!c) return;
  check(vault::isMySQL(url));
  check(!c->host.empty() && !c->user.empty() && c->port >= 1);
  check(c->tls == "true" || c->tls == "skip-verify" || c->tls == "preferred" || c->tls == "false");
  const std::string host = c->host.find(':') != std::string::npos ? "[" + c->host + "]" : c->host;
  check(c->address == host + ":" + std::to_string(c->port));
  check(vault::dsnPassword(url) == c->password);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkPostgres(text);
  checkMySQL(text);
  // Either scheme in front of the same rest, so that each parser meets
  // every authority the fuzzer finds.
  if (const std::size_t at = text.find("://"); at != std::string_view::npos) {
    const std::string rest(text.substr(at));
    checkPostgres("postgresql" + rest);
    checkMySQL("mysql" + rest);
  }
  return 0;
}
