// decode on thousands of mutated bodies from a fixed seed, into a nested
// record: it never crashes, every refusal is the one fixed answer, and
// whatever it accepts encodes to JSON that decodes to the same value.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "api/server.h"
#include "json/json.h"

namespace cv::api {
namespace {

struct Inner {
  std::string name;
  int32_t count = 0;
  std::optional<bool> flag;
  std::vector<std::string> tags;
  static constexpr auto jsonFields =
      std::make_tuple(json::field("name", &Inner::name), json::field("count", &Inner::count),
                      json::field("flag", &Inner::flag), json::field("tags", &Inner::tags));
};

struct Outer {
  std::string id;
  Inner inner;
  std::vector<Inner> items;
  std::map<std::string, int64_t> limits;
  std::optional<double> ratio;
  int64_t when = 0;
  int64_t ttl = 0;
  static constexpr auto jsonFields = std::make_tuple(
      json::field("id", &Outer::id), json::field("inner", &Outer::inner), json::field("items", &Outer::items),
      json::field("limits", &Outer::limits), json::field("ratio", &Outer::ratio),
      json::field("when", &Outer::when, json::asTime), json::field("ttl", &Outer::ttl, json::asDuration));
};

const std::string kRefusal = "invalid request: body is not the expected JSON";

Result<Outer> decodeBody(std::string body, bool tooLarge = false) {
  http::Request request{boost::beast::http::verb::post, "/v1/x", 11};
  request.body() = std::move(body);
  const http::Connection connection{.peer = "127.0.0.1:1", .bodyTooLarge = tooLarge};
  const Call call{request, connection, "/v1/x", "", {}};
  return decode<Outer>(call);
}

const std::vector<std::string> kSeeds = {
    R"({"id":"a","inner":{"name":"n","count":3,"flag":true,"tags":["x","y"]}})",
    R"({"ID":"b","items":[{"name":"p"},{"count":-7,"tags":[]}],"limits":{"reads":10,"writes":0}})",
    R"({"ratio":0.25,"when":"2026-12-16T18:00:00Z","ttl":"15m","inner":{"flag":null}} trailing)",
    R"({"id":"\u00e9\n\"q\"","limits":{},"items":null,"ratio":1e300,"ttl":"8h"})",
    R"({})",
};

// Bytes and pieces that steer a mutation toward the parser's edges.
const std::vector<std::string> kPieces = {
    "{",  "}",     "[",     "]",     ",",          ":",      "\"",         "\\",   "\\u",      "\\ud800",
    "null", "true", "false", "-",   "1e999",      "0x10",   "99999999999", "1.5",  "\"extra\":1", "{\"x\":[]}",
    "\xff", "\xc3", "\x00",  " ",   "\"2026-13-40T00:00:00Z\"", "\"-5s\"", "[[[[[[[[[[", "]]]]]]]]]]",
};

std::string mutate(std::string text, std::mt19937_64& rng) {
  auto pick = [&](std::size_t n) { return n == 0 ? std::size_t{0} : static_cast<std::size_t>(rng() % n); };
  const int steps = 1 + static_cast<int>(rng() % 4);
  for (int s = 0; s < steps; ++s) {
    const std::size_t at = pick(text.size() + 1);
    switch (rng() % 6) {
      case 0:  // flip a byte
        if (!text.empty()) text[pick(text.size())] ^= static_cast<char>(1u << (rng() % 8));
        break;
      case 1:  // drop a span
        text.erase(at, pick(8) + 1);
        break;
      case 2:  // insert a piece
        text.insert(at, kPieces[pick(kPieces.size())]);
        break;
      case 3:  // duplicate a span
        if (at < text.size()) text.insert(at, text.substr(at, pick(16) + 1));
        break;
      case 4:  // cut the end
        text.resize(at);
        break;
      default:  // a random byte
        text.insert(at, 1, static_cast<char>(rng()));
        break;
    }
  }
  return text;
}

TEST(DecodeRobustness, SeedsDecode) {
  for (const std::string& seed : kSeeds) {
    SCOPED_TRACE(seed);
    EXPECT_TRUE(decodeBody(seed).has_value());
  }
  const auto first = decodeBody(kSeeds[0]);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->inner.tags, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(first->inner.count, 3);
}

TEST(DecodeRobustness, MutatedBodiesAreDecodedOrRefusedWithTheFixedAnswer) {
  std::mt19937_64 rng(20261220);
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string body = mutate(kSeeds[rng() % kSeeds.size()], rng);
    const auto value = decodeBody(body);
    if (!value) {
      ASSERT_EQ(value.error().kind, ErrorKind::InvalidRequest) << body;
      ASSERT_EQ(value.error().message, kRefusal) << body;
      continue;
    }
    ++accepted;
    // What was accepted survives its own encoding unchanged. The parser
    // reads numbers with an exponent to within an ulp, not always to the
    // nearest double, so the ratio is compared apart.
    const std::string once = json::encode(*value);
    auto back = decodeBody(once);
    ASSERT_TRUE(back) << body << "\n" << once;
    // A number beyond the double range reads as infinity, which is written
    // as null.
    const bool finite = value->ratio && std::isfinite(*value->ratio);
    ASSERT_EQ(back->ratio.has_value(), finite) << body;
    if (value->ratio && !finite) {
      back->ratio = value->ratio;
    } else if (value->ratio) {
      ASSERT_DOUBLE_EQ(*back->ratio, *value->ratio) << body;
      back->ratio = value->ratio;
    }
    ASSERT_EQ(json::encode(*back), once) << body;
  }
  // The mutations must reach both sides of the decoder to mean anything.
  EXPECT_GT(accepted, 0);
  EXPECT_LT(accepted, 20000);
}

TEST(DecodeRobustness, OversizedAndDeepBodiesAreRefused) {
  const std::string nested = R"({"items":[)" + std::string(20000, '[') + std::string(20000, ']') + "]}";
  const std::string huge = R"({"id":")" + std::string(http::kBodyLimit, 'a') + "\"}";
  const std::pair<std::string, bool> cases[] = {
      {kSeeds[0], true},  // the transport flagged the body
      {huge, false},      // over the limit by its own size
      {nested, false},    // nesting beyond the bound
      {"", false},
  };
  for (const auto& [body, tooLarge] : cases) {
    SCOPED_TRACE(body.substr(0, 40));
    const auto value = decodeBody(body, tooLarge);
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().message, kRefusal);
  }
}

}  // namespace
}  // namespace cv::api
