/*
 * Carries a request from the HTTP layer to the vault and its result back as JSON. Server::Handlers
 * builds one router and wraps it twice: one handler runs the matching route on the spot, while the
 * inline one answers what it can and hands the rest on as later work. Both go through layered,
 * which turns exceptions into 500s and counts answers. A route behind authenticated finds a token,
 * resolves it to an actor, runs its operation, and leaves the answer to writeJSONText,
 * writeJSONPieces or writeErr. Routes keep a pointer to the Server, so it must outlive the
 * handlers it returns.
 */
#include "api/server.h"

#include <sodium.h>

#include <charconv>
#include <chrono>
#include <exception>
#include <memory>

#include "api/address.h"
#include "common/log.h"
#include "common/text.h"
#include "metrics/metrics.h"
#include "vault/vault.h"
#include "web/app.h"

namespace cv::api {

namespace {

namespace bh = boost::beast::http;

// Compares bytes itself, so the locale plays no part and bytes above 0x7f, negative where char is
// signed, do no harm. Vertical tab counts here, unlike in the filter grammar.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The result is a view into the caller's text, which must stay alive as long as the view is used.
// Text of nothing but white space gives an empty view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Takes unsigned char so that bytes from 0x80 up fail the upper bound instead of turning negative.
// Blanks and commas inside a value are accepted.
bool validCookieValueByte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }

// The canonical text of an address; nullopt when the text is none.
std::optional<std::string> addressText(std::string_view text) {
  const std::optional<Addr> addr = parseAddr(text);
  if (!addr) return std::nullopt;
  return normalised(*addr).text();
}

// The SHA-256 of the text in hexadecimal, the description's ETag.
std::string sha256Hex(std::string_view text) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return toHex(ByteView(digest, sizeof digest));
}

}  // namespace

// ---- errors ----

Error invalid(std::string_view reason) { return Error::of(ErrorKind::InvalidRequest, reason); }

Error external(Error err) {
  // The six kinds pass unchanged; ExternalFailure already marks an outside
  // system's failure, so it passes too; the rest stays internal.
  return err;
}

// ---- reading requests ----

