// The dotenv reader and writer.
#include "cli/dotenv.h"

#include <streambuf>

namespace cv::cli {
namespace {

// Reads dotenv text into name and value pairs, and quotes values for writing. parseDotenv pulls
// lines through splitLF and picks one of three value forms by the first character: single-quoted,
// which may run over several lines, double-quoted with escapes on one line, or bare. The first
// error ends the parse and is returned inside the result. quoteDotenv produces the single-quoted
// form that scanQuoted takes apart again.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The code point of a two- or three-byte UTF-8 sequence, or 0.
char32_t decodeShort(std::string_view s) {
  // Through unsigned char, since a plain char may be signed and the masks need values from 0 to
  // 255. The bytes C2 A0 give (2 << 6) | 0x20, which is 0xA0.
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.size() == 2 && (b(0) & 0xE0) == 0xC0 && (b(1) & 0xC0) == 0x80)
    return static_cast<char32_t>(((b(0) & 0x1F) << 6) | (b(1) & 0x3F));
  if (s.size() == 3 && (b(0) & 0xF0) == 0xE0 && (b(1) & 0xC0) == 0x80 && (b(2) & 0xC0) == 0x80)
    return static_cast<char32_t>(((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F));
  return 0;
}

// Unicode white space beyond ASCII: NEL, no-break space and the space
// separators, line and paragraph separators.
bool isWideSpace(char32_t r) {
  return r == 0x85 || r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 ||
         r == 0x202F || r == 0x205F || r == 0x3000;
}

// The length of the white space character that starts or ends `s`, or 0.
std::size_t spaceAtStart(std::string_view s) {
  if (s.empty()) return 0;
  if (isSpace(s.front())) return 1;
  for (const std::size_t n : {2u, 3u})
    if (s.size() >= n && isWideSpace(decodeShort(s.substr(0, n)))) return n;
  return 0;
}
std::size_t spaceAtEnd(std::string_view s) {
  if (s.empty()) return 0;
  if (isSpace(s.back())) return 1;
  // The two lengths cannot be confused: the last two bytes of a three-byte sequence are both
  // continuation bytes, so decodeShort returns 0 for them.
  for (const std::size_t n : {2u, 3u})
    if (s.size() >= n && isWideSpace(decodeShort(s.substr(s.size() - n)))) return n;
  return 0;
}

std::string_view trimLeft(std::string_view s) {
  while (const std::size_t n = spaceAtStart(s)) s.remove_prefix(n);
  return s;
}
std::string_view trimRight(std::string_view s) {
  while (const std::size_t n = spaceAtEnd(s)) s.remove_suffix(n);
  return s;
}
std::string_view trim(std::string_view s) { return trimRight(trimLeft(s)); }

std::string at(std::string_view file, std::size_t line) {
  return std::string(file) + " line " + std::to_string(line);
}

// Inside single quotes from `pos` on.
QuotedScan scanQuoted(std::string_view text, std::size_t pos, std::string& value) {
  for (;;) {
    const std::size_t quote = text.find('\'', pos);
    if (quote == std::string_view::npos) {
      // No quote left: the rest of the line belongs to the value, and the result says not closed
      // so that the caller feeds in the next line.
      value.append(text.substr(pos));
      return {};
    }
    value.append(text.substr(pos, quote - pos));
    // A quote at the very end is fine here, as substr accepts a start equal to the size. For
    // 'it'\''s' the quote is at 3, so the scan resumes at 7, on the s.
    if (text.substr(quote + 1, 3) == "\\''") {  // the shell's '\'' idiom
      value += '\'';
      pos = quote + 4;
      continue;
    }
    const std::string_view rest = trim(text.substr(quote + 1));
    return {true, !rest.empty() && rest.front() != '#'};
  }
}

// The body of a double-quoted value with \n, \" and \\ replaced.
std::string unescapeDouble(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    // Other escapes keep their backslash: \t stays two characters, and so does a backslash at the
    // end.
    if (body[i] == '\\' && i + 1 < body.size()) {
      const char next = body[i + 1];
      if (next == 'n' || next == '"' || next == '\\') {
        out += next == 'n' ? '\n' : next;
        ++i;
        continue;
      }
    }
    out += body[i];
  }
  return out;
}

}  // namespace

