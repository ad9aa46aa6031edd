// JSON Schema (2020-12, the dialect of OpenAPI 3.1) of what encode writes
// for a type, derived from the same jsonFields declarations:
//
//   cv::json::Schemas set;
//   boost::json::value s = cv::json::schemaOf<Rule>(set);
//   // s == {"$ref": "#/components/schemas/Rule"}, set.components()["Rule"]
//   // describes Rule's fields
//
// A record is an object of its declared keys and no others, each required
// unless it is omitEmpty (encode may leave it out); records are named
// components referred to by $ref, each described once.
//
// While the set is reading (setReading), schemas describe what decode
// takes instead: no key is required. A record described both ways has two
// components, the reading one named with "Input" after the name when the
// written one has it already (describe the written ones first). std::string is a
// string, bool a boolean, integers integers (asTime: an RFC 3339
// date-time string, asDuration: a duration string), floating point a
// number, std::vector an array, std::map an object of its element schema,
// std::optional its value's schema or null, nullWhenEmpty lists and maps
// also null, and boost::json::value any value.
#pragma once

#include <boost/json.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "json/json.h"

namespace cv::json {

// The named schemas that schemaOf has described, by component name.
class Schemas {
 public:
  const boost::json::object& components() const { return components_; }

  // Whether the schemas made now describe what is read rather than written.
  bool reading() const { return reading_; }
  void setReading(bool reading) { reading_ = reading; }

  // The component name of `typeName` (its last name, or its whole name
  // joined by "." when another type already took the last one), and whether
  // it was newly named, in which case the caller describes it.
  std::pair<std::string, bool> name(std::string_view typeName);
  void describe(const std::string& name, boost::json::value schema) { components_[name] = std::move(schema); }
  // Lets the named record's object hold keys it does not declare.
  void open(std::string_view name) { components_[name].as_object().erase("additionalProperties"); }

 private:
  boost::json::object components_;
  // (type name, reading) -> component name
  std::map<std::pair<std::string, bool>, std::string> names_;
  bool reading_ = false;
};

// "#/components/schemas/<name>".
boost::json::value schemaRef(std::string_view name);
// The schema that also admits null.
boost::json::value orNull(boost::json::value schema);

namespace detail {

// The qualified name of T as the compiler spells it.
template <class T>
constexpr std::string_view typeName() {
  std::string_view s = __PRETTY_FUNCTION__;
  const auto start = s.find("T = ") + 4;
  const auto end = s.find_first_of(";]", start);
  return s.substr(start, end - start);
}

template <class T>
boost::json::value schemaFor(Schemas& set, Options options);

template <class Int>
boost::json::value integerSchema(Options options) {
  if (options.has(asTime)) return {{"type", "string"}, {"format", "date-time"}};
  if (options.has(asDuration)) return {{"type", "string"}, {"description", "a duration such as 1h30m0s"}};
  boost::json::object s{{"type", "integer"}};
  if constexpr (sizeof(Int) == 8)
    s["format"] = "int64";
  else if constexpr (sizeof(Int) == 4)
    s["format"] = "int32";
  if constexpr (std::is_unsigned_v<Int>) s["minimum"] = 0;
  return s;
}

template <class Rec>
boost::json::value recordSchema(Schemas& set) {
  boost::json::object properties;
  boost::json::array required;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              using Member = std::remove_cvref_t<decltype(std::declval<Rec&>().*(f.member))>;
              properties[f.name] = schemaFor<Member>(set, f.options);
              if (!f.options.has(omitEmpty) && !set.reading()) required.emplace_back(f.name);
            }(),
            ...);
      },
      Rec::jsonFields);
  boost::json::object s{{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) s["required"] = std::move(required);
  s["additionalProperties"] = false;
  return s;
}

template <class T>
boost::json::value schemaFor(Schemas& set, Options options) {
  if constexpr (std::is_same_v<T, bool>) {
    return {{"type", "boolean"}};
  } else if constexpr (isInteger<T>) {
    return integerSchema<T>(options);
  } else if constexpr (std::is_floating_point_v<T>) {
    return {{"type", "number"}};
  } else if constexpr (std::is_same_v<T, std::string>) {
    return {{"type", "string"}};
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    return boost::json::object{};
  } else if constexpr (IsOptional<T>::value) {
    return orNull(schemaFor<typename T::value_type>(set, options));
  } else if constexpr (IsVector<T>::value) {
    boost::json::value s = {{"type", "array"}, {"items", schemaFor<typename T::value_type>(set, leafOptions(options))}};
    return options.has(nullWhenEmpty) ? orNull(std::move(s)) : s;
  } else if constexpr (IsMap<T>::value) {
    boost::json::value s = {{"type", "object"},
                            {"additionalProperties", schemaFor<typename T::mapped_type>(set, leafOptions(options))}};
    return options.has(nullWhenEmpty) ? orNull(std::move(s)) : s;
  } else if constexpr (Record<T>) {
    auto [name, fresh] = set.name(typeName<T>());
    if (fresh) set.describe(name, recordSchema<T>(set));
    return schemaRef(name);
  } else {
    static_assert(sizeof(T) == 0, "cv::json has no schema for this type");
  }
}

}  // namespace detail

// The schema of T's encoding; the records it names are added to `set`.
template <class T>
boost::json::value schemaOf(Schemas& set) {
  return detail::schemaFor<T>(set, Options{});
}

}  // namespace cv::json
