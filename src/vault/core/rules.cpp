// Glob patterns and address ranges: the standard library and the C
// library's address parser only, so the fuzz build compiles this file alone.
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "vault/core/rules.h"

namespace cv::vault {

// ---- glob patterns -----------------------------------------------------------

bool glob(std::string_view pattern, std::string_view text) {
  std::size_t star = pattern.find('*');
  if (star == std::string_view::npos) return pattern == text;

  // The first piece is anchored at the start.
  const std::string_view first = pattern.substr(0, star);
  if (!text.starts_with(first)) return false;
  std::size_t at = first.size();
  pattern.remove_prefix(star + 1);

  // Each middle piece at its first occurrence after the previous match; the
  // earliest match leaves the most text for the pieces after it.
  while ((star = pattern.find('*')) != std::string_view::npos) {
    const std::string_view piece = pattern.substr(0, star);
    const std::size_t found = text.find(piece, at);
    if (found == std::string_view::npos) return false;
    at = found + piece.size();
    pattern.remove_prefix(star + 1);
  }

  // The last piece is anchored at the end of what is left.
  return text.substr(at).ends_with(pattern);
}

bool anyGlob(const std::vector<std::string>& patterns, std::string_view text) {
  return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) { return glob(p, text); });
}

bool covers(const std::vector<std::string>& patterns, std::string_view value, bool loose) {
  if (!value.empty()) return anyGlob(patterns, value);
  return loose || patterns.empty() || std::find(patterns.begin(), patterns.end(), "*") != patterns.end();
}

// ---- address ranges ----------------------------------------------------------

namespace {

struct Address {
  bool v4 = false;
  std::array<uint8_t, 16> bytes{};  // an IPv4 address in the first four
  int bitLength() const { return v4 ? 32 : 128; }
};

// A plain IPv4 address in dotted decimal (no leading zeros) or an IPv6
// address (no zone). inet_pton needs a terminated text, so the text is
// copied; one with a NUL inside or longer than any address is refused.
std::optional<Address> parseAddress(std::string_view text) {
  char buf[64];
  if (text.empty() || text.size() >= sizeof buf || text.find('\0') != std::string_view::npos) return std::nullopt;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  Address a;
  if (inet_pton(AF_INET, buf, a.bytes.data()) == 1) {
    a.v4 = true;
    return a;
  }
  if (inet_pton(AF_INET6, buf, a.bytes.data()) == 1) return a;
  return std::nullopt;
}

bool isMappedV4(const Address& a) {
  if (a.v4) return false;
  static constexpr std::array<uint8_t, 12> prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::equal(prefix.begin(), prefix.end(), a.bytes.begin());
}

Address unmap(Address a) {
  if (!isMappedV4(a)) return a;
  Address v4;
  v4.v4 = true;
  std::copy_n(a.bytes.begin() + 12, 4, v4.bytes.begin());
  return v4;
}

struct Prefix {
  Address network;
  int bits = 0;
};

// The bits are decimal digits without a sign or leading zeros, at most the
// address length.
std::optional<Prefix> parsePrefix(std::string_view text) {
  const std::size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto address = parseAddress(text.substr(0, slash));
  if (!address) return std::nullopt;
  const std::string_view digits = text.substr(slash + 1);
  if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0') ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  int bits = 0;
  for (char c : digits) bits = bits * 10 + (c - '0');
  if (bits > address->bitLength()) return std::nullopt;
  return Prefix{*address, bits};
}

// The address with every bit past the first `bits` cleared.
Address masked(Address a, int bits) {
  const int length = a.bitLength() / 8;
  for (int i = 0; i < length; ++i) {
    const int keep = std::clamp(bits - 8 * i, 0, 8);
    a.bytes[i] &= static_cast<uint8_t>(0xff00u >> keep);
  }
  return a;
}

bool contains(const Prefix& p, const Address& a) {
  if (p.network.v4 != a.v4) return false;
  const Address x = masked(a, p.bits), y = masked(p.network, p.bits);
  return std::equal(x.bytes.begin(), x.bytes.end(), y.bytes.begin());
}

void appendDotted(std::string& out, const uint8_t* b) {
  for (int i = 0; i < 4; ++i) {
    if (i) out += '.';
    out += std::to_string(b[i]);
  }
}

// The canonical text: dotted decimal for IPv4, "::ffff:" and dotted decimal
// for an IPv4-mapped address, else eight lowercase hex groups with the
// longest run of two or more zero groups (the first such run on a tie)
// written as "::".
std::string formatAddress(const Address& a) {
  std::string out;
  if (a.v4) {
    appendDotted(out, a.bytes.data());
    return out;
  }
  if (isMappedV4(a)) {
    out = "::ffff:";
    appendDotted(out, a.bytes.data() + 12);
    return out;
  }
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(a.bytes[2 * i] << 8 | a.bytes[2 * i + 1]);
  int zeroStart = -1, zeroLen = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > zeroLen) {
      zeroStart = i;
      zeroLen = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  static constexpr char hex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (i == zeroStart) {
      out += "::";
      i += zeroLen - 1;
      continue;
    }
    if (i > 0 && i != zeroStart + zeroLen) out += ':';
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int digit = (groups[i] >> shift) & 15;
      if (digit || started || shift == 0) {
        out += hex[digit];
        started = true;
      }
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> canonicalCIDR(std::string_view text) {
  const auto prefix = parsePrefix(text);
  if (!prefix) return std::nullopt;
  return formatAddress(masked(prefix->network, prefix->bits)) + "/" + std::to_string(prefix->bits);
}

bool ipAllowed(std::string_view ranges, std::string_view address) {
  if (ranges.empty()) return true;
  const auto parsed = parseAddress(address);
  if (!parsed) return false;
  const Address caller = unmap(*parsed);
  while (true) {
    const std::size_t comma = ranges.find(',');
    const auto prefix = parsePrefix(ranges.substr(0, comma));
    if (prefix && contains(*prefix, caller)) return true;
    if (comma == std::string_view::npos) return false;
    ranges.remove_prefix(comma + 1);
  }
}

}  // namespace cv::vault
