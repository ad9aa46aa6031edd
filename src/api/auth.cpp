// Logins with a client credential, the browser's session cookie and logout.
#include <cstdio>
#include <ctime>
#include <optional>

#include "api/address.h"
#include "api/server.h"
#include "api/wire/core.h"
#include "common/bytes.h"

namespace cv::api {

namespace {

namespace bh = boost::beast::http;

// The texts are views and must outlive the addCookie call. expires and maxAge are written only
// when set: a new session uses the first, the SSO cookie and a cleared session the second.
struct Cookie {
  std::string_view name;
  std::string_view value;
  std::string_view path;
  std::optional<int64_t> expires;  // Unix nanoseconds
  std::optional<int64_t> maxAge;   // seconds
  bool secure = false;
  std::string_view sameSite;
};

// The value with bytes that a cookie cannot hold dropped, in double quotes
// when it holds a blank or a comma.
std::string cookieValue(std::string_view value) {
  std::string out;
  bool quote = false;
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    // If ";" were kept, the rest of the value would be read as further cookie attributes. The text
    // x y;z becomes "x yz", with the quotes because of the blank.
    if (b < 0x20 || b >= 0x7f || c == '"' || c == ';' || c == '\\') continue;
    quote = quote || c == ' ' || c == ',';
    out += c;
  }
  if (!quote) return out;
  std::string quoted(1, '"');
  quoted.append(out).append(1, '"');
  return quoted;
}

void addCookie(http::Response& res, const Cookie& c) {
  std::string line(c.name);
  line.append("=").append(cookieValue(c.value));
  line.append("; Path=").append(c.path);
  if (c.expires) line.append("; Expires=").append(httpDate(*c.expires));
  if (c.maxAge) line.append("; Max-Age=").append(std::to_string(*c.maxAge));
  line.append("; HttpOnly");
  if (c.secure) line.append("; Secure");
  line.append("; SameSite=").append(c.sameSite);
  // insert adds a line beside any Set-Cookie already there, where set would replace it.
  res.insert(bh::field::set_cookie, line);
}

}  // namespace


// splitHostPort gives the host of "[::1]:8080" or "localhost:80". A text without a port is used
// whole, which is why the brackets of a bare "[::1]" are stripped here.
bool loopback(std::string_view hostport) {
  const std::optional<HostPort> split = splitHostPort(hostport);
  std::string_view host = split ? split->host : hostport;
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  const std::optional<Addr> addr = parseAddr(host);
  return addr && addr->unmapped().loopback();
}

bool secureCookie(const Call& call) {
  if (call.connection.tls) return true;
  if (call.header("X-Forwarded-Proto") == "https") return true;
  const std::string_view peer = call.connection.peer;
  const std::optional<HostPort> split = splitHostPort(peer);
  const std::optional<Addr> addr = parseAddr(split ? split->host : peer);
  if (!addr || !addr->unmapped().loopback()) return true;
  return !loopback(call.header("Host"));
}

void setSessionCookie(http::Response& res, const Call& call, const vault::Session& session) {
  addCookie(res, Cookie{.name = kSessionCookie,
                        .value = session.token,
                        .path = "/",
                        .expires = session.expiresAt,
                        .secure = secureCookie(call),
                        .sameSite = "Strict"});
}

// A browser replaces a cookie only when name and path agree, so both must stay the same as in
// setSessionCookie; Max-Age=0 then makes it expire at once.
void clearSessionCookie(http::Response& res, const Call& call) {
  addCookie(res,
            Cookie{.name = kSessionCookie, .value = "", .path = "/", .maxAge = 0, .secure = secureCookie(call), .sameSite = "Strict"});
}

void setSSOCookie(http::Response& res, const Call& call, std::string_view value, Duration lifetime) {
  addCookie(res, Cookie{.name = kSSOCookie,
                        .value = value,
                        .path = "/v1/sso",
                        .maxAge = lifetime < Duration::zero() ? 0 : wholeSeconds(lifetime),
                        .secure = secureCookie(call),
                        .sameSite = "Lax"});
}

http::Response Server::throttledLogin(const Call& call, const LoginAttempt& attempt, const LoginSuccess& success) {
  http::Response res = responseFor(call);
  const std::string address = clientIP(call);
  if (throttle_.count("login", address) >= kLoginLimit) {
    res.set(bh::field::retry_after, "60");
    writeJSON(res, Status::too_many_requests, wire::ErrorAnswer{.error = "too many failed logins; retry later"});
    return res;
  }
  const Result<vault::Session> session = attempt(address);
  if (!session) {
    if (session.error().is(ErrorKind::Unauthenticated)) throttle_.record("login", address);
    writeErr(res, session.error());
    return res;
  }
  success(res, *session);
  return res;
}

http::Response Server::loginWith(const Call& call, const LoginSuccess& success) {
  return throttledLogin(
      call,
      [&](const std::string& address) -> Result<vault::Session> {
        const Result<wire::LoginBody> body = decode<wire::LoginBody>(call);
        if (!body) return fail(body.error());
        return access_.Login(body->clientID, body->clientSecret, address);
      },
      success);
}

void Server::addAuthRoutes(Router& router) {
  DocumentedRouter routes{router, docs_};
  routes.add("POST", "/v1/auth/login",
             {.summary = "Signs in with a client credential",
              .body = &schemaFn<wire::LoginBody>,
              .replies = {ok<vault::Session>("the new session"),
                          tooManyLogins()},
              .guard = Guard::none},
             [this](const Call& call) {
               return loginWith(call, [](http::Response& res, const vault::Session& session) {
                 writeJSON(res, Status::ok, session);
               });
             });

  routes.add(
      "POST", "/v1/auth/session",
      {.summary = "Signs the browser in: the token goes only into the session cookie",
       .body = &schemaFn<wire::LoginBody>,
       .replies =
           {{200, "the session, without its token", &schemaFn<wire::SessionInfo>, "application/json", {"Set-Cookie"}},
            tooManyLogins()},
       .guard = Guard::none,
       .description = "Needs the X-Cindervale-Request header (401 without it)."},
      [this](const Call& call) {
        if (call.header(kRequestHeader).empty()) {
          http::Response res = responseFor(call);
          writeErr(res, Error::of(ErrorKind::Unauthenticated));
          return res;
        }
        return loginWith(call, [&call](http::Response& res, const vault::Session& session) {
          setSessionCookie(res, call, session);
          writeJSON(res, Status::ok, wire::SessionInfo{session.expiresAt, session.identity});
        });
      });

  routes.add("DELETE", "/v1/auth/session",
             {.summary = "Signs out: ends the session of the token or cookie, and clears the cookie",
              .replies = {{200, "done: {\"ok\": true}", &schemaFn<wire::Ok>, "application/json", {"Set-Cookie"}}},
              .guard = Guard::none},
             [this](const Call& call) {
               http::Response res = responseFor(call);
               clearSessionCookie(res, call);
               if (const std::optional<std::string> token = requestToken(call.request)) {
                 if (Result<void> r = access_.LogoutFrom(*token, clientIP(call)); !r) {
                   writeErr(res, r.error());
                   return res;
                 }
               }
               writeJSONText(res, Status::ok, kOK);
               return res;
             });
}

}  // namespace cv::api
