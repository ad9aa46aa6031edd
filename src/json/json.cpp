/*
 * Turns JSON text into a tree of Nodes and values back into JSON text, underneath the templates of
 * json.h. Parsing feeds Boost.JSON's events to a builder whose tree keeps object keys in arrival
 * order, duplicates included; the decoding templates walk that tree and report failures through
 * Reader, which knows the path reached so far. The writers append to an output that is either a
 * plain or a wiping string. Parsing to a boost::json::value goes through the same tree, and there
 * duplicate keys collapse to the last one. Indentation is a separate pass over finished compact
 * text.
 */
#include "json/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>

namespace cv::json {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// Nesting deeper than this is refused while parsing.
constexpr std::size_t kMaxDepth = 10000;

using detail::Node;

// The three numeric kinds share one name because JSON itself has a single number type; the split
// into them is only a matter of storage.
std::string_view kindName(const Node& v) {
  switch (v.kind) {
    case Node::Kind::Null: return "null";
    case Node::Kind::Bool: return "boolean";
    case Node::Kind::Int64:
    case Node::Kind::Uint64:
    case Node::Kind::Double: return "number";
    case Node::Kind::String: return "string";
    case Node::Kind::Array: return "array";
    case Node::Kind::Object: return "object";
  }
  return "value";
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Bytes outside A to Z come back unchanged, those of multi-byte characters included, and the
// locale plays no part.
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The text with each byte of invalid UTF-8 replaced by U+FFFD.
std::string sanitizeUtf8(std::string text) {
  // The first pass only looks, so valid text is returned without building a second string. An
  // invalid byte shows as U+FFFD with size 1; a U+FFFD really present in the text takes three
  // bytes and is kept.
  std::string_view rest = text;
  bool valid = true;
  while (!rest.empty() && valid) {
    const Rune r = decodeRune(rest);
    valid = !(r.value == 0xFFFD && r.size == 1);
    rest.remove_prefix(r.size);
  }
  if (valid) return text;
  std::string out;
  // A replacement turns one byte into three, so the 8 spare bytes cover four of them before the
  // string has to grow.
  out.reserve(text.size() + 8);
  rest = text;
  while (!rest.empty()) {
    const Rune r = decodeRune(rest);
    if (r.value == 0xFFFD && r.size == 1) {
      appendRune(out, 0xFFFD);
    } else {
      out.append(rest.substr(0, r.size));
    }
    rest.remove_prefix(r.size);
  }
  return out;
}

// Builds a Node tree from the parser's events.
class NodeBuilder {
 public:
  // Boost's parser reads these four limits from its handler. The largest size_t in effect switches
  // them off, which leaves the nesting depth as the limit set here.
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  Node take() { return std::move(root_); }
  // Whether parsing stopped at a string or key that is not UTF-8.
  bool sawInvalidUTF8() const { return invalidUtf8_; }

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_array_begin(boost::system::error_code&) { return open(Node::Kind::Array); }
  bool on_array_end(std::size_t, boost::system::error_code&) { return close(); }
  bool on_object_begin(boost::system::error_code&) { return open(Node::Kind::Object); }
  bool on_object_end(std::size_t, boost::system::error_code&) { return close(); }
  // A string may arrive in pieces, for instance around escapes. They gather in text_ until
  // on_string brings the last one.
  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code& ec) {
    text_.append(s.data(), s.size());
    // The check waits for the joined text, since a multi-byte character can be divided between two
    // pieces.
    if (!refuseInvalid(text_, ec)) return false;
    Node& n = next();
    n.kind = Node::Kind::String;
    n.text = std::move(text_);
    // A moved-from string has an unspecified value, so it is emptied before the next string
    // appends to it.
    text_.clear();
    return true;
  }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  // The finished key waits in key_ until next() files it with its value. One buffer is enough for
  // nested objects, because opening the inner object already takes the outer key.
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code& ec) {
    key_.append(s.data(), s.size());
    return refuseInvalid(key_, ec);
  }
  // A number that the input's end interrupts comes in parts, the first
  // with its sign.
  bool on_number_part(boost::json::string_view s, boost::system::error_code&) {
    if (!inNumber_) {
      negative_ = s.starts_with('-');
      number_.clear();
    }
    number_.append(s.data(), s.size());
    inNumber_ = true;
    return true;
  }
  bool on_int64(int64_t i, boost::json::string_view s, boost::system::error_code&) {
    // For a number in parts, s holds only the last part, so the sign must come from the first one.
    // A text that is just "-0" takes this path.
    const bool negative = inNumber_ ? negative_ : s.starts_with('-');
    inNumber_ = false;
    Node& n = next();
    n.kind = Node::Kind::Int64;
    n.int64 = i;
    // "-0" is a zero with its sign, which a floating-point field keeps (it
    // is what encoding writes for -0.0).
    n.number = i == 0 && negative ? -0.0 : static_cast<double>(i);
    return true;
  }
  // The double in n.number stays 0 here, so whoever wants this kind as floating point must convert
  // n.uint64, as get() does.
  bool on_uint64(uint64_t u, boost::json::string_view, boost::system::error_code&) {
    inNumber_ = false;
    Node& n = next();
    n.kind = Node::Kind::Uint64;
    n.uint64 = u;
    return true;
  }
  bool on_double(double d, boost::json::string_view s, boost::system::error_code&) {
    std::string_view text(s.data(), s.size());
    // Rounding needs the whole literal, so the last part is joined to the earlier ones before it
    // is read again.
    if (inNumber_) {
      number_.append(s.data(), s.size());
      text = number_;
    }
    inNumber_ = false;
    Node& n = next();
    n.kind = Node::Kind::Double;
    n.number = correctlyRounded(text, d);
    return true;
  }
  bool on_bool(bool b, boost::system::error_code&) {
    Node& n = next();
    n.kind = Node::Kind::Bool;
    n.boolean = b;
    return true;
  }
  bool on_null(boost::system::error_code&) {
    // A new Node is already Null, but the call is still needed: it uses up the pending key and
    // keeps keys and items the same length.
    next();
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

 private:
  // The place of the next value: the root, an array's next element, or the
  // value for the key just read. The open containers on the stack are never
  // moved while they are open, since only the innermost one grows.
  Node& next() {
    if (open_.empty()) return root_;
    Node& top = *open_.back();
    if (top.kind == Node::Kind::Object) {
      // Key and value are appended together, so keys[i] always belongs to items[i]. A repeated key
      // gets a second entry instead of replacing the first.
      top.keys.push_back(std::move(key_));
      key_.clear();
    }
    // The reference holds only until the same container gets its next element, which may move the
    // earlier ones.
    return top.items.emplace_back();
  }
  bool open(Node::Kind kind) {
    Node& n = next();
    n.kind = kind;
    open_.push_back(&n);
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  // Text that is not UTF-8 is refused rather than repaired: a value stored
  // with its bytes silently replaced is a value lost.
  bool refuseInvalid(std::string_view text, boost::system::error_code& ec) {
    if (validUTF8(text)) return true;
    invalidUtf8_ = true;
    // The parser expects an error code whenever a handler returns false. The flag set above is
    // what lets parseNode tell this case from ordinary bad syntax.
    ec = boost::json::error::syntax;
    return false;
  }

  // Boost.JSON 1.81 reads some numbers one unit in the last place off (the
  // shortest text of a double among them, so encoding would not read back);
  // from_chars rounds correctly. Past the double's range it leaves Boost's
  // infinity or zero.
  static double correctlyRounded(std::string_view text, double parsed) {
    double exact = parsed;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), exact);
    // Requiring that the whole text was consumed keeps a partly read number from replacing Boost's
    // result.
    return ec == std::errc() && end == text.data() + text.size() ? exact : parsed;
  }

