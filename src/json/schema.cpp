/*
 * Picks component names for record types and builds the small schema pieces that the schemaOf
 * templates put together. A record is named before its fields are described: name() reserves an
 * empty component, and the caller fills it only when told that the name is new. Later uses of the
 * type get the stored name back and become a $ref.
 */
#include "json/schema.h"

namespace cv::json {

namespace {

// The name without its namespaces or the template arguments' ones, in the
// characters a component name may hold.
std::string componentName(std::string_view typeName, bool qualified) {
  std::string out;
  for (std::size_t i = 0; i < typeName.size(); ++i) {
    const char c = typeName[i];
    if (c == ':' && i + 1 < typeName.size() && typeName[i + 1] == ':') {
      ++i;
      if (qualified)
        out += '.';
      else
        out.clear();
      continue;
    }
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (plain)
      out += c;
    else if (c == '<' || c == ',')
      out += '.';
  }
  // Only a leading "cv." goes, so cv::audit::Rule becomes audit.Rule.
  if (qualified && out.starts_with("cv.")) out.erase(0, 3);
  return out;
}

}  // namespace

std::pair<std::string, bool> Schemas::name(std::string_view typeName) {
  // The reading flag is part of the key, so one type can hold two components.
  std::pair<std::string, bool> key{std::string(typeName), reading_};
  if (const auto it = names_.find(key); it != names_.end()) return {it->second, false};
  // A type first named while reading takes the plain name. Its written form then finds that name
  // taken and falls back to the qualified one, or throws if the two are equal.
  const std::string suffix = reading_ && names_.contains({key.first, false}) ? "Input" : "";
  std::string chosen = componentName(typeName, false) + suffix;
  if (components_.contains(chosen)) chosen = componentName(typeName, true) + suffix;
  if (components_.contains(chosen)) throw std::logic_error("two types have the schema name " + chosen);
  names_.emplace(std::move(key), chosen);
  components_[chosen] = boost::json::object{};  // taken now, so that a record that holds itself refers to it
  return {chosen, true};
}

boost::json::value schemaRef(std::string_view name) { return {{"$ref", "#/components/schemas/" + std::string(name)}}; }

boost::json::value orNull(boost::json::value schema) {
  boost::json::object& s = schema.as_object();
  // A single type is widened in place and keeps its other keys: "integer" with format int64
  // becomes ["integer", "null"]. A $ref, or a type that is already an array, goes into anyOf
  // instead.
  if (const auto type = s.find("type"); type != s.end() && type->value().is_string() && !s.contains("$ref")) {
    const boost::json::string one = type->value().as_string();
    type->value() = boost::json::array{one, "null"};
    return schema;
  }
  if (s.empty()) return schema;  // any value already
  return {{"anyOf", boost::json::array{std::move(schema), {{"type", "null"}}}}};
}

}  // namespace cv::json
