// Statements on outside PostgreSQL and MySQL servers: how a batch runs
// through an admin connection URL (externalExec: one transaction on
// PostgreSQL, statement by statement on MySQL, never past its context, at
// most 30 seconds), how its failure becomes a text that is safe to store
// and show (externalError: no admin URL, admin password or new password in
// it, at most 300 bytes), and the pieces the statements are built from:
// passwords in the form the servers store them, quoted names, random
// passwords. Nothing here touches the vault's own store.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "vault/external/context.h"

namespace cv::vault {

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
// on success. (The type of Options::sqlExec.)
using SQLRunner = std::function<std::optional<SQLError>(const Context&, const std::string& url,
                                                        const std::vector<std::string>& statements)>;

// What outbound TLS trusts: the system's roots and, when not empty, the PEM
// certificates of this file.
struct OutboundTrust {
  std::string caFile;
};

// mysqlExec (vault/external/mysql.h) for "mysql://" URLs, else pgExec.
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

// The SCRAM-SHA-256 verifier of a password, computed here, so that the
// clear password never reaches the server (nor its statement log).
Result<std::string> pgPasswordVerifier(std::string_view password);

// n characters drawn uniformly from [a-zA-Z0-9].
std::string randomString(std::size_t n);

// "name" with each " doubled.
std::string quoteIdent(std::string_view name);

}  // namespace cv::vault