LineRead splitLF(std::istream& in, std::string& line) {
  line.clear();
  std::streambuf* buf = in.rdbuf();
  if (buf == nullptr) return LineRead::end;
  bool any = false;
  for (;;) {
    const auto c = buf->sbumpc();
    // A last line without a line feed still counts as a line; end is returned only when nothing at
    // all was read.
    if (c == std::char_traits<char>::eof()) return any ? LineRead::line : LineRead::end;
    any = true;
    if (c == '\n') return LineRead::line;
    // Tested after the line feed, so a line of exactly kDotenvMaxLine bytes passes. On tooLong the
    // remainder of the line is still unread, so the caller has to stop.
    if (line.size() == kDotenvMaxLine) return LineRead::tooLong;
    line += static_cast<char>(c);
  }
}

// Starts at 1 to skip the opening quote, which must be the first character of the text.
QuotedScan shellSingleQuoted(std::string_view text, std::string& value) { return scanQuoted(text, 1, value); }

QuotedScan shellSingleQuotedMore(std::string_view line, std::string& value) { return scanQuoted(line, 0, value); }

DotenvResult parseDotenv(std::istream& in, std::string_view fileName) {
  DotenvResult result;
  std::string raw;
  std::size_t number = 0;
  // Pairs read before the error stay in the result, so a caller must look at the error first.
  auto failWith = [&](std::string message) {
    result.error = std::move(message);
    return result;
  };
  for (;;) {
    const LineRead read = splitLF(in, raw);
    if (read == LineRead::end) return result;
    if (read == LineRead::tooLong) return failWith(at(fileName, number + 1) + ": token too long");
    ++number;
    // number moves on while a quoted value spans lines; first keeps the line where the entry
    // began.
    const std::size_t first = number;

    std::string_view text = trim(raw);
    if (text.empty() || text.front() == '#') continue;
    if (text.starts_with("export ")) text.remove_prefix(7);
    const std::size_t eq = text.find('=');
    const std::string_view name = eq == std::string_view::npos ? std::string_view{} : trim(text.substr(0, eq));
    // Refuses a line without "=" as well as one like "=x". Past this point eq is a real position,
    // so eq + 1 is a valid start.
    if (name.empty()) return failWith(at(fileName, number) + " is not KEY=VALUE");

    std::string_view rest = text.substr(eq + 1);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);

    std::string value;
    if (!rest.empty() && rest.front() == '\'') {
      // From the line as read: the first quote after the first "=".
      const std::size_t open = raw.find('\'', raw.find('='));
      // The trimmed text will not do here: white space at the end of the line belongs to the value
      // when the quote closes on a later line.
      QuotedScan scan = shellSingleQuoted(std::string_view(raw).substr(open), value);
      std::string next;
      while (!scan.closed) {
        // Checked before each further line, so a forgotten closing quote does not pull the whole
        // rest of a large file into memory.
        if (value.size() > kDotenvMaxValue)
          return failWith(at(fileName, first) +
                          ": quoted value is larger than a secret can be; is its closing quote missing?");
        const LineRead more = splitLF(in, next);
        if (more == LineRead::end) return failWith(at(fileName, first) + ": quoted value is not closed");
        if (more == LineRead::tooLong) return failWith(at(fileName, number + 1) + ": token too long");
        ++number;
        // Puts back the line feed that splitLF dropped, as it is part of the value.
        value += '\n';
        scan = shellSingleQuotedMore(next, value);
      }
      if (scan.trailingText) return failWith(at(fileName, number) + ": unexpected text after the closing quote");
    } else if (!rest.empty() && rest.front() == '"') {
      rest = trimRight(rest);
      const std::size_t n = rest.size();
      const bool escaped = n >= 2 && rest[n - 2] == '\\' && !(n >= 3 && rest[n - 3] == '\\');
      // A lone quote has n equal to 1 and must be refused here, or n - 2 below would wrap around.
      if (n < 2 || rest.back() != '"' || escaped)
        return failWith(at(fileName, number) + ": quoted value is not closed on the same line");
      value = unescapeDouble(rest.substr(1, n - 2));
    } else {
      std::string_view bare = trim(rest);
      // The "#" needs a space before it to start a comment: a#b #c gives a#b.
      const std::size_t comment = bare.find(" #");
      if (comment != std::string_view::npos) bare = trim(bare.substr(0, comment));
      value.assign(bare);
    }
    // A repeated name is not merged; each entry is kept in file order, with its starting line at
    // the same index in lines.
    result.pairs.emplace_back(std::string(name), std::move(value));
    result.lines.push_back(first);
  }
}

