// Outside databases and scheduled rotation.
//
// Rotation and dynamic credentials run SQL on outside PostgreSQL and MySQL
// servers through an admin connection URL that is itself a stored secret.
// This header states what such a URL may hold (parsePGURL, mysqlConfig in
// mysql.h), how a batch of statements runs (externalExec: one transaction on
// PostgreSQL, statement by statement on MySQL), and how an outside failure
// becomes a text that is safe to store and show (externalError, safeDetail:
// no admin URL, admin password or new password in it, at most 300 bytes).
//
// A rotation replaces one secret's value on a schedule. For the database
// kinds the new password is sealed into the rotation's `pending` column
// before the outside server is touched and reused until it is stored, so a
// failure or crash between the ALTER and the vault write never loses a
// password the database already uses.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/error.h"
#include "json/json.h"
#include "vault/core/redact.h"  // scrub, cleanText, safeDetail, externalFailure

namespace cv::vault {

// ---- cancellation ----

// What bounds a piece of outside work: a stop request and a deadline. The
// default never stops and has no deadline.
struct Context {
  std::stop_token stop;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();

  bool done() const { return stop.stop_requested() || std::chrono::steady_clock::now() >= deadline; }
  // The same stop request, with the deadline at most `limit` from now.
  Context within(std::chrono::milliseconds limit) const;
  // Time left before the deadline (zero when passed), at most `cap`.
  std::chrono::milliseconds remaining(std::chrono::milliseconds cap) const;
};

// ---- running statements on outside databases ----

// The failure of a batch of outside statements, with what externalError and
// roleIsGone need to know about its cause.
struct SQLError {
  enum class Origin {
    Invalid,       // the admin URL was refused (error is of kind InvalidRequest)
    Prepare,       // "could not prepare the Postgres connection"
    NotConnected,  // "could not reach the database: <cause>"
    Postgres,      // a server error with its SQLSTATE
    MySQL,         // a server error with its number
    Other,         // lost connection, time-out, cancellation
  };
  Origin origin = Origin::Other;
  Error error;                // the full text (never shown as it is)
  std::string sqlstate;       // Postgres
  unsigned mysqlCode = 0;     // MySQL (also on a refused MySQL connection)
  std::string serverMessage;  // the server's own message

  bool notConnected() const { return origin == Origin::NotConnected; }
};

// Runs statements against the outside database an admin URL names; nullopt
// on success.
using SQLRunner = std::function<std::optional<SQLError>(const Context&, const std::string& url,
                                                      const std::vector<std::string>& statements)>;

// What outbound TLS trusts: the system's roots and, when not empty, the PEM
// certificates of this file.
struct OutboundTrust {
  std::string caFile;
};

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

// Host without one trailing "." in lowercase (127.0.0.1 and ::1 read as
// localhost), port and database, joined by zero bytes.
std::string storageKey(std::string_view host, uint16_t port, std::string_view database);
// The storage key of a PostgreSQL storage location; nullopt for anything
// else.
std::optional<std::string> storageKeyOf(std::string_view location);

// mysqlExec for "mysql://" URLs, else pgExec.
std::optional<SQLError> externalExec(const Context& ctx, const std::string& url,
                                     const std::vector<std::string>& statements, const OutboundTrust& trust);
// One connection, one transaction: the batch takes effect whole or not at
// all. No setting comes from the environment, a password file or a service
// file. At most 30 seconds, and never past the context.
std::optional<SQLError> pgExec(const Context& ctx, const std::string& url, const std::vector<std::string>& statements,
                               const OutboundTrust& trust);

// "could not reach the database: " and the first line of the cause.
SQLError notConnected(std::string cause);

// A safe text for an outside failure: an invalid URL's own text; a server
// error as "<message> (SQLSTATE <code>)" or "<message> (MySQL error <n>)";
// a failed connection as "could not reach the database: " and the client's
// first line (or the MySQL server's refusal as a server error); all
// scrubbed and cleaned to 300 bytes. Else "could not prepare the Postgres
// connection" or "could not reach the database".
std::string externalError(const SQLError& err, const std::vector<std::string>& hide);
// An undefined object (SQLSTATE 42704) or MySQL error 1396.
bool roleIsGone(const SQLError& err);
// The password of the URL's user part; empty when it does not parse.
std::string dsnPassword(std::string_view url);

// The SCRAM-SHA-256 verifier of a password, computed here, so that the
// clear password never reaches the server (nor its statement log).
Result<std::string> pgPasswordVerifier(std::string_view password);
// One line warning that an admin URL (held by the secret `secretName`) does
// not verify the server it reaches, so that whoever answers there receives
// the admin password; empty for a URL that verifies (or does not parse).
std::string unverifiedServerWarning(std::string_view url, std::string_view secretName);

// n characters drawn uniformly from [a-zA-Z0-9].
std::string randomString(std::size_t n);

// "name" with each " doubled.
std::string quoteIdent(std::string_view name);

// ---- rotations ----

struct RotationConfig {
  int64_t length = 0;
  std::string role;
  std::string host;
  std::string adminSecret;
  std::string templ;
  // The folder of the admin secret; the rotated secret's own when empty.
  std::string adminPath;

  static constexpr auto jsonFields = std::make_tuple(
      json::field("length", &RotationConfig::length, json::omitEmpty),
      json::field("role", &RotationConfig::role, json::omitEmpty),
      json::field("host", &RotationConfig::host, json::omitEmpty),
      json::field("admin_secret", &RotationConfig::adminSecret, json::omitEmpty),
      json::field("template", &RotationConfig::templ, json::omitEmpty),
      json::field("admin_path", &RotationConfig::adminPath, json::omitEmpty));
};

struct Rotation {
  std::string id;
  std::string project;
  std::string env;
  std::string path;
  std::string name;
  std::string kind;
  RotationConfig config;
  std::string every;
  int64_t nextAt = 0;
  int64_t lastAt = 0;
  std::string lastError;
  // In the answer to SetRotation: what is unsafe about the admin URL.
  std::string warning;

  static constexpr auto jsonFields = std::make_tuple(
      json::field("id", &Rotation::id), json::field("project", &Rotation::project),
      json::field("env", &Rotation::env), json::field("path", &Rotation::path), json::field("name", &Rotation::name),
      json::field("kind", &Rotation::kind), json::field("config", &Rotation::config),
      json::field("every", &Rotation::every), json::field("next_at", &Rotation::nextAt, json::asTime),
      json::field("last_at", &Rotation::lastAt, json::omitEmpty | json::asTime),
      json::field("last_error", &Rotation::lastError, json::omitEmpty),
      json::field("warning", &Rotation::warning, json::omitEmpty));
};

// What one pass of automatic work did.
struct RunCounts {
  int succeeded = 0;
  int failed = 0;
  bool operator==(const RunCounts&) const = default;
};

}  // namespace cv::vault
