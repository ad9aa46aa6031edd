/*
 * Turns two kinds of text into values by scanning them by hand: a filter with one test into its
 * attribute and unescaped value, and a member path into the ID inside it. Text outside the
 * expected form gives nullopt, not a partial result. In the filter one index only moves forward,
 * and an index that did not move shows that a required piece is absent.
 */
#include "api/scimfilter.h"

#include <array>

namespace cv::api {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::size_t skipSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && isSpace(s[i])) ++i;
  return i;
}

}  // namespace

std::optional<SCIMFilter> parseSCIMFilter(std::string_view s) {
  std::size_t i = skipSpace(s, 0);
  const std::size_t nameStart = i;
  while (i < s.size() && isLetter(s[i])) ++i;
  if (i == nameStart) return std::nullopt;
  std::string attribute(s.substr(nameStart, i - nameStart));

  const std::size_t afterName = i;
  i = skipSpace(s, i);
  // At least one white space must end the name: `name.first eq "x"` stops at the dot and is
  // refused here.
  if (i == afterName) return std::nullopt;
  if (i + 2 > s.size() || lower(s[i]) != 'e' || lower(s[i + 1]) != 'q') return std::nullopt;
  i += 2;
  const std::size_t afterOp = i;
  i = skipSpace(s, i);
  // `eq"x"` fails the first test for want of a blank. The bounds test must stay ahead of the read
  // of s[i].
  if (i == afterOp || i >= s.size() || s[i] != '"') return std::nullopt;
  ++i;

  std::string value;
  for (;;) {
    if (i >= s.size()) return std::nullopt;  // no closing quote
    const char c = s[i];
    if (c == '"') break;
    if (c == '\\') {
      // A backslash as the last byte has no partner, so the value could not be closed either.
      if (i + 1 >= s.size() || s[i + 1] == '\n') return std::nullopt;
      const char next = s[i + 1];
      if (next == '"' || next == '\\') {
        value += next;
      } else {
        // Other pairs are not decoded: a backslash and the letter n stay two characters.
        value += c;
        value += next;
      }
      // Stepping over both bytes keeps an escaped quote from ending the value: `a\"b` gives `a"b`.
      i += 2;
      continue;
    }
    value += c;
    ++i;
  }
  ++i;  // the closing quote
  if (skipSpace(s, i) != s.size()) return std::nullopt;

  constexpr std::array<std::string_view, 3> known = {"userName", "externalId", "displayName"};
  // USERNAME becomes userName. An unknown attribute is no error here, so the caller has to deal
  // with it.
  for (const std::string_view k : known)
    if (equalFold(attribute, k)) attribute = std::string(k);
  return SCIMFilter{std::move(attribute), std::move(value)};
}

std::optional<std::string> memberPathValue(std::string_view path) {
  constexpr std::string_view head = "members[value eq \"";
  constexpr std::string_view tail = "\"]";
  // The head has 18 bytes and the tail 2, so a path of 20 or fewer is refused. That rules out an
  // empty ID and keeps the subtraction below from wrapping.
  if (path.size() <= head.size() + tail.size() || !path.starts_with(head) || !path.ends_with(tail))
    return std::nullopt;
  const std::string_view id = path.substr(head.size(), path.size() - head.size() - tail.size());
  // Without this, `members[value eq "a" or value eq "b"]` would pass, since it has the same head
  // and tail.
  if (id.find('"') != std::string_view::npos) return std::nullopt;
  return std::string(id);
}

}  // namespace cv::api
