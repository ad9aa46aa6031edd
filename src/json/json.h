// JSON records. Each record declares its fields once, with their JSON keys,
// and encoding and strict decoding follow from that declaration:
//
//   struct Rule {
//     std::vector<std::string> actions, projects;
//     static constexpr auto jsonFields = std::make_tuple(
//         cv::json::field("actions", &Rule::actions),
//         cv::json::field("projects", &Rule::projects, cv::json::omitEmpty));
//   };
//   std::string text = cv::json::encode(rule);
//   cv::Result<Rule> back = cv::json::decode<Rule>(text);
//
// Member types: std::string, bool, integers, floating point, std::vector<T>,
// std::map<std::string, T>, std::optional<T>, records, and boost::json::value
// for a value taken or given as it is.
//
// Encoding is compact: record fields in declared order, map keys in ascending
// byte order, "<", ">", "&", U+2028 and U+2029 written as \u003c, \u003e,
// \u0026, \u2028 and \u2029, control characters as \u00XX except for the
// short escapes \n, \r and \t, each byte of invalid UTF-8 as \ufffd. An
// empty list is [] and an empty map {}, unless the field is marked
// nullWhenEmpty; an empty std::optional is null, so std::optional<std::vector>
// tells a list that was never set (null) from an empty one ([]). Non-finite
// floating-point numbers are written as null.
//
// Decoding reads exactly one JSON value, which only white space may follow
// (DecodeOptions relaxes this and the refusal of unknown keys). Keys of a
// record are matched to its declared names without regard to ASCII case (an
// exact match wins) and are taken in the order they came, so the last of
// several keys for one field wins; keys it does not declare are refused at
// every level, as are values of the wrong JSON type and numbers that do not
// fit. A JSON null leaves a field as it was, and empties a std::optional,
// list or map. A string or key that is not valid UTF-8 is refused, never
// repaired (an escaped lone surrogate is malformed too). Nesting deeper
// than 10000 is refused. Errors are of kind Internal with a message that
// begins with "json: " and names the key or place
// (`json: unknown field "x" in "rules[0]"`).
#pragma once

#include <array>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "common/bytes.h"
#include "common/error.h"
#include "common/text.h"

