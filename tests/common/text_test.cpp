/*
 * Pins down the exact text and values of the duration, RFC 3339 timestamp and quoting helpers.
 * Times are signed 64-bit nanosecond counts, spans in the duration tests and offsets from the Unix
 * epoch in the timestamp tests. Most tests walk a local table and print the failing row's input or
 * expected text. The two directions are tied together: formatted durations and timestamps are
 * parsed again and must give the same count. The timestamp refusals build their expected message
 * with quoteGo, so a quoting change can fail them too.
 */
#include "common/text.h"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace cv {
namespace {

// Each unit is built from the one before, so a table value such as 90 * sec is already a
// nanosecond count, here 90'000'000'000.
constexpr int64_t ns = 1;
constexpr int64_t us = 1'000 * ns;
constexpr int64_t ms = 1'000 * us;
constexpr int64_t sec = 1'000 * ms;
constexpr int64_t minute = 60 * sec;
constexpr int64_t hour = 60 * minute;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
// The negative side reaches one nanosecond further than kMax, so -kMin does not fit in int64_t.
// Code that negates first and then works on the magnitude needs an unsigned type to handle this
// value.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Below one second the text uses a single unit, the largest that leaves a non-zero whole part.
// From one second up it is split into hours, minutes and seconds, and once a larger unit appears
// the smaller ones stay even when zero: 15 minutes gives "15m0s". Trailing zeros of a fraction are
// dropped and nothing is rounded, so 999'999'999 stays "999.999999ms" and does not become "1s".
TEST(FormatDuration, Table) {
  struct Case {
    int64_t value;
    const char* text;
  };
  const Case cases[] = {
      {0, "0s"},
      {1 * ns, "1ns"},
      {999 * ns, "999ns"},
      {1100 * ns, "1.1\u00b5s"},
      {2200 * us, "2.2ms"},
      {500 * ms, "500ms"},
      {999'999'999, "999.999999ms"},
      {1 * sec, "1s"},
      {1500 * ms, "1.5s"},
      {3300 * ms, "3.3s"},
      {90 * sec, "1m30s"},
      {4 * minute + 5 * sec + 1 * ms, "4m5.001s"},
      {8 * minute + 1 * ns, "8m0.000000001s"},
      {15 * minute, "15m0s"},
      {1 * hour, "1h0m0s"},
      {hour + 2 * minute + 3500 * ms, "1h2m3.5s"},
      {720 * hour, "720h0m0s"},
      {-1500 * ms, "-1.5s"},
      {-1 * ns, "-1ns"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.value), c.text) << c.value;
}

// A text is an optional sign and then number-and-unit terms that are summed, in whatever order:
// "10.5s4m" is 4m10.5s. The sign covers the whole sum, so "-2m3.4s" is -123.4 s. Digits on one
// side of the point are enough, and a bare zero needs no unit.
TEST(ParseDuration, Accepted) {
  struct Case {
    const char* text;
    int64_t value;
  };
  // "0.3333333333333333333h" is sensitive to the arithmetic used: the exact product lies just
  // under 1'200'000'000'000 ns, so plain integer truncation would give one nanosecond less than
  // the 20 minutes expected. The rows for kMin need a magnitude of 2^63, which is accepted only
  // behind a minus sign.
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"0s", 0},
      {"5s", 5 * sec},
      {"+5s", 5 * sec},
      {"-5s", -5 * sec},
      {"1478s", 1478 * sec},
      {"5.0s", 5 * sec},
      {"5.6s", 5 * sec + 600 * ms},
      {"5.s", 5 * sec},
      {".5s", 500 * ms},
      {"1.004s", 1 * sec + 4 * ms},
      {"1.0040s", 1 * sec + 4 * ms},
      {"100.00100s", 100 * sec + 1 * ms},
      {"10ns", 10 * ns},
      {"11us", 11 * us},
      {"12\u00b5s", 12 * us},  // micro sign
      {"12\u03bcs", 12 * us},  // Greek small mu
      {"13ms", 13 * ms},
      {"15m", 15 * minute},
      {"16h", 16 * hour},
      {"2.5h", 2 * hour + 30 * minute},
      {"1.5h", 90 * minute},
      {"3h30m", 3 * hour + 30 * minute},
      {"1h30m", 90 * minute},
      {"720h", 720 * hour},
      {"10.5s4m", 4 * minute + 10 * sec + 500 * ms},
      {"-2m3.4s", -(2 * minute + 3 * sec + 400 * ms)},
      {"1h2m3s4ms5us6ns", hour + 2 * minute + 3 * sec + 4 * ms + 5 * us + 6 * ns},
      {"39h9m14.425s", 39 * hour + 9 * minute + 14 * sec + 425 * ms},
      {"52763797000ns", 52763797000 * ns},
      // Fractions below a nanosecond are truncated.
      {"0.5ns", 0},
      {"1.9ns", 1 * ns},
      {"0.3333333333333333333h", 20 * minute},
      {"9007199254740993ns", 9007199254740993},
      // Long fractions keep the digits that fit and ignore the rest.
      {"0.100000000000000000000h", 6 * minute},
      {"0.830103483285477580700h", 49 * minute + 48 * sec + 372539827 * ns},
      // The ends of the range.
      {"9223372036854775807ns", kMax},
      {"9223372036854775.807us", kMax},
      {"9223372036854ms775us807ns", kMax},
      {"-9223372036854ms775us808ns", kMin},
      {"2562047h47m16.854775807s", kMax},
      {"-9223372036854775808ns", kMin},
      {"-9223372036854775.808us", kMin},
      {"-2562047h47m16.854775808s", kMin},
  };
  for (const auto& c : cases) {
    auto got = parseDuration(c.text);
    // ASSERT leaves the test at the first text that fails to parse, because the next line
    // dereferences the result. A wrong value is only an EXPECT, so the remaining rows still run.
    ASSERT_TRUE(got) << c.text << ": " << got.error().message;
    EXPECT_EQ(*got, c.value) << c.text;
  }
}