  Node root_;
  // The innermost container is last. These pointers lead into root_, so the builder must stay in
  // place while a container is open.
  std::vector<Node*> open_;
  std::string text_, key_;
  bool invalidUtf8_ = false;
  bool inNumber_ = false;  // between the first part of a number and its value
  bool negative_ = false;  // that number began with "-"
  std::string number_;     // its text so far
};

// The type of the value is kept as a parameter because the shortest text depends on it: 0.1f is
// written as 0.1, whereas the same value widened to double would need 0.10000000149011612.
template <class Out, class Float>
void writeFloating(Out& out, Float value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // Shortest text that reads back to the same value; plain digits between
  // 1e-6 and 1e21, exponent form outside, with "e-07" shortened to "e-7".
  const Float magnitude = std::fabs(value);
  // Zero is excluded so that it is written as 0 and not in exponent form.
  const bool exponent = magnitude != 0 && (magnitude < Float(1e-6) || magnitude >= Float(1e21));
  // Within these bounds the longest text is about 25 characters (sign, "0.", five zeros, 17
  // digits), so the conversion cannot run out of room and ec is not checked.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value,
                                 exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::size_t n = static_cast<std::size_t>(end - buf);
  // For 1e-07, n is 5 and the last four characters are "e-07"; the 7 moves over the 0, giving
  // 1e-7. 1e-10 has a 1 in that place and stays as it is.
  if (exponent && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

}  // namespace

namespace detail {

template <class Out>
void writeString(Out& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out += kLowerHex[c >> 4];
          out += kLowerHex[c & 0xf];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kLowerHex[c >> 4];
            out += kLowerHex[c & 0xf];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // An invalid byte has size 1, so a run of them yields one escape each, and reading resumes at
    // the very next byte. Valid characters are copied byte for byte.
    const Rune r = decodeRune(text.substr(i));
    if (r.value == 0xFFFD && r.size == 1) {
      out += "\\ufffd";
    } else if (r.value == 0x2028) {
      out += "\\u2028";
    } else if (r.value == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(text.substr(i, r.size));
    }
    i += r.size;
  }
  out += '"';
}

template <class Out>
void writeDouble(Out& out, double value) {
  writeFloating(out, value);
}
template <class Out>
void writeFloat(Out& out, float value) {
  writeFloating(out, value);
}

// Calls itself once per level of nesting. A double without a fraction loses its point: 1.0 is
// written as 1 and reads back as an integer.
template <class Out>
void writeValue(Out& out, const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null: out += "null"; return;
    case boost::json::kind::bool_: out += value.get_bool() ? "true" : "false"; return;
    case boost::json::kind::int64: out += std::to_string(value.get_int64()); return;
    case boost::json::kind::uint64: out += std::to_string(value.get_uint64()); return;
    case boost::json::kind::double_: writeDouble(out, value.get_double()); return;
    case boost::json::kind::string: writeString(out, value.get_string()); return;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value.get_array()) {
        if (!first) out += ',';
        first = false;
        writeValue(out, element);
      }
      out += ']';
      return;
    }
    case boost::json::kind::object: {
      // Pointers are sorted instead of entries, so the value stays untouched and nothing in it is
      // copied. The order is by bytes, which puts "B" before "a".
      std::vector<const boost::json::key_value_pair*> entries;
      entries.reserve(value.get_object().size());
      for (const auto& entry : value.get_object()) entries.push_back(&entry);
      std::stable_sort(entries.begin(), entries.end(),
                       [](const auto* a, const auto* b) { return a->key() < b->key(); });
      out += '{';
      bool first = true;
      for (const auto* entry : entries) {
        if (!first) out += ',';
        first = false;
        writeString(out, entry->key());
        out += ':';
        writeValue(out, entry->value());
      }
      out += '}';
      return;
    }
  }
}