namespace cv::json {

// ------------------------------------------------------------ declarations

// How a field is written and read. Combine with |.
struct Options {
  unsigned bits = 0;
  constexpr bool has(Options o) const { return (bits & o.bits) == o.bits && o.bits != 0; }
  friend constexpr Options operator|(Options a, Options b) { return {a.bits | b.bits}; }
};

// Left out when "", false, 0, an empty list or map, or an empty std::optional
// (also one that holds an empty list or map). Records are never left out.
inline constexpr Options omitEmpty{1};
// An empty list or map is written as null instead of [] or {}.
inline constexpr Options nullWhenEmpty{2};
// An integer of Unix nanoseconds written and read as RFC 3339 text (UTC on
// output; "" reads as 0). Applies to the integers inside lists and optionals.
inline constexpr Options asTime{4};
// An integer of nanoseconds written and read as a duration text such as
// 15m0s ("" reads as 0). Applies to the integers inside lists and optionals.
inline constexpr Options asDuration{8};

template <class Rec, class Member>
struct Field {
  std::string_view name;
  Member Rec::*member;
  Options options;
};

template <class Rec, class Member>
constexpr Field<Rec, Member> field(std::string_view name, Member Rec::*member, Options options = {}) {
  return {name, member, options};
}

// A type with a `static constexpr auto jsonFields` tuple of field(...)s.
template <class T>
concept Record = requires { std::tuple_size<std::remove_cvref_t<decltype(T::jsonFields)>>::value; };

struct DecodeOptions {
  // Skip keys that a record does not declare instead of refusing them.
  bool allowUnknownKeys = false;
  // Read the first value and ignore whatever follows it; otherwise only
  // white space may follow.
  bool allowTrailingData = false;
};

// ------------------------------------------------------------ interface

template <class T>
std::string encode(const T& value);

// The same encoding in wiping memory, for a value that carries secrets: no
// copy of the text outlives it, not even those its growth left behind.
template <class T>
SecretString encodeSecret(const T& value);

// The encoding with a line per element and `indent` per level of nesting,
// "key": value with one blank after the colon, [] and {} kept short. No
// final line feed.
template <class T>
std::string encodeIndented(const T& value, std::string_view indent = "  ");

// A parsed value with the same escapes and with object keys sorted.
std::string encodeValue(const boost::json::value& value);

// Re-lays compact JSON text (as encode writes it) with indentation.
std::string indentJSON(std::string_view compact, std::string_view indent);

template <class T>
Result<T> decode(std::string_view text, DecodeOptions options = {});

// Decodes an already parsed value into T (the same rules as decode).
template <class T>
Result<T> decodeValue(const boost::json::value& value, DecodeOptions options = {});

// Parses one JSON value (see DecodeOptions for what may follow it).
Result<boost::json::value> parse(std::string_view text, DecodeOptions options = {});

// ------------------------------------------------------------ implementation

namespace detail {

// For Out = std::string or SecretString (instantiated in json.cpp).
template <class Out>
void writeString(Out& out, std::string_view text);
template <class Out>
void writeDouble(Out& out, double value);
template <class Out>
void writeFloat(Out& out, float value);
template <class Out>
void writeValue(Out& out, const boost::json::value& value);

// Declared key matches a key of the input without regard to case.
bool keyMatches(std::string_view key, std::string_view declared);

template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};
template <class T> struct IsVector : std::false_type {};
template <class T, class A> struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T> struct IsMap : std::false_type {};
template <class T, class C, class A> struct IsMap<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
constexpr bool isContainer = IsVector<T>::value || IsMap<T>::value;

template <class T>
constexpr bool isInteger = std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
                           !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> &&
                           !std::is_same_v<T, char32_t> && !std::is_same_v<T, wchar_t>;

// Options that reach the elements of a list, map or optional.
constexpr Options leafOptions(Options o) { return {o.bits & (asTime.bits | asDuration.bits)}; }

template <class T>
bool isEmpty(const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    return value.empty();
  } else if constexpr (std::is_arithmetic_v<T>) {
    return value == T{};
  } else if constexpr (isContainer<T>) {
    return value.empty();
  } else if constexpr (IsOptional<T>::value) {
    if (!value) return true;
    if constexpr (isContainer<typename T::value_type>) return value->empty();
    return false;
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    return value.is_null();
  } else {
    return false;
  }
}

template <class Out, class T>
void put(Out& out, const T& value, Options options);

template <class Out, class Rec, class Member>
void putField(Out& out, const Rec& record, const Field<Rec, Member>& f, bool& first) {
  const Member& value = record.*(f.member);
  if (f.options.has(omitEmpty) && isEmpty(value)) return;
  if (!first) out += ',';
  first = false;
  writeString(out, f.name);
  out += ':';
  put(out, value, f.options);
}