std::optional<std::string> requestCookie(const http::Request& request, std::string_view name) {
  // A request may carry several Cookie fields, so all of them are searched in order and the first
  // acceptable match wins.
  const auto [first, last] = request.equal_range(bh::field::cookie);
  for (auto field = first; field != last; ++field) {
    std::string_view line = field->value();
    while (!line.empty()) {
      const auto semi = line.find(';');
      // Without a semicolon, find gives npos and substr takes the whole rest; the next line then
      // empties `line`, which ends the loop. For "a=1; b=2" the parts are "a=1" and " b=2", whose
      // leading blank trim removes.
      std::string_view part = trim(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view{} : line.substr(semi + 1);
      if (part.empty()) continue;
      const auto eq = part.find('=');
      // A part without "=" is compared as a whole name and, on a match, has an empty value.
      if (trim(part.substr(0, eq)) != name) continue;
      // The split is at the first "=", so later ones stay in the value: "s=ab==" gives "ab==".
      std::string_view value = eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
      // The size test keeps a single quote character from being taken as both the opening and the
      // closing quote; it stays and fails the byte check below.
      if (value.size() > 1 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      bool valid = true;
      for (const char c : value) valid = valid && validCookieValueByte(static_cast<unsigned char>(c));
      // A malformed value rules out this cookie alone; a later one of the same name can still be
      // returned.
      if (!valid) continue;
      return std::string(value);
    }
  }
  return std::nullopt;
}

// A bearer token takes precedence over the cookie. The scheme is matched exactly, letter case
// included, and any other Authorization value falls through to the cookie.
std::optional<std::string> requestToken(const http::Request& request) {
  constexpr std::string_view kBearer = "Bearer ";
  if (const auto it = request.find(bh::field::authorization); it != request.end()) {
    const std::string_view value = it->value();
    if (value.starts_with(kBearer)) return std::string(value.substr(kBearer.size()));
  }
  // Browsers attach cookies to requests by themselves, so the cookie counts only when the request
  // also carries this header, not empty, which a plain cross-site form cannot add.
  if (const auto it = request.find(kRequestHeader); it != request.end() && !it->value().empty()) {
    if (auto cookie = requestCookie(request, kSessionCookie); cookie && !cookie->empty()) return cookie;
  }
  return std::nullopt;
}

vault::Ref refOf(const Call& call) {
  // Initialised by position, so the order must stay that of the fields of vault::Ref; swapping two
  // values of the same type would still compile.
  return vault::Ref{call.value("project"), call.value("env"), call.queryValue("path"), call.value("name")};
}

// Empty text gives 0, so callers cannot tell a missing time from a literal zero. The parser's own
// error is replaced by one fixed InvalidRequest message.
Result<int64_t> parseTime(std::string_view text) {
  if (text.empty()) return 0;
  Result<int64_t> t = parseRFC3339(text);
  if (!t) return fail(invalid(kBadTime));
  return t;
}

Result<int64_t> parseDuration(std::string_view text) {
  if (text.empty()) return 0;
  // The cv:: is needed: unqualified, the name would find this very function and recurse without
  // end.
  Result<int64_t> d = cv::parseDuration(text);
  if (!d) return fail(invalid(kBadDuration));
  return d;
}

// ---- writing answers ----

void writeJSONHead(http::Response& res, Status status) {
  res.set(bh::field::content_type, "application/json");
  // Answers may hold secrets, so caches are told to keep no copy.
  res.set(bh::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.result(status);
}

void writeJSONText(http::Response& res, Status status, std::string_view json) {
  writeJSONHead(res, status);
  // Reserved to size, so that the text, which may hold secrets, has the one
  // copy that the transport wipes.
  std::string body;
  // The extra byte is for the newline. Without it the last append could reallocate and leave the
  // old buffer, with the text in it, behind.
  body.reserve(json.size() + 1);
  body.append(json);
  body += '\n';
  res.body() = std::move(body);
}

// The producer returns true while more pieces follow, false with the last one, or an error. The
// first piece is pulled before anything is written, so that an early failure can still become a
// proper error answer. The rest is streamed if the connection takes pieces; otherwise, or when the
// first piece is also the last, one whole body is written.
void writeJSONPieces(http::Response& res, const Call& call, http::BodyPieces pieces) {
  SecretString first;
  Result<bool> more = pieces(first);
  if (!more) return writeErr(res, more.error());
  if (*more && call.connection.pieces) {
    writeJSONHead(res, Status::ok);
    *call.connection.pieces = [first = std::make_shared<SecretString>(std::move(first)),
                               pieces = std::move(pieces)](SecretString& piece) mutable -> Result<bool> {
      // The first call hands over the piece pulled above and can return true without asking,
      // because streaming is chosen only when more pieces follow.
      if (first) {
        piece = std::move(*first);
        first.reset();
        return true;
      }
      Result<bool> more = pieces(piece);
      // The last piece gets the newline that writeJSONText would add, so both ways give the same
      // bytes. An error is passed on as it is; the status was already set to 200.
      if (more && !*more) piece += '\n';
      return more;
    };
    return;
  }
  // The same string goes in each time and is written whole afterwards, so this relies on the
  // producer appending to it rather than replacing it.
  while (*more)
    if (more = pieces(first); !more) return writeErr(res, more.error());
  writeJSONText(res, Status::ok, first);
}

// An empty message is replaced by the kind's general text. Unauthenticated, Unavailable and
// Internal answer with fixed words instead of the message, so their details do not reach the
// client.
void writeErr(http::Response& res, const Error& err) {
  const std::string text = err.message.empty() ? std::string(kindText(err.kind)) : err.message;
  wire::ErrorAnswer body;
  // Internal keeps this status; each other case sets its own.
  Status status = Status::internal_server_error;
  switch (err.kind) {
    case ErrorKind::Unauthenticated:
      status = Status::unauthorized;
      body.error = "unauthenticated";
      break;
    case ErrorKind::PermissionDenied:
      status = Status::forbidden;
      body.error = text;
      break;
    case ErrorKind::NeedsApproval:
      status = Status::forbidden;
      body.error = text;
      // Shares 403 with PermissionDenied, so the code is what lets a client tell that an approval
      // would help.
      body.code = "needs_approval";
      break;
    case ErrorKind::NotFound:
      status = Status::not_found;
      body.error = text;
      break;
    case ErrorKind::InvalidRequest:
      status = Status::bad_request;
      body.error = text;
      break;
    case ErrorKind::AlreadyExists:
      status = Status::conflict;
      body.error = text;
      break;
    case ErrorKind::ExternalFailure:
      status = Status::bad_gateway;
      body.error = text;
      break;
    case ErrorKind::Unavailable:
      // The cause was logged where it was found, and health reports it.
      status = Status::service_unavailable;
      body.error = std::string(kindText(ErrorKind::Unavailable));
      break;
    case ErrorKind::Internal:
      // The log is the one place where this message goes; the client gets the fixed text below.
      logTimestamped("internal error: " + err.message);
      body.error = "internal error";
      break;
  }
  writeJSON(res, status, body);
}

// ---- the server ----

Server::Server(vault::Vault& vault, std::string clientIPHeader)
    : vault_(vault),
      access_(vault.access()),
      audit_(vault.audit()),
      secrets_(vault.secrets()),
      approvals_(vault.approvals()),
      syncs_(vault.syncs()),
      rotations_(vault.rotations()),
      dynamicSecrets_(vault.dynamicSecrets()),
      leases_(vault.leases()),
      trusts_(vault.trusts()),
      sso_(vault.sso()),
      scim_(vault.scim()),
      store_(vault.store()),
      clientIPHeader_(std::move(clientIPHeader)) {}

// With a header configured, its last entry is used if it is an address; otherwise the connection's
// peer is. Proxies append to such a header, so the last entry comes from the nearest one, while
// earlier entries may be whatever the client sent.
std::string Server::clientIP(const Call& call) const {
  if (!clientIPHeader_.empty()) {
    std::string joined;
    const auto [first, end] = call.request.equal_range(clientIPHeader_);
    // Repeated fields count as one list: "a, b" and "c" join to "a, b,c", from which "c" is taken.
    for (auto field = first; field != end; ++field) {
      if (!joined.empty()) joined += ',';
      joined += field->value();
    }
    const auto comma = joined.rfind(',');
    const std::string_view last = trim(std::string_view(joined).substr(comma == std::string::npos ? 0 : comma + 1));
    if (auto text = addressText(last)) return *text;
  }
  const std::string_view peer = call.connection.peer;
  const std::optional<HostPort> split = splitHostPort(peer);
  const std::string_view host = split ? split->host : peer;
  if (auto text = addressText(host)) return *text;
  // A peer that does not parse is returned as it stands, so callers must not assume that the
  // result is an address.
  return std::string(host);
}

// Each step that fails writes its error and returns, so the operation runs only with an actor that
// Authenticate accepted. The route captures `this` and the operation by value.
Route Server::authenticated(Operation operation) {
  return [this, operation = std::move(operation)](const Call& call) {
    http::Response res = responseFor(call);
    const std::optional<std::string> token = requestToken(call.request);
    if (!token) {
      writeErr(res, Error::of(ErrorKind::Unauthenticated));
      return res;
    }
    const Result<vault::Actor> actor = access_.Authenticate(*token, clientIP(call));
    if (!actor) {
      writeErr(res, actor.error());
      return res;
    }
    Result<Answer> answer = operation(*actor, call);
    if (!answer) {
      writeErr(res, answer.error());
      return res;
    }
    // The visitor takes a mutable reference so that the pieces can be moved out of the answer. Any
    // success is a 200.
    std::visit(
        [&]<class T>(T& text) {
          if constexpr (std::is_same_v<T, PiecesAnswer>)
            writeJSONPieces(res, call, std::move(text.pieces));
          else
            writeJSONText(res, Status::ok, text);
        },
        *answer);
    return res;
  };
}

namespace {

// Methods outside this set are counted as "other", so that no client can
// grow the label set.
std::string_view methodLabel(const http::Request& request) {
  switch (request.method()) {
    case bh::verb::get: return "GET";
    case bh::verb::head: return "HEAD";
    case bh::verb::post: return "POST";
    case bh::verb::put: return "PUT";
    case bh::verb::patch: return "PATCH";
    case bh::verb::delete_: return "DELETE";
    case bh::verb::options: return "OPTIONS";
    default: return "other";
  }
}

// Labels by route pattern rather than by the requested path, which would add a label value for
// each distinct path.
void countRequest(const http::Request& request, const http::Response& res, std::string_view pattern,
                  std::chrono::steady_clock::duration took) {
  auto& m = metrics::registry();
  char status[8];
  // to_chars writes no terminating zero, so the length of the label comes from the end pointer. A
  // three-digit status fits the buffer easily.
  const auto end = std::to_chars(status, status + sizeof status, res.result_int()).ptr;
  m.requests.inc({methodLabel(request), pattern, std::string_view(status, static_cast<std::size_t>(end - status))});
  m.latency.observe({pattern}, std::chrono::duration<double>(took).count());
}

using Clock = std::chrono::steady_clock;

// The outer layers, one for both handlers and for the work a worker does
// for the inline handler: `route(&pattern)` gives the router's answer
// (nullopt when it declines, which is neither counted nor changed), an
// exception becomes a 500, answers over TLS get Strict-Transport-Security,
// and every answer is counted, with the time since `start`.
template <class Route>
std::optional<http::Response> layered(const http::Request& request, const http::Connection& connection,
                                      Clock::time_point start, const Route& route) {
  // Stays in place when the route throws before it has set a pattern.
  std::string_view pattern = "unmatched";
  std::optional<http::Response> res;
  try {
    res = route(&pattern);
    if (!res) return res;
  } catch (const std::exception& e) {
    res.emplace();
    // The version comes first because keep_alive words the Connection field according to it. The
    // connection is not reused after an exception.
    res->version(request.version());
    res->keep_alive(false);
    writeErr(*res, Error::internal(std::string("unexpected exception: ") + e.what()));
  }
  if (connection.tls) res->set(bh::field::strict_transport_security, kHSTS);
  countRequest(request, *res, pattern, Clock::now() - start);
  return res;
}

// The inline handler: the router's own answers and the inline routes' on
// the I/O thread; for the rest, the route found, for a worker to run.
http::Dispatch dispatchTo(const std::shared_ptr<Router>& router, const http::Request& request,
                          const http::Connection& connection) {
  // Taken here and captured by the later work, so the measured time includes the wait for a
  // worker.
  const Clock::time_point start = Clock::now();
  std::optional<Router::Pending> pending;
  std::optional<http::Response> answer =
      layered(request, connection, start, [&](std::string_view* pattern) -> std::optional<http::Response> {
        auto d = router->dispatch(request, connection, pattern);
        if (auto* res = std::get_if<http::Response>(&d)) return std::move(*res);
        // Kept outside the lambda, since layered can return nothing but a response. The nullopt
        // makes it skip the count, which the worker's own pass through layered does later.
        pending.emplace(std::get<Router::Pending>(std::move(d)));
        return std::nullopt;
      });
  // Also covers an exception in dispatch, which layered has made a 500. Past this line `pending`
  // is therefore set.
  if (answer) return std::move(*answer);
  // The router lives as long as the handlers, which outlive every request.
  return http::Dispatch::later([pending = std::move(*pending), start](const http::Request& request,
                                                                       const http::Connection& connection) mutable {
    // Dereferenced without a test because this route does not decline and an exception yields a
    // response too. The pattern is set before the run, so a route that throws is still counted
    // under its own name.
    return *layered(request, connection, start, [&](std::string_view* pattern) -> std::optional<http::Response> {
      *pattern = pending.pattern();
      // Running consumes the pending route, so this work can be done once.
      return std::move(pending).run(request, connection);
    });
  });
}

}  // namespace

http::Response metricsPage(const Call& call) {
  http::Response res = responseFor(call);
  res.result(Status::ok);
  res.set(bh::field::content_type, metrics::kContentType);
  res.set(bh::field::cache_control, "no-store");
  res.body() = metrics::registry().render();
  res.prepare_payload();
  return res;
}

// A router of its own with this single route. It calls serve directly rather than through layered,
// so scrapes here are not counted by countRequest.
http::Handler metricsHandler() {
  auto router = std::make_shared<Router>();
  router->add("GET", "/metrics", metricsPage);
  return [router](const http::Request& request, const http::Connection& connection) {
    return router->serve(request, connection);
  };
}

// Builds the whole route table anew and drops the inline handler; a caller that needs both should
// call Handlers once.
http::Handler Server::Handler() { return Handlers().handler; }

http::Handlers Server::Handlers() {
  auto router = std::make_shared<Router>();
  // Emptied first so that a repeated call does not list routes twice.
  docs_.clear();
  DocumentedRouter routes{*router, docs_};

  // 1. The browser interface.
  router->addInline("GET", "/",
                    [page = web::Handler()](const Call& call) { return page(call.request, call.connection); });
  // The description of every route, made once they are all added.
  auto description = std::make_shared<http::Handler>();
  // The route shares a handler that is still empty here and is filled near the end of this method,
  // so no request may be served before Handlers returns.
  routes.addInline(
      "GET", "/v1/openapi.json",
      {.summary = "This API's OpenAPI description",
       .replies = {{200, "the OpenAPI 3.1 description", &schemaFn<boost::json::value>, "application/json", {"ETag"}},
                   {304, "not modified: If-None-Match named the current ETag"}},
       .guard = Guard::none,
       .errors = false,
       .description = "Served as the browser files are: Cache-Control: no-cache, a strong ETag, "
                      "gzip when accepted."},
      [description](const Call& call) { return (*description)(call.request, call.connection); });
  // 2. The SCIM routes under /scim/v2/, outside the authentication wrapper.
  addSCIMRoutes(*router);
  // 3. Health, without authentication.
  routes.addInline("GET", "/v1/health",
                   {.summary = "Whether the server can serve",
                    .replies = {okDone(),
                                {503, "the storage is gone, not answering, or failing writes: {\"ok\": false}",
                                 &schemaFn<wire::Ok>}},
                    .guard = Guard::none,
                    .errors = false},
                   [this](const Call& call) {
                     http::Response res = responseFor(call);
                     // Not ok once the vault's storage is gone from under the server (its
                     // writes are refused until it is put back or the server restarted),
                     // while the store does not answer in time, and while writes fail.
                     if (!store_.CheckHealth()) {
                       writeJSON(res, Status::service_unavailable, wire::Ok{.ok = false});
                       return res;
                     }
                     writeJSONText(res, Status::ok, kOK);
                     return res;
                   });
  // 4. Logins (POST /v1/auth/oidc is added with workload trusts).
  addAuthRoutes(*router);
  addOIDCRoutes(*router);
  // 5. The single sign-on routes.
  addSSORoutes(*router);
  // 6. Who am I and the REST routes, behind the authentication wrapper.
  routes.add("GET", "/v1/whoami", {.summary = "The caller's identity and its kind", .replies = {ok<wire::WhoAmI>()}},
             authenticated([](const vault::Actor& actor, const Call&) -> Result<std::string> {
               return json::encode(wire::WhoAmI{actor.name, actor.kind});
             }));
  addCoreRoutes(*router);
  addApprovalRoutes(*router);
  addSyncRoutes(*router);

  // 7. The metrics, when asked for on this address.
  if (ServeMetrics)
    routes.add("GET", "/metrics",
               {.summary = "The process's metrics in the Prometheus text format",
                .replies = {{200, "the metrics", nullptr, "text/plain"}},
                .guard = Guard::none,
                .errors = false},
               metricsPage);
  // Must stay before the description is made, as must any other route that should appear in it.
  addExternalRoutes(*router);

  // Reads the router and docs_ as they are now. The ETag below is the hash of this text without
  // the newline that the served body ends with.
  description_ = json::indentJSON(json::encode(describe(*router, docs_, CINDERVALE_VERSION)), "  ");
  *description = web::documentHandler("application/json", description_ + "\n", sha256Hex(description_));

  http::Handlers handlers;
  // Finds and runs the route within one pass through layered, on the calling thread, so a request
  // is counted once and its time covers both steps.
  handlers.handler = [router](const http::Request& request, const http::Connection& connection) {
    return *layered(request, connection, Clock::now(), [&](std::string_view* pattern) -> std::optional<http::Response> {
      auto d = router->dispatch(request, connection, pattern);
      if (auto* res = std::get_if<http::Response>(&d)) return std::move(*res);
      auto& pending = std::get<Router::Pending>(d);
      *pattern = pending.pattern();
      return std::move(pending).run(request, connection);
    });
  };
  // Both handlers hold the same router through the shared pointer, which keeps it alive as long as
  // either exists.
  handlers.inlineHandler = [router](const http::Request& request, const http::Connection& connection) {
    return dispatchTo(router, request, connection);
  };
  return handlers;
}

}  // namespace cv::api
