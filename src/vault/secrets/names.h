// The shapes of secret paths and names, with the standard library alone (the
// fuzz build compiles this with clang, which cannot build <expected>).
// cleanPath and Ref::clean in secrets.h turn a refusal into an error.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace cv::vault {

inline constexpr std::size_t kMaxPathSize = 255;
inline constexpr std::size_t kMaxSecretNameSize = 255;

// Each pattern is a single character class, so it is checked by hand in one
// pass: simpler and cheaper than a regular-expression engine.
namespace names {
constexpr bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool segment(char c) { return letter(c) || digit(c) || c == '_' || c == '-'; }
}  // namespace names

// ^(/[A-Za-z0-9_-]+)*/?$: "/"-led segments of letters, digits, _ and -, with
// at most one trailing "/". The empty text matches.
constexpr bool wellFormedPath(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '/') return false;
    if (++i == s.size()) return true;  // the root, or one trailing "/"
    const std::size_t start = i;
    while (i < s.size() && names::segment(s[i])) ++i;
    if (i == start) return false;  // an empty segment
  }
  return true;
}

// "/" for the empty path; a well-formed path of at most 255 bytes without its
// trailing "/" (the root excepted); nullopt for anything else.
inline std::optional<std::string> cleanPathText(std::string_view path) {
  if (path.empty()) return std::string("/");
  if (path.size() > kMaxPathSize || !wellFormedPath(path)) return std::nullopt;
  if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

// ^[A-Za-z_][A-Za-z0-9_.-]{0,254}$
constexpr bool validSecretName(std::string_view s) {
  if (s.empty() || s.size() > kMaxSecretNameSize) return false;
  if (!names::letter(s[0]) && s[0] != '_') return false;
  return std::all_of(s.begin() + 1, s.end(), [](char c) {
    return names::letter(c) || names::digit(c) || c == '_' || c == '.' || c == '-';
  });
}

}  // namespace cv::vault
