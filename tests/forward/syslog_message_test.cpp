// The RFC 5424 form of audit entries and its octet-counted frame.
#include <gtest/gtest.h>

#include "vault/forward/syslog_message.h"

namespace cv::vault::forward {
namespace {

// Tables of inputs and exact expected text pin down how an audit entry turns into a syslog line.
// The priority, timestamp and escaping functions are checked alone first. Whole messages follow,
// built by SyslogFormat from an origin and the entry of sample(), and last the length prefix
// around one. The full-message test spells out each value of sample(), so the two must change
// together.
TEST(SyslogMessage, PriorityIsTheAuditFacilityWithTheOutcomesSeverity) {
  // Facility times 8 plus severity: "denied" gives 13 * 8 + 4 = 108, the <108> that opens the full
  // message below. An empty outcome ranks with "error".
  const std::pair<std::string_view, int> cases[] = {
      {"ok", 13 * 8 + 6}, {"denied", 13 * 8 + 4}, {"error", 13 * 8 + 5}, {"", 13 * 8 + 5}};
  for (const auto& [outcome, pri] : cases) EXPECT_EQ(syslogPriority(outcome), pri) << outcome;
}

TEST(SyslogMessage, TimestampIsUTCToTheMicrosecond) {
  // Digits below a microsecond round toward the past, not toward zero: -1 ns lands in the last
  // microsecond of 1969, where plain truncating division would give the epoch itself.
  const std::pair<int64_t, std::string_view> cases[] = {
      {0, "1970-01-01T00:00:00.000000Z"},
      {1'715'000'000'123'456'789, "2024-05-06T12:53:20.123456Z"},
      {951'782'400'000'000'999, "2000-02-29T00:00:00.000000Z"},
      {-1, "1969-12-31T23:59:59.999999Z"},
  };
  for (const auto& [nanos, text] : cases) EXPECT_EQ(syslogTimestamp(nanos), text) << nanos;
}

TEST(SyslogMessage, ParamValuesEscapeQuoteBackslashAndBracket) {
  // An opening bracket and UTF-8 text pass unchanged; in the fifth row all three characters need a
  // backslash, so three become six.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain text", "plain text"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"C:\\dir\\", "C:\\\\dir\\\\"},
      {"[x=y]", "[x=y\\]"},
      {"\\]\"", "\\\\\\]\\\""},
      {"caf\u00e9 \u2603", "caf\u00e9 \u2603"},
      {"", ""},
  };
  for (const auto& [text, escaped] : cases) EXPECT_EQ(paramValue(text), escaped) << text;
}

Entry sample() {
  return Entry{.seq = 42,
               .time = 1'715'000'000'123'456'789,
               .actor = "admin",
               .action = "secrets:write",
               .resource = "demo/dev/K\"E]Y",
               .ip = "127.0.0.1",
               .outcome = "denied",
               .detail = "path=\\x ]",
               .hash = "ab01"};
}

TEST(SyslogMessage, MessageCarriesEveryFieldInStructuredData) {
  const SyslogFormat format(SyslogOrigin{.hostname = "vault-1.example", .procID = "4711"});
  // Only the quoted parameters are escaped; the free text after the closing bracket repeats the
  // resource raw, as K"E]Y.
  EXPECT_EQ(format.message(sample()),
            "<108>1 2024-05-06T12:53:20.123456Z vault-1.example cindervale 4711 secrets:write [cindervale@32473"
            " seq=\"42\" time_unix_nano=\"1715000000123456789\" actor=\"admin\" action=\"secrets:write\""
            " resource=\"demo/dev/K\\\"E\\]Y\" ip=\"127.0.0.1\" outcome=\"denied\" detail=\"path=\\\\x \\]\""
            " hash=\"ab01\"] admin secrets:write demo/dev/K\"E]Y denied");
}

TEST(SyslogMessage, HeaderFieldsThatCannotBeSentAreNil) {
  struct Case {
    SyslogOrigin origin;
    std::string action;
    std::string_view header;
  };
  // The long values are one past RFC 5424's limits of 255 characters for a hostname and 32 for a
  // message ID. A "-" holds the place of a refused value, so later fields keep their position.
  const Case cases[] = {
      {{.hostname = "", .procID = "1"}, "a:b", " - cindervale 1 a:b "},
      {{.hostname = "two words", .procID = "1"}, "a:b", " - cindervale 1 a:b "},
      {{.hostname = std::string(256, 'h'), .procID = "1"}, "a:b", " - cindervale 1 a:b "},
      {{.hostname = "h", .procID = ""}, "a:b", " h cindervale - a:b "},
      {{.hostname = "h", .procID = "1"}, "an action", " h cindervale 1 - "},
      {{.hostname = "h", .procID = "1"}, std::string(33, 'a'), " h cindervale 1 - "},
      {{.hostname = "h\u00e9", .procID = "1"}, "a:b", " - cindervale 1 a:b "},
  };
  for (const Case& c : cases) {
    Entry e = sample();
    e.action = c.action;
    const std::string m = SyslogFormat(c.origin).message(e);
    // The first Z ends the timestamp, as nothing before it holds one.
    const std::string afterTime = m.substr(m.find('Z') + 1);
    EXPECT_TRUE(afterTime.starts_with(c.header)) << m;
  }
}

TEST(SyslogMessage, FrameCountsOctets) {
  const SyslogFormat format(SyslogOrigin{.hostname = "h", .procID = "1"});
  Entry e = sample();
  e.resource = "demo/dev/\u00fcber";  // two octets, one character
  const std::string m = format.message(e);
  // std::string::size() counts bytes, as the prefix must.
  EXPECT_EQ(format.frame(e), std::to_string(m.size()) + " " + m);
}

}  // namespace
}  // namespace cv::vault::forward
