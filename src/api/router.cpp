#include "api/router.h"

#include <algorithm>
#include <set>
#include <stdexcept>

namespace cv::api {

namespace {

http::Response emptyResponse(const http::Request& request) {
  http::Response res;
  res.version(request.version());
  res.keep_alive(request.keep_alive());
  return res;
}

}  // namespace

std::string Call::value(std::string_view name) const {
  for (const auto& [key, text] : values)
    if (key == name) return text;
  return {};
}

std::string Call::queryValue(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const auto eq = pair.find('=');
    const auto key = unescape(pair.substr(0, eq), true);
    if (!key) continue;
    const auto text = unescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), true);
    if (!text) continue;
    if (*key == name) return *text;
  }
  return {};
}

std::string_view Call::header(std::string_view name) const {
  const auto it = request.find(name);
  if (it == request.end()) return {};
  return it->value();
}

http::Response responseFor(const Call& call) { return emptyResponse(call.request); }

void writePlain(http::Response& res, Status status, std::string_view text) {
  res.result(status);
  res.set(boost::beast::http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::string(text);
}

void Router::add(std::string_view method, std::string_view pattern, Route route) {
  insert(method, pattern, std::move(route), false);
}

void Router::addInline(std::string_view method, std::string_view pattern, Route route) {
  insert(method, pattern, std::move(route), true);
}

void Router::insert(std::string_view method, std::string_view pattern, Route route, bool inlineSafe) {
  if (method.empty() || pattern.empty() || pattern[0] != '/')
    throw std::logic_error("route pattern must begin with /: " + std::string(pattern));
  Entry entry{std::string(method), pattern == "/", {}, std::move(route), std::string(pattern), inlineSafe};
  if (!entry.everyPath) {
    if (pattern.back() == '/') throw std::logic_error("route pattern ends with /: " + std::string(pattern));
    std::set<std::string> names;
    for (const std::string_view piece : splitPath(pattern)) {
      if (piece.empty()) throw std::logic_error("route pattern has an empty segment: " + std::string(pattern));
      Segment segment{std::string(piece), false};
      if (piece.front() == '{' || piece.back() == '}') {
        if (piece.size() < 3 || piece.front() != '{' || piece.back() != '}')
          throw std::logic_error("malformed wildcard in route pattern: " + std::string(pattern));
        segment = Segment{std::string(piece.substr(1, piece.size() - 2)), true};
        if (!names.insert(segment.text).second)
          throw std::logic_error("wildcard named twice in route pattern: " + std::string(pattern));
      }
      entry.segments.push_back(std::move(segment));
    }
  }
  for (const Entry& other : entries_) {
    if (other.method != entry.method || !overlap(entry, other)) continue;
    const bool inside = within(entry, other), outside = within(other, entry);
    if (inside && outside) throw std::logic_error("route registered twice: " + std::string(method) + " " + std::string(pattern));
    if (!inside && !outside)
      throw std::logic_error("route conflicts with another of equal specificity: " + std::string(method) + " " +
                             std::string(pattern));
  }
  entries_.push_back(std::move(entry));
}

bool Router::matches(const Entry& e, const std::vector<std::string>& segments) {
  if (e.everyPath) return true;
  if (e.segments.size() != segments.size()) return false;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    // A wildcard takes a whole segment, never the empty one after a final "/".
    if (e.segments[i].wildcard ? segments[i].empty() : e.segments[i].text != segments[i]) return false;
  }
  return true;
}

bool Router::within(const Entry& a, const Entry& b) {
  if (b.everyPath) return true;
  if (a.everyPath || a.segments.size() != b.segments.size()) return false;
  for (std::size_t i = 0; i < a.segments.size(); ++i) {
    if (b.segments[i].wildcard) continue;
    if (a.segments[i].wildcard || a.segments[i].text != b.segments[i].text) return false;
  }
  return true;
}

bool Router::overlap(const Entry& a, const Entry& b) {
  if (a.everyPath || b.everyPath) return true;
  if (a.segments.size() != b.segments.size()) return false;
  for (std::size_t i = 0; i < a.segments.size(); ++i) {
    const Segment &x = a.segments[i], &y = b.segments[i];
    if (!x.wildcard && !y.wildcard && x.text != y.text) return false;
  }
  return true;
}

// Patterns that match one path are ordered by `within` (add refuses any
// that are not), so the innermost of them is the most specific.
const Router::Entry* Router::best(std::string_view method, const std::vector<std::string>& segments) const {
  const Entry* found = nullptr;
  for (const Entry& e : entries_)
    if (e.method == method && matches(e, segments) && (!found || within(e, *found))) found = &e;
  return found;
}

http::Response Router::serve(const http::Request& request, const http::Connection& connection,
                             std::string* pattern) const {
  return *answer(request, connection, pattern, false);
}

std::optional<http::Response> Router::serveInline(const http::Request& request, const http::Connection& connection,
                                                  std::string* pattern) const {
  return answer(request, connection, pattern, true);
}

std::optional<http::Response> Router::answer(const http::Request& request, const http::Connection& connection,
                                             std::string* pattern, bool inlineOnly) const {
  http::Response res = emptyResponse(request);
  const bool head = request.method() == boost::beast::http::verb::head;

  const std::string_view target = request.target();
  const auto mark = target.find('?');
  std::string_view path = target.substr(0, mark);
  const std::string_view query = mark == std::string_view::npos ? std::string_view{} : target.substr(mark + 1);
  if (!path.starts_with('/')) {
    // The absolute form, scheme://authority/path, which proxies send.
    const auto scheme = path.find("://");
    if (scheme == std::string_view::npos || scheme == 0) {
      writePlain(res, Status::bad_request, "400 Bad Request\n");
      return res;
    }
    const auto slash = path.find('/', scheme + 3);
    path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
  }

  const std::optional<std::string> canonical = canonicalPath(path);
  if (!canonical) {
    writePlain(res, Status::bad_request, "400 Bad Request\n");
    return res;
  }
  if (*canonical != path) {
    std::string location = *canonical;
    if (!query.empty()) {
      location += '?';
      location += query;
    }
    res.set(boost::beast::http::field::location, location);
    writePlain(res, Status::moved_permanently, "Moved Permanently\n");
    return res;
  }

  std::vector<std::string> segments;
  for (const std::string_view piece : splitPath(path)) segments.push_back(*unescape(piece, false));

  const std::string method(request.method_string());
  const Entry* entry = best(method, segments);
  if (!entry && head) entry = best("GET", segments);
  if (entry) {
    if (inlineOnly && !entry->inlineSafe) return std::nullopt;
    if (pattern != nullptr) *pattern = entry->pattern;
    Call call{request, connection, path, query, {}};
    if (!entry->everyPath)
      for (std::size_t i = 0; i < segments.size(); ++i)
        if (entry->segments[i].wildcard) call.values.emplace_back(entry->segments[i].text, segments[i]);
    return entry->route(call);
  }

  std::set<std::string> allowed;
  for (const Entry& e : entries_) {
    if (!matches(e, segments)) continue;
    allowed.insert(e.method);
    if (e.method == "GET") allowed.insert("HEAD");
  }
  if (allowed.empty()) {
    writePlain(res, Status::not_found, "404 page not found\n");
    return res;
  }
  std::string allow;
  for (const std::string& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
  res.set(boost::beast::http::field::allow, allow);
  writePlain(res, Status::method_not_allowed, "Method Not Allowed\n");
  return res;
}

std::vector<std::pair<std::string, std::string>> Router::routes() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Entry& e : entries_) out.emplace_back(e.method, e.pattern);
  return out;
}

}  // namespace cv::api
