// The request router: routes registered by method and path pattern, where a
// segment written {name} matches exactly one path segment and the pattern
// "/" matches every path. The most specific matching pattern wins; a GET
// route also answers HEAD, with the GET answer whole (the transport sends
// only its header and its Content-Length); a path that only other methods'
// patterns match
// is answered 405 with Allow; a path that is not in canonical form is
// answered 301 to its canonical form, keeping the query.
//
// Routes added with addInline never block (the rules of
// http::InlineHandler); serveInline answers what such a route or the router
// itself answers, and declines the rest.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "api/paths.h"
#include "http/handler.h"

namespace cv::api {

using Status = boost::beast::http::status;

// One request as a route sees it.
struct Call {
  const http::Request& request;
  const http::Connection& connection;
  std::string_view path;   // the canonical path as sent, escapes kept
  std::string_view query;  // the raw query, without "?"
  std::vector<std::pair<std::string, std::string>> values;  // {name} -> decoded segment

  // The route value of {name}; empty when the pattern has no such segment.
  std::string value(std::string_view name) const;
  // The first value of a query parameter ("+" and %XX decoded); empty when
  // absent. Pairs holding ";" or a bad escape are skipped.
  std::string queryValue(std::string_view name) const;
  // The first value of a request header; empty when absent.
  std::string_view header(std::string_view name) const;
};

using Route = std::function<http::Response(const Call&)>;

// An empty response to `call` (HTTP version and keep-alive of the request).
http::Response responseFor(const Call& call);
// A plain-text answer, as the router writes its own.
void writePlain(http::Response& res, Status status, std::string_view text);

// unescape, canonicalPath and splitPath come from api/paths.h.

class Router {
 public:
  // `pattern` is "/" (every path) or "/seg/{name}/seg..." without a final
  // "/". Throws std::logic_error on a malformed pattern, a duplicate, or two
  // patterns that one request could match with neither more specific; such
  // a table is a programming error.
  void add(std::string_view method, std::string_view pattern, Route route);
  // As add, for a route that never blocks.
  void addInline(std::string_view method, std::string_view pattern, Route route);

  // Every route added, as (method, pattern), in the order added.
  std::vector<std::pair<std::string, std::string>> routes() const;

  // `pattern`, when given, receives the pattern of the route that answered
  // (left alone when the router answered by itself: 301, 400, 404, 405).
  http::Response serve(const http::Request& request, const http::Connection& connection,
                       std::string* pattern = nullptr) const;
  // As serve, when the answer comes from the router itself or from a route
  // added with addInline; nullopt, without running any route, otherwise.
  std::optional<http::Response> serveInline(const http::Request& request, const http::Connection& connection,
                                            std::string* pattern = nullptr) const;

  // A request's route, found once and run later, on another thread.
 private:
  struct Entry;

 public:
  class Pending {
   public:
    // The route's answer, as serve gives it, to the request it was found
    // for (or a copy of it); once.
    http::Response run(const http::Request& request, const http::Connection& connection) &&;
    const std::string& pattern() const;

   private:
    friend class Router;
    const Entry* entry_ = nullptr;
    std::vector<std::pair<std::string, std::string>> values_;
  };
  // As serveInline; where that declines, the route found instead.
  // `pattern` is set as serve sets it, to text that lives as long as the
  // router.
  std::variant<http::Response, Pending> dispatch(const http::Request& request, const http::Connection& connection,
                                                 std::string_view* pattern = nullptr) const;

 private:
  struct Segment {
    std::string text;  // the literal, or the wildcard's name
    bool wildcard = false;
  };
  struct Entry {
    std::string method;
    bool everyPath = false;
    std::vector<Segment> segments;
    Route route;
    std::string pattern;
    bool inlineSafe = false;
  };

  // The segments of a request's path, decoded.
  struct Segments;
  // Where a request goes: the router's own answer, or a route with the
  // values of its wildcards.
  struct Match {
    std::optional<http::Response> answer;
    const Entry* entry = nullptr;
    std::vector<std::pair<std::string, std::string>> values;
  };

  void insert(std::string_view method, std::string_view pattern, Route route, bool inlineSafe);
  Match match(const http::Request& request) const;
  static http::Response run(const Entry& entry, const http::Request& request, const http::Connection& connection,
                            std::vector<std::pair<std::string, std::string>> values);

  static bool matches(const Entry& e, const Segments& segments);
  // True when every path that `a` matches is matched by `b` too.
  static bool within(const Entry& a, const Entry& b);
  static bool overlap(const Entry& a, const Entry& b);
  const Entry* best(std::string_view method, const Segments& segments) const;

  std::vector<Entry> entries_;
};

}  // namespace cv::api
