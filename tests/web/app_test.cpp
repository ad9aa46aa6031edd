// The browser application's file handler, in process: paths, the security
// headers on every answer, compression, ETags and 304s, and the embedded
// files byte for byte equal to the repository's.
#include <gtest/gtest.h>

#include <zlib.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "web/app.h"

namespace cv::web {
namespace {

namespace bh = boost::beast::http;

using Headers = std::vector<std::pair<std::string, std::string>>;

// Sends requests straight to the application's handler, with no socket, and compares the answers
// with the files in the source tree. A test builds a request here, reads fields with header(),
// unpacks a compressed body with gunzip() and takes the expected bytes from source(). One handler
// is built on the first call and shared by the tests, so they must not depend on its being fresh.
http::Response get(std::string_view target, const Headers& headers = {}, bh::verb method = bh::verb::get) {
  static const http::Handler handler = Handler();
  // Beast writes HTTP/1.1 as 11.
  http::Request req{method, target, 11};
  req.set(bh::field::host, "127.0.0.1");
  // insert() keeps an earlier field of the same name, where set() would replace it.
  for (const auto& [name, value] : headers) req.insert(name, value);
  return handler(req, http::Connection{.peer = "127.0.0.1:5000", .tls = true});
}

std::string header(const http::Response& res, std::string_view name) {
  const auto it = res.find(name);
  // An absent field and an empty one both read as "", which lets a test expect "" for a header
  // that must not be sent.
  return it == res.end() ? std::string() : std::string(it->value());
}

std::string source(const std::string& name) {
  // Binary mode keeps line endings as they are, since bodies are compared byte for byte. A file
  // that cannot be opened yields an empty string.
  std::ifstream in(std::string(CINDERVALE_SOURCE_DIR) + "/src/web/static/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::optional<std::string> gunzip(const std::string& data) {
  z_stream z{};
  // 15 is the largest window; adding 16 makes zlib accept only the gzip wrapper, so a bare zlib
  // stream fails.
  if (inflateInit2(&z, 15 + 16) != Z_OK) return std::nullopt;
  std::string out;
  char buf[16384];
  // The cast only satisfies zlib's non-const pointer; inflate does not write to its input.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  // Each round refills the same buffer. The loop ends at the stream's end or on an error;
  // truncated input stops it too, because inflate reports Z_BUF_ERROR once it can make no
  // progress.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    // avail_out is the unused room: with 384 bytes left, 16000 are appended.
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

// Expected alike on pages, redirects, 404s and 304s.
const std::pair<std::string, std::string> kPageHeaders[] = {
    {"Content-Security-Policy",
     "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
     "form-action 'self'; frame-ancestors 'none'; base-uri 'none'"},
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
    {"Referrer-Policy", "no-referrer"},
    {"Cross-Origin-Opener-Policy", "same-origin"},
    {"Cache-Control", "no-cache"},
};

TEST(WebApp, PathsTypesAndSecurityHeaders) {
  struct Case {
    std::string target;
    unsigned status;
    std::string type, file;
  };
  // A query string does not affect the lookup, /index.html redirects to /, and neither a directory
  // prefix nor a trailing slash finds a file.
  const Case cases[] = {
      {"/", 200, "text/html; charset=utf-8", "index.html"},
      {"/?next=x", 200, "text/html; charset=utf-8", "index.html"},
      {"/app.js", 200, "text/javascript; charset=utf-8", "app.js"},
      {"/style.css", 200, "text/css; charset=utf-8", "style.css"},
      {"/index.html", 301, "text/plain; charset=utf-8", ""},
      {"/favicon.ico", 404, "text/plain; charset=utf-8", ""},
      {"/static/app.js", 404, "text/plain; charset=utf-8", ""},
      {"/app.js/", 404, "text/plain; charset=utf-8", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const http::Response res = get(c.target);
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(header(res, "Content-Type"), c.type);
    for (const auto& [name, value] : kPageHeaders) EXPECT_EQ(header(res, name), value) << name;
    if (!c.file.empty()) {
      EXPECT_EQ(res.body(), source(c.file)) << "the embedded file differs from the repository's";
    }
  }
  EXPECT_EQ(header(get("/index.html"), "Location"), "/");
  EXPECT_EQ(get("/favicon.ico").body(), "404 page not found\n");
  EXPECT_EQ(get("/", {}, bh::verb::head).result_int(), 200u);
}

TEST(WebApp, PageHasNoInlineScriptOrStyle) {
  // Reading the source file is enough, as the test above shows that the served page equals it.
  const std::string page = source("index.html");
  EXPECT_NE(page.find("<script src=\"/app.js\"></script>"), std::string::npos);
  EXPECT_NE(page.find("<link rel=\"stylesheet\" href=\"/style.css\">"), std::string::npos);
  EXPECT_EQ(page.find("<style"), std::string::npos);
  EXPECT_EQ(page.find("style="), std::string::npos);
  // The leading space catches attributes such as onclick=, but also plain words: text like "click
  // on" in the page would fail here.
  EXPECT_EQ(page.find(" on"), std::string::npos) << "an inline event handler";
}

TEST(WebApp, CompressedWhenAccepted) {
  // Names match without regard to case, x-gzip counts as gzip, and * admits it. A weight of zero
  // refuses it, and an explicit gzip;q=0.000 wins over a later *.
  const std::pair<std::string, bool> cases[] = {
      {"gzip, deflate, br", true}, {"GZIP", true},          {"*", true},          {"br;q=1, gzip;q=0.5", true},
      {"", false},                 {"identity", false},     {"br", false},        {"gzip;q=0", false},
      {"gzip;q=0.000, *", false},  {"*;q=0", false},        {"x-gzip", true},
  };
  for (const auto& [accept, gzip] : cases) {
    SCOPED_TRACE(accept);
    // An empty entry sends no Accept-Encoding at all, rather than an empty one.
    const http::Response res = get("/app.js", accept.empty() ? Headers{} : Headers{{"Accept-Encoding", accept}});
    ASSERT_EQ(res.result_int(), 200u);
    // Expected on the plain answer too, or a cache could hand it to clients that asked for another
    // encoding.
    EXPECT_EQ(header(res, "Vary"), "Accept-Encoding");
    EXPECT_EQ(header(res, "Content-Encoding"), gzip ? "gzip" : "");
    // Both branches end as the original text, so one comparison with the source covers them; a
    // damaged stream gives nullopt and stops at the assertion.
    const std::optional<std::string> body = gzip ? gunzip(res.body()) : std::optional<std::string>(res.body());
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, source("app.js"));
    if (gzip) {
      EXPECT_LT(res.body().size(), body->size() / 2);
    }
  }
}

TEST(WebApp, ETagsAndNotModified) {
  for (const char* target : {"/", "/app.js", "/style.css"}) {
    SCOPED_TRACE(target);
    const std::string plainTag = header(get(target), "ETag");
    const std::string gzipTag = header(get(target, {{"Accept-Encoding", "gzip"}}), "ETag");
    ASSERT_FALSE(plainTag.empty());
    EXPECT_TRUE(plainTag.front() == '"' && plainTag.back() == '"') << plainTag;
    // With one shared tag, a client could be told that its plain copy is current when the gzip
    // form was meant.
    EXPECT_NE(plainTag, gzipTag) << "two representations share one ETag";

    // Weak tags, lists and * all match. The tag is compared with the form this request would
    // receive: the gzip tag alone gets 200, and with Accept-Encoding: gzip it gets 304.
    const std::pair<Headers, unsigned> cases[] = {
        {{{"If-None-Match", plainTag}}, 304},
        {{{"If-None-Match", "W/" + plainTag}}, 304},
        {{{"If-None-Match", "\"other\", " + plainTag}}, 304},
        {{{"If-None-Match", "*"}}, 304},
        {{{"If-None-Match", "\"other\""}}, 200},
        {{{"If-None-Match", gzipTag}}, 200},
        {{{"If-None-Match", gzipTag}, {"Accept-Encoding", "gzip"}}, 304},
    };
    for (const auto& [headers, status] : cases) {
      const http::Response res = get(target, headers);
      // If-None-Match stands first in each case, so front() names the tag that failed.
      EXPECT_EQ(res.result_int(), status) << headers.front().second;
      if (status == 304) {
        EXPECT_TRUE(res.body().empty());
        EXPECT_FALSE(header(res, "ETag").empty());
        for (const auto& [name, value] : kPageHeaders) EXPECT_EQ(header(res, name), value) << name;
      }
    }
  }
  EXPECT_NE(header(get("/app.js"), "ETag"), header(get("/style.css"), "ETag"));
}

}  // namespace
}  // namespace cv::web
