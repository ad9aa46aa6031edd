/*
 * Builds the OpenAPI document as one JSON value. describe walks the router's table, looks up the
 * Doc of each route except those at "/", and has operation turn it into parameters, answers and
 * security; the shared error answers are written once under components and reached by $ref. One
 * json::Schemas set is passed through these steps and gathers the records the schemas name, so its
 * components are read last. Answers are described before request bodies, with the set's reading
 * mode switched between the two passes. A route without a Doc, or without answers, ends the work
 * with std::logic_error.
 */
#include "api/openapi.h"

#include <cctype>
#include <map>
#include <stdexcept>

#include "api/paths.h"
#include "api/wire/core.h"

namespace cv::api {

namespace {

namespace bj = boost::json;

// ---- the answers every authenticated route may give ----

struct ErrorReply {
  int status;
  std::string_view name;
  std::string_view description;
};

// Statuses and names must both be unique: operation uses the status as the key in a route's
// answers, and the name is both the key under components and the end of the $ref.
constexpr ErrorReply kErrors[] = {
    {400, "InvalidRequest",
     "invalid request (kind InvalidRequest): a parameter or the body was refused; "
     "\"error\" is \"invalid request: <reason>\""},
    {401, "Unauthenticated", "no valid token or session (kind Unauthenticated); \"error\" is \"unauthenticated\""},
    {403, "Forbidden",
     "permission denied (kind PermissionDenied), or a change that waits for approvals "
     "(kind NeedsApproval, \"code\": \"needs_approval\")"},
    {404, "NotFound", "not found (kind NotFound)"},
    {409, "AlreadyExists", "already exists, or a conflicting state (kind AlreadyExists)"},
    {500, "Internal", "internal error (kind Internal); \"error\" is \"internal error\""},
    {503, "Unavailable", "the storage is not answering in time (kind Unavailable)"},
};
constexpr ErrorReply kOutsideError{502, "ExternalFailure",
                                   "an outside system failed or refused (kind ExternalFailure)"};

bj::object errorResponse(const ErrorReply& e, json::Schemas& set) {
  return {{"description", e.description},
          {"content", {{"application/json", {{"schema", json::schemaOf<wire::ErrorAnswer>(set)}}}}}};
}

// The name must be one that describe writes under components/responses, or the reference points at
// nothing.
bj::value responseRef(std::string_view name) { return {{"$ref", "#/components/responses/" + std::string(name)}}; }

// ---- names ----

std::string capitalised(std::string_view word) {
  std::string out;
  bool up = true;
  for (const char c : word) {
    // Anything but a letter or digit is dropped and makes the next letter upper case, so
    // "access-requests" gives "AccessRequests". The cast matters because std::isalnum is undefined
    // for a negative char.
    if (!std::isalnum(static_cast<unsigned char>(c))) {
      up = true;
      continue;
    }
    out += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    up = false;
  }
  return out;
}

// get /v1/projects/{project}/envs -> getProjectsByProjectEnvs
std::string operationId(std::string_view method, std::string_view pattern) {
  std::string out;
  for (const char c : method) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const std::string_view seg : splitPath(pattern)) {
    // "v1" is left out of the name, but "v2" is kept: GET /scim/v2/Users gives getScimV2Users.
    if (seg == "v1") continue;
    if (seg.starts_with('{'))
      out += "By" + capitalised(seg.substr(1, seg.size() - 2));
    else
      out += capitalised(seg);
  }
  return out;
}

// The first segment after /v1 (or "scim" for /scim/v2, the segment itself
// elsewhere).
std::string tagOf(std::string_view pattern) {
  const std::vector<std::string_view> segs = splitPath(pattern);
  if (segs.empty()) return "browser";
  // /v1/projects/{project} gives "projects" and /metrics gives "metrics"; a bare /v1 fails the
  // size test and is its own tag.
  if (segs[0] == "v1" && segs.size() > 1) return std::string(segs[1]);
  return std::string(segs[0]);
}

// The names come in path order, without their braces. Testing the first character is enough,
// because Router::insert refuses a segment that opens with a brace and does not close with one.
std::vector<std::string> pathNames(std::string_view pattern) {
  std::vector<std::string> out;
  for (const std::string_view seg : splitPath(pattern))
    if (seg.starts_with('{')) out.emplace_back(seg.substr(1, seg.size() - 2));
  return out;
}

std::string lower(std::string_view method) {
  std::string out;
  for (const char c : method) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// ---- one operation ----

bj::array security(Guard guard) {
  // Entries of the array are alternatives, while the schemes inside one object are needed
  // together: token reads as the bearer token, or else the cookie with the request header. An
  // empty array says that no credentials are needed. The keys must match those in securitySchemes.
  switch (guard) {
    case Guard::none:
      return {};
    case Guard::token:
      return {bj::object{{"bearerToken", bj::array{}}},
              bj::object{{"sessionCookie", bj::array{}}, {"requestHeader", bj::array{}}}};
    case Guard::scim:
      return {bj::object{{"provisioningToken", bj::array{}}}};
  }
  return {};
}

bj::object header(std::string_view name) {
  static const std::map<std::string_view, std::string_view> kHeaders = {
      {"Set-Cookie", "the session or sign-in cookie (HttpOnly; Secure except for plain HTTP on loopback)"},
      {"Location", "where to go next"},
      {"Retry-After", "seconds to wait before trying again"},
      {"ETag", "the tag of this representation, for If-None-Match"},
      {"Allow", "the methods this path takes"},
  };
  const auto it = kHeaders.find(name);
  return {{"description", it == kHeaders.end() ? name : it->second}, {"schema", {{"type", "string"}}}};
}

bj::object response(const Reply& reply, json::Schemas& set) {
  bj::object out{{"description", reply.description}};
  // A body function gives a schema. Without one, a media type other than JSON gives a plain
  // string, and the default JSON type gives no content at all, as for an empty answer or a
  // redirect.
  if (reply.body) {
    out["content"] = {{reply.mediaType, {{"schema", reply.body(set)}}}};
  } else if (reply.mediaType != "application/json") {
    out["content"] = {{reply.mediaType, {{"schema", {{"type", "string"}}}}}};
  }
  if (!reply.headers.empty()) {
    bj::object headers;
    for (const std::string_view h : reply.headers) headers[h] = header(h);
    out["headers"] = std::move(headers);
  }
  return out;
}

bj::object operation(std::string_view method, std::string_view pattern, const Doc& doc, json::Schemas& set) {
  bj::object op{{"operationId", operationId(method, pattern)},
                {"summary", doc.summary},
                {"tags", bj::array{bj::string(tagOf(pattern))}},
                {"security", security(doc.guard)}};
  if (!doc.description.empty()) op["description"] = doc.description;

  bj::array parameters;
  // Path parameters come from the pattern itself, so a Doc lists only its query parameters and
  // cannot disagree about the names.
  for (const std::string& name : pathNames(pattern))
    parameters.push_back({{"name", name}, {"in", "path"}, {"required", true}, {"schema", {{"type", "string"}}}});
  for (const Param& p : doc.query) {
    bj::object schema{{"type", p.type}};
    if (!p.format.empty()) schema["format"] = p.format;
    parameters.push_back({{"name", p.name}, {"in", "query"}, {"description", p.description}, {"schema", schema}});
  }
  if (!parameters.empty()) op["parameters"] = std::move(parameters);

  bj::object responses;
  // Keyed by status, so of two replies with the same status the later one stays. These go in
  // before the shared errors, which fill only the statuses still free: a Doc with its own 404
  // keeps it and gets references for the other six.
  for (const Reply& r : doc.replies) responses[std::to_string(r.status)] = response(r, set);
  if (doc.errors) {
    for (const ErrorReply& e : kErrors)
      if (!responses.contains(std::to_string(e.status))) responses[std::to_string(e.status)] = responseRef(e.name);
    if (doc.outside && !responses.contains("502")) responses["502"] = responseRef(kOutsideError.name);
  }
  // Reached when a Doc lists no replies and has errors turned off.
  if (responses.empty())
    throw std::logic_error("route without answers: " + std::string(method) + " " + std::string(pattern));
  op["responses"] = std::move(responses);
  return op;
}

bj::object securitySchemes() {
  return {
      {"bearerToken",
       {{"type", "http"},
        {"scheme", "bearer"},
        {"description", "a session token from POST /v1/auth/login, /v1/auth/oidc or /v1/sso/exchange"}}},
      {"sessionCookie",
       {{"type", "apiKey"},
        {"in", "cookie"},
        {"name", "cindervale_session"},
        {"description",
         "the browser's session cookie from POST /v1/auth/session; taken only together with the "
         "X-Cindervale-Request header"}}},
      {"requestHeader",
       {{"type", "apiKey"},
        {"in", "header"},
        {"name", "X-Cindervale-Request"},
        {"description", "any non-empty value; marks a request the page made itself, so that the cookie counts"}}},
      {"provisioningToken",
       {{"type", "http"},
        {"scheme", "bearer"},
        {"description", "the SCIM provisioning token from POST /v1/scim/token"}}},
  };
}

}  // namespace

Reply okDone() { return Reply{200, "done: {\"ok\": true}", &schemaFn<wire::Ok>}; }

// 429 is not among kErrors, so a throttled route has to list this reply itself.
Reply tooManyLogins() {
  return Reply{429, "too many failed logins from this address", &schemaFn<wire::ErrorAnswer>, "application/json",
               {"Retry-After"}};
}

void RouteDocs::add(std::string_view method, std::string_view pattern, Doc doc) {
  docs_.emplace_back(std::pair{std::string(method), std::string(pattern)}, std::move(doc));
}

// A linear scan in which the first match wins. The pointer leads into docs_ and is good only until
// the next add or clear.
const Doc* RouteDocs::find(std::string_view method, std::string_view pattern) const {
  for (const auto& [key, doc] : docs_)
    if (key.first == method && key.second == pattern) return &doc;
  return nullptr;
}

bj::value describe(const Router& router, const RouteDocs& docs, std::string_view version) {
  json::Schemas set;
  bj::object paths;
  // Serves as a sorted set: the flag is not read, and the tags come out once each in alphabetical
  // order.
  std::map<std::string, bool> tags;
  for (const auto& [method, pattern] : router.routes()) {
    if (pattern == "/") continue;  // the browser files
    const Doc* doc = docs.find(method, pattern);
    if (!doc) throw std::logic_error("route without a description: " + method + " " + pattern);
    // operator[] adds a null member the first time a pattern is seen. Routes with the same pattern
    // then share one object that holds a member per method.
    bj::value& item = paths[pattern];
    if (item.is_null()) item = bj::object{};
    item.as_object()[lower(method)] = operation(method, pattern, *doc, set);
    tags[tagOf(pattern)] = true;
  }

  bj::object responses;
  // Written whether or not a route refers to them, so the references made by operation find their
  // targets.
  for (const ErrorReply& e : kErrors) responses[e.name] = errorResponse(e, set);
  responses[kOutsideError.name] = errorResponse(kOutsideError, set);

  // The request bodies after every answer, so that a record that is both
  // read and written keeps its name for what it is written as.
  set.setReading(true);
  for (const auto& [method, pattern] : router.routes()) {
    if (pattern == "/") continue;
    // Needs no null check: the first pass has thrown for a missing Doc, and has made the object
    // for each path and method used here.
    const Doc* doc = docs.find(method, pattern);
    if (!doc->body) continue;
    paths[pattern].as_object()[lower(method)].as_object()["requestBody"] = {
        {"required", true}, {"content", {{doc->bodyMediaType, {{"schema", doc->body(set)}}}}}};
  }
  set.setReading(false);

  bj::array tagList;
  for (const auto& [tag, _] : tags)
    tagList.push_back({{"name", tag},
                       {"description", "the routes under " + (tag == "scim"      ? std::string("/scim/v2")
                                                              : tag == "metrics" ? std::string("/metrics")
                                                                                 : "/v1/" + tag)}});

  // set.components() has to come after the last body or schemaOf call, or the records those calls
  // name would be missing.
  return {
      {"openapi", "3.1.0"},
      {"info",
       {{"title", "cindervale API"},
        {"version", version},
        {"description",
         "The JSON API of a cindervale server. Every answer's body is JSON with Cache-Control: no-store, except "
         "where an answer says otherwise. GET routes also answer HEAD. A path that is not in canonical form is "
         "answered 301 to its canonical form; a path that only other methods take is answered 405 with Allow; "
         "both in plain text. Request bodies are read as one JSON value whose keys are matched without regard "
         "to case; keys a body does not declare are refused (400)."}}},
      {"servers", bj::array{bj::object{{"url", "/"}, {"description", "the server that serves this description"}}}},
      {"tags", std::move(tagList)},
      {"paths", std::move(paths)},
      {"components",
       {{"schemas", set.components()}, {"responses", std::move(responses)}, {"securitySchemes", securitySchemes()}}},
  };
}

}  // namespace cv::api
