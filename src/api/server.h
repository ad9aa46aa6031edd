// The API server: turns the one open Vault into the HTTP request handler.
// Handler() is the router wrapped in two layers, from the outside in: the
// transport security header on answers over TLS, then the body limit (the
// transport flags a body over 2 MiB; decode refuses it). Routes behind the
// authentication wrapper take the bearer token (requestToken), the client
// address (clientIP) and the Actor from Access::Authenticate, and their value
// is answered as JSON with status 200 or their error through writeErr.
//
// Handlers() gives the same router twice: the handler that serves every
// request, and an inline handler for the I/O threads that answers only what
// needs no vault work and cannot block (GET /v1/health, the browser files
// at "/" and below, and the router's own answers: 301, 400, 404, 405) and
// declines the rest. Both go through the same outer layers, so an answer
// does not depend on which of them gave it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/router.h"
#include "api/throttle.h"
#include "api/wire/core.h"
#include "common/bytes.h"
#include "common/error.h"
#include "common/text.h"
#include "common/time.h"
#include "http/handler.h"
#include "json/json.h"
#include "vault/core/access.h"
#include "vault/secrets/versions.h"

namespace cv::vault {
class Access;
class Approvals;
class AuditLog;
class DynamicSecrets;
class Leases;
class Provisioning;
class Rotations;
class Secrets;
class SingleSignOn;
class Syncs;
class Vault;
class WorkloadTrusts;
namespace core {
class Store;
}  // namespace core
}  // namespace cv::vault

namespace cv::api {

inline constexpr std::string_view kSessionCookie = "cindervale_session";
inline constexpr std::string_view kSSOCookie = "cindervale_sso";
inline constexpr std::string_view kRequestHeader = "X-Cindervale-Request";
inline constexpr std::string_view kHSTS = "max-age=31536000";
// The answer of routes with nothing else to return: {"ok":true}.
inline const std::string kOK = json::encode(wire::Ok{});

// ---- errors ----

// A refused parameter or body: "invalid request: <reason>", answered 400.
Error invalid(std::string_view reason);
// The error unchanged when it is one of the six vault kinds; an outside
// system's failure (kind ExternalFailure, which is this program's mark of
// such failures) is kept as it is and answered 502; anything else stays an
// internal error.
Error external(Error err);

// ---- reading requests ----

// From "Authorization: Bearer <token>" (exactly that case and one blank;
// the token may be empty), else, when X-Cindervale-Request is not empty,
// from the first "cindervale_session" cookie if its value is not empty.
std::optional<std::string> requestToken(const http::Request& request);

// The first cookie of that name in the Cookie headers (surrounding quotes
// removed); nullopt when there is none with a valid value.
std::optional<std::string> requestCookie(const http::Request& request, std::string_view name);

// The address of a secret: {project}, {env}, {name} of the route and the
// first "path" query parameter, uncleaned.
vault::Ref refOf(const Call& call);

// The reasons of the parameter errors.
inline constexpr std::string_view kBadBody = "body is not the expected JSON";
inline constexpr std::string_view kBadTime = "time must be RFC 3339, like 2026-12-16T18:00:00Z";
inline constexpr std::string_view kBadDuration = "duration must look like 15m or 8h";

// Reads the body as one JSON value into a record (undeclared keys refused at
// every level, keys matched without regard to case, whatever follows the
// value ignored). Every failure, a body over the limit included, is
// invalid(kBadBody).
template <class T>
Result<T> decode(const Call& call) {
  if (call.connection.bodyTooLarge || call.request.body().size() > http::kBodyLimit) return fail(invalid(kBadBody));
  Result<T> value = json::decode<T>(call.request.body(), json::DecodeOptions{.allowTrailingData = true});
  if (!value) return fail(invalid(kBadBody));
  return value;
}

// Unix nanoseconds of an RFC 3339 time; 0 for empty text.
Result<int64_t> parseTime(std::string_view text);
// Nanoseconds of a duration such as 15m or 1h30m; 0 for empty text.
Result<int64_t> parseDuration(std::string_view text);

// ---- writing answers ----

// Content-Type: application/json, Cache-Control: no-store and
// X-Content-Type-Options: nosniff (each replacing an earlier value), the
// status, and the JSON text followed by one line feed.
void writeJSONText(http::Response& res, Status status, std::string_view json);

template <class T>
void writeJSON(http::Response& res, Status status, const T& value) {
  writeJSONText(res, status, json::encode(value));
}

// The status of the error's kind and {"error": text} ("code":
// "needs_approval" beside it for that kind): 401 always "unauthenticated";
// 403 permission denied and needs approval; 404; 400; 409; 502 for outside
// failures; 503 always "storage is not answering" for a store that missed
// its deadline; 500 "internal error" for anything else, whose message goes
// to the server's log as "internal error: <message>".
void writeErr(http::Response& res, const Error& err);

// The JSON text of a whole list answer: null when it has no members.
template <class T>
std::string listJSON(const std::vector<T>& list) {
  return list.empty() ? std::string("null") : json::encode(list);
}

// The JSON text of an authenticated route's answer. Text with secret values
// in it is a SecretString (secretAnswer): the one copy made of it is the
// response body, which the transport wipes once the answer is written.
using Answer = std::variant<std::string, SecretString>;

// An authenticated route's answer from its one vault call: the value as
// JSON, a list (null when empty), or {"ok":true}; an error passes through.
template <class T>
Result<std::string> answer(const Result<T>& r) {
  if (!r) return fail(r.error());
  return json::encode(*r);
}
template <class T>
Result<std::string> answerList(const Result<std::vector<T>>& r) {
  if (!r) return fail(r.error());
  return listJSON(*r);
}
inline Result<std::string> answerOK(const Result<void>& r) {
  if (!r) return fail(r.error());
  return std::string(kOK);
}
// The same for a value and a list that carry secret values.
template <class T>
Result<Answer> secretAnswer(const Result<T>& r) {
  if (!r) return fail(r.error());
  return json::encodeSecret(*r);
}
template <class T>
Result<Answer> secretAnswerList(const Result<std::vector<T>>& r) {
  if (!r) return fail(r.error());
  if (r->empty()) return std::string("null");
  return json::encodeSecret(*r);
}

// ---- cookies (Set-Cookie attributes in the order name=value, Path,
// Expires, Max-Age, HttpOnly, Secure, SameSite; never a Domain) ----

// Whether cookies set on the answer get Secure: always, except for plain
// HTTP (no TLS, X-Forwarded-Proto not exactly "https") from a loopback peer
// to a loopback Host.
bool secureCookie(const Call& call);
// Whether a host or host:port names this machine: "localhost", a name
// ending ".localhost", or a loopback address (127.0.0.0/8, ::1, also
// IPv4-mapped).
bool loopback(std::string_view hostport);
// "cindervale_session" with the token, Path=/, Expires at the session's
// expiry, HttpOnly, SameSite=Strict.
void setSessionCookie(http::Response& res, const Call& call, const vault::Session& session);
// The clearing "cindervale_session": empty, Path=/, Max-Age=0.
void clearSessionCookie(http::Response& res, const Call& call);
// "cindervale_sso" with Path=/v1/sso, Max-Age in whole seconds of
// `lifetime` (0 when negative), HttpOnly, SameSite=Lax.
void setSSOCookie(http::Response& res, const Call& call, std::string_view value, Duration lifetime);
using cv::httpDate;  // common/text.h

// ---- the server ----

class Server {
 public:
  Server(vault::Vault& vault, std::string clientIPHeader);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The complete request handler. It refers to this Server, which must
  // outlive it.
  http::Handler Handler();
  // That handler and the inline one beside it, over one router; the same
  // lifetime rule.
  http::Handlers Handlers();

