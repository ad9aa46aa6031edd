// Client addresses on any text: the address parser, host:port splitting,
// and the address the API server takes for a request from its configured
// header (X-Forwarded-For here) and the peer.
// - an address's text is canonical: it parses back to the same address,
//   whose text is the same again; without ":", "%" or NUL the parser
//   accepts exactly the dotted quads that inet_pton does;
// - normalised addresses carry no zone and are never IPv4-mapped;
// - a split host:port joins back into the text it came from;
// - the client address is the canonical text of an address, or the peer's
//   host as it is when neither the header's last piece nor the peer is one.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/address.h"
#include "api_harness.h"

namespace {

using cv::fuzz::check;
namespace api = cv::api;

void checkAddress(std::string_view text) {
  const std::optional<api::Addr> a = api::parseAddr(text);
  if (text.find_first_of(std::string_view(":%\0", 3)) == std::string_view::npos) {
    const std::string copy(text);
    unsigned char four[4];
    check(a.has_value() == (::inet_pton(AF_INET, copy.c_str(), four) == 1));
  }
  if (!a) return;
  const std::string canonical = a->text();
  const std::optional<api::Addr> back = api::parseAddr(canonical);
  check(back && back->bytes == a->bytes && back->v4 == a->v4 && back->zone == a->zone);
  check(back->text() == canonical);
  const api::Addr plain = api::normalised(*a);
  check(plain.zone.empty() && !plain.mapped());
}

void checkSplit(std::string_view text) {
  const std::optional<api::HostPort> hp = api::splitHostPort(text);
  if (!hp) return;
  const std::string host = text.starts_with('[') ? "[" + std::string(hp->host) + "]" : std::string(hp->host);
  check(host + ":" + std::string(hp->port) == text);
}

void checkClientIP(std::string_view input) {
  // The peer text, then up to three values of the header, one a line.
  std::vector<std::string> lines;
  while (lines.size() < 4) {
    const std::size_t nl = input.find('\n');
    lines.emplace_back(input.substr(0, nl));
    if (nl == std::string_view::npos) break;
    input.remove_prefix(nl + 1);
  }
  cv::http::Request req;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    // A header value holds no line break or NUL on the wire.
    if (lines[i].find_first_of(std::string_view("\r\0", 2)) != std::string::npos) return;
    req.insert("X-Forwarded-For", lines[i]);
  }
  const cv::http::Connection conn{.peer = lines[0]};
  const api::Call call{.request = req, .connection = conn, .path = "/", .query = "", .values = {}};
  const std::string ip = cv::fuzz::Api::get().server().clientIP(call);
  if (const std::optional<api::Addr> a = api::parseAddr(ip)) {
    check(api::normalised(*a).text() == ip);
  } else {
    const std::optional<api::HostPort> hp = api::splitHostPort(lines[0]);
    check(ip == (hp ? hp->host : std::string_view(lines[0])));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkAddress(text);
  checkSplit(text);
  checkClientIP(text);
  return 0;
}
