// The API client of the command line: settling the server address and the
// credential from the environment and files, logging in, one request at a
// time, and the output helpers the client commands share.
//
// Settings (environment):
//   CINDERVALE_ADDR                 the server's base URL (default
//                                   http://127.0.0.1:8200); plain http only
//                                   to localhost or a loopback address
//   CINDERVALE_CRED_FILE            a credential file; its client id and
//                                   secret win over the two variables below,
//                                   its "addr" is used when CINDERVALE_ADDR is
//                                   empty
//   CINDERVALE_CLIENT_ID, CINDERVALE_CLIENT_SECRET
//   CINDERVALE_CACERT               PEM roots to trust instead of the system's
//   CINDERVALE_TLS_ALLOW_CLASSICAL  "1" adds X25519 beside X25519MLKEM768
//   CINDERVALE_IDENTITY             log in with an OIDC token as this identity
//   CINDERVALE_OIDC_TOKEN, CINDERVALE_OIDC_TOKEN_FILE, CINDERVALE_OIDC_AUDIENCE
//   ACTIONS_ID_TOKEN_REQUEST_URL, ACTIONS_ID_TOKEN_REQUEST_TOKEN (GitHub Actions)
//
// Transport: TLS 1.3 only, no proxy, 30 s per whole request, redirects
// refused, at most 64 MiB of an answer read.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "cli/cli.h"
#include "common/error.h"
#include "json/json.h"
#include "vault/core/chain.h"
#include "vault/vault.h"

namespace cv::cli {

inline constexpr std::size_t kMaxAnswer = 64u << 20;

class Transport;

class Client {
 public:
  Client(std::string addr, std::shared_ptr<Transport> transport);

  const std::string& addr() const { return addr_; }
  const std::string& token() const { return token_; }
  void setToken(std::string token) { token_ = std::move(token); }

  // One request: `path` (starting with "/v1/", query included) is appended
  // to addr. `body`, when given, goes as application/json; the answer body
  // of a status below 300 is stored in `answer` when given. A status of 300
  // or more gives the server's "error" text (through printable), or
  // "server answered <status line>".
  Result<void> call(std::string_view method, std::string_view path, const std::string* body,
                    std::string* answer);

  // call with a record encoded as the body (none for std::nullopt_t) and the
  // answer decoded leniently into T.
  template <class T, class Req>
  Result<T> json(std::string_view method, std::string_view path, const Req& request) {
    std::string answer;
    Result<void> sent;
    if constexpr (std::is_same_v<Req, std::nullopt_t>) {
      sent = call(method, path, nullptr, &answer);
    } else {
      const std::string body = cv::json::encode(request);
      sent = call(method, path, &body, &answer);
    }
    if (!sent) return fail(sent.error());
    return cv::json::decode<T>(answer, {.allowUnknownKeys = true});
  }

 private:
  std::string addr_;
  std::string token_;
  std::shared_ptr<Transport> transport_;
};

// The connection as settled from the environment, before any login.
struct Settled {
  std::string addr;  // without trailing "/"
  std::string clientID;
  SecretText clientSecret;
  bool allowClassical = false;
  std::string caFile;  // empty: the system's roots
};

// The settling rules alone (no certificate file is read).
Result<Settled> settle();

// settle, then the roots of CINDERVALE_CACERT and the HTTP client.
struct Connected {
  Client client;
  std::string clientID;
  SecretText clientSecret;
};
Result<Connected> connect();

// A client with a token: OIDC login when CINDERVALE_IDENTITY is set, else a
// credential login, else the saved sign-in for this address.
Result<Client> newClient();

// The OIDC token: CINDERVALE_OIDC_TOKEN, CINDERVALE_OIDC_TOKEN_FILE, or one
// requested from GitHub Actions for the audience CINDERVALE_OIDC_AUDIENCE
// (default `addr`).
Result<std::string> oidcToken(std::string_view addr);

// The GitHub Actions request URL with its "audience" parameter set (others
// kept, written sorted by key); fails unless it is an https URL.
Result<std::string> audienceURL(std::string_view requestURL, std::string_view audience);

// The text without control characters other than tab, format characters
// (zero-width, soft hyphen, bidirectional controls) and U+FFFD, which also
// stands for each byte of invalid UTF-8.
std::string printable(std::string_view text);

// The text escaped as one URL path segment; the query text of sorted
// parameters, escaped as a form.
std::string pathSegment(std::string_view text);
std::string queryString(std::vector<std::pair<std::string, std::string>> params);

// Tables: cells separated by tabs, one row per line. Every cell but the
// last of its line is padded with spaces to the width of its column's
// widest cell plus 2.
class TableWriter {
 public:
  void row(std::initializer_list<std::string_view> cells);
  void line(std::string_view tabSeparated);
  std::string render() const;

