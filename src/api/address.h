// Network address texts as the API reads them: IPv4 and IPv6 addresses
// (with an optional IPv6 zone), their canonical text, and host:port pairs.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cv::api {

struct Addr {
  std::array<uint8_t, 16> bytes{};  // an IPv4 address in the first four
  bool v4 = false;
  std::string zone;  // IPv6 only; empty when none

  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool mapped() const;
  // The plain IPv4 address of a mapped one (its zone dropped); else itself.
  Addr unmapped() const;
  // 127.0.0.0/8 or ::1 (a mapped address is not unmapped here).
  bool loopback() const;
  // Dotted decimal for IPv4; for IPv6 lowercase hex groups without leading
  // zeros, the first longest run of two or more zero groups written "::",
  // ::ffff:a.b.c.d for a mapped address, then "%" and the zone if any.
  std::string text() const;
  // The /64 network of an IPv6 address in CIDR text: 2001:db8:1:2::/64.
  std::string network64() const;
};

// Dotted decimal (four decimal parts of at most 255, no leading zeros) or
// IPv6 text, the latter with an optional non-empty "%zone".
std::optional<Addr> parseAddr(std::string_view text);

// The address with an IPv4-mapped IPv6 address turned into plain IPv4 and
// any zone dropped.
Addr normalised(const Addr& addr);

struct HostPort {
  std::string_view host;
  std::string_view port;
};

// "host:port" or "[host]:port" (the port may be empty); nullopt for a text
// without a port, with a host holding a colon outside brackets, or with a
// stray bracket.
std::optional<HostPort> splitHostPort(std::string_view text);

}  // namespace cv::api