// The message tells three failures apart: a malformed or out-of-range text, a number with no unit
// after it, and an unknown unit. The unit is read up to the next digit, which is why "1s " reports
// "s " and "1e1s" reports "e".
TEST(ParseDuration, Refused) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The expected texts are raw strings, so \x85 on the right is four visible characters while on
  // the left it is one byte. Range is checked on single terms as well as on the sum: 2562048h is
  // 9'223'372'800'000'000'000 ns, just above kMax.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"1h3", R"(time: missing unit in duration "1h3")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {" 1s", R"(time: invalid duration " 1s")"},
      {"1s ", R"(time: unknown unit "s " in duration "1s ")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1e1s", R"(time: unknown unit "e" in duration "1e1s")"},
      {"1S", R"(time: unknown unit "S" in duration "1S")"},
      {"--1s", R"(time: invalid duration "--1s")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"\xff" "ff", R"(time: invalid duration "\xffff")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"2562047h47m16.854775808s", R"(time: invalid duration "2562047h47m16.854775808s")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
      {"5000000h5000000h", R"(time: invalid duration "5000000h5000000h")"},
      // Two terms of 2^63 each, whose sum wraps a 64-bit total to 0.
      {"9223372036854775808ns9223372036854775808ns",
       R"(time: invalid duration "9223372036854775808ns9223372036854775808ns")"},
  };
  for (const auto& c : cases) {
    auto got = parseDuration(c.text);
    // The streamed *got is evaluated only when the assertion fails, which is when a value is
    // present.
    ASSERT_FALSE(got) << c.text << " gave " << *got;
    EXPECT_EQ(got.error().message, c.error) << c.text;
    EXPECT_TRUE(got.error().is(ErrorKind::Internal));
  }
}

TEST(ParseDuration, ReadsBackWhatFormatWrites) {
  // The values sit on and beside the points where the format changes unit, such as 999 and 1'000
  // or hour - 1 and hour, and at both ends of the range.
  const int64_t values[] = {0,         1,         999,      1'000,     1'001,    999'999, 1'000'000, 123'456'789,
                            sec,       sec + 1,   59 * sec, 61 * sec,  hour - 1, hour,    25 * hour, 720 * hour,
                            kMax,      kMax - 1,  kMin,     kMin + 1,  -1,       -sec,    -hour - 1};
  for (int64_t v : values) {
    auto back = parseDuration(formatDuration(v));
    ASSERT_TRUE(back) << formatDuration(v);
    EXPECT_EQ(*back, v) << formatDuration(v);
  }
}