template <class Out, class T>
void put(Out& out, const T& value, Options options) {
  if constexpr (std::is_same_v<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (isInteger<T>) {
    if (options.has(asTime)) {
      writeString(out, formatRFC3339Nano(static_cast<int64_t>(value)));
    } else if (options.has(asDuration)) {
      writeString(out, formatDuration(static_cast<int64_t>(value)));
    } else {
      out += std::to_string(value);
    }
  } else if constexpr (std::is_same_v<T, float>) {
    writeFloat(out, value);
  } else if constexpr (std::is_floating_point_v<T>) {
    writeDouble(out, static_cast<double>(value));
  } else if constexpr (std::is_same_v<T, std::string>) {
    writeString(out, value);
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    writeValue(out, value);
  } else if constexpr (IsOptional<T>::value) {
    if (!value) {
      out += "null";
    } else {
      put(out, *value, options);
    }
  } else if constexpr (IsVector<T>::value) {
    if (value.empty() && options.has(nullWhenEmpty)) {
      out += "null";
      return;
    }
    out += '[';
    bool first = true;
    for (const auto& element : value) {
      if (!first) out += ',';
      first = false;
      put(out, element, leafOptions(options));
    }
    out += ']';
  } else if constexpr (IsMap<T>::value) {
    if (value.empty() && options.has(nullWhenEmpty)) {
      out += "null";
      return;
    }
    out += '{';
    bool first = true;
    for (const auto& [key, element] : value) {  // std::map keeps byte order
      if (!first) out += ',';
      first = false;
      writeString(out, key);
      out += ':';
      put(out, element, leafOptions(options));
    }
    out += '}';
  } else if constexpr (Record<T>) {
    out += '{';
    bool first = true;
    std::apply([&](const auto&... f) { (putField(out, value, f, first), ...); }, T::jsonFields);
    out += '}';
  } else {
    static_assert(sizeof(T) == 0, "cv::json cannot encode this type");
  }
}

// A parsed JSON value that keeps the keys of an object in the order and
// number in which they came, so that decoding sees them as they were sent.
struct Node {
  enum class Kind : unsigned char { Null, Bool, Int64, Uint64, Double, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  int64_t int64 = 0;
  uint64_t uint64 = 0;
  double number = 0;               // a Double's value; an Int64's too, "-0" as -0.0
  std::string text;               // a string's value
  std::vector<Node> items;        // an array's elements or an object's values
  std::vector<std::string> keys;  // an object's keys, one for each of items

  bool isNull() const { return kind == Kind::Null; }
  bool isNumber() const { return kind == Kind::Int64 || kind == Kind::Uint64 || kind == Kind::Double; }
};

Result<Node> parseNode(std::string_view text, DecodeOptions options);
Node toNode(const boost::json::value& value);
boost::json::value toValue(const Node& node);

// One step of the way to the value being decoded, for error messages.
using Step = std::variant<std::string_view, std::size_t>;

class Reader {
 public:
  explicit Reader(DecodeOptions options) : options_(options) {}

  const DecodeOptions& options() const { return options_; }
  void enter(Step step) { path_.push_back(step); }
  void leave() { path_.pop_back(); }

  // Each returns false so that callers can `return r.typeError(...)`.
  bool typeError(const Node& got, std::string_view wanted);
  bool rangeError(const Node& got);
  bool unknownField(std::string_view key);
  bool valueError(const Error& inner);

  Error takeError() { return std::move(*error_); }

 private:
  std::string where() const;
  bool setError(std::string message);

  DecodeOptions options_;
  std::vector<Step> path_;
  std::optional<Error> error_;
};

template <class T>
bool get(Reader& r, const Node& v, T& out, Options options);

template <class Int>
bool getInteger(Reader& r, const Node& v, Int& out, Options options) {
  if (options.has(asTime) || options.has(asDuration)) {
    const bool time = options.has(asTime);
    if (v.kind != Node::Kind::String) return r.typeError(v, time ? "an RFC 3339 time string" : "a duration string");
    if (v.text.empty()) {
      out = 0;
      return true;
    }
    Result<int64_t> n = time ? parseRFC3339(v.text) : parseDuration(v.text);
    if (!n) return r.valueError(n.error());
    if (!std::in_range<Int>(*n)) return r.rangeError(v);
    out = static_cast<Int>(*n);
    return true;
  }
  if (v.kind == Node::Kind::Int64) {
    if (!std::in_range<Int>(v.int64)) return r.rangeError(v);
    out = static_cast<Int>(v.int64);
    return true;
  }
  if (v.kind == Node::Kind::Uint64) {
    if (!std::in_range<Int>(v.uint64)) return r.rangeError(v);
    out = static_cast<Int>(v.uint64);
    return true;
  }
  return r.typeError(v, "an integer");
}

template <std::size_t I, class Rec>
bool getFieldAt(Reader& r, const Node& v, Rec& record) {
  const auto& f = std::get<I>(Rec::jsonFields);
  r.enter(f.name);
  const bool ok = get(r, v, record.*(f.member), f.options);
  r.leave();
  return ok;
}

// The keys are taken one after the other, as they came: a later key that
// names the same field overwrites an earlier one.
template <class Rec>
bool getRecord(Reader& r, const Node& v, Rec& record) {
  if (v.kind != Node::Kind::Object) return r.typeError(v, "an object");
  constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(Rec::jsonFields)>>;
  constexpr auto names = std::apply(
      [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.name...}; }, Rec::jsonFields);
  for (std::size_t k = 0; k < v.keys.size(); ++k) {
    const std::string_view key = v.keys[k];
    std::size_t index = n;
    for (std::size_t i = 0; i < n && index == n; ++i)
      if (names[i] == key) index = i;
    for (std::size_t i = 0; i < n && index == n; ++i)
      if (keyMatches(key, names[i])) index = i;
    if (index == n) {
      if (r.options().allowUnknownKeys) continue;
      return r.unknownField(key);
    }
    const bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
      bool result = true;
      (void)((I == index ? (result = getFieldAt<I>(r, v.items[k], record), true) : false) || ...);
      return result;
    }(std::make_index_sequence<n>{});
    if (!ok) return false;
  }
  return true;
}

