/*
 * Answers requests from bodies held in memory, each prepared in plain and gzip form with its own
 * ETag. The exported functions do the compressing when they are called and hand the result to the
 * returned lambda through a shared pointer, so a request only reads it. Both lambdas set the page
 * headers first and then go through serveFile, which picks the form, checks If-None-Match against
 * that form's tag and fills in the answer; only the static files are chosen by path.
 */
#include "web/app.h"

#include <zlib.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "web/static_files.h"

namespace cv::web {

namespace {

namespace bh = boost::beast::http;

// One file as it is served: the plain body and its gzip form, each with the
// ETag of that representation.
struct Served {
  std::string_view path;
  std::string_view contentType;
  std::string_view plain;
  // Both tags are stored with their double quotes, ready for the ETag header and for comparing
  // with what a client sends back.
  std::string plainTag;
  std::string gzip;
  std::string gzipTag;
};

// Adding 16 to the window bits of 15 makes zlib write a gzip header and trailer instead of its
// own. The output is sized by deflateBound, so one Z_FINISH call completes the stream; a zlib
// failure ends the process.
std::string gzipped(std::string_view data) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();  // the bound holds the whole stream
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The path, type and plain body remain views into the static files, while tags and gzip bodies are
// owned. The tag is the first half of the 64 hex digits, and "-gz" keeps the two forms from
// sharing one.
std::vector<Served> served() {
  std::vector<Served> out;
  for (const StaticFile& f : staticFiles()) {
    const std::string tag(f.sha256.substr(0, 32));
    out.push_back(Served{f.path, f.contentType, f.body, "\"" + tag + "\"", gzipped(f.body), "\"" + tag + "-gz\""});
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Folds only ASCII letters, independent of the locale: 'G' (71) becomes 'g' (103).
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Calls `each` with every element of the comma-separated lists in all
// header lines of that name, trimmed, empty ones skipped.
template <class F>
void eachListElement(const http::Request& request, bh::field name, F each) {
  const auto [first, last] = request.equal_range(name);
  for (auto field = first; field != last; ++field) {
    std::string_view line = field->value();
    while (!line.empty()) {
      const auto comma = line.find(',');
      const std::string_view element = trim(line.substr(0, comma));
      // After the last element the line must be emptied explicitly: npos + 1 wraps to 0, and
      // substr(0) would repeat the same line forever.
      line = comma == std::string_view::npos ? std::string_view{} : line.substr(comma + 1);
      if (!element.empty()) each(element);
    }
  }
}

// Whether Accept-Encoding allows gzip: "gzip", "x-gzip" or "*" with a
// quality other than 0 (an explicit "gzip;q=0" wins over "*").
bool acceptsGzip(const http::Request& request) {
  int gzip = -1, any = -1;  // -1 not named, 0 refused, 1 accepted
  eachListElement(request, bh::field::accept_encoding, [&](std::string_view element) {
    const auto semi = element.find(';');
    const std::string_view coding = trim(element.substr(0, semi));
    bool refused = false;
    if (semi != std::string_view::npos) {
      std::string_view params = element.substr(semi + 1);
      while (!params.empty()) {
        const auto next = params.find(';');
        const std::string_view param = trim(params.substr(0, next));
        params = next == std::string_view::npos ? std::string_view{} : params.substr(next + 1);
        if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
          const std::string_view q = trim(param.substr(2));
          // Refused when the value has only zeros and dots, so "0" and "0.000" refuse but "0.5"
          // accepts. An empty value counts as accepted.
          refused = !q.empty() && q.find_first_not_of("0.") == std::string_view::npos;
        }
      }
    }
    const int verdict = refused ? 0 : 1;
    if (equalFold(coding, "gzip") || equalFold(coding, "x-gzip")) gzip = verdict;
    if (coding == "*") any = verdict;
  });
  // For "gzip;q=0, *" gzip is 0 and the wildcard is not consulted; for "br" both stay -1 and the
  // plain form is sent.
  return gzip == 1 || (gzip == -1 && any == 1);
}

// Whether If-None-Match names this ETag (weak comparison) or is "*".
bool notModified(const http::Request& request, std::string_view etag) {
  bool match = false;
  eachListElement(request, bh::field::if_none_match, [&](std::string_view element) {
    if (element.starts_with("W/")) element.remove_prefix(2);
    match = match || element == "*" || element == etag;
  });
  return match;
}

void setPageHeaders(http::Response& res) {
  res.set("Content-Security-Policy", kContentSecurityPolicy);
  res.set("X-Content-Type-Options", "nosniff");
  res.set("X-Frame-Options", "DENY");
  res.set("Referrer-Policy", "no-referrer");
  res.set("Cross-Origin-Opener-Policy", "same-origin");
  res.set(bh::field::cache_control, "no-cache");
}

void plain(http::Response& res, bh::status status, std::string_view text) {
  res.result(status);
  res.set(bh::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::string(text);
}

// The form is chosen before the tag is compared, so a client holding the gzip tag but now asking
// for the plain form gets a full 200. Vary and ETag are set before the 304 returns, so both
// outcomes carry them.
void serveFile(http::Response& res, const Served& file, const http::Request& request) {
  const bool gzip = acceptsGzip(request);
  const std::string& etag = gzip ? file.gzipTag : file.plainTag;
  res.set(bh::field::vary, "Accept-Encoding");
  res.set(bh::field::etag, etag);
  if (notModified(request, etag)) {
    res.result(bh::status::not_modified);
    return;
  }
  res.result(bh::status::ok);
  res.set(bh::field::content_type, file.contentType);
  if (gzip) {
    res.set(bh::field::content_encoding, "gzip");
    res.body() = file.gzip;
  } else {
    res.body() = std::string(file.plain);
  }
}

http::Response serve(const std::vector<Served>& files, const http::Request& request) {
  http::Response res;
  res.version(request.version());
  res.keep_alive(request.keep_alive());
  setPageHeaders(res);

  std::string_view path = request.target();
  path = path.substr(0, path.find('?'));
  // This check must come before "/" is mapped to "/index.html" below, or "/" would be redirected
  // to itself endlessly.
  if (path == "/index.html") {
    res.set(bh::field::location, "/");
    plain(res, bh::status::moved_permanently, "Moved Permanently\n");
    return res;
  }
  if (path == "/") path = "/index.html";
  const Served* file = nullptr;
  for (const Served& f : files)
    if (f.path == path) file = &f;
  if (!file) {
    plain(res, bh::status::not_found, "404 page not found\n");
    return res;
  }

  serveFile(res, *file, request);
  return res;
}

}  // namespace

http::Handler Handler() {
  auto files = std::make_shared<const std::vector<Served>>(served());
  return [files](const http::Request& request, const http::Connection&) { return serve(*files, request); };
}

http::Handler documentHandler(std::string contentType, std::string body, std::string_view tag) {
  // The views in `served` point into the two strings beside it, so a Document must not be copied
  // or moved once they are set.
  struct Document {
    std::string contentType, body;
    Served served;
  };
  // The strings get their final place on the heap before `served` is filled; moving a short string
  // afterwards would leave the views dangling.
  auto doc = std::make_shared<Document>(Document{std::move(contentType), std::move(body), {}});
  const std::string quoted(tag.substr(0, 32));
  doc->served =
      Served{{}, doc->contentType, doc->body, "\"" + quoted + "\"", gzipped(doc->body), "\"" + quoted + "-gz\""};
  return [doc](const http::Request& request, const http::Connection&) {
    http::Response res;
    res.version(request.version());
    res.keep_alive(request.keep_alive());
    setPageHeaders(res);
    serveFile(res, doc->served, request);
    return res;
  };
}

}  // namespace cv::web
