#include "common/duration.h"

#include <cstddef>
#include <utility>

namespace cv {

namespace {

constexpr int64_t kSecond = 1'000'000'000;

// Writes the fraction of v / 10^prec into the tail of buf ending at w, with
// trailing zeros (and a lone point) left out. Returns the new start and the
// integer part of v / 10^prec.
std::pair<std::size_t, uint64_t> putFraction(char* buf, std::size_t w, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    unsigned digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return {w, v};
}

std::size_t putInteger(char* buf, std::size_t w, uint64_t v) {
  do {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  return w;
}

constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;  // |INT64_MIN|

// Leading decimal digits as an integer; ok is false once it passes 2^63.
struct Digits {
  uint64_t value = 0;
  std::size_t length = 0;
  bool ok = true;
};

Digits leadingInteger(std::string_view s) {
  Digits d;
  for (; d.length < s.size() && s[d.length] >= '0' && s[d.length] <= '9'; ++d.length) {
    if (d.value > kMaxMagnitude / 10) {
      d.ok = false;
      return d;
    }
    d.value = d.value * 10 + static_cast<uint64_t>(s[d.length] - '0');
    if (d.value > kMaxMagnitude) {
      d.ok = false;
      return d;
    }
  }
  return d;
}

// Leading fraction digits as an integer and its scale (10^digits kept).
// Digits that would overflow are read but ignored.
struct Fraction {
  uint64_t value = 0;
  double scale = 1;
  std::size_t length = 0;
};

Fraction leadingFraction(std::string_view s) {
  Fraction f;
  bool overflow = false;
  for (; f.length < s.size() && s[f.length] >= '0' && s[f.length] <= '9'; ++f.length) {
    if (overflow) continue;
    if (f.value > (kMaxMagnitude - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t next = f.value * 10 + static_cast<uint64_t>(s[f.length] - '0');
    if (next > kMaxMagnitude) {
      overflow = true;
      continue;
    }
    f.value = next;
    f.scale *= 10;
  }
  return f;
}

uint64_t unitNanos(std::string_view unit) {
  if (unit == "ns") return 1;
  if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") return 1'000;
  if (unit == "ms") return 1'000'000;
  if (unit == "s") return kSecond;
  if (unit == "m") return 60 * kSecond;
  if (unit == "h") return 3600 * kSecond;
  return 0;
}

}  // namespace

std::string formatDuration(int64_t nanoseconds) {
  char buf[32];
  std::size_t w = sizeof buf;
  const bool negative = nanoseconds < 0;
  uint64_t u = static_cast<uint64_t>(nanoseconds);
  if (negative) u = -u;

  if (u < static_cast<uint64_t>(kSecond)) {
    // Below one second: the largest unit of ms, µs and ns that leaves an
    // integer part, with the rest as a fraction.
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1'000) {
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      buf[--w] = '\xb5';  // U+00B5 MICRO SIGN in UTF-8: C2 B5
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    auto [start, whole] = putFraction(buf, w, u, prec);
    w = putInteger(buf, start, whole);
  } else {
    buf[--w] = 's';
    auto [start, seconds] = putFraction(buf, w, u, 9);
    w = putInteger(buf, start, seconds % 60);
    uint64_t minutes = seconds / 60;
    if (minutes > 0) {
      buf[--w] = 'm';
      w = putInteger(buf, w, minutes % 60);
      uint64_t hours = minutes / 60;
      if (hours > 0) {
        buf[--w] = 'h';
        w = putInteger(buf, w, hours);
      }
    }
  }
  if (negative) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

DurationText readDuration(std::string_view text) {
  using Fault = DurationText::Fault;
  constexpr DurationText kInvalid{Fault::Invalid, 0, {}};
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text == "0") return {};
  if (text.empty()) return kInvalid;

  uint64_t total = 0;
  while (!text.empty()) {
    if (text[0] != '.' && (text[0] < '0' || text[0] > '9')) return kInvalid;

    const Digits whole = leadingInteger(text);
    if (!whole.ok) return kInvalid;
    text.remove_prefix(whole.length);

    Fraction fraction;
    bool hasFraction = false;
    if (!text.empty() && text[0] == '.') {
      text.remove_prefix(1);
      fraction = leadingFraction(text);
      hasFraction = fraction.length > 0;
      text.remove_prefix(fraction.length);
    }
    if (whole.length == 0 && !hasFraction) return kInvalid;  // "." alone

    std::size_t unitLength = 0;
    while (unitLength < text.size() && text[unitLength] != '.' &&
           (text[unitLength] < '0' || text[unitLength] > '9'))
      ++unitLength;
    if (unitLength == 0) return {Fault::MissingUnit, 0, {}};
    const std::string_view unitText = text.substr(0, unitLength);
    text.remove_prefix(unitLength);
    const uint64_t unit = unitNanos(unitText);
    if (unit == 0) return {Fault::UnknownUnit, 0, unitText};

    if (whole.value > kMaxMagnitude / unit) return kInvalid;
    uint64_t value = whole.value * unit;
    if (fraction.value > 0) {
      // Fraction of the unit in floating point, truncated to whole
      // nanoseconds, as the conventional parser does.
      value += static_cast<uint64_t>(static_cast<double>(fraction.value) *
                                     (static_cast<double>(unit) / fraction.scale));
      if (value > kMaxMagnitude) return kInvalid;
    }
    // Each term is at most kMaxMagnitude, but two of them can wrap the sum.
    if (value > kMaxMagnitude - total) return kInvalid;
    total += value;
  }
  if (negative) return {Fault::None, static_cast<int64_t>(-total), {}};
  if (total > kMaxMagnitude - 1) return kInvalid;
  return {Fault::None, static_cast<int64_t>(total), {}};
}

}  // namespace cv
