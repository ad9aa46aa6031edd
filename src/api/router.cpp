/*
 * Finds the route for a request and runs it, or answers on the router's own behalf with 301, 400,
 * 404 or 405. insert turns patterns into entries and refuses a table in which the winner could be
 * unclear; match relies on that to pick the single most specific entry. serve, serveInline and
 * dispatch all go through match and differ in what they do with a route not marked inline: run it,
 * decline it, or hand it back as a Pending. Found entries are pointers into entries_, so routes
 * have to be added before the first request is matched.
 */
#include "api/router.h"

#include <algorithm>
#include <array>
#include <set>
#include <stdexcept>

namespace cv::api {

namespace {

// Calls f with the pieces splitPath gives, without a vector for them,
// until f answers false.
template <class F>
void eachPiece(std::string_view path, F f) {
  // Starting at 1 steps over the leading "/", so the path must not be empty. A final "/" yields a
  // last, empty piece: "/a/" gives "a" and "".
  for (std::size_t start = 1;;) {
    const auto slash = path.find('/', start);
    if (!f(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start))) return;
    if (slash == std::string_view::npos) return;
    start = slash + 1;
  }
}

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
  // Names are compared after decoding. A skipped pair does not end the search: asked for x,
  // "x=%zz&x=2" gives "2". A name without "=" gives an empty text, which the caller cannot tell
  // from an absent one.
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

// The view points into the request and must not outlive it.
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
  // The pattern "/" leaves segments empty, which is why matches, within and overlap test everyPath
  // before they compare segments.
  Entry entry{std::string(method), pattern == "/", {}, std::move(route), std::string(pattern), inlineSafe};
  if (!entry.everyPath) {
    if (pattern.back() == '/') throw std::logic_error("route pattern ends with /: " + std::string(pattern));
    std::set<std::string> names;
    for (const std::string_view piece : splitPath(pattern)) {
      if (piece.empty()) throw std::logic_error("route pattern has an empty segment: " + std::string(pattern));
      Segment segment{std::string(piece), false};
      // Braces count only at the ends of a segment. "{id}" becomes the wildcard id, while "{}" is
      // too short and "{id" or "id}" lacks its partner.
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
  // /a/{x} and /a/b may stand together, since the second lies within the first. /a/{x} and /{y}/b
  // both match /a/b with neither inside the other, so the later one is refused. The entry is
  // stored only after these checks, so a refusal leaves the table as it was.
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

// At most this many segments are held in place; longer paths (no route
// has so many) still match nothing.
struct Router::Segments {
  // This bounds the patterns too: a route with more than 16 segments could not match.
  static constexpr std::size_t kMost = 16;
  std::array<std::string_view, kMost> pieces;  // decoded: into the path, or into `decoded`
  std::size_t size = 0;
  bool tooMany = false;
  std::vector<std::string> decoded;  // the segments that held escapes

  Segments(const Segments&) = delete;  // the pieces may point into `decoded`
  Segments& operator=(const Segments&) = delete;

  // The segments of a canonical path (so with no bad escape).
  explicit Segments(std::string_view path) {
    // Reserved whole first: the pieces point into its strings.
    decoded.reserve(static_cast<std::size_t>(std::count(path.begin(), path.end(), '%')));
    // Splitting comes before decoding, so an escaped slash stays inside its piece: /a/x%2Fy gives
    // "a" and "x/y". The reserve above counts "%" signs, at least one for each decoded piece, so
    // push_back does not move the strings that earlier pieces point to.
    eachPiece(path, [&](std::string_view piece) {
      if (size == kMost) {
        tooMany = true;
        return false;
      }
      if (piece.find('%') == std::string_view::npos) {
        pieces[size++] = piece;
      } else {
        decoded.push_back(*unescape(piece, false));
        pieces[size++] = decoded.back();
      }
      return true;
    });
  }
};

bool Router::matches(const Entry& e, const Segments& segments) {
  if (e.everyPath) return true;
  if (segments.tooMany || e.segments.size() != segments.size) return false;
  for (std::size_t i = 0; i < segments.size; ++i) {
    // A wildcard takes a whole segment, never the empty one after a final "/".
    if (e.segments[i].wildcard ? segments.pieces[i].empty() : e.segments[i].text != segments.pieces[i]) return false;
  }
  return true;
}

bool Router::within(const Entry& a, const Entry& b) {
  if (b.everyPath) return true;
  if (a.everyPath || a.segments.size() != b.segments.size()) return false;
  for (std::size_t i = 0; i < a.segments.size(); ++i) {
    // A wildcard in b covers whatever a has there, but a wildcard in a against a literal in b
    // would match more than b does. So /a/b is within /a/{x} and not the reverse. Patterns that
    // differ only in wildcard names are within each other, which insert reports as registered
    // twice.
    if (b.segments[i].wildcard) continue;
    if (a.segments[i].wildcard || a.segments[i].text != b.segments[i].text) return false;
  }
  return true;
}

// True when at least one path could match both patterns. With equal lengths, only a position where
// both hold different literals rules that out.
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
const Router::Entry* Router::best(std::string_view method, const Segments& segments) const {
  const Entry* found = nullptr;
  // An entry replaces the one found only when it lies within it, so the order of adding does not
  // matter: /a/b ends at the literal pattern whether /a/{x} was added before or after. "/" wins
  // only when no other pattern of the method matches.
  for (const Entry& e : entries_)
    if (e.method == method && matches(e, segments) && (!found || within(e, *found))) found = &e;
  return found;
}

namespace {

// The path and the query of a request target; the path of an absolute
// target (scheme://authority/path, which proxies send) without its
// scheme and authority. Nothing when the target is neither.
std::optional<std::pair<std::string_view, std::string_view>> pathAndQuery(std::string_view target) {
  const auto mark = target.find('?');
  std::string_view path = target.substr(0, mark);
  const std::string_view query = mark == std::string_view::npos ? std::string_view{} : target.substr(mark + 1);
  if (!path.starts_with('/')) {
    const auto scheme = path.find("://");
    if (scheme == std::string_view::npos || scheme == 0) return std::nullopt;
    const auto slash = path.find('/', scheme + 3);
    path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
  }
  return std::pair{path, query};
}

// Whether canonicalPath would give `path` back; decided without building
// the canonical form unless the path holds escapes.
bool canonical(std::string_view path) {
  // An escape may hide a dot segment, such as %2e, so here the full canonical form has to be built
  // and compared.
  if (path.find('%') != std::string_view::npos) {
    const std::optional<std::string> c = canonicalPath(path);
    return c && *c == path;
  }
  if (path.find("//") != std::string_view::npos) return false;
  bool dots = false;
  eachPiece(path, [&](std::string_view piece) {
    dots = piece == "." || piece == "..";
    return !dots;
  });
  return !dots;
}

}  // namespace

Router::Match Router::match(const http::Request& request) const {
  Match m;
  // Moves the enclosing m out, so m must not be used after a call; callers return the result at
  // once.
  auto plain = [&](Status status, std::string_view text) {
    m.answer = emptyResponse(request);
    writePlain(*m.answer, status, text);
    return std::move(m);
  };
  const auto target = pathAndQuery(request.target());
  if (!target) return plain(Status::bad_request, "400 Bad Request\n");
  const auto [path, query] = *target;
  if (!canonical(path)) {
    const std::optional<std::string> canonicalForm = canonicalPath(path);
    if (!canonicalForm) return plain(Status::bad_request, "400 Bad Request\n");
    std::string location = *canonicalForm;
    if (!query.empty()) {
      location += '?';
      location += query;
    }
    m.answer = emptyResponse(request);
    m.answer->set(boost::beast::http::field::location, location);
    writePlain(*m.answer, Status::moved_permanently, "Moved Permanently\n");
    return m;
  }

  const Segments segments(path);
  const std::string_view method = request.method_string();
  const Entry* entry = best(method, segments);
  // A route registered for HEAD itself comes first; GET stands in only when none matches.
  if (!entry && request.method() == boost::beast::http::verb::head) entry = best("GET", segments);
  if (entry) {
    m.entry = entry;
    // The values are copied into strings because the pieces may point into segments, which ends
    // with this function. matches has already made sure that pattern and path have the same number
    // of segments.
    if (!entry->everyPath)
      for (std::size_t i = 0; i < segments.size; ++i)
        if (entry->segments[i].wildcard) m.values.emplace_back(entry->segments[i].text, segments.pieces[i]);
    return m;
  }

  // The set drops repeats and sorts the methods: a path with GET and DELETE routes gives "DELETE,
  // GET, HEAD".
  std::set<std::string> allowed;
  for (const Entry& e : entries_) {
    if (!matches(e, segments)) continue;
    allowed.insert(e.method);
    if (e.method == "GET") allowed.insert("HEAD");
  }
  if (allowed.empty()) return plain(Status::not_found, "404 page not found\n");
  std::string allow;
  for (const std::string& method : allowed) allow += (allow.empty() ? "" : ", ") + method;
  m.answer = emptyResponse(request);
  m.answer->set(boost::beast::http::field::allow, allow);
  writePlain(*m.answer, Status::method_not_allowed, "Method Not Allowed\n");
  return m;
}

std::vector<std::pair<std::string, std::string>> Router::routes() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Entry& e : entries_) out.emplace_back(e.method, e.pattern);
  return out;
}

// Parses the target of the request it is given, since a Pending may be run with a copy and the
// views in Call must point into that one. The result is dereferenced without a check because match
// has accepted the same target.
http::Response Router::run(const Entry& entry, const http::Request& request, const http::Connection& connection,
                           std::vector<std::pair<std::string, std::string>> values) {
  // The target parsed before, when the route was found.
  const auto [path, query] = *pathAndQuery(request.target());
  return entry.route(Call{request, connection, path, query, std::move(values)});
}

http::Response Router::serve(const http::Request& request, const http::Connection& connection,
                             std::string* pattern) const {
  Match m = match(request);
  if (m.answer) return std::move(*m.answer);
  if (pattern != nullptr) *pattern = m.entry->pattern;
  return run(*m.entry, request, connection, std::move(m.values));
}

std::optional<http::Response> Router::serveInline(const http::Request& request, const http::Connection& connection,
                                                  std::string* pattern) const {
  std::optional<std::string_view> found;
  auto d = dispatch(request, connection, &found.emplace());
  auto* answer = std::get_if<http::Response>(&d);
  if (!answer) return std::nullopt;
  // dispatch sets the pattern only when an inline route ran, and insert admits no empty pattern,
  // so an empty one here means that the router answered by itself.
  if (pattern != nullptr && !found->empty()) *pattern = *found;
  return std::move(*answer);
}

std::variant<http::Response, Router::Pending> Router::dispatch(const http::Request& request,
                                                               const http::Connection& connection,
                                                               std::string_view* pattern) const {
  Match m = match(request);
  if (m.answer) return std::move(*m.answer);
  if (m.entry->inlineSafe) {
    if (pattern != nullptr) *pattern = m.entry->pattern;
    return run(*m.entry, request, connection, std::move(m.values));
  }
  // No route has run yet. The Pending owns its wildcard values and points to the entry, so it does
  // not depend on the request it was matched from, but the router must outlive it.
  Pending p;
  p.entry_ = m.entry;
  p.values_ = std::move(m.values);
  return p;
}

// Moves the wildcard values out, hence the rvalue qualifier: a second run would find them gone.
http::Response Router::Pending::run(const http::Request& request, const http::Connection& connection) && {
  return Router::run(*entry_, request, connection, std::move(values_));
}

const std::string& Router::Pending::pattern() const { return entry_->pattern; }

}  // namespace cv::api