// The fraction is printed without trailing zeros, and without a point when it is zero. Times
// before 1970 need the second rounded down so that the fraction stays positive: -1 is second -1
// plus 999'999'999 ns, hence 23:59:59.999999999.
TEST(FormatRFC3339Nano, Table) {
  struct Case {
    int64_t unixNanos;
    const char* text;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1, "1970-01-01T00:00:00.000000001Z"},
      {-1, "1969-12-31T23:59:59.999999999Z"},
      {-1 * sec, "1969-12-31T23:59:59Z"},
      {1797747691 * sec + 123456789, "2026-12-20T06:21:31.123456789Z"},
      {1797747691 * sec + 120 * ms, "2026-12-20T06:21:31.12Z"},
      {951782400 * sec, "2000-02-29T00:00:00Z"},               // a leap day of a year divisible by 400
      {1709251199 * sec + 500 * ms, "2024-02-29T23:59:59.5Z"},  // an ordinary leap year
      {-2203891200 * sec, "1900-03-01T00:00:00Z"},             // 1900 has no 29 February
      {4107542400 * sec, "2100-03-01T00:00:00Z"},              // nor has 2100
      {-310478400 * sec, "1960-02-29T12:00:00Z"},              // a leap day before 1970
      {kMax, "2262-04-11T23:47:16.854775807Z"},
      {kMin, "1677-09-21T00:12:43.145224192Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatRFC3339Nano(c.unixNanos), c.text) << c.unixNanos;
    // The kMin row also guards the order of arithmetic in the parser. Its whole second is
    // -9'223'372'037, which times 10^9 is already below int64_t, and only adding the 145'224'192
    // ns brings it back into range.
    auto back = parseRFC3339(c.text);
    ASSERT_TRUE(back) << c.text << ": " << back.error().message;
    EXPECT_EQ(*back, c.unixNanos) << c.text;
  }
}

// The offset is subtracted from the written time, and that may change the day: 17:59 on the 17th
// at +23:59 is 18:00 on the 16th in UTC.
TEST(ParseRFC3339, Accepted) {
  constexpr int64_t t = 1797444000 * sec;  // 2026-12-16T18:00:00Z
  struct Case {
    const char* text;
    int64_t unixNanos;
  };
  const Case cases[] = {
      {"2026-12-16T18:00:00Z", t},
      {"2026-12-16T19:00:00.5+01:00", t + 500 * ms},
      {"2026-12-16T12:30:00-05:30", t},
      {"2026-12-16T18:00:00+00:00", t},
      {"2026-12-16T18:00:00-00:00", t},
      {"2026-12-16T18:00:00.000000001Z", t + 1},
      {"2026-12-16T18:00:00.123456789999Z", t + 123456789},  // past nine digits: dropped
      {"2026-12-17T17:59:00+23:59", t},
      {"2000-02-29T00:00:00Z", 951782400 * sec},
      {"1969-12-31T23:59:59.999999999Z", -1},
  };
  for (const auto& c : cases) {
    auto got = parseRFC3339(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().message;
    EXPECT_EQ(*got, c.unixNanos) << c.text;
  }
}

// The form is strict: fixed digit counts, capital T and Z, a required zone and nothing before or
// after. Days are checked against the month and year, second 60 is refused, and so are valid dates
// whose nanosecond count leaves int64_t, including one nanosecond past either end.
TEST(ParseRFC3339, Refused) {
  const char* cases[] = {
      "",
      "2026-12-16",
      "2026-12-16T18:00Z",
      "2026-12-16T18:00:00",
      "2026-12-16 18:00:00Z",
      "2026-12-16t18:00:00Z",
      "2026-12-16T18:00:00z",
      "2026-12-16T18:00:00.Z",
      "2026-12-16T18:00:00,5Z",
      "2026-12-16T18:00:00+0100",
      "2026-12-16T18:00:00+01",
      "2026-12-16T18:00:00+24:00",
      "2026-12-16T18:00:00+01:60",
      "2026-12-16T18:00:00ZZ",
      "2026-12-16T18:00:00Z ",
      " 2026-12-16T18:00:00Z",
      "26-12-16T18:00:00Z",
      "+2026-12-16T18:00:00Z",
      "2026-1-16T18:00:00Z",
      "2026-00-16T18:00:00Z",
      "2026-13-16T18:00:00Z",
      "2026-12-00T18:00:00Z",
      "2026-12-32T18:00:00Z",
      "2026-04-31T18:00:00Z",
      "2023-02-29T18:00:00Z",
      "1900-02-29T18:00:00Z",
      "2026-12-16T24:00:00Z",
      "2026-12-16T18:60:00Z",
      "2026-12-16T23:59:60Z",
      "2026-12-16T18:00:0aZ",
      "2262-04-11T23:47:16.854775808Z",
      "1677-09-21T00:12:43.145224191Z",
      "9999-12-31T23:59:59Z",
      "tomorrow",
  };
  for (const char* text : cases) {
    auto got = parseRFC3339(text);
    ASSERT_FALSE(got) << text << " gave " << *got;
    // rfind with position 0 can match only at the start, so it returns 0 for the right prefix and
    // npos otherwise. The reason after the colon is left open.
    EXPECT_EQ(got.error().message.rfind("parsing time " + quoteGo(text) + ": ", 0), 0u) << got.error().message;
  }
}

TEST(QuoteGo, Table) {
  struct Case {
    // A std::string rather than a pointer, because one row holds a NUL byte and passes its length
    // of 5 explicitly.
    std::string text;
    const char* quoted;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c'd", R"("a\"b\\c'd")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x01\x1b\x1f\x7f", 5), R"("\x00\x01\x1b\x1f\x7f")"},
      {"\xff", R"("\xff")"},
      {"\xc0\x80", R"("\xc0\x80")"},          // overlong NUL
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\xe2\x82", R"("\xe2\x82")"},          // cut short
      {"h\xc3\xa9llo \xe6\x97\xa5\xe6\x9c\xac \xe2\x98\xba", "\"h\xc3\xa9llo \xe6\x97\xa5\xe6\x9c\xac \xe2\x98\xba\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // U+1F600, a symbol
      {"e\xcc\x81", "\"e\xcc\x81\""},                // combining acute accent, a mark
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},          // U+FFFD itself is printable
      {"\xc2\xa0", R"("\u00a0")"},                   // no-break space
      {"\xc2\xad", R"("\u00ad")"},                   // soft hyphen, a format character
      {"\xc2\x85", R"("\u0085")"},                   // C1 control
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xee\x80\x80", R"("\ue000")"},             // private use
      {"\xcd\xb8", R"("\u0378")"},                 // unassigned
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},     // language tag
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteGo(c.text), c.quoted) << c.quoted;
}

