// Outside databases as targets: what an admin connection URL may hold
// (parsePGURL here, mysqlConfig in vault/external/mysql.h), the storage
// guard that keeps admin URLs off the vault's own PostgreSQL database, and
// Targets, through which rotations and leases check an admin URL and send
// it statements.
//
// An admin URL is itself a stored secret, read by the caller inside its
// envelope transaction; Targets never reads the store, takes no vault
// lock, and is called with the lock released for anything that reaches
// outside (run).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "vault/external/context.h"
#include "vault/external/statements.h"

namespace cv::db {
class Executor;
}  // namespace cv::db

namespace cv::vault {

struct Ref;

// ---- admin URLs ----

// A parsed PostgreSQL admin URL.
struct PGTarget {
  std::string host;
  std::string user;
  std::string password;
  std::string database;
  uint16_t port = 5432;
  std::string sslmode = "verify-full";
  std::string appName = "cindervale";
  int connectTimeout = 10;  // seconds
};

bool isMySQL(std::string_view url);
bool isPostgres(std::string_view url);

// Refusals are InvalidRequest with the texts of the admin URL rules.
Result<PGTarget> parsePGURL(std::string_view url);

// The password of the URL's user part; empty when it does not parse.
std::string dsnPassword(std::string_view url);

// One line warning that an admin URL (held by the secret `secretName`) does
// not verify the server it reaches, so that whoever answers there receives
// the admin password; empty for a URL that verifies (or does not parse).
std::string unverifiedServerWarning(std::string_view url, std::string_view secretName);
// The same for the admin URL stored as the newest value of `admin` (in the
// caller's transaction, under the project's key); empty when the secret is
// not stored (yet) or its URL verifies the server.
std::string adminURLWarning(db::Executor& tx, std::string_view projectID, ByteView key, const Ref& admin);

// Host without one trailing "." in lowercase (127.0.0.1 and ::1 read as
// localhost), port and database, joined by zero bytes.
std::string storageKey(std::string_view host, uint16_t port, std::string_view database);
// The storage key of a PostgreSQL storage location; nullopt for anything
// else.
std::optional<std::string> storageKeyOf(std::string_view location);

namespace detail {

// The pieces of an admin connection URL, shared by the PostgreSQL and MySQL
// parsers.
struct URLParts {
  std::string user;
  std::string password;
  std::string host;  // without brackets
  uint16_t port = 0;
  std::string path;  // decoded, without its leading "/"
  std::vector<std::pair<std::string, std::string>> query;
};

// A "scheme://user[:password]@host[:port][/path][?query]" URL, valid UTF-8
// without control characters, with a user name, a host without / \ , @ or
// blanks, a port from 1 to 65535 (`defaultPort` when none is written; a
// ":" with nothing after it is refused), no fragment and a query of
// key=value pairs; nullopt for anything else.
std::optional<URLParts> splitURL(std::string_view text, uint16_t defaultPort);

}  // namespace detail

// ---- the targets of one vault ----

class Targets {
 public:
  // Guards `storage` (the vault's own location, when it is PostgreSQL);
  // sends every batch through `runner`, or externalExec trusting `trust`
  // when it is empty.
  Targets(std::string_view storage, SQLRunner runner, OutboundTrust trust);
  Targets(const Targets&) = delete;
  Targets& operator=(const Targets&) = delete;

  // Records a PostgreSQL storage location (nothing for other locations),
  // which admin URLs may then not name, in place of the one before.
  void GuardStorage(std::string_view location);
  // Validates an admin URL: mysqlConfig for mysql:// URLs, else parsePGURL
  // and the storage guard.
  Result<void> checkAdminDSN(std::string_view url) const;
  // Runs a batch on the server the URL names; call it without the vault
  // lock.
  std::optional<SQLError> run(const Context& ctx, const std::string& url,
                              const std::vector<std::string>& statements) const;

 private:
  const SQLRunner runner_;
  const OutboundTrust trust_;
  mutable std::mutex guardMu_;
  std::optional<std::string> guarded_;  // under guardMu_: the storage key of the vault's own database
};

}  // namespace cv::vault
