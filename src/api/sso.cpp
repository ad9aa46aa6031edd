// Single sign-on: the five steps of a sign-in (enabled, start, callback,
// command-line confirmation, code exchange), outside the authentication
// wrapper, and the settings and e-mail routes behind it. The start, the
// callback and the confirmation are throttled per address; their refusals
// reach the browser as one plain text, the reason going to the audit log.

#include "api/paths.h"
#include "api/server.h"
#include "api/wire/identity.h"
#include "common/log.h"
#include "vault/identity/sso.h"
#include "web/confirm.h"

namespace cv::api {

namespace {

namespace bh = boost::beast::http;
using vault::Actor;

// Start, callback and confirmation all pass this limit with the same "sso" key and the client
// address, so their requests add up: one command-line sign-in passes the check three times.
constexpr std::size_t kSSOLimit = 30;
// Used when the sign-in starts and again while the command-line confirmation page is open. As the
// cookie's lifetime it becomes Max-Age=600.
constexpr Duration kCookieLife = minutes(10);
constexpr std::string_view kThrottled = "Too many sign-in attempts from this address. Wait a minute, then try again.\n";
constexpr std::string_view kRefused =
    "Sign-in was refused. Ask an administrator to check the audit log for the reason, then try again.\n";

void writeText(http::Response& res, Status status, std::string_view text) {
  res.result(status);
  res.set(bh::field::content_type, "text/plain; charset=utf-8");
  res.set(bh::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::string(text);
}

// Touches only the status, Location and the body, so cookies and cache headers already put on the
// answer go out with the redirect.
void redirect(http::Response& res, Status status, std::string_view location) {
  res.result(status);
  res.set(bh::field::location, location);
  res.body().clear();
}

// The first value of a form field; nullopt when the form does not parse.
std::optional<std::string> formField(std::string_view body, std::string_view name) {
  // Kept apart from the loop's result so that the first match wins while the remaining pairs are
  // still checked: "confirm=a&confirm=b" gives "a".
  std::optional<std::string> found;
  while (!body.empty()) {
    const auto amp = body.find('&');
    const std::string_view pair = body.substr(0, amp);
    // Each pass drops one pair from the front. With "x=1&confirm=ab" the first ampersand is at 3,
    // so the pair is "x=1" and "confirm=ab" remains; the next pass finds no ampersand, takes all
    // of it and leaves the body empty, which ends the loop.
    body = amp == std::string_view::npos ? std::string_view{} : body.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    auto key = unescape(pair.substr(0, eq), true);
    // A pair without an equals sign is a key with an empty value, so "confirm" reads the same as
    // "confirm=".
    auto value = unescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), true);
    // One pair that cannot be unescaped refuses the whole form, even when the wanted field was
    // already found.
    if (!key || !value) return std::nullopt;
    if (*key == name && !found) found = std::move(*value);
  }
  // A form that parses but lacks the field gives an empty string, not nullopt. The confirmation
  // route therefore answers 400 only for a form it could not read and hands an empty value on to
  // SSOConfirmCLI.
  return found ? found : std::optional<std::string>(std::string());
}

}  // namespace