// The header only declares these templates, so an output type other than these two would compile
// there and then fail to link.
template void writeString(std::string&, std::string_view);
template void writeString(SecretString&, std::string_view);
template void writeDouble(std::string&, double);
template void writeDouble(SecretString&, double);
template void writeFloat(std::string&, float);
template void writeFloat(SecretString&, float);
template void writeValue(std::string&, const boost::json::value&);
template void writeValue(SecretString&, const boost::json::value&);

// The two texts have separate positions because a folded character differs in length: the Kelvin
// sign takes three bytes in the key but matches the single byte k. Folding applies to the input
// key alone, not to the declared name.
bool keyMatches(std::string_view key, std::string_view declared) {
  std::size_t i = 0, j = 0;
  while (i < key.size() && j < declared.size()) {
    const auto k = static_cast<unsigned char>(key[i]);
    if (k < 0x80) {
      if (lowerAscii(key[i]) != lowerAscii(declared[j])) return false;
      ++i, ++j;
      continue;
    }
    // Two characters outside ASCII fold to ASCII letters: the Kelvin sign
    // to k and the long s to s.
    const Rune r = decodeRune(key.substr(i));
    const char folded = r.value == 0x212A ? 'k' : r.value == 0x017F ? 's' : '\0';
    if (folded != '\0' && lowerAscii(declared[j]) == folded) {
      i += r.size, ++j;
      continue;
    }
    // Other characters outside ASCII must agree byte for byte, so their case does matter. A
    // declared name that ends too early gives a shorter piece and compares unequal.
    if (declared.substr(j, r.size) != key.substr(i, r.size)) return false;
    i += r.size, j += r.size;
  }
  // Both must be used up, or "name" would match "names".
  return i == key.size() && j == declared.size();
}