// An invalid byte counts as one character: with a limit of 3, "\xff\xfe" followed by "ab" keeps
// both bytes and the a. The limit applies before escaping, so an escape is not cut in half, and a
// limit of 0 still yields the two quotes.
TEST(QuoteGoPrefix, CountsCharactersNotBytes) {
  struct Case {
    std::string text;
    std::size_t runes;
    const char* quoted;
  };
  const Case cases[] = {
      {"abcdef", 3, R"("abc")"},
      {"ab", 10, R"("ab")"},
      {"abc", 0, R"("")"},
      {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", 2, "\"\xe6\x97\xa5\xe6\x9c\xac\""},
      {"\xff\xfe" "ab", 3, R"("\xff\xfea")"},
      {"a\n\nb", 3, R"("a\n\n")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteGoPrefix(c.text, c.runes), c.quoted) << c.quoted;
}

// Neighbouring code points are paired so that a range table off by one is noticed, as with 0x377
// and 0x378. The ASCII space is the one space here that counts as printable; 0xA0 and 0x3000 do
// not.
TEST(IsPrintRune, CategoryEdges) {
  struct Case {
    char32_t rune;
    bool printable;
  };
  const Case cases[] = {
      {U' ', true},       {U'~', true},       {0x1F, false},      {0x7F, false},      {0x9F, false},
      {0xA0, false},      {0xA1, true},       {0xAD, false},      {0x377, true},      {0x378, false},
      {0x2028, false},    {0x3000, false},    {0x3001, true},     {0xD800, false},    {0xFFFD, true},
      {0x1F600, true},    {0x323AF, true},    {0x323B0, false},   {0xE01EF, true},    {0x10FFFF, false},
  };
  // The cast makes the rune print as a hexadecimal number, since char32_t has no usable stream
  // output of its own in C++20.
  for (const auto& c : cases) EXPECT_EQ(isPrintRune(c.rune), c.printable) << std::hex << static_cast<uint32_t>(c.rune);
}

}  // namespace
}  // namespace cv
