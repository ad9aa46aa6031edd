// The MySQL half of the outside databases: admin URLs, batches through
// MariaDB Connector/C, and the quoting of MySQL literals and accounts.
#include "vault/external/mysql.h"

#include <mysql.h>
#include <errmsg.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <memory>

#include "vault/external/targets.h"

namespace cv::vault {
namespace {

constexpr std::string_view kInvalid = "the admin secret is not a valid MySQL connection URL";
constexpr std::string_view kTLSParam =
    "the admin connection URL may carry only the parameter tls (true, skip-verify, preferred or false)";
constexpr const char* kSystemRoots = "/etc/ssl/certs";

// Lets a unique_ptr close the connection on every way out of mysqlExec.
struct MySQLDeleter {
  void operator()(MYSQL* m) const { mysql_close(m); }
};

// Must be called before anything else uses the handle, since the error number and text are those
// of its last call.
SQLError serverError(MYSQL* m, bool connecting) {
  SQLError e;
  e.mysqlCode = mysql_errno(m);
  e.serverMessage = mysql_error(m);
  // Numbers from CR_MIN_ERROR (2000) up belong to the client library: 1045, access denied, comes
  // from the server, while 2013, a lost connection, does not.
  const bool fromServer = e.mysqlCode != 0 && e.mysqlCode < CR_MIN_ERROR;
  // While connecting, a refusal by the server, such as a wrong password, counts as not connected
  // too.
  if (connecting) {
    e.origin = SQLError::Origin::NotConnected;
    e.error = Error::internal("could not reach the database: " + e.serverMessage);
  } else {
    e.origin = fromServer ? SQLError::Origin::MySQL : SQLError::Origin::Other;
    e.error = Error::internal(e.serverMessage + " (MySQL error " + std::to_string(e.mysqlCode) + ")");
  }
  return e;
}

}  // namespace

Result<MySQLConfig> mysqlConfig(std::string_view url) {
  if (!isMySQL(url)) return fail(ErrorKind::InvalidRequest, kInvalid);
  auto parts = detail::splitURL(url, 3306);
  if (!parts) return fail(ErrorKind::InvalidRequest, kInvalid);
  MySQLConfig c;
  c.host = parts->host;
  c.port = parts->port;
  // An IPv6 host needs brackets to keep its colons apart from the port: "::1" gives "[::1]:3306",
  // "db" gives "db:3306".
  c.address = (c.host.find(':') != std::string::npos ? "[" + c.host + "]" : c.host) + ":" + std::to_string(c.port);
  c.user = parts->user;
  c.password = parts->password;
  c.database = parts->path;
  bool seen = false;
  for (const auto& [key, value] : parts->query) {
    // A second tls is refused like an unknown key, so "tls=true&tls=false" leaves no doubt about
    // which one holds.
    if (key != "tls" || seen) return fail(ErrorKind::InvalidRequest, kTLSParam);
    seen = true;
    // A tls without a value means the strictest setting. With no tls at all, the default of
    // MySQLConfig stands.
    if (value == "" || value == "true") {
      c.tls = "true";
    } else if (value == "skip-verify" || value == "preferred" || value == "false") {
      c.tls = value;
    } else {
      return fail(ErrorKind::InvalidRequest, kTLSParam);
    }
  }
  return c;
}

// Runs the statements in order on one connection and stops at the first error; nullopt means all
// of them ran. No transaction is opened here, and MySQL commits account statements by itself, so a
// user created before a failing grant exists and has to be dropped by the caller.
std::optional<SQLError> mysqlExec(const Context& outer, const std::string& url,
                                  const std::vector<std::string>& statements, const OutboundTrust& trust) {
  auto config = mysqlConfig(url);
  if (!config) {
    SQLError e;
    e.origin = SQLError::Origin::Invalid;
    e.error = config.error();
    return e;
  }
  // The shorter limit wins: a revocation that comes with 15 seconds does not get 30.
  const Context ctx = outer.within(std::chrono::seconds(30));
  std::unique_ptr<MYSQL, MySQLDeleter> m(mysql_init(nullptr));
  if (!m) {
    SQLError e;
    e.origin = SQLError::Origin::Invalid;
    e.error = Error::of(ErrorKind::InvalidRequest, kInvalid);
    return e;
  }
  // The time-outs never run past the context.
  auto seconds = [&](std::chrono::seconds cap) {
    // The options take whole seconds, so the rest is rounded up: 2500 ms become 3 seconds and 400
    // ms become 1.
    return static_cast<unsigned>(std::max<long long>(1, ctx.remaining(cap).count() / 1000 + 1));
  };
  const unsigned dial = seconds(config->dialTimeout), read = seconds(config->readTimeout),
                 write = seconds(config->writeTimeout);
  // Without this the client library would take the host "localhost" to mean the Unix socket.
  const unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(m.get(), MYSQL_OPT_CONNECT_TIMEOUT, &dial);
  mysql_optionsv(m.get(), MYSQL_OPT_READ_TIMEOUT, &read);
  mysql_optionsv(m.get(), MYSQL_OPT_WRITE_TIMEOUT, &write);
  mysql_optionsv(m.get(), MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(m.get(), MYSQL_DEFAULT_AUTH, "mysql_native_password");
  const my_bool yes = 1, no = 0;
  // "true" demands TLS and a certificate that verifies against the system's roots or the given CA
  // file. The value "false" matches no branch and leaves the TLS options unset.
  if (config->tls == "true") {
    mysql_optionsv(m.get(), MYSQL_OPT_SSL_ENFORCE, &yes);
    mysql_optionsv(m.get(), MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &yes);
    mysql_optionsv(m.get(), MYSQL_OPT_SSL_CAPATH, kSystemRoots);
    if (!trust.caFile.empty()) mysql_optionsv(m.get(), MYSQL_OPT_SSL_CA, trust.caFile.c_str());
  } else if (config->tls == "skip-verify") {
    // The connection must be encrypted, but any certificate will do.
    mysql_optionsv(m.get(), MYSQL_OPT_SSL_ENFORCE, &yes);
    mysql_optionsv(m.get(), MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &no);
  } else if (config->tls == "preferred") {
    // Any TLS setting asks for TLS when the server offers it; without
    // enforcement a server that does not goes on in the clear.
    mysql_ssl_set(m.get(), nullptr, nullptr, nullptr, nullptr, nullptr);
    mysql_optionsv(m.get(), MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &no);
  }
  if (ctx.done()) return notConnected("time is up");
  // An empty database name is passed as null, which selects no default database.
  if (!mysql_real_connect(m.get(), config->host.c_str(), config->user.c_str(), config->password.c_str(),
                          config->database.empty() ? nullptr : config->database.c_str(), config->port, nullptr,
                          0)) {
    return serverError(m.get(), true);
  }
  for (const std::string& sql : statements) {
    // Time is checked between statements; one already running is bounded by the read time-out.
    if (ctx.done()) {
      SQLError e;
      e.error = Error::internal("the batch was stopped: time is up");
      return e;
    }
    if (mysql_real_query(m.get(), sql.data(), sql.size()) != 0) return serverError(m.get(), false);
    // Drain whatever the statement answered.
    do {
      // An unread result would make the next query fail as out of sync. A statement without rows,
      // such as CREATE USER, gives null here.
      if (MYSQL_RES* r = mysql_store_result(m.get())) mysql_free_result(r);
    } while (mysql_next_result(m.get()) == 0);
  }
  return std::nullopt;
}

// The form mysql_native_password stores: a star and the SHA-1 of the password's SHA-1 in capital
// hex digits, 41 characters in all. The first hash is wiped because it is enough to log in with,
// unlike the second.
std::string mysqlPasswordHash(std::string_view password) {
  unsigned char once[SHA_DIGEST_LENGTH], twice[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(password.data()), password.size(), once);
  SHA1(once, sizeof once, twice);
  OPENSSL_cleanse(once, sizeof once);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "*";
  for (const unsigned char b : twice) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Doubles quotes and backslashes: o'k becomes 'o''k' and a\b becomes 'a\\b'. The backslash needs
// it because MySQL by default reads it as an escape, and one at the end would swallow the closing
// quote.
std::string mysqlQuote(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\\' || c == '\'') out += c;
    out += c;
  }
  out += '\'';
  return out;
}

// User and host are quoted apart, as in 'cv_app_x'@'%'; quoted as one, the whole would be read as
// a user name. An empty host means any host.
std::string mysqlAccount(std::string_view user, std::string_view host) {
  return mysqlQuote(user) + "@" + mysqlQuote(host.empty() ? "%" : host);
}

}  // namespace cv::vault