// The steps "rules", 0 and "x" give ` at "rules[0].x"`. At the top level the path is empty and so
// is the result, which lets callers append it without a check.
std::string Reader::where() const {
  std::string path;
  for (const Step& step : path_) {
    if (const auto* name = std::get_if<std::string_view>(&step)) {
      if (!path.empty()) path += '.';
      path += *name;
    } else {
      path += '[';
      path += std::to_string(std::get<std::size_t>(step));
      path += ']';
    }
  }
  return path.empty() ? std::string() : " at " + quoteGo(path);
}

// takeError() dereferences error_, so a decoding step that returns false must have come through
// here first. It must also do so before the caller leaves the current step, or the message would
// name the wrong place.
bool Reader::setError(std::string message) {
  error_ = Error::internal(std::move(message));
  return false;
}

bool Reader::typeError(const Node& got, std::string_view wanted) {
  return setError("json: cannot decode " + std::string(kindName(got)) + " into " + std::string(wanted) + where());
}

bool Reader::rangeError(const Node& got) {
  std::string text;
  // An infinity would otherwise be written as null and hide what was wrong with the input.
  if (got.kind == Node::Kind::Double && !std::isfinite(got.number)) {
    text = got.number > 0 ? "beyond 1.8e+308" : "beyond -1.8e+308";  // read as an infinity
  } else {
    writeValue(text, toValue(got));
  }
  return setError("json: value " + text + " does not fit" + where());
}

bool Reader::unknownField(std::string_view key) {
  const std::string at = where();
  // The unknown key is not a step of the path, so where() names the record around it. Dropping the
  // three characters " at" from ` at "rules[0]"` leaves the blank and the quoted path to follow "
  // in".
  return setError("json: unknown field " + quoteGo(key) + (at.empty() ? "" : " in" + at.substr(3)));
}

bool Reader::valueError(const Error& inner) { return setError("json: " + inner.message + where()); }

}  // namespace detail

std::string encodeValue(const boost::json::value& value) {
  std::string out;
  detail::writeValue(out, value);
  return out;
}

// The brackets of the input must balance, since depth is unsigned and is counted down at the end
// of each non-empty list or object.
std::string indentJSON(std::string_view compact, std::string_view indent) {
  std::string out;
  out.reserve(compact.size() * 2);
  std::size_t depth = 0;
  bool needIndent = false;  // just after an opening bracket
  auto newline = [&] {
    out += '\n';
    for (std::size_t i = 0; i < depth; ++i) out += indent;
  };
  for (std::size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    if (isSpace(c)) continue;
    // The line break after an opening bracket waits until something follows it. In [[]] the second
    // "[" brings the break and depth 1, while the "]" after it finds needIndent still set and
    // closes as [].
    if (needIndent && c != '}' && c != ']') {
      needIndent = false;
      ++depth;
      newline();
    }
    switch (c) {
      // Strings are copied whole, so brackets, commas and blanks inside them do not affect the
      // layout. A backslash skips two characters, which keeps \" from ending the string.
      case '"': {
        const std::size_t start = i++;
        while (i < compact.size() && compact[i] != '"') i += compact[i] == '\\' ? 2 : 1;
        out.append(compact.substr(start, i - start + 1));
        break;
      }
      case '{':
      case '[':
        out += c;
        needIndent = true;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        if (needIndent) {
          needIndent = false;  // empty: {} or []
        } else {
          // Depth drops before the break, so the closing bracket lines up with the line that
          // opened it.
          --depth;
          newline();
        }
        out += c;
        break;
      default: out += c;
    }
  }
  return out;
}