// How the usual readers of .env files take a quoted value, found by running
// them on every form:
//   - a POSIX shell (". file"): single quotes keep every byte but the single
//     quote, over any number of lines; inside double quotes a backslash
//     escapes $, `, ", \ and a line feed, and $ and ` expand.
//   - npm dotenv (18): CR LF and a lone CR in the file become LF before it is
//     read; a quoted value may span lines and ends at its closing quote
//     when only blanks or a comment follow; nothing is unescaped but \n and
//     \r inside double quotes; nothing is expanded.
//   - python-dotenv (0.21, Debian 12): the file is read in text mode, so CR
//     LF and CR become LF; inside single quotes \\ and \' are escapes, so a
//     backslash before the closing quote runs the value on to the next
//     single quote, lines later; inside double quotes \\, \', \", \a, \b,
//     \f, \n, \r, \t and \v are; ${NAME} and ${NAME:-default} are expanded
//     in every value, quoted or not.
//   - parseDotenv: single quotes span lines and take '\'' for a quote;
//     double quotes stay on one line, with \n, \" and \\.
// So single quotes carry every value without a single quote, a CR, two
// backslashes in a row, a final backslash or a ${...}; double quotes carry a
// value on one line without ", $, ` or CR whose every backslash is followed
// by a character that none of them unescapes. Nothing carries the rest to
// all four: they keep the shell's form, which the shell and import read.
namespace {

// Whether python-dotenv would expand a ${NAME} or ${NAME:-default} in it.
bool hasExpansion(std::string_view v) {
  for (std::size_t at = v.find("${"); at != std::string_view::npos; at = v.find("${", at + 1)) {
    const std::size_t end = v.find_first_of("}:", at + 2);
    if (end == std::string_view::npos) return false;
    if (v[end] == '}') return true;
    if (end + 1 < v.size() && v[end + 1] == '-' && v.find('}', end + 2) != std::string_view::npos) return true;
  }
  return false;
}

// A backslash that some reader would take, inside double quotes, as the
// start of an escape, or that stands last.
bool hasEscape(std::string_view v) {
  for (std::size_t at = v.find('\\'); at != std::string_view::npos; at = v.find('\\', at + 1)) {
    if (at + 1 == v.size()) return true;
    if (std::string_view("\\'\"$`abfnrtv\n").find(v[at + 1]) != std::string_view::npos) return true;
  }
  return false;
}

constexpr std::string_view kCarriageReturn = "holds a carriage return, which the dotenv libraries read as a line feed";

// What keeps single quotes, or double quotes, from carrying the value to
// every reader; empty when nothing does.
std::string_view singleQuotesFail(std::string_view v) {
  if (v.find('\r') != std::string_view::npos) return kCarriageReturn;
  if (hasExpansion(v)) return "holds ${...}, which python-dotenv expands";
  if (v.find("\\\\") != std::string_view::npos)
    return "holds two backslashes in a row, which python-dotenv reads as one";
  if (v.ends_with('\\')) return "ends in a backslash, which python-dotenv reads as escaping the closing quote";
  return {};
}

std::string_view doubleQuotesFail(std::string_view v) {
  if (v.find('\r') != std::string_view::npos) return kCarriageReturn;
  if (v.find('"') != std::string_view::npos) return "holds both kinds of quotes";
  if (v.find('$') != std::string_view::npos) return "holds a single quote and a $";
  if (v.find('`') != std::string_view::npos) return "holds a single quote and a backtick";
  if (v.find('\n') != std::string_view::npos) return "holds a single quote and a line break";
  if (hasEscape(v)) return "holds a single quote and a backslash that a reader unescapes";
  return {};
}

bool hasSingleQuote(std::string_view v) { return v.find('\'') != std::string_view::npos; }

}  // namespace

std::string quoteDotenv(std::string_view value) {
  if (hasSingleQuote(value) && doubleQuotesFail(value).empty()) return "\"" + std::string(value) + "\"";
  std::string out = "'";
  for (const char c : value) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string dotenvCaveat(std::string_view value) {
  return std::string(hasSingleQuote(value) ? doubleQuotesFail(value) : singleQuotesFail(value));
}

}  // namespace cv::cli
