// The JSON Schema of a record's encoding, from its jsonFields.
#include "json/schema.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace cv::json {
namespace {

// Shares its bare name with other::Inner below, which forces the schema names to be told apart.
struct Inner {
  std::string name;
  static constexpr auto jsonFields = std::make_tuple(field("name", &Inner::name));
};

// Covers each member type and each option once. The cases table in the first test lists the same
// keys in the same order.
struct Every {
  std::string text;
  bool flag = false;
  int64_t count = 0;
  uint32_t small = 0;
  double ratio = 0;
  int64_t at = 0;
  int64_t every = 0;
  std::vector<std::string> tags;
  std::vector<Inner> inners;
  std::map<std::string, int64_t> counts;
  std::optional<std::string> maybe;
  std::optional<Inner> maybeInner;
  // Written as null while empty, so its schema must allow null although the member is no optional.
  std::vector<std::string> orNull;
  // The one field that may be missing from the output, and so the one key not listed as required.
  std::string left;
  boost::json::value any;
  static constexpr auto jsonFields =
      std::make_tuple(field("text", &Every::text), field("flag", &Every::flag), field("count", &Every::count),
                      field("small", &Every::small), field("ratio", &Every::ratio), field("at", &Every::at, asTime),
                      field("every", &Every::every, asDuration), field("tags", &Every::tags),
                      field("inners", &Every::inners), field("counts", &Every::counts), field("maybe", &Every::maybe),
                      field("maybe_inner", &Every::maybeInner), field("or_null", &Every::orNull, nullWhenEmpty),
                      field("left", &Every::left, omitEmpty), field("any", &Every::any));
};

// A record that holds itself.
struct Node {
  // Writing this schema out in place would never end, so a record has to be referred to by name.
  std::vector<Node> children;
  static constexpr auto jsonFields = std::make_tuple(field("children", &Node::children));
};

namespace other {
struct Inner {
  int64_t n = 0;
  static constexpr auto jsonFields = std::make_tuple(field("n", &Inner::n));
};
}  // namespace other

// Comparing parsed values instead of text makes the order of keys in an expected schema
// irrelevant.
boost::json::value parsed(std::string_view text) { return boost::json::parse(text); }

TEST(JsonSchema, EachMemberTypeAndOption) {
  Schemas set;
  // The call returns only a reference; the description itself is stored in the set's components.
  EXPECT_EQ(schemaOf<Every>(set), parsed(R"({"$ref":"#/components/schemas/Every"})"));
  const boost::json::object& every = set.components().at("Every").as_object();
  const boost::json::object& p = every.at("properties").as_object();
  // A nullable plain type lists "null" beside its own type, but a reference has no type to extend,
  // so maybe_inner needs anyOf. The unsigned field differs from a signed one by its minimum of 0.
  // An empty schema, as for any, accepts every value.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"text", R"({"type":"string"})"},
      {"flag", R"({"type":"boolean"})"},
      {"count", R"({"type":"integer","format":"int64"})"},
      {"small", R"({"type":"integer","format":"int32","minimum":0})"},
      {"ratio", R"({"type":"number"})"},
      {"at", R"({"type":"string","format":"date-time"})"},
      {"every", R"({"type":"string","description":"a duration such as 1h30m0s"})"},
      {"tags", R"({"type":"array","items":{"type":"string"}})"},
      {"inners", R"({"type":"array","items":{"$ref":"#/components/schemas/Inner"}})"},
      {"counts", R"({"type":"object","additionalProperties":{"type":"integer","format":"int64"}})"},
      {"maybe", R"({"type":["string","null"]})"},
      {"maybe_inner", R"({"anyOf":[{"$ref":"#/components/schemas/Inner"},{"type":"null"}]})"},
      {"or_null", R"({"type":["array","null"],"items":{"type":"string"}})"},
      {"left", R"({"type":"string"})"},
      {"any", R"({})"},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(p.at(key), parsed(want)) << key;
  // Catches a property that is described but missing from the table, which the loop above can't
  // notice.
  EXPECT_EQ(p.size(), std::size(cases));
  // Every key but the omitEmpty one is always written.
  boost::json::array required;
  // Arrays compare in order, so the table must follow the order of jsonFields.
  for (const auto& [key, _] : cases)
    if (key != "left") required.emplace_back(key);
  EXPECT_EQ(every.at("required"), required);
  // Agrees with decode, which by default refuses keys that are not declared.
  EXPECT_EQ(every.at("additionalProperties"), false);
  // Nobody asked for Inner directly; describing Every added it.
  EXPECT_EQ(set.components().at("Inner"),
            parsed(R"({"type":"object","properties":{"name":{"type":"string"}},"required":["name"],)"
                   R"("additionalProperties":false})"));
}

TEST(JsonSchema, ARecordIsDescribedOnceAndMayHoldItself) {
  Schemas set;
  EXPECT_EQ(schemaOf<std::vector<Node>>(set),
            parsed(R"({"type":"array","items":{"$ref":"#/components/schemas/Node"}})"));
  (void)schemaOf<Node>(set);
  // The list is described in place and the second request for Node adds nothing, which leaves one
  // component.
  EXPECT_EQ(set.components().size(), 1u);
  EXPECT_EQ(set.components().at("Node").at("properties").at("children"),
            parsed(R"({"type":"array","items":{"$ref":"#/components/schemas/Node"}})"));
}

TEST(JsonSchema, TwoTypesOfOneNameKeepTheirNamespaces) {
  Schemas set;
  // The first type to ask for a name gets the short form, so the order of these calls matters. The
  // later type is named with its namespaces, and asking for the first again still gives the short
  // name.
  EXPECT_EQ(schemaOf<Inner>(set), parsed(R"({"$ref":"#/components/schemas/Inner"})"));
  EXPECT_EQ(schemaOf<other::Inner>(set), parsed(R"({"$ref":"#/components/schemas/json.anonymous.other.Inner"})"));
  EXPECT_EQ(schemaOf<Inner>(set), parsed(R"({"$ref":"#/components/schemas/Inner"})"));
}

TEST(JsonSchema, WhatIsReadRequiresNoKeyAndKeepsItsOwnName) {
  Schemas set;
  (void)schemaOf<Inner>(set);
  // Affects what is described from here on. Inner was described before the switch and keeps its
  // required keys.
  set.setReading(true);
  // Every has not been described for writing in this set, so it needs no Input suffix, unlike
  // Inner.
  EXPECT_EQ(schemaOf<Every>(set), parsed(R"({"$ref":"#/components/schemas/Every"})"));
  EXPECT_FALSE(set.components().at("Every").as_object().contains("required"));
  // Inner is written too: what is read of it is a component of its own.
  EXPECT_EQ(set.components().at("Every").at("properties").at("inners"),
            parsed(R"({"type":"array","items":{"$ref":"#/components/schemas/InnerInput"}})"));
  // Reading accepts a record with keys left out, since decode leaves such fields at their
  // defaults.
  EXPECT_FALSE(set.components().at("InnerInput").as_object().contains("required"));
  EXPECT_TRUE(set.components().at("Inner").as_object().contains("required"));
}

}  // namespace
}  // namespace cv::json