namespace detail {

Result<Node> parseNode(std::string_view text, DecodeOptions options) {
  boost::json::parse_options parseOptions;
  // Boost's own default is only 32 levels. Text nested beyond the limit ends as a malformed JSON
  // error.
  parseOptions.max_depth = kMaxDepth;
  parseOptions.allow_invalid_utf8 = true;  // refused as strings are built, with a message of our own
  boost::json::basic_parser<NodeBuilder> parser(parseOptions);

  boost::system::error_code ec;
  // While more input may follow, a bare number at the end, such as 12, cannot be known to be
  // complete. The second call says that nothing more comes, which finishes the number or reports
  // cut-off text as incomplete.
  std::size_t used = parser.write_some(true, text.data(), text.size(), ec);
  if (!ec && !parser.done()) used += parser.write_some(false, text.data() + used, text.size() - used, ec);
  // This has to come before the general case, because the builder reports bad UTF-8 with the
  // ordinary syntax code.
  if (ec && parser.handler().sawInvalidUTF8())
    return fail(Error::internal("json: a string near offset " + std::to_string(used) + " is not valid UTF-8"));
  if (ec) {
    if (ec == boost::json::error::incomplete) return fail(Error::internal("json: unexpected end of JSON input"));
    return fail(Error::internal("json: malformed JSON near offset " + std::to_string(used) + ": " + ec.message()));
  }
  std::size_t rest = used;
  while (rest < text.size() && isSpace(text[rest])) ++rest;
  if (rest < text.size() && !options.allowTrailingData) {
    return fail(Error::internal("json: invalid character " + quoteGoPrefix(text.substr(rest), 1) +
                                " after top-level value"));
  }
  return parser.handler().take();
}

// Lets an already parsed value be decoded by the same walk as text. Unlike parseNode, it repairs
// strings and keys that are not UTF-8 instead of refusing them.
Node toNode(const boost::json::value& value) {
  Node n;
  switch (value.kind()) {
    case boost::json::kind::null: break;
    case boost::json::kind::bool_: n.kind = Node::Kind::Bool, n.boolean = value.get_bool(); break;
    case boost::json::kind::int64:
      // The double is filled in as well, since a floating-point field reads it for this kind.
      n.kind = Node::Kind::Int64, n.int64 = value.get_int64(), n.number = static_cast<double>(n.int64);
      break;
    case boost::json::kind::uint64: n.kind = Node::Kind::Uint64, n.uint64 = value.get_uint64(); break;
    case boost::json::kind::double_: n.kind = Node::Kind::Double, n.number = value.get_double(); break;
    case boost::json::kind::string:
      n.kind = Node::Kind::String;
      n.text = sanitizeUtf8(std::string(value.get_string()));
      break;
    case boost::json::kind::array:
      n.kind = Node::Kind::Array;
      n.items.reserve(value.get_array().size());
      for (const auto& element : value.get_array()) n.items.push_back(toNode(element));
      break;
    case boost::json::kind::object:
      n.kind = Node::Kind::Object;
      for (const auto& entry : value.get_object()) {
        n.keys.push_back(sanitizeUtf8(std::string(entry.key())));
        n.items.push_back(toNode(entry.value()));
      }
      break;
  }
  return n;
}

boost::json::value toValue(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Null: return nullptr;
    case Node::Kind::Bool: return n.boolean;
    case Node::Kind::Int64: return n.int64;
    case Node::Kind::Uint64: return n.uint64;
    case Node::Kind::Double: return n.number;
    case Node::Kind::String: return boost::json::string(n.text);
    case Node::Kind::Array: {
      boost::json::array out;
      out.reserve(n.items.size());
      for (const Node& element : n.items) out.push_back(toValue(element));
      return out;
    }
    case Node::Kind::Object: {
      boost::json::object out;
      // The last of several equal keys wins: {"a":1,"a":2} becomes {"a":2}.
      for (std::size_t i = 0; i < n.keys.size(); ++i) out.insert_or_assign(n.keys[i], toValue(n.items[i]));
      return out;
    }
  }
  return nullptr;
}

}  // namespace detail

// Going through the Node tree gives this the same depth limit, UTF-8 refusal and number rounding
// as decode().
Result<boost::json::value> parse(std::string_view text, DecodeOptions options) {
  Result<detail::Node> node = detail::parseNode(text, options);
  if (!node) return fail(std::move(node.error()));
  return detail::toValue(*node);
}

}  // namespace cv::json
