// The API's OpenAPI 3.1 description, made from the route table and the
// records' JSON declarations. Each route is registered with a Doc beside it
// (what it takes and what it answers, as record types); the description
// walks the router's own table, so a route without a Doc is a programming
// error (describe throws), and every schema comes from jsonFields
// (json/schema.h), so a field cannot be described apart from its record.
//
// Routes behind the authentication wrapper (Guard::token) take the bearer
// token or the session cookie. A route that answers its refusals as
// writeErr does (Doc::errors, the default) gets the answer of every error
// kind added here, once, beside those its Doc lists.
#pragma once

#include <boost/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/router.h"
#include "json/schema.h"

namespace cv::api {

// Makes the schema of one body and adds the records it names to the set.
using SchemaFn = boost::json::value (*)(json::Schemas&);

template <class T>
boost::json::value schemaFn(json::Schemas& set) {
  return json::schemaOf<T>(set);
}
// A whole list answer (listJSON): the list, or null when it has no members.
template <class T>
boost::json::value listFn(json::Schemas& set) {
  return json::orNull(json::schemaOf<std::vector<T>>(set));
}

// Who may call a route.
enum class Guard {
  none,   // anyone
  token,  // a bearer token or the session cookie (the authentication wrapper)
  scim,   // the provisioning token, as a bearer token
};

// A query parameter.
struct Param {
  std::string_view name;
  std::string_view description;
  std::string_view type = "string";  // "string", "integer" or "boolean"
  std::string_view format = {};      // e.g. "date-time"
};

// The query parameters that several routes take: the folder of a secret
// (refOf) and the moment to read as of.
inline constexpr Param kFolderParam{"path", "the folder of the secret, \"/\" when absent"};
inline constexpr Param kAsOfParam{"as_of", "read as of this past moment (RFC 3339)", "string", "date-time"};

// One answer a route gives, by status.
struct Reply {
  int status = 200;
  std::string_view description;
  SchemaFn body = nullptr;  // none: an empty answer or one that is not JSON
  std::string_view mediaType = "application/json";
  std::vector<std::string_view> headers = {};  // answer headers worth naming (Location, Set-Cookie, Retry-After)
};

struct Doc {
  std::string_view summary;
  std::vector<Param> query = {};
  SchemaFn body = nullptr;  // the request body, when the route reads one
  std::string_view bodyMediaType = "application/json";
  std::vector<Reply> replies = {};
  Guard guard = Guard::token;
  // Reaches a system outside the vault, whose failure is answered 502.
  bool outside = false;
  // Answers a refusal as writeErr does (the errors of every kind); false
  // for a route whose answers are all in `replies`.
  bool errors = true;
  std::string_view description = {};
};

// A 200 answer of one record, of a list of them, or {"ok":true}.
template <class T>
Reply ok(std::string_view description = "the answer") {
  return Reply{200, description, &schemaFn<T>};
}
template <class T>
Reply okList(std::string_view description = "the list, or null when it has no members") {
  return Reply{200, description, &listFn<T>};
}
Reply okDone();
// 429 with Retry-After: the address's failed logins are over the throttle's limit.
Reply tooManyLogins();

// The Docs of the routes, by (method, pattern), in the order registered.
class RouteDocs {
 public:
  void add(std::string_view method, std::string_view pattern, Doc doc);
  const Doc* find(std::string_view method, std::string_view pattern) const;
  void clear() { docs_.clear(); }

 private:
  std::vector<std::pair<std::pair<std::string, std::string>, Doc>> docs_;
};

// A router and the Docs beside it: each route is added with its Doc.
struct DocumentedRouter {
  Router& router;
  RouteDocs& docs;

  void add(std::string_view method, std::string_view pattern, Doc doc, Route route) {
    docs.add(method, pattern, std::move(doc));
    router.add(method, pattern, std::move(route));
  }
  void addInline(std::string_view method, std::string_view pattern, Doc doc, Route route) {
    docs.add(method, pattern, std::move(doc));
    router.addInline(method, pattern, std::move(route));
  }
};

// The description of every route of `router` but the browser files at "/".
// Throws std::logic_error for a route that has no Doc.
boost::json::value describe(const Router& router, const RouteDocs& docs, std::string_view version);

}  // namespace cv::api
