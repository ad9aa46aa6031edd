// The page at "/" until the browser interface is served there: one static
// HTML file with no script or style, under the same security headers.
#include "api/server.h"

namespace cv::api {

namespace {

namespace bh = boost::beast::http;

constexpr std::string_view kPage =
    "<!doctype html>\n"
    "<html lang=\"en\">\n"
    "<head>\n"
    "<meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "<title>cindervale</title>\n"
    "</head>\n"
    "<body>\n"
    "<h1>cindervale</h1>\n"
    "<p>The browser interface is not available on this server yet. "
    "The command-line client does everything it will do.</p>\n"
    "</body>\n"
    "</html>\n";

void setPageHeaders(http::Response& res) {
  res.set("Content-Security-Policy",
          "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
          "form-action 'self'; frame-ancestors 'none'; base-uri 'none'");
  res.set("X-Content-Type-Options", "nosniff");
  res.set("X-Frame-Options", "DENY");
  res.set("Referrer-Policy", "no-referrer");
  res.set("Cross-Origin-Opener-Policy", "same-origin");
  // A browser may store the page but must ask again before it reuses it, so a changed page shows
  // at the next visit.
  res.set(bh::field::cache_control, "no-cache");
}

}  // namespace

http::Response placeholderPage(const Call& call) {
  http::Response res = responseFor(call);
  // Set before the branches, so the redirect and the 404 carry these headers too.
  setPageHeaders(res);
  // The path is compared as sent, with its escapes, so "/%69ndex.html" is a 404.
  if (call.path == "/") {
    res.result(Status::ok);
    res.set(bh::field::content_type, "text/html; charset=utf-8");
    res.body() = std::string(kPage);
  } else if (call.path == "/index.html") {
    // A relative target: from /index.html it leads to /, and under a proxy prefix such as
    // /x/index.html it stays at /x/.
    res.set(bh::field::location, "./");
    writePlain(res, Status::moved_permanently, "Moved Permanently\n");
  } else {
    // Needed when this answers the pattern "/", which matches every path and so brings unknown
    // ones here.
    writePlain(res, Status::not_found, "404 page not found\n");
  }
  return res;
}

}  // namespace cv::api
