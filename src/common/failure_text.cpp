#include "common/failure_text.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "common/text.h"

namespace cv {
namespace {

// Values shorter than this are not searched for: one to three bytes turn up
// inside ordinary words and numbers ("e", "on", "401"), so marking them
// would mangle the text and point at the value rather than hide it.
constexpr std::size_t kShortestHidden = 4;

// Letters, digits, "_" and the bytes of non-ASCII characters: what a marker
// swallows around a match, so the text beside it shows nothing of which
// characters matched.
bool wordByte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return std::isalnum(u) || u == '_' || u >= 0x80;
}

bool controlRune(char32_t r) { return r < 0x20 || (r >= 0x7F && r <= 0x9F); }

}  // namespace

std::string scrub(std::string text, const std::vector<std::string_view>& hide) {
  // Every match is found in the text as it came, so one value can never be
  // found inside the marker or the remains of another.
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for (const std::string_view h : hide) {
    if (h.size() < kShortestHidden) continue;
    for (std::size_t at = text.find(h); at != std::string::npos; at = text.find(h, at + 1)) {
      std::size_t begin = at, end = at + h.size();
      while (begin > 0 && wordByte(text[begin - 1])) --begin;
      while (end < text.size() && wordByte(text[end])) ++end;
      spans.emplace_back(begin, end);
    }
  }
  if (spans.empty()) return text;
  std::sort(spans.begin(), spans.end());
  std::string out;
  std::size_t from = 0;
  for (std::size_t i = 0; i < spans.size();) {
    std::size_t end = spans[i].second;
    std::size_t j = i + 1;
    for (; j < spans.size() && spans[j].first <= end; ++j) end = std::max(end, spans[j].second);
    out.append(text, from, spans[i].first - from);
    out += "[redacted]";
    from = end;
    i = j;
  }
  out.append(text, from);
  return out;
}

std::string scrub(std::string text, const std::vector<std::string>& hide) {
  return scrub(std::move(text), std::vector<std::string_view>(hide.begin(), hide.end()));
}

std::string cleanText(std::string_view text, std::size_t limit) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const Rune r = decodeRune(text);
    if (r.value != 0xFFFD && !controlRune(r.value) && !isFormatRune(r.value)) out.append(text.substr(0, r.size));
    text.remove_prefix(r.size);
  }
  if (out.size() <= limit) return out;
  std::size_t cut = limit >= 3 ? limit - 3 : 0;
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  out.resize(cut);
  if (out.size() + 3 <= limit) out += "\u2026";
  return out;
}

std::string safeDetail(const Error& err) {
  if (err.is(ErrorKind::ExternalFailure) || !kindText(err.kind).empty()) return cleanText(err.message, 300);
  return "internal error";
}

Error externalFailure(std::string text) { return Error{ErrorKind::ExternalFailure, std::move(text)}; }

}  // namespace cv
