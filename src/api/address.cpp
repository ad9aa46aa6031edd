#include "api/address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>

namespace cv::api {

namespace {

constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

std::optional<std::array<uint8_t, 4>> parseIPv4(std::string_view text) {
  std::array<uint8_t, 4> out{};
  std::size_t part = 0;
  std::size_t i = 0;
  while (true) {
    const std::size_t start = i;
    unsigned value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 4) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
    }
    const std::size_t digits = i - start;
    if (digits == 0 || digits > 3 || value > 255) return std::nullopt;
    if (digits > 1 && text[start] == '0') return std::nullopt;
    out[part++] = static_cast<uint8_t>(value);
    if (part == 4) break;
    if (i >= text.size() || text[i] != '.') return std::nullopt;
    ++i;
  }
  if (i != text.size()) return std::nullopt;
  return out;
}

uint16_t group(const std::array<uint8_t, 16>& b, int i) {
  return static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
}

// The groups of an IPv6 address with the first longest run of at least two
// zero groups written as "::".
std::string groupsText(const std::array<uint8_t, 16>& b, int groups) {
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < groups;) {
    if (group(b, i) != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < groups && group(b, j) == 0) ++j;
    if (j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  if (bestLen < 2) bestStart = -1;
  std::string out;
  char buf[8];
  for (int i = 0; i < groups; ++i) {
    if (i == bestStart) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", group(b, i));
    out += buf;
  }
  return out;
}

std::string dotted(const uint8_t* b) {
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
}

}  // namespace

bool Addr::mapped() const {
  return !v4 && std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), bytes.begin());
}

Addr Addr::unmapped() const {
  if (!mapped()) return *this;
  Addr out;
  out.v4 = true;
  std::copy(bytes.begin() + 12, bytes.end(), out.bytes.begin());
  return out;
}

bool Addr::loopback() const {
  if (v4) return bytes[0] == 127;
  for (int i = 0; i < 15; ++i)
    if (bytes[i] != 0) return false;
  return bytes[15] == 1;
}

std::string Addr::text() const {
  if (v4) return dotted(bytes.data());
  std::string out = mapped() ? "::ffff:" + dotted(bytes.data() + 12) : groupsText(bytes, 8);
  if (!zone.empty()) out += "%" + zone;
  return out;
}

std::string Addr::network64() const {
  std::array<uint8_t, 16> net{};
  std::copy(bytes.begin(), bytes.begin() + 8, net.begin());
  return groupsText(net, 8) + "/64";
}

std::optional<Addr> parseAddr(std::string_view text) {
  if (auto four = parseIPv4(text)) {
    Addr a;
    a.v4 = true;
    std::copy(four->begin(), four->end(), a.bytes.begin());
    return a;
  }
  if (text.find(':') == std::string_view::npos) return std::nullopt;
  std::string_view address = text;
  std::string zone;
  if (const auto percent = text.find('%'); percent != std::string_view::npos) {
    zone = std::string(text.substr(percent + 1));
    address = text.substr(0, percent);
    if (zone.empty()) return std::nullopt;
  }
  const std::string copy(address);
  Addr a;
  if (inet_pton(AF_INET6, copy.c_str(), a.bytes.data()) != 1) return std::nullopt;
  a.zone = std::move(zone);
  return a;
}

Addr normalised(const Addr& addr) {
  Addr out = addr.unmapped();
  out.zone.clear();
  return out;
}

std::optional<HostPort> splitHostPort(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  std::size_t afterOpen = 0, afterClose = 0;
  if (!text.empty() && text[0] == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 != colon) return std::nullopt;
    host = text.substr(1, close - 1);
    afterOpen = 1;
    afterClose = close + 1;
  } else {
    host = text.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (text.find('[', afterOpen) != std::string_view::npos) return std::nullopt;
  if (text.find(']', afterClose) != std::string_view::npos) return std::nullopt;
  return HostPort{host, text.substr(colon + 1)};
}

}  // namespace cv::api
