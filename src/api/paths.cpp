/*
 * Turns a request path as sent into pieces, decoded text and its canonical form. canonicalPath
 * splits first and decodes each piece on its own, so an escaped slash does not split a segment; it
 * judges a piece by its decoded text but keeps it as sent. The pieces are views into the caller's
 * path, which must outlive them.
 */
#include "api/paths.h"

namespace cv::api {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 1;
  while (true) {
    const auto slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(start));
      return out;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

std::optional<std::string> unescape(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Both digits must be there: for "%4" i + 2 is 2, which is the size, so the text is refused.
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi << 4 | lo);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> canonicalPath(std::string_view path) {
  if (path.empty() || path[0] != '/') return std::nullopt;
  const std::vector<std::string_view> pieces = splitPath(path);
  std::vector<std::string_view> kept;
  const bool finalSlash = pieces.size() > 1 && pieces.back().empty();
  for (const std::string_view piece : pieces) {
    const auto text = unescape(piece, false);
    if (!text) return std::nullopt;
    if (piece.empty() || *text == ".") continue;
    // The decoded text decides, so "/a/%2e%2e/b" gives "/b". With nothing left to remove the piece
    // is just dropped: "/../a" gives "/a".
    if (*text == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(piece);
  }
  std::string out;
  for (const std::string_view piece : kept) {
    out += '/';
    out += piece;
  }
  if (out.empty() || finalSlash) out += '/';
  return out;
}

}  // namespace cv::api
