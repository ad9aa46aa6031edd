/*
 * Parses a destination as written into a Target, or refuses it with an error that quotes the text.
 * parseTarget picks the kind by exact word or prefix and fills in just the fields that kind uses;
 * syslogTarget splits host from port for both syslog schemes. The checks are on form alone: no
 * name is resolved and no file is opened.
 */
#include "vault/forward/target.h"

#include <cctype>
#include <charconv>
#include <utility>

namespace cv::vault::forward {
namespace {

constexpr std::string_view kAccepted = "want syslog+tcp://HOST:PORT, syslog+tls://HOST:PORT, file:PATH or stdout";

Error refused(std::string_view url, std::string_view why) {
  return Error::internal("audit forwarding to \"" + std::string(url) + "\": " + std::string(why));
}

// Letters, digits, "-", "." and "_": a host name as a resolver takes it.
bool hostName(std::string_view host) {
  // 253 characters is the longest a DNS name can be as text. IPv4 addresses pass this check too,
  // being digits and dots.
  if (host.empty() || host.size() > 253) return false;
  for (char c : host)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_')) return false;
  return true;
}

bool ipv6Text(std::string_view host) {
  if (host.empty()) return false;
  for (char c : host)
    if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return false;
  return true;
}

// "HOST:PORT" or "[V6]:PORT" after the scheme.
Result<Target> syslogTarget(std::string_view url, std::string_view rest, Target target) {
  std::string_view host, port;
  if (rest.starts_with('[')) {
    // For [::1]:6514 close is 4, the host becomes ::1, and :6514 is left for the port.
    const auto close = rest.find(']');
    if (close == std::string_view::npos || !ipv6Text(rest.substr(1, close - 1)))
      return fail(refused(url, "an IPv6 address goes in brackets, as in [::1]:6514"));
    host = rest.substr(1, close - 1);
    rest.remove_prefix(close + 1);
    if (!rest.starts_with(':')) return fail(refused(url, "the port is missing"));
    port = rest.substr(1);
  } else {
    // Splitting at the last colon leaves earlier ones in the host, where hostName refuses them: an
    // unbracketed ::1:6514 is an error, not host ::1.
    const auto colon = rest.rfind(':');
    if (colon == std::string_view::npos) return fail(refused(url, "the port is missing"));
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (!hostName(host)) return fail(refused(url, "the host must be a name or an address, without a user or a path"));
  }
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first character that is not a digit, so end must be the end of the
  // text: this refuses "514/x", and "+514" fails at once. A number too large for unsigned sets ec.
  if (port.empty() || ec != std::errc{} || end != port.data() + port.size() || value == 0 || value > 65535)
    return fail(refused(url, "the port must be a number from 1 to 65535"));
  target.host = std::string(host);
  target.port = static_cast<uint16_t>(value);
  return target;
}

}  // namespace

Result<Target> parseTarget(std::string_view url) {
  Target target{.url = std::string(url)};
  // The default kind is already stdoutLines, so the url is all this needs.
  if (url == "stdout") return target;
  if (url.starts_with("file:")) {
    std::string_view path = url.substr(5);
    // The URL form names a file of this machine only: file:///PATH.
    if (path.starts_with("//")) {
      if (!path.starts_with("///")) return fail(refused(url, "a file URL names a file of this machine: file:///PATH"));
      path.remove_prefix(2);
    }
    if (path.empty()) return fail(refused(url, "the path is missing"));
    // A NUL would cut the path short once it is used as a C string.
    if (path.find('\0') != std::string_view::npos) return fail(refused(url, kAccepted));
    target.kind = Target::Kind::file;
    target.path = std::string(path);
    return target;
  }
  for (const auto& [scheme, kind] : {std::pair{std::string_view("syslog+tcp://"), Target::Kind::syslogTCP},
                                     std::pair{std::string_view("syslog+tls://"), Target::Kind::syslogTLS}}) {
    if (!url.starts_with(scheme)) continue;
    target.kind = kind;
    return syslogTarget(url, url.substr(scheme.size()), std::move(target));
  }
  return fail(refused(url, kAccepted));
}

}  // namespace cv::vault::forward
