// The dotenv reader and writer: lines to pairs or errors, multi-line single
// quotes, line numbering, the size limits and the export round trip.
#include <sstream>

#include <gtest/gtest.h>

#include "cli/dotenv.h"

namespace cv::cli {
namespace {

// The name "f.env" given here is what the expected errors below start with, so it cannot change
// without them.
DotenvResult parse(const std::string& text) {
  std::istringstream in(text);
  return parseDotenv(in, "f.env");
}

// A case states either pairs or an error. When error is set, pairs stays empty and is not
// compared, so the table does not say which pairs were read before the failing line.
struct Case {
  const char* name;
  std::string text;
  std::vector<DotenvPair> pairs;
  std::string error;
};

TEST(Dotenv, LinesToPairsOrErrors) {
  const Case cases[] = {
      {"bare", "A=1\n", {{"A", "1"}}, ""},
      {"export prefix and blanks", "export  A = 'x' # note\n", {{"A", "x"}}, ""},
      {"double quotes with escapes", "B=\"a\\nb\"\n", {{"B", "a\nb"}}, ""},
      {"double quotes keep other backslashes and inner quotes", R"(B="a\tb "c" \\ \" end")",
       {{"B", "a\\tb \"c\" \\ \" end"}}, ""},
      {"no overlapping escapes", R"(B="\\n")", {{"B", "\\n"}}, ""},
      {"empty double quotes", "B=\"\"", {{"B", ""}}, ""},
      {"comment after double quotes", "C=\"a\" # note\n", {}, "f.env line 1: quoted value is not closed on the same line"},
      {"escaped closing quote", R"(C="a\")", {}, "f.env line 1: quoted value is not closed on the same line"},
      {"two backslashes do not escape", R"(C="a\\")", {{"C", "a\\"}}, ""},
      {"one double quote", "C=\"", {}, "f.env line 1: quoted value is not closed on the same line"},
      {"comment after a blank", "D=a #b\n", {{"D", "a"}}, ""},
      {"hash without blank", "E=a#b\n", {{"E", "a#b"}}, ""},
      {"hash after a tab", "E=a\t#b\n", {{"E", "a\t#b"}}, ""},
      {"skipped lines", "\n  # c\n\t\nA=1\n#B=2\n", {{"A", "1"}}, ""},
      {"CRLF line endings", "A=1\r\nB='x'\r\nC=\"y\"\r\n", {{"A", "1"}, {"B", "x"}, {"C", "y"}}, ""},
      {"last line without LF", "A=1\nB=2", {{"A", "1"}, {"B", "2"}}, ""},
      {"Unicode white space trimmed", "\xc2\xa0" "A\xe2\x80\x83=\xe3\x80\x80" "b\xc2\x85\n", {{"A", "b"}}, ""},
      {"Unicode white space kept inside quotes", "A='\xc2\xa0x\xc2\xa0'\xc2\xa0\n", {{"A", "\xc2\xa0x\xc2\xa0"}}, ""},
      {"repeated name", "A=1\nA=2\n", {{"A", "1"}, {"A", "2"}}, ""},
      {"empty value", "A=\n", {{"A", ""}}, ""},
      {"value with =", "A=b=c\n", {{"A", "b=c"}}, ""},
      {"name not checked", "9 x=1\n", {{"9 x", "1"}}, ""},
      {"no =", "A=1\nJUNK\n", {}, "f.env line 2 is not KEY=VALUE"},
      {"empty name", " = 1\n", {}, "f.env line 1 is not KEY=VALUE"},
      {"export without name", "export =1\n", {}, "f.env line 1 is not KEY=VALUE"},
      {"shell quote idiom", "Q='it'\\''s'\n", {{"Q", "it's"}}, ""},
      {"single quotes keep everything literal", "Q='a\\n \"b\" #c'\n", {{"Q", "a\\n \"b\" #c"}}, ""},
      {"single quotes not trimmed inside", "Q='  x  '   \n", {{"Q", "  x  "}}, ""},
      {"text after closing quote", "A=1\nQ='x' y\n", {}, "f.env line 2: unexpected text after the closing quote"},
      {"multi-line single quotes", "A=1\nM='one\ntwo'\nN=3\n", {{"A", "1"}, {"M", "one\ntwo"}, {"N", "3"}}, ""},
      {"numbering after a multi-line value", "M='one\ntwo'\nJUNK\n", {}, "f.env line 3 is not KEY=VALUE"},
      {"closing line numbered", "M='one\ntwo\nthree' x\n", {}, "f.env line 3: unexpected text after the closing quote"},
      {"CR kept inside multi-line value", "M='a\r\nb'\r\n", {{"M", "a\r\nb"}}, ""},
      {"idiom on a continuation line", "M='a\nit'\\''s'\n", {{"M", "a\nit's"}}, ""},
      {"unclosed on line 5", "A=1\nB=2\n\n# c\nQ='open\n", {}, "f.env line 5: quoted value is not closed"},
      {"unclosed across lines", "Q='open\nmore\n", {}, "f.env line 1: quoted value is not closed"},
  };
  for (const Case& c : cases) {
    const DotenvResult got = parse(c.text);
    // Compared for successful cases too, where both sides must be empty, so an unexpected error
    // shows its text before the pairs are looked at.
    EXPECT_EQ(got.error, c.error) << c.name;
    if (c.error.empty()) {
      EXPECT_EQ(got.pairs, c.pairs) << c.name;
    }
  }
}

TEST(Dotenv, SizeLimits) {
  // A line of exactly the limit is read; one byte more ends the reading.
  const std::string longest = "A=" + std::string(kDotenvMaxLine - 2, 'x');
  // "A=" and the x's make kDotenvMaxLine bytes together, and the LF comes on top: the line ending
  // does not count towards the limit.
  EXPECT_TRUE(parse(longest + "\n").ok());
  EXPECT_EQ(parse(longest + "x\n").error, "f.env line 1: token too long");
  EXPECT_EQ(parse("A=1\nB='\n" + longest + "x\n").error, "f.env line 3: token too long");

  // A single-quoted value that stays open past 1 MiB names its first line.
  const std::string chunk(1000, 'y');
  // This prefix is 7 bytes, so the loop below ends with a value of at least kDotenvMaxValue +
  // 9,993 bytes. It grows by lines of 1001 bytes, so that the limit on the value is met and not
  // the one on a line.
  std::string open = "A=1\nQ='";
  while (open.size() < kDotenvMaxValue + 10'000) open += chunk + "\n";
  EXPECT_EQ(parse(open).error, "f.env line 2: quoted value is larger than a secret can be; is its closing quote missing?");
  // Closed before the limit, a large multi-line value is fine.
  std::string closed = "Q='";
  // 100 lines of 1000 bytes and their LF make 100,100 bytes. The closing quote follows on a line
  // of its own, so the last LF belongs to the value.
  for (int i = 0; i < 100; ++i) closed += chunk + "\n";
  const DotenvResult big = parse(closed + "'\n");
  // Fatal, because at(0) below would throw on an empty list.
  ASSERT_TRUE(big.ok()) << big.error;
  EXPECT_EQ(big.pairs.at(0).second.size(), 100 * 1001u);
}

TEST(Dotenv, QuoteRoundTrip) {
  // Values that a careless writer would damage: empty, only quotes, blanks at the ends, a note
  // sign after white space, backslashes before the closing quote, and line breaks of both kinds.
  const std::string values[] = {"",           "plain",          "it's",         "''",           "a\nb\n",
                                "#not a note", "x # y",          "\"dq\"",       "back\\slash\\", "cr\r\nlf",
                                " padded ",   "'\\''",          "=eq=",         "\ttab",         "end'",
                                " it's ",     "it's C:\\dir\\x", "it's\t#1"};
  // Single quotes whenever the value has none; double quotes for one that
  // the shell and the dotenv libraries all take as it stands; else the
  // shell's idiom.
  const std::pair<std::string, std::string> forms[] = {
      {"plain", "'plain'"},
      {"a\\\\b\\", R"('a\\b\')"},
      {"a\r\nb", "'a\r\nb'"},
      {"${X}", "'${X}'"},
      {"it's", R"("it's")"},
      {"it's C:\\dir", R"("it's C:\dir")"},
      {"it's\t#1", "\"it's\t#1\""},
      {"it's \"x\"", R"('it'\''s "x"')"},
      {"it's $5", R"('it'\''s $5')"},
      {"it's\nok", "'it'\\''s\nok'"},
      {"it's\\n", R"('it'\''s\n')"},
      {"it's`", R"('it'\''s`')"},
      {"it's\\", R"('it'\''s\')"},
  };
  // The exact text matters here, not just that it reads back. "it's $5" contains a single quote,
  // and a shell would expand $5 inside double quotes, so it becomes 'it'\''s $5'.
  for (const auto& [value, written] : forms) EXPECT_EQ(quoteDotenv(value), written) << value;
  for (const std::string& v : values) {
    // The NEXT line shows that the value ended where it should: a quote left open would swallow
    // it, and a stray line break would add or spoil an entry.
    const DotenvResult got = parse("K=" + quoteDotenv(v) + "\nNEXT=1\n");
    ASSERT_TRUE(got.ok()) << got.error << " for " << v;
    // Fatal, since both elements are indexed below.
    ASSERT_EQ(got.pairs.size(), 2u);
    EXPECT_EQ(got.pairs[0].second, v);
    EXPECT_EQ(got.pairs[1], DotenvPair("NEXT", "1"));
  }
}

TEST(Dotenv, SplitLFAndTheQuoteScanner) {
  std::istringstream in("a\r\n\nb");
  std::string line;
  std::vector<std::string> lines;
  while (splitLF(in, line) == LineRead::line) lines.push_back(line);
  // The CR stays on its line, the empty line is kept, and the last line counts although no LF ends
  // it.
  EXPECT_EQ(lines, (std::vector<std::string>{"a\r", "", "b"}));

  struct Scan {
    std::string text;
    bool closed, trailing;
    std::string value;
  };
  // In 'a'\''b' the quote closes, \' adds a quote and the next one opens again, giving a'b. In
  // 'a'\' nothing opens again, so the \' is trailing text and the value stays a. A note after the
  // closing quote is not trailing text, and an unclosed text still yields what was read so far.
  const Scan scans[] = {
      {"'abc'", true, false, "abc"},       {"'abc' # c", true, false, "abc"}, {"'abc' x", true, true, "abc"},
      {"'a'\\''b'", true, false, "a'b"},   {"'abc", false, false, "abc"},     {"'a'\\'", true, true, "a"},
  };
  for (const Scan& s : scans) {
    std::string value;
    const QuotedScan got = shellSingleQuoted(s.text, value);
    EXPECT_EQ(got.closed, s.closed) << s.text;
    EXPECT_EQ(got.trailingText, s.trailing) << s.text;
    EXPECT_EQ(value, s.value) << s.text;
  }
}

}  // namespace
}  // namespace cv::cli
