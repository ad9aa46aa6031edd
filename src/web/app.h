// The browser application: the three static files served at the root of the
// server's address.
//
// "/" answers index.html, "/app.js" and "/style.css" the other two, with
// their content types; "/index.html" is redirected (301) to "/"; every other
// path is a plain-text 404. Every answer, 404s and redirects included,
// carries the page security headers (a Content-Security-Policy that allows
// only this origin's script, style and requests, no framing, no referrer,
// Cache-Control: no-cache). Files are sent gzip-compressed when the request
// accepts gzip, with a strong ETag per representation, and an
// If-None-Match that names the current one is answered 304 without a body.
#pragma once

#include <string>
#include <string_view>

#include "http/handler.h"

namespace cv::web {

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
    "form-action 'self'; frame-ancestors 'none'; base-uri 'none'";

// The request handler for GET and HEAD of every path that no other route
// takes. The files are compressed once, on first use.
http::Handler Handler();

// One document served as the files are (the same headers, gzip, the ETag
// made of the first 32 characters of `tag`, 304), whatever the path.
http::Handler documentHandler(std::string contentType, std::string body, std::string_view tag);

}  // namespace cv::web
