/*
 * Turns statement text into PostgreSQL's form and blanks connection secrets in error texts, both
 * by plain character scans rather than a SQL or URL parser. A statement that starts as a schema
 * change has its type names rewritten first, and its placeholders are numbered afterwards. An
 * error text loses the whole URL first, then each password form gathered from that URL. Characters
 * are classified by ASCII range, so the locale has no effect, and no state is kept between calls.
 */
#include "db/pgtext.h"

#include <algorithm>
#include <vector>

namespace cv::db {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool isWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool startsWithKeyword(std::string_view text, std::string_view keyword) {
  if (text.size() <= keyword.size()) return false;  // the keyword must be followed by white space
  for (std::size_t i = 0; i < keyword.size(); ++i)
    if (lower(text[i]) != keyword[i]) return false;
  return isSpace(text[keyword.size()]);
}

// CREATE or ALTER, after optional white space, then white space.
bool isSchemaChange(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && isSpace(text[i])) ++i;
  text.remove_prefix(i);
  return startsWithKeyword(text, "create") || startsWithKeyword(text, "alter");
}

std::string rewriteColumnTypes(std::string_view text) {
  struct Word {
    std::string_view from, to;
  };
  static constexpr Word words[] = {{"BLOB", "BYTEA"}, {"INTEGER", "BIGINT"}};
  std::string out;
  out.reserve(text.size() + 16);
  std::size_t i = 0;
  while (i < text.size()) {
    bool replaced = false;
    // A match may start only where the previous input character is not part of a word, and must
    // end the same way: "x BLOB," changes, while "MYBLOB" and "BLOB_ID" stay.
    if (i == 0 || !isWordChar(text[i - 1])) {
      for (const Word& w : words) {
        std::size_t end = i + w.from.size();
        if (text.substr(i, w.from.size()) == w.from && (end == text.size() || !isWordChar(text[end]))) {
          out += w.to;
          i = end;
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

void replaceAll(std::string& text, std::string_view what, std::string_view with) {
  // An empty search text would match at the same position for ever.
  if (what.empty()) return;
  std::string out;
  std::size_t from = 0;
  // The search resumes after each match in the untouched input, so inserted text is never searched
  // again.
  for (std::size_t at; (at = text.find(what, from)) != std::string::npos; from = at + what.size()) {
    out.append(text, from, at - from);
    out += with;
  }
  if (from == 0) return;
  out.append(text, from, std::string::npos);
  text = std::move(out);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX becomes its byte; a malformed escape is kept as it is.
std::string percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the text: "%41" gives 4 * 16 + 1 = 65, "A", while a trailing
    // "%4" is copied.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// The password texts a URL carries: the user-info password (encoded and
// decoded) and any "password" query parameter.
std::vector<std::string> passwordsOf(std::string_view url) {
  std::vector<std::string> found;
  auto add = [&](std::string_view raw) {
    if (raw.empty()) return;
    std::string decoded = percentDecode(raw);
    if (!decoded.empty()) found.push_back(decoded);
    // Both spellings are kept, since a message may quote either: "a%40b" yields "a@b" and "a%40b".
    if (decoded != raw) found.emplace_back(raw);
  };
  std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return found;
  std::string_view rest = url.substr(scheme + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The last "@" ends the user info and the first ":" in it starts the password, so "u:p:q@h"
  // yields "p:q".
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    if (std::size_t colon = userinfo.find(':'); colon != std::string_view::npos) add(userinfo.substr(colon + 1));
  }
  if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    std::string_view query = rest.substr(q + 1);
    query = query.substr(0, query.find('#'));
    while (!query.empty()) {
      std::string_view pair = query.substr(0, query.find('&'));
      // The last pair has no "&" after it, so the length is capped; removing more than remains is
      // undefined.
      query.remove_prefix(std::min(query.size(), pair.size() + 1));
      if (pair.starts_with("password=")) add(pair.substr(9));
    }
  }
  return found;
}

}  // namespace

std::string toPostgres(std::string_view statement) {
  std::string text = isSchemaChange(statement) ? rewriteColumnTypes(statement) : std::string(statement);
  if (text.find('?') == std::string::npos) return text;

  std::string out;
  out.reserve(text.size() + 16);
  char quote = 0;
  unsigned placeholder = 0;
  for (char c : text) {
    if (quote != 0) {
      // A doubled quote closes the run and at once opens another, so the "?" in 'it''s ?' stays
      // quoted.
      if (c == quote) quote = 0;
      out += c;
    } else if (c == '\'' || c == '"') {
      quote = c;
      out += c;
    } else if (c == '?') {
      out += '$';
      // Numbering skips quoted marks: "a = ? AND b = '?' AND c = ?" gets $1 and $2.
      out += std::to_string(++placeholder);
    } else {
      out += c;
    }
  }
  return out;
}

std::string scrubDSN(std::string_view message, std::string_view url) {
  std::string out(message);
  // The URL must go first: replacing the password inside it would stop the whole URL from
  // matching.
  replaceAll(out, url, "[database url]");
  for (const std::string& password : passwordsOf(url)) replaceAll(out, password, "[password]");
  return out;
}

}  // namespace cv::db
