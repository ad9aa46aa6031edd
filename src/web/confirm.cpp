// Every value on the page goes through escapeHTML, and each sits either in
// element text or in a double-quoted attribute value, the two contexts that
// escaping covers; the page has no script and no URL built from values.
#include "web/confirm.h"

#include <charconv>

namespace cv::web {
namespace {

namespace bh = boost::beast::http;

// Accepts exactly one spelling per port. "080" fails on its leading zero, "+80" in from_chars,
// "80x" because parsing stops before the end, and "65536" on the range. Five digits at most keep
// the number far inside int.
bool canonicalPort(std::string_view port) {
  if (port.empty() || port.size() > 5 || port[0] == '0') return false;
  int n = 0;
  const auto r = std::from_chars(port.data(), port.data() + port.size(), n);
  return r.ec == std::errc{} && r.ptr == port.data() + port.size() && n >= 1 && n <= 65535;
}

}  // namespace

// Works in one pass over the input, so the ampersands it writes are not escaped again: "a&b"
// becomes "a&amp;b". Calling it twice on the same value would escape twice.
std::string escapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

Result<void> CLIConfirm(http::Response& res, std::string_view identity, std::string_view port, std::string_view token) {
  // The check has to come first: the port is later put unescaped into a response header, where
  // HTML escaping would be no help. Digits alone cannot end the source expression or add a
  // directive.
  if (!canonicalPort(port)) return fail(Error::internal("command-line sign-in has no usable port"));
  const std::string who = escapeHTML(identity), at = escapeHTML(port), confirm = escapeHTML(token);
  std::string page;
  page += "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  page += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  page += "<title>cindervale: confirm command-line sign-in</title>\n";
  page += "<link rel=\"stylesheet\" href=\"/style.css\">\n</head>\n<body>\n";
  page += "<main class=\"login\">\n<section class=\"card stack\">\n<h1>cindervale</h1>\n";
  page += "<h2>Sign in a command-line program as " + who + "?</h2>\n";
  page += "<p>A command-line program on this computer, listening on port " + at +
          ", asked to sign in to cindervale. If you continue, it will be able to act as <strong>" + who +
          "</strong>.</p>\n";
  page += "<p class=\"notice\">Continue only if you ran <span class=\"mono\">cindervale login</span> yourself just "
          "now. If you did not, close this tab: nothing has been handed over.</p>\n";
  page += "<form method=\"post\" action=\"/v1/sso/cli/confirm\" class=\"stack\">\n";
  // The token travels in the body of the POST, not in a URL.
  page += "<input type=\"hidden\" name=\"confirm\" value=\"" + confirm + "\">\n";
  page += "<button type=\"submit\" class=\"primary\">Continue</button>\n</form>\n";
  page += "</section>\n</main>\n</body>\n</html>\n";

  res.result(bh::status::ok);
  res.set(bh::field::content_type, "text/html; charset=utf-8");
  // The form posts to this origin; the loopback entry matters to browsers that also apply
  // form-action to redirects following a submission. The port is the checked original, not the
  // escaped copy.
  res.set("Content-Security-Policy", "default-src 'none'; style-src 'self'; form-action 'self' http://127.0.0.1:" +
                                         std::string(port) + "; frame-ancestors 'none'; base-uri 'none'");
  res.set("X-Content-Type-Options", "nosniff");
  res.set("X-Frame-Options", "DENY");
  res.set("Referrer-Policy", "no-referrer");
  res.set("Cross-Origin-Opener-Policy", "same-origin");
  // The page contains the confirmation token, so it must not be stored at all, whereas the static
  // files use no-cache and may be kept and revalidated.
  res.set(bh::field::cache_control, "no-store");
  res.body() = std::move(page);
  return {};
}

}  // namespace cv::web