  // The client's address: the last comma-separated piece of the configured
  // header's values when it is an address, else the peer's host; addresses
  // come out with IPv4-mapped ones made plain IPv4 and zones dropped.
  std::string clientIP(const Call& call) const;

  // An authenticated route's operation: the JSON text of its answer or an
  // error.
  using Operation = std::function<Result<Answer>(const vault::Actor&, const Call&)>;
  // The operation behind the authentication wrapper.
  Route authenticated(Operation operation);

  // The client-credential login: throttle check, body, Vault::Login, a
  // refusal counted; `success` writes the answer from the Session.
  using LoginSuccess = std::function<void(http::Response&, const vault::Session&)>;
  http::Response loginWith(const Call& call, const LoginSuccess& success);
  // The frame every login route shares: the throttle check (429 with
  // Retry-After: 60), `attempt` with the client address, an unauthenticated
  // refusal counted against that address, any error answered; `success`
  // writes the answer from the Session.
  using LoginAttempt = std::function<Result<vault::Session>(const std::string& address)>;
  http::Response throttledLogin(const Call& call, const LoginAttempt& attempt, const LoginSuccess& success);

  vault::Vault& vault() { return vault_; }

  // ---- metrics ----
  // Whether Handler() answers GET /metrics; set before calling it.
  bool ServeMetrics = false;
  Throttle& throttle() { return throttle_; }
  // Ends the outside calls (syncs run on request) of requests in flight;
  // for shutdown.
  void cancelRequests() { requestsStop_.request_stop(); }

  // Logins refused within the window before an address is turned away.
  static constexpr std::size_t kLoginLimit = 10;

 private:
  void addAuthRoutes(Router& router);
  void addCoreRoutes(Router& router);
  // Approval policies and change requests.
  void addApprovalRoutes(Router& router);
  // SCIM provisioning: /scim/v2 and the provisioning token.
  void addSCIMRoutes(Router& router);
  void addSyncRoutes(Router& router);
  // ---- workload trust: POST /v1/auth/oidc and the trust routes ----
  void addOIDCRoutes(Router& router);
  // ---- single sign-on: the sign-in steps, the settings, identity e-mail ----
  void addSSORoutes(Router& router);

  // Rotation, dynamic credentials and leases.
  void addExternalRoutes(Router& router);

  // The vault, and the services its routes call (so that a route file
  // depends on the services it calls, not on the whole vault).
  vault::Vault& vault_;
  vault::Access& access_;
  vault::AuditLog& audit_;
  vault::Secrets& secrets_;
  vault::Approvals& approvals_;
  vault::Syncs& syncs_;
  vault::Rotations& rotations_;
  vault::DynamicSecrets& dynamicSecrets_;
  vault::Leases& leases_;
  vault::WorkloadTrusts& trusts_;
  vault::SingleSignOn& sso_;
  vault::Provisioning& scim_;
  vault::core::Store& store_;
  std::string clientIPHeader_;
  Throttle throttle_;
  std::stop_source requestsStop_;
};

// GET /metrics: the process's metrics in the Prometheus text format.
http::Response metricsPage(const Call& call);
// A handler that answers GET /metrics and nothing else, for a listener of
// its own.
http::Handler metricsHandler();

}  // namespace cv::api
