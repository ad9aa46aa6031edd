/*
 * Pins the exact text the encoder writes and the inputs the decoder takes or refuses. The record
 * types at the top each carry a jsonFields tuple, which encode and decode walk to pair keys with
 * members and options such as omitEmpty. Most tests are tables: each row is encoded or decoded,
 * then compared with literal text or an error message. Decoded records are often checked by
 * encoding them again, so the decoding tests lean on the encoding ones. Sample passes through both
 * directions, while Twin, Omit and Credential each serve a narrower rule. The tests share no
 * mutable state and can run in any order.
 */
#include "json/json.h"
#include "support/time.h"
#include "support/cases.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace cv::json {
namespace {

// Only actions lacks omitEmpty, so an empty Rule encodes as {"actions":[]} and not as {}. The
// tests fill it by position, so the order of the members matters.
struct Rule {
  std::vector<std::string> actions, projects, envs, paths;
  // Role's defaulted comparison needs this one, as it compares vectors of Rule.
  bool operator==(const Rule&) const = default;
  // Keys are written in the order of this tuple. Being static, it is no part of the aggregate, so
  // positional braces such as Rule{{"a"}, {}, {}, {"/"}} set only the four lists.
  static constexpr auto jsonFields =
      std::make_tuple(field("actions", &Rule::actions), field("projects", &Rule::projects, omitEmpty),
                      field("envs", &Rule::envs, omitEmpty), field("paths", &Rule::paths, omitEmpty));
};

// No field is omitted here, so builtin is written even when it is false.
struct Role {
  std::string name;
  bool builtin = false;
  std::vector<Rule> rules;
  bool operator==(const Role&) const = default;
  static constexpr auto jsonFields =
      std::make_tuple(field("name", &Role::name), field("builtin", &Role::builtin), field("rules", &Role::rules));
};

// Every field is dropped while empty, so a default Settings encodes as {}. The record itself still
// appears inside Sample, as "settings":{}.
struct Settings {
  int64_t length = 0;
  std::string role;
  std::vector<std::string> exclude;
  std::map<std::string, std::string> labels;
  bool operator==(const Settings&) const = default;
  static constexpr auto jsonFields =
      std::make_tuple(field("length", &Settings::length, omitEmpty), field("role", &Settings::role, omitEmpty),
                      field("exclude", &Settings::exclude, omitEmpty), field("labels", &Settings::labels, omitEmpty));
};

// One field of every supported kind.
struct Sample {
  std::string text;
  bool flag = false;
  int64_t count = 0;
  // A narrow type, so that the range check can be seen: 255 fits, while 256 and -1 are refused.
  uint8_t small = 0;
  double ratio = 0;
  // Absent is written as null and present but empty as "", so the two survive a round trip as
  // different values.
  std::optional<std::string> maybe;
  std::optional<std::vector<std::string>> list;  // null while absent
  std::vector<std::string> plain;                // null while empty
  std::map<std::string, int64_t> counts;
  Settings settings;
  // Left out only while absent. A present Settings with nothing set is still written, as
  // "extra":{}.
  std::optional<Settings> extra;
  // Nanoseconds since the Unix epoch, written as RFC 3339 text: 0 gives 1970-01-01T00:00:00Z.
  int64_t at = 0;
  // The key is expires_at, unlike the member name. Zero counts as empty, so the epoch itself can't
  // be written through this field.
  int64_t expires = 0;
  // A length of time in nanoseconds, written as text such as "1m30s"; zero is "0s".
  int64_t every = 0;
  // asTime applies to each element, while omitEmpty looks at the list as a whole, so an element of
  // 0 is still written.
  std::vector<int64_t> times;
  // Holds whatever JSON came in. A default value is null, which omitEmpty leaves out.
  boost::json::value raw;
  bool operator==(const Sample&) const = default;
  static constexpr auto jsonFields = std::make_tuple(
      field("text", &Sample::text), field("flag", &Sample::flag), field("count", &Sample::count),
      field("small", &Sample::small), field("ratio", &Sample::ratio), field("maybe", &Sample::maybe),
      field("list", &Sample::list), field("plain", &Sample::plain, nullWhenEmpty), field("counts", &Sample::counts),
      field("settings", &Sample::settings), field("extra", &Sample::extra, omitEmpty),
      field("at", &Sample::at, asTime), field("expires_at", &Sample::expires, asTime | omitEmpty),
      field("every", &Sample::every, asDuration), field("times", &Sample::times, asTime | omitEmpty),
      field("raw", &Sample::raw, omitEmpty));
};

// Two keys that differ only in case: an exact match wins, then the first
// declared.
struct Twin {
  std::string lower, upper;
  static constexpr auto jsonFields = std::make_tuple(field("name", &Twin::lower), field("NAME", &Twin::upper));
};

struct Credential {
  std::string addr, clientId, clientSecret;
  static constexpr auto jsonFields =
      std::make_tuple(field("addr", &Credential::addr, omitEmpty), field("client_id", &Credential::clientId),
                      field("client_secret", &Credential::clientSecret));
};

using ::cv::test::kSecond;

// Gives every field a value other than its default, so a field lost in either direction shows up
// in the text or in the comparison.
Sample fullSample() {
  Sample s;
  s.text = "t\u00e9xt";
  s.flag = true;
  s.count = -42;
  // The largest value a uint8_t holds.
  s.small = 255;
  s.ratio = 0.25;
  // The text and the list below are present but empty, the case a decoder could easily confuse
  // with absent.
  s.maybe = "";
  s.list = std::vector<std::string>{};
  s.plain = {"a", "b"};
  // Listed out of order on purpose of the check: the map sorts them, so "a" is expected first in
  // the text.
  s.counts = {{"b", 2}, {"a", 1}};
  s.settings = {40, "app", {"X"}, {{"k", "v"}}};
  s.extra = Settings{};
  // Half a second past the whole second comes out as "2026-12-16T18:00:00.5Z", with no trailing
  // zeros in the fraction.
  s.at = 1797444000 * kSecond + 500'000'000;
  s.expires = 1797444000 * kSecond;
  s.every = 90 * kSecond;
  // One nanosecond is the smallest step, and needs all nine digits: 00:00:00.000000001Z.
  s.times = {0, 1};
  // The keys come in as b, a and go out as a, b. The round trip still compares equal, because
  // Boost.JSON compares objects without regard to key order.
  s.raw = boost::json::parse(R"({"b":[1,2.5,"x",null],"a":true})");
  return s;
}

TEST(JsonEncode, Records) {
  struct Case {
    // Holds finished text, since each row encodes a different type and one struct could not hold
    // them all.
    std::string got;
    const char* want;
  };
  // A default Sample shows which options drop a key and which write null: list and plain are null,
  // while extra, expires_at, times and raw vanish. The last row is the largest uint64_t, which
  // would not survive a detour through a signed integer or a double.
  const Case cases[] = {
      {encode(Rule{{"secrets:read"}, {}, {}, {}}), R"({"actions":["secrets:read"]})"},
      {encode(Rule{{"*"}, {"app"}, {"prod", "dev"}, {"/"}}),
       R"({"actions":["*"],"projects":["app"],"envs":["prod","dev"],"paths":["/"]})"},
      {encode(Rule{}), R"({"actions":[]})"},
      {encode(Role{"admin", true, {Rule{{"*"}, {}, {}, {}}}}),
       R"({"name":"admin","builtin":true,"rules":[{"actions":["*"]}]})"},
      {encode(Settings{}), "{}"},
      {encode(Sample{}),
       R"({"text":"","flag":false,"count":0,"small":0,"ratio":0,"maybe":null,"list":null,"plain":null,)"
       R"("counts":{},"settings":{},"at":"1970-01-01T00:00:00Z","every":"0s"})"},
      {encode(fullSample()),
       "{\"text\":\"t\u00e9xt\",\"flag\":true,\"count\":-42,\"small\":255,\"ratio\":0.25,\"maybe\":\"\","
       R"("list":[],"plain":["a","b"],"counts":{"a":1,"b":2},)"
       R"("settings":{"length":40,"role":"app","exclude":["X"],"labels":{"k":"v"}},"extra":{},)"
       R"("at":"2026-12-16T18:00:00.5Z","expires_at":"2026-12-16T18:00:00Z","every":"1m30s",)"
       R"("times":["1970-01-01T00:00:00Z","1970-01-01T00:00:00.000000001Z"],)"
       R"("raw":{"a":true,"b":[1,2.5,"x",null]}})"},
      // Whole answers of every shape.
      {encode(std::vector<Rule>{}), "[]"},
      {encode(std::optional<std::vector<Rule>>{}), "null"},
      {encode(std::map<std::string, bool>{{"ok", true}}), R"({"ok":true})"},
      {encode(std::map<std::string, std::string>{{"error", "not found"}, {"code", "x"}}),
       R"({"code":"x","error":"not found"})"},
      {encode(std::string("a")), R"("a")"},
      {encode(int64_t{-7}), "-7"},
      {encode(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// One field of each kind, all omitted when empty.
struct Omit {
  std::string s;
  bool b = false;
  int i = 0;
  double d = 0;
  std::vector<int> v;
  std::map<std::string, int> m;
  std::optional<std::string> o;
  // Empty both when absent and when it holds an empty list. An optional text differs: once present
  // it is written, even as "".
  std::optional<std::vector<int>> ov;
  boost::json::value raw;
  Rule r;  // records are never left out
  static constexpr auto jsonFields =
      std::make_tuple(field("s", &Omit::s, omitEmpty), field("b", &Omit::b, omitEmpty),
                      field("i", &Omit::i, omitEmpty), field("d", &Omit::d, omitEmpty),
                      field("v", &Omit::v, omitEmpty), field("m", &Omit::m, omitEmpty),
                      field("o", &Omit::o, omitEmpty), field("ov", &Omit::ov, omitEmpty),
                      field("raw", &Omit::raw, omitEmpty), field("r", &Omit::r, omitEmpty));
};

TEST(JsonEncode, OmitEmptyLeavesOutEachKindOfEmpty) {
  // Each empty value is left out; the same value made non-empty is written.
  EXPECT_EQ(encode(Omit{}), R"({"r":{"actions":[]}})");
  // Without omitEmpty the same value is written as [], as Sample's list shows.
  const Omit presentButEmpty{.ov = std::vector<int>{}};  // still left out
  EXPECT_EQ(encode(presentButEmpty), R"({"r":{"actions":[]}})");

  Omit full;
  full.s = "x";
  full.b = true;
  full.i = -1;
  full.d = 0.5;
  // Emptiness is judged on the container, not on what it holds: a list with a single 0, or a map
  // from "" to 0, has one element and is written.
  full.v = {0};
  full.m = {{"", 0}};
  full.o = "";  // present: written even though it is empty text
  full.ov = std::vector<int>{0};
  // Only null counts as empty for a raw value, so false is written, unlike the plain bool field.
  full.raw = false;
  EXPECT_EQ(encode(full),
            R"({"s":"x","b":true,"i":-1,"d":0.5,"v":[0],"m":{"":0},"o":"","ov":[0],"raw":false,"r":{"actions":[]}})");
}

TEST(JsonEncode, Escapes) {
  struct Case {
    // A std::string and not a char pointer, because one row holds a NUL byte and needs its
    // explicit length of 5.
    std::string text;
    const char* want;
  };
  const Case cases[] = {
      {"<script>&amp;", R"("\u003cscript\u003e\u0026amp;")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\"\\/", R"("\"\\/")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\0\x01\b\f\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80", "\"\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80\""},
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},       // cut short: one replacement per byte
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.text), c.want) << c.want;
    // A string inside a boost::json::value must give the same text as a std::string, bad bytes
    // included.
    EXPECT_EQ(encodeValue(boost::json::string(c.text)), c.want) << c.want;
  }
  // Keys are escaped the same way.
  EXPECT_EQ(encode(std::map<std::string, int>{{"<&>", 1}}), R"({"\u003c\u0026\u003e":1})");
}

TEST(JsonEncode, Numbers) {
  struct Case {
    double value;
    const char* want;
  };
  // The rows sit on both sides of the switch to exponents: 1e20 is written out in full but 1e21 is
  // not, and 0.000001 stays plain while 1e-7 does not. JSON has no NaN or infinity, so both become
  // null.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {123456789.125, "123456789.125"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.25e-10, "1.25e-10"},
      {5e-324, "5e-324"},
      {std::nan(""), "null"},
      {INFINITY, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode(c.value), c.want) << c.want;
  // A float is written with the shortest digits that identify it as a float. Widened to double
  // first, 0.1f would come out as 0.10000000149011612.
  EXPECT_EQ(encode(1e-7f), "1e-7");
  EXPECT_EQ(encode(0.1f), "0.1");
}

// What encoding writes reads back to the same number, the sign of a zero
// included; an integer field still takes "-0" as 0.
TEST(JsonDecode, NumbersReadBackAsWritten) {
  for (const double value : {0.0, -0.0, 1.0, -2.5, 0.1, 1e21, 1.25e-10, 5e-324, -1.5e300}) {
    const std::string text = encode(value);
    const auto back = decode<double>(text);
    // Stops the test here, as the lines below dereference the result.
    ASSERT_TRUE(back) << text;
    // The sign needs its own check because -0.0 == 0.0 is true, so the comparison below would miss
    // a lost sign.
    EXPECT_EQ(std::signbit(*back), std::signbit(value)) << text;
    EXPECT_EQ(*back, value) << text;
    // The second way in: the number has already been parsed by Boost.JSON, and decodeValue only
    // converts it.
    const auto viaValue = decodeValue<double>(boost::json::parse(text));
    ASSERT_TRUE(viaValue) << text;
    EXPECT_EQ(*viaValue, value) << text;
  }
  // The fallback is 1, so a refusal fails the test instead of passing for the expected 0.
  EXPECT_EQ(decode<int>("-0").value_or(1), 0);
  // Texts that Boost.JSON alone reads one unit in the last place off.
  for (const char* text : {"-9.999999999999999e+91", "-99999999999999999999999999999999999999999999999999999999999999999999"
                                                     "999999999999999999999999999520"}) {
    const auto back = decode<double>(text);
    ASSERT_TRUE(back) << text;
    // strtod serves as the reference for the nearest double, and the comparison is exact, with no
    // tolerance.
    EXPECT_EQ(*back, std::strtod(text, nullptr)) << text;
    EXPECT_EQ(decode<double>(encode(*back)).value_or(0), *back) << text;
  }
}

// A number past the double range (the parser makes it infinite) does not
// fit, as an integer past its type does not; it used to come back as an
// infinity that encoding then wrote as null.
TEST(JsonDecode, NumbersPastTheDoubleRangeAreRefused) {
  using test::errorText;
  // The limit in the message is rounded; the largest double is about 1.797e308.
  EXPECT_EQ(errorText(decode<double>("1.5e600")), "json: value beyond 1.8e+308 does not fit");
  EXPECT_EQ(errorText(decode<double>("-1e400")), "json: value beyond -1.8e+308 does not fit");
  // An error inside a container ends with the path to the value, here the map key.
  EXPECT_EQ(errorText(decode<std::map<std::string, double>>(R"({"x":1e309})")),
            R"(json: value beyond 1.8e+308 does not fit at "x")");
  // The same double limit is reported for a float, as this number is already infinite before it is
  // narrowed.
  EXPECT_EQ(errorText(decode<float>("1e309")), "json: value beyond 1.8e+308 does not fit");
  // Large but in range, so it shows that the check does not refuse too early.
  EXPECT_EQ(decode<double>("1e308").value_or(0), 1e308);
}

TEST(JsonEncode, ValueKeysSortedAtEveryLevel) {
  // Keys sort by their bytes, not alphabetically: "B" (0x42) comes before "a" (0x61), "a" before
  // "aa", and "é" (first byte 0xC3) after "z". Objects inside lists are sorted too, while the
  // order of list elements is kept.
  const auto value = boost::json::parse(R"({"z":1,"B":2,"a":{"y":[{"d":1,"c":2}],"b":null},"\u00e9":3,"aa":4})");
  EXPECT_EQ(encodeValue(value), "{\"B\":2,\"a\":{\"b\":null,\"y\":[{\"c\":2,\"d\":1}]},\"aa\":4,\"z\":1,\"\u00e9\":3}");
  // A std::map already iterates in byte order, so both kinds of object end up with the same key
  // order.
  EXPECT_EQ(encode(std::map<std::string, int>{{"b", 1}, {"a", 2}, {"B", 3}, {"\u00e9", 4}, {"aa", 5}}),
            "{\"B\":3,\"a\":2,\"aa\":5,\"b\":1,\"\u00e9\":4}");
}

TEST(JsonEncode, Indented) {
  // An empty addr is dropped before indenting, so it leaves no blank line or stray comma.
  EXPECT_EQ(encodeIndented(Credential{"", "cred_1", "cvs_x"}),
            "{\n  \"client_id\": \"cred_1\",\n  \"client_secret\": \"cvs_x\"\n}");
  // Each level adds two spaces. A list with elements takes one line for each, but an empty one
  // stays as [] on its key's line.
  EXPECT_EQ(encodeIndented(Role{"r", false, {Rule{{"a", "b"}, {}, {}, {}}, Rule{}}}),
            "{\n"
            "  \"name\": \"r\",\n"
            "  \"builtin\": false,\n"
            "  \"rules\": [\n"
            "    {\n"
            "      \"actions\": [\n"
            "        \"a\",\n"
            "        \"b\"\n"
            "      ]\n"
            "    },\n"
            "    {\n"
            "      \"actions\": []\n"
            "    }\n"
            "  ]\n"
            "}");
  // Brackets, commas and colons inside strings are text.
  EXPECT_EQ(indentJSON(R"({"a\"{[,:":"]},","e":{}})", "\t"), "{\n\t\"a\\\"{[,:\": \"]},\",\n\t\"e\": {}\n}");
}

TEST(JsonDecode, RoundTrip) {
  const Sample sample = fullSample();
  auto back = decode<Sample>(encode(sample));
  ASSERT_TRUE(back) << back.error().message;
  // Compares the members, which catches a difference that encoding might hide; the next line then
  // compares the text.
  EXPECT_EQ(*back, sample);
  EXPECT_EQ(encode(*back), encode(sample));

  // A list at the top level, with records nested two deep and a second role whose rules are empty.
  const std::vector<Role> roles = {Role{"a", true, {Rule{{"x"}, {"p"}, {}, {"/db/*"}}}}, Role{"b", false, {}}};
  auto rolesBack = decode<std::vector<Role>>(encode(roles));
  ASSERT_TRUE(rolesBack) << rolesBack.error().message;
  EXPECT_EQ(*rolesBack, roles);
}

TEST(JsonDecode, Accepted) {
  struct Case {
    const char* text;
    // A std::string, since the rows are joined from pieces at run time.
    std::string reencoded;  // encode of the decoded Sample, less the fields that stay default
  };
  // Together, head and tail are the encoding of a default Sample, cut just before "counts". A row
  // that changes an early field spells out its own front part and reuses tail.
  const std::string tail = R"("counts":{},"settings":{},"at":"1970-01-01T00:00:00Z","every":"0s"})";
  const std::string head = R"({"text":"","flag":false,"count":0,"small":0,"ratio":0,"maybe":null,"list":null,"plain":null,)";
  // Two rows cut the shared pieces: one keeps head only up to "ratio", the other drops the closing
  // brace of tail to append "raw". An empty expires_at reads as zero and is therefore left out
  // again. The duration 1h30m returns as 1h30m0s, so equal values need not keep their spelling.
  const Case cases[] = {
      // Keys match without regard to case.
      {R"({"TEXT":"a","Flag":true,"cOuNt":3})",
       R"({"text":"a","flag":true,"count":3,"small":0,"ratio":0,"maybe":null,"list":null,"plain":null,)" + tail},
      // The Kelvin sign folds to k, the long s to s.
      {"{\"\xc5\xbf" "mall\":1}",
       R"({"text":"","flag":false,"count":0,"small":1,"ratio":0,"maybe":null,"list":null,"plain":null,)" + tail},
      // null leaves fields at their defaults.
      {R"({"text":null,"flag":null,"count":null,"maybe":null,"list":null,"plain":null,"settings":null,"at":null})",
       head + tail},
      {"null", head + tail},
      {"{}", head + tail},
      {" {}\n\t ", head + tail},
      // Present-but-empty is kept apart from absent.
      {R"({"maybe":"","list":[]})",
       R"({"text":"","flag":false,"count":0,"small":0,"ratio":0,"maybe":"","list":[],"plain":null,)" + tail},
      // Integers in floating-point fields; -0 as an integer.
      {R"({"ratio":2,"count":-0})", head.substr(0, head.find("\"ratio\"")) +
                                        R"("ratio":2,"maybe":null,"list":null,"plain":null,)" + tail},
      // The last of repeated keys wins, also across case.
      {R"({"text":"a","TEXT":"b","text":"c"})",
       R"({"text":"c","flag":false,"count":0,"small":0,"ratio":0,"maybe":null,"list":null,"plain":null,)" + tail},
      // Times with offsets and durations read back as their values.
      {R"({"at":"2026-12-16T19:00:00.5+01:00","expires_at":"","every":"1h30m","times":["1970-01-01T01:00:00+01:00"]})",
       head + R"("counts":{},"settings":{},"at":"2026-12-16T18:00:00.5Z","every":"1h30m0s",)"
              R"("times":["1970-01-01T00:00:00Z"]})"},
      // Raw values pass through.
      {R"({"raw":{"z":[{"b":1,"a":2}],"k":"v"}})", head + tail.substr(0, tail.size() - 1) +
                                                       R"(,"raw":{"k":"v","z":[{"a":2,"b":1}]}})"},
  };
  for (const auto& c : cases) {
    auto got = decode<Sample>(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().message;
    // Comparing text checks every field at once, including those the input did not mention.
    EXPECT_EQ(encode(*got), c.reencoded) << c.text;
  }
}

TEST(JsonDecode, ExactKeyMatchWins) {
  struct Case {
    const char* text;
    const char* lower;
    const char* upper;
  };
  // In the last row each key finds its own field, though the input order is the reverse of the
  // declared one. "Name" matches neither exactly and so falls to lower, declared first.
  const Case cases[] = {
      {R"({"NAME":"x"})", "", "x"},
      {R"({"name":"x"})", "x", ""},
      {R"({"Name":"x"})", "x", ""},  // no exact match: the first declared
      {R"({"NAME":"b","name":"a"})", "a", "b"},
  };
  for (const auto& c : cases) {
    auto got = decode<Twin>(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().message;
    EXPECT_EQ(got->lower, c.lower) << c.text;
    EXPECT_EQ(got->upper, c.upper) << c.text;
  }
}

TEST(JsonDecode, Refused) {
  struct Case {
    const char* text;
    // Only the start of the message, so rows whose ending varies, such as an offset or the reason
    // a time did not parse, can stop early.
    const char* error;
  };
  // Integers are judged by how they are written: 1e3 and 1.0 are refused although their values are
  // whole. 9223372036854775808 is 2^63, one past int64_t, and is named in the message;
  // 18446744073709551616 is 2^64, past uint64_t as well, and is reported only as a number. Of
  // repeated keys the last wins, but each one is still checked, so a bad first "count" fails the
  // decode. Paths join keys with dots and list positions, counted from zero, with brackets.
  const Case cases[] = {
      // Undeclared keys, at every level.
      {R"({"nope":1})", R"(json: unknown field "nope")"},
      {R"({"text":"a","Text2":1})", R"(json: unknown field "Text2")"},
      {R"({"settings":{"length":1,"x":1}})", R"(json: unknown field "x" in "settings")"},
      {R"({"extra":{"role":"r","Rol":""}})", R"(json: unknown field "Rol" in "extra")"},
      {"{\"te\xcc\x81xt\":1}", "json: unknown field \"te\xcc\x81xt\""},
      // Not exactly one value.
      {"", "json: unexpected end of JSON input"},
      {"  ", "json: unexpected end of JSON input"},
      {"{", "json: unexpected end of JSON input"},
      {R"({"text":"a"} {})", "json: invalid character \"{\" after top-level value"},
      {R"({}x)", "json: invalid character \"x\" after top-level value"},
      {R"({}})", "json: invalid character \"}\" after top-level value"},
      {R"({"text":})", "json: malformed JSON"},
      {R"({"text":"a",})", "json: malformed JSON"},
      {R"({'text':"a"})", "json: malformed JSON"},
      {R"({"text":"\ud800"})", "json: malformed JSON"},
      // Text that is not UTF-8 is refused, never repaired, in values and keys alike.
      {"{\"text\":\"a\xff\"}", "json: a string near offset"},
      {"{\"text\":\"\xe2\x82\"}", "json: a string near offset"},          // cut short
      {"{\"text\":\"\xed\xa0\x80\"}", "json: a string near offset"},      // an encoded surrogate
      {"{\"text\":\"\xc0\xaf\"}", "json: a string near offset"},          // overlong
      {"{\"plain\":[\"ok\",\"\x80\"]}", "json: a string near offset"},
      {"{\"te\xffxt\":1}", "json: a string near offset"},
      // Values of the wrong type.
      {"[]", "json: cannot decode array into an object"},
      {R"("text")", "json: cannot decode string into an object"},
      {R"({"text":1})", R"(json: cannot decode number into a string at "text")"},
      {R"({"flag":"true"})", R"(json: cannot decode string into a boolean at "flag")"},
      {R"({"flag":1})", R"(json: cannot decode number into a boolean at "flag")"},
      {R"({"count":"1"})", R"(json: cannot decode string into an integer at "count")"},
      {R"({"count":"1","count":1})", R"(json: cannot decode string into an integer at "count")"},
      {R"({"count":1.5})", R"(json: cannot decode number into an integer at "count")"},
      {R"({"count":1e3})", R"(json: cannot decode number into an integer at "count")"},
      {R"({"count":1.0})", R"(json: cannot decode number into an integer at "count")"},
      {R"({"ratio":"0.5"})", R"(json: cannot decode string into a number at "ratio")"},
      {R"({"plain":"a"})", R"(json: cannot decode string into a list at "plain")"},
      {R"({"plain":["a",1]})", R"(json: cannot decode number into a string at "plain[1]")"},
      {R"({"counts":[]})", R"(json: cannot decode array into an object at "counts")"},
      {R"({"counts":{"a":"1"}})", R"(json: cannot decode string into an integer at "counts.a")"},
      {R"({"settings":{"exclude":[true]}})", R"(json: cannot decode boolean into a string at "settings.exclude[0]")"},
      {R"({"at":12})", R"(json: cannot decode number into an RFC 3339 time string at "at")"},
      {R"({"every":900})", R"(json: cannot decode number into a duration string at "every")"},
      // Numbers that do not fit, texts that do not read.
      {R"({"small":256})", R"(json: value 256 does not fit at "small")"},
      {R"({"small":-1})", R"(json: value -1 does not fit at "small")"},
      {R"({"count":9223372036854775808})", R"(json: value 9223372036854775808 does not fit at "count")"},
      {R"({"count":18446744073709551616})", R"(json: cannot decode number into an integer at "count")"},
      {R"({"at":"2026-12-16"})", R"(json: parsing time "2026-12-16": )"},
      {R"({"times":["2026-12-16T18:00:00Z","now"]})", R"(json: parsing time "now": )"},
      {R"({"every":"1d"})", R"(json: time: unknown unit "d" in duration "1d" at "every")"},
  };
  for (const auto& c : cases) {
    auto got = decode<Sample>(c.text);
    // A row that is wrongly accepted has no error to read, so the test must stop here.
    ASSERT_FALSE(got) << c.text;
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(got.error().message.rfind(c.error, 0), 0u) << c.text << " gave: " << got.error().message;
    EXPECT_TRUE(got.error().is(ErrorKind::Internal));
  }
  // Unknown keys inside a list of records name the element.
  auto roles = decode<std::vector<Role>>(R"([{"name":"a"},{"name":"b","rules":[{"actions":[],"bogus":1}]}])");
  ASSERT_FALSE(roles);
  // With a list at the top the path starts at the index: the second role, then its first rule.
  EXPECT_EQ(roles.error().message, R"(json: unknown field "bogus" in "[1].rules[0]")");
}

TEST(JsonDecode, LenientOptions) {
  // Each set of options relaxes one rule and keeps the other strict, so the rows show that the two
  // switches are independent.
  const DecodeOptions lenient{.allowUnknownKeys = true, .allowTrailingData = false};
  const DecodeOptions firstValue{.allowUnknownKeys = false, .allowTrailingData = true};
  struct Case {
    const char* text;
    DecodeOptions options;
    bool accepted;
  };
  // In the fourth row the second object has a wrong type for actions, yet the decode succeeds,
  // because only the first value is decoded.
  const Case cases[] = {
      {R"({"actions":["a"],"extra":{"deep":[1]}})", lenient, true},
      {R"({"actions":["a"]} trailing)", lenient, false},
      {R"({"actions":["a"]} trailing)", firstValue, true},
      {R"({"actions":["a"]}{"actions":1})", firstValue, true},
      {R"({"actions":["a"],"extra":1})", firstValue, false},
      {R"({"actions":1})", lenient, false},  // types are still checked
  };
  for (const auto& c : cases) {
    auto got = decode<Rule>(c.text, c.options);
    EXPECT_EQ(got.has_value(), c.accepted) << c.text;
    if (got) {
      EXPECT_EQ(got->actions, std::vector<std::string>{"a"}) << c.text;
    }
  }
}

TEST(JsonDecode, FromParsedValue) {
  // decodeValue starts from a parsed value and applies the same rules as decode: keys match
  // without regard to case, and undeclared ones are refused.
  auto rule = decodeValue<Rule>(boost::json::parse(R"({"Actions":["a"],"paths":["/"]})"));
  ASSERT_TRUE(rule) << rule.error().message;
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ(*rule, (Rule{{"a"}, {}, {}, {"/"}}));
  auto refused = decodeValue<Rule>(boost::json::parse(R"({"actions":[],"verbs":[]})"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, R"(json: unknown field "verbs")");
}

TEST(JsonParse, DepthAndValues) {
  // Far deeper than the 32 levels Boost.JSON allows by default, so this passes only if parse
  // raises that limit.
  std::string deep(5000, '[');
  deep += std::string(5000, ']');
  auto value = parse(deep);
  ASSERT_TRUE(value) << value.error().message;
  EXPECT_EQ(encodeValue(*value), deep);

  // One level past 10000 is refused, so nesting is still bounded and hostile depth ends in an
  // error.
  std::string tooDeep(10001, '[');
  tooDeep += std::string(10001, ']');
  EXPECT_FALSE(parse(tooDeep));

  // Decoding to a raw value accepts any JSON and checks no fields; 3.5 stays a fraction and -2 an
  // integer.
  auto anything = decode<boost::json::value>(R"({"b":[1,-2,3.5,true,null,"s"],"a":{}})");
  ASSERT_TRUE(anything);
  EXPECT_EQ(encodeValue(*anything), R"({"a":{},"b":[1,-2,3.5,true,null,"s"]})");
}

}  // namespace
}  // namespace cv::json