void Server::addSSORoutes(Router& router) {
  // Throttled routes count every admitted request, whatever its outcome.
  auto throttled = [this](Route route) -> Route {
    // The route is moved into the closure because the closure outlives this function. The captured
    // Server has to outlive the router for the same reason.
    return [this, route = std::move(route)](const Call& call) {
      if (!throttle_.allow("sso", clientIP(call), kSSOLimit)) {
        http::Response res = responseFor(call);
        res.set(bh::field::retry_after, "60");
        writeText(res, Status::too_many_requests, kThrottled);
        return res;
      }
      return route(call);
    };
  };

  router.add("GET", "/v1/sso/enabled", [this](const Call& call) {
    http::Response res = responseFor(call);
    writeJSON(res, Status::ok, wire::SSOEnabled{sso_.SSOEnabled()});
    return res;
  });

  router.add("GET", "/v1/sso/start", throttled([this](const Call& call) {
               http::Response res = responseFor(call);
               auto started = sso_.SSOStart(call.queryValue("cli_redirect"), call.queryValue("cli_challenge"));
               if (!started) {
                 // external() keeps an outside system's failure recognisable, so writeErr answers
                 // it with 502 rather than as an internal error.
                 writeErr(res, external(started.error()));
                 return res;
               }
               // The pair from SSOStart holds the redirect target first and the cookie value
               // second. The callback reads that value back from the browser and passes it to
               // SSOCallback beside the state and code.
               setSSOCookie(res, call, started->second, kCookieLife);
               res.set(bh::field::cache_control, "no-store");
               redirect(res, Status::found, started->first);
               return res;
             }));

  router.add("GET", "/v1/sso/callback", throttled([this](const Call& call) {
               http::Response res = responseFor(call);
               const std::optional<std::string> browser = requestCookie(call.request, kSSOCookie);
               auto result = sso_.SSOCallback(call.queryValue("state"), call.queryValue("code"),
                                                browser.value_or(""), clientIP(call));
               if (!result) {
                 // The cookie is cleared only when the browser sent one; a zero lifetime becomes
                 // Max-Age=0.
                 if (browser) setSSOCookie(res, call, "", Duration::zero());
                 writeText(res, Status::unauthorized, kRefused);
                 return res;
               }
               // A session means the browser itself is signed in: the sign-in cookie is cleared,
               // the session cookie set and the browser sent to "/". Without a session, the code
               // below dereferences result->confirm, so SSOCallback must fill one of the two.
               if (result->session) {
                 setSSOCookie(res, call, "", Duration::zero());
                 res.set(bh::field::cache_control, "no-store");
                 setSessionCookie(res, call, *result->session);
                 redirect(res, Status::found, "/");
                 return res;
               }
               // Sets the same value again to restart the ten minutes, because the confirmation
               // request still has to present this cookie.
               setSSOCookie(res, call, browser.value_or(""), kCookieLife);
               const vault::SSOConfirm& confirm = *result->confirm;
               if (auto page = web::CLIConfirm(res, confirm.identity, confirm.port, confirm.token); !page) {
                 logTimestamped("internal error: " + page.error().message);
                 // The page is written straight into the answer, so a failure must replace the
                 // status and drop whatever body is there.
                 res.result(Status::internal_server_error);
                 res.body().clear();
               }
               return res;
             }));

  router.add("POST", "/v1/sso/cli/confirm", throttled([this](const Call& call) {
               http::Response res = responseFor(call);
               const std::optional<std::string> browser = requestCookie(call.request, kSSOCookie);
               // Cleared before anything is checked, so each answer below, the 400 and 401
               // included, ends the cookie. Its value was read above and is still passed to
               // SSOConfirmCLI.
               setSSOCookie(res, call, "", Duration::zero());
               std::optional<std::string> confirm;
               // A prefix test, so a header with parameters such as "; charset=utf-8" is accepted
               // too. Another type or an oversized body leaves confirm unset and is answered 400.
               if (call.header("Content-Type").starts_with("application/x-www-form-urlencoded") &&
                   !call.connection.bodyTooLarge)
                 confirm = formField(call.request.body(), "confirm");
               if (!confirm) {
                 writeText(res, Status::bad_request, kRefused);
                 return res;
               }
               auto url = sso_.SSOConfirmCLI(*confirm, browser.value_or(""), clientIP(call));
               if (!url) {
                 writeText(res, Status::unauthorized, kRefused);
                 return res;
               }
               res.set(bh::field::cache_control, "no-store");
               res.set("Referrer-Policy", "no-referrer");
               // 303 makes the browser follow with a GET instead of repeating the form's POST.
               redirect(res, Status::see_other, *url);
               return res;
             }));

  router.add("POST", "/v1/sso/exchange", [this](const Call& call) {
    http::Response res = responseFor(call);
    const Result<wire::ExchangeBody> body = decode<wire::ExchangeBody>(call);
    if (!body) {
      writeErr(res, body.error());
      return res;
    }
    const Result<vault::Session> session = sso_.SSOExchange(body->code, body->verifier);
    if (!session) {
      writeErr(res, session.error());
      return res;
    }
    writeJSON(res, Status::ok, *session);
    return res;
  });

  // Captures by reference, which is fine because it runs only while the routes are being added;
  // the operations themselves capture just the Server.
  auto add = [&](std::string_view method, std::string_view pattern, Operation op) {
    router.add(method, pattern, authenticated(std::move(op)));
  };
  add("GET", "/v1/sso", [this](const Actor& actor, const Call&) -> Result<std::string> {
    Result<vault::SSOConfig> config = sso_.GetSSO(actor);
    if (!config) return fail(config.error());
    return json::encode(*config);
  });
  add("PUT", "/v1/sso", [this](const Actor& actor, const Call& call) -> Result<std::string> {
    // Not const, unlike the e-mail body below, because the decoded settings are moved into SetSSO.
    Result<vault::SSOConfig> body = decode<vault::SSOConfig>(call);
    if (!body) return fail(body.error());
    Result<void> r = sso_.SetSSO(actor, std::move(*body));
    if (!r) return fail(r.error());
    return std::string(kOK);
  });
  add("DELETE", "/v1/sso", [this](const Actor& actor, const Call&) -> Result<std::string> {
    if (Result<void> r = sso_.DisableSSO(actor); !r) return fail(r.error());
    return std::string(kOK);
  });
  add("PUT", "/v1/identities/{name}/email", [this](const Actor& actor, const Call& call) -> Result<std::string> {
    const Result<wire::EmailBody> body = decode<wire::EmailBody>(call);
    if (!body) return fail(body.error());
    if (Result<void> r = sso_.SetIdentityEmail(actor, call.value("name"), body->email); !r) return fail(r.error());
    return std::string(kOK);
  });
}

}  // namespace cv::api
