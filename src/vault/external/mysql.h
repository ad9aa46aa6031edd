// MySQL admin connection URLs and batches, through MariaDB Connector/C:
// TCP only, native password authentication, TLS by the URL's "tls"
// parameter (verified by default).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "vault/external/context.h"
#include "vault/external/statements.h"

namespace cv::vault {

struct MySQLConfig {
  std::string host;     // without brackets
  uint16_t port = 3306;
  std::string address;  // host:port, an IPv6 host in brackets
  std::string user;
  std::string password;
  std::string database;  // may be empty
  std::chrono::seconds dialTimeout{10};
  std::chrono::seconds readTimeout{30};
  std::chrono::seconds writeTimeout{30};
  // "true" (verified TLS), "skip-verify" (TLS, no certificate check),
  // "preferred" (TLS when offered, no check) or "false" (no TLS).
  std::string tls = "true";
};

// Refusals are InvalidRequest: "the admin secret is not a valid MySQL
// connection URL" or the tls parameter's rule.
Result<MySQLConfig> mysqlConfig(std::string_view url);

// The statements one by one on one connection, no transaction, stopping at
// the first error (those before it stay in effect). At most 30 seconds.
std::optional<SQLError> mysqlExec(const Context& ctx, const std::string& url,
                                  const std::vector<std::string>& statements, const OutboundTrust& trust);

// The mysql_native_password form of a password ("*" and 40 uppercase
// hexadecimal digits of SHA1(SHA1(password))), which MySQL and MariaDB take
// in "IDENTIFIED WITH mysql_native_password AS '...'", so that the clear
// password never reaches the server (nor its general log).
std::string mysqlPasswordHash(std::string_view password);

// 'text' with each backslash and ' doubled.
std::string mysqlQuote(std::string_view text);
// 'user'@'host', an empty host being "%".
std::string mysqlAccount(std::string_view user, std::string_view host);

}  // namespace cv::vault