template <class T>
bool get(Reader& r, const Node& v, T& out, Options options) {
  if (v.isNull()) {
    if constexpr (IsOptional<T>::value) out.reset();
    else if constexpr (isContainer<T>) out.clear();
    else if constexpr (std::is_same_v<T, boost::json::value>) out = nullptr;
    return true;
  }
  if constexpr (std::is_same_v<T, bool>) {
    if (v.kind != Node::Kind::Bool) return r.typeError(v, "a boolean");
    out = v.boolean;
    return true;
  } else if constexpr (isInteger<T>) {
    return getInteger(r, v, out, options);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.isNumber()) return r.typeError(v, "a number");
    const double d = v.kind == Node::Kind::Uint64 ? static_cast<double>(v.uint64) : v.number;
    if (!std::isfinite(d)) return r.rangeError(v);  // a number past the double range reads as infinite
    if constexpr (std::is_same_v<T, float>) {
      if (d > std::numeric_limits<float>::max() || d < -std::numeric_limits<float>::max()) return r.rangeError(v);
    }
    out = static_cast<T>(d);
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (v.kind != Node::Kind::String) return r.typeError(v, "a string");
    out = v.text;
    return true;
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    out = toValue(v);
    return true;
  } else if constexpr (IsOptional<T>::value) {
    typename T::value_type inner{};
    if (!get(r, v, inner, options)) return false;
    out = std::move(inner);
    return true;
  } else if constexpr (IsVector<T>::value) {
    if (v.kind != Node::Kind::Array) return r.typeError(v, "a list");
    T result;
    result.resize(v.items.size());
    for (std::size_t i = 0; i < v.items.size(); ++i) {
      r.enter(i);
      const bool ok = get(r, v.items[i], result[i], leafOptions(options));
      r.leave();
      if (!ok) return false;
    }
    out = std::move(result);
    return true;
  } else if constexpr (IsMap<T>::value) {
    if (v.kind != Node::Kind::Object) return r.typeError(v, "an object");
    T result;
    for (std::size_t k = 0; k < v.keys.size(); ++k) {
      typename T::mapped_type element{};
      r.enter(std::string_view(v.keys[k]));
      const bool ok = get(r, v.items[k], element, leafOptions(options));
      r.leave();
      if (!ok) return false;
      result.insert_or_assign(v.keys[k], std::move(element));
    }
    out = std::move(result);
    return true;
  } else if constexpr (Record<T>) {
    return getRecord(r, v, out);
  } else {
    static_assert(sizeof(T) == 0, "cv::json cannot decode this type");
  }
}

}  // namespace detail

template <class T>
std::string encode(const T& value) {
  std::string out;
  detail::put(out, value, Options{});
  return out;
}

template <class T>
SecretString encodeSecret(const T& value) {
  SecretString out;
  detail::put(out, value, Options{});
  return out;
}

template <class T>
std::string encodeIndented(const T& value, std::string_view indent) {
  return indentJSON(encode(value), indent);
}

template <class T>
Result<T> decodeValue(const boost::json::value& value, DecodeOptions options) {
  detail::Reader reader(options);
  T out{};
  if (!detail::get(reader, detail::toNode(value), out, Options{})) return fail(reader.takeError());
  return out;
}

template <class T>
Result<T> decode(std::string_view text, DecodeOptions options) {
  Result<detail::Node> node = detail::parseNode(text, options);
  if (!node) return fail(std::move(node.error()));
  detail::Reader reader(options);
  T out{};
  if (!detail::get(reader, *node, out, Options{})) return fail(reader.takeError());
  return out;
}

}  // namespace cv::json