 private:
  std::vector<std::vector<std::string>> rows_;
};
void table(std::string_view header, const std::function<void(TableWriter&)>& fill);

// Indented JSON (two spaces, record keys in declared order, map keys in
// byte order) and a line feed, on standard output.
template <class T>
void printJSON(const T& value) {
  const std::string text = cv::json::encodeIndented(value) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
}
// An answer as the server sent it, re-indented with object keys in byte order.
Result<void> printAnswer(std::string_view answer);

// Before a secret is written to standard output: when that is a regular
// file of this user that its group or others may open (as a shell makes one
// for "> FILE" under the usual umask), their access is taken away, so the
// file ends up owner-only like the files the program creates itself. Other
// outputs (a terminal, a pipe) and other people's files are left as they
// are; for a file that stays open to others a warning goes to standard
// error.
void protectSecretOutput();

// RFC 3339 to the second in UTC.
std::string secondsText(int64_t unixNanos);

// The saved sign-in.
struct SavedSession {
  std::string addr;
  std::string token;
  std::string identity;
  int64_t expiresAt = 0;

  static constexpr auto jsonFields = std::make_tuple(
      json::field("addr", &SavedSession::addr), json::field("token", &SavedSession::token),
      json::field("identity", &SavedSession::identity),
      json::field("expires_at", &SavedSession::expiresAt, json::asTime));
};
// <configuration directory>/cindervale/session.json
Result<std::string> sessionPath();
Result<SavedSession> readSession();

// ---- the client commands ----

// The families of client commands (family.h), each a table of subcommands
// that share one declaration of flags.
class Family;
// get, set, list, delete, history, import, export, rollback, run.
const Family& secretCommands();
// project, identity, credential, role, trust and audit subcommands; bind,
// unbind, bindings, whoami.
const Family& adminCommands();
// policy set|list|remove and change open|list|show|approve|reject.
const Family& approvalCommands();
// rotation set|list|run|remove, dynamic set|list|remove, lease, lease list,
// lease revoke.
const Family& externalCommands();
// sync add|list|run|remove.
const Family& syncCommands();
// sso set|show|disable.
const Family& ssoCommands();

// The environment of `run`: the current one without CINDERVALE_* and the two
// GitHub Actions token variables, with the secrets set over it, as sorted
// NAME=value texts. Refuses the names that make programs load code (unless
// allowed) and values holding NUL.
Result<std::vector<std::string>> childEnv(std::span<const std::string> current,
                                          std::span<const std::pair<std::string, std::string>> secrets,
                                          bool allowUnsafe);
// The fourteen names childEnv refuses.
bool unsafeEnvName(std::string_view name);
// A letter or "_", then letters, digits or "_" (ASCII).
bool shellName(std::string_view name);

// What audit verify prints for an intact log.
std::string auditSummary(const vault::AuditReport& report);
// The report of audit verify and audit verify-offline: the summary (or with
// format json the report, its problems as a list) on standard output, and
// "AUDIT LOG FAILED VERIFICATION: <problem>" as the error when the log did
// not verify.
Result<void> printAuditReport(const vault::AuditReport& report, std::string_view format);

// ---- approvals ----

// All of standard input up to 1 MiB and one byte (so that an over-long value
// reaches the server and is refused there), trailing CR and LF removed.
Result<std::string> readStdin();
// The (name, value) pairs of a dotenv file, in file order.
Result<std::vector<std::pair<std::string, std::string>>> readDotenv(const std::string& path);
// ---- workload trust and e-mail commands (of the administration family) ----
struct TrustOptions {
  std::string issuer;
  std::string audience;
  std::map<std::string, std::string> claims;  // --claim NAME=PATTERN, last one per name wins
};
// Adds --issuer, --audience and --claim to the administration's option set.
void trustFlags(FlagSet& flags, TrustOptions* options);
// trust add IDENTITY, trust list, trust remove TRUST_ID and identity
// set-email NAME EMAIL, once the options are parsed.
Result<void> trustAdd(const std::vector<std::string>& args, const TrustOptions& options, const std::string& tokenTTL);
Result<void> trustList(std::string_view format);
Result<void> trustRemove(const std::vector<std::string>& args);
Result<void> setEmail(const std::vector<std::string>& args);

// ---- SCIM provisioning ----

// scim token (a new provisioning token, alone on standard output, the
// notice on standard error) and scim disable.
Result<void> cmdSCIM(std::string_view sub, std::span<const std::string> args);
// ---- signing in as a person ----
// login: the browser sign-in through the server's provider, saved for this
// address; logout: ends it and removes the file. Further arguments are
// ignored; flags are refused but for -h.
Result<void> cmdLogin(std::span<const std::string> args);
Result<void> cmdLogout(std::span<const std::string> args);

}  // namespace cv::cli
