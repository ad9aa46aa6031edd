/*
 * Tests the command line parser by feeding it argument lists and comparing the outcome, the values
 * stored, the arguments left over and the text written. Two tables of cases go through checkCases,
 * which builds a new FlagSet for each case and calls either parse, which stops at the first
 * positional argument, or parseInterleaved, which goes on past it. The other tests build their own
 * sets to pin down the usage listing, choices and aliases, flags limited to certain commands, and
 * separate streams for help and errors. The accepted boolean spellings are checked last.
 */
#include "cli/flags.h"

#include <gtest/gtest.h>

namespace cv::cli {
namespace {

// The starting values differ on purpose from the defaults the flags are declared with: "-", true
// and 7 against "", false and 3. A default that was not written to its target therefore shows up
// as a mismatch.
struct Parsed {
  std::string name = "-";
  bool verbose = true;
  int64_t count = 7;
  std::vector<std::string> grants;
};

// One row of a table. For failed and help outcomes `want` still matters, since flags read before
// the stop keep their values.
struct Case {
  std::vector<std::string> args;
  FlagSet::Outcome outcome;
  Parsed want;  // values after parsing (defaults: name "", verbose false, count 3)
  std::vector<std::string> rest;
  std::string failure;
};

using O = FlagSet::Outcome;
Parsed defaults() { return {"", false, 3, {}}; }
Parsed with(std::string name, bool verbose, int64_t count, std::vector<std::string> grants = {}) {
  return {std::move(name), verbose, count, std::move(grants)};
}

// Parses each case with a set of four flags (name, verbose, count, grant)
// by `parse`, and checks the values, the arguments left (for
// parseInterleaved only once it parsed: the positional ones), the failure
// and what was written.
void checkCases(std::span<const Case> cases, FlagSet::Outcome (FlagSet::*parse)(std::span<const std::string>)) {
  // Member function pointers can be compared, so the function passed in also tells which rule
  // applies to the leftover arguments.
  const bool interleaved = parse == &FlagSet::parseInterleaved;
  for (const auto& c : cases) {
    std::string args;
    // Brackets make empty arguments visible in a failure's trace: {"", "-verbose"} reads
    // [][-verbose].
    for (const auto& a : c.args) args += "[" + a + "]";
    SCOPED_TRACE(args);
    std::string written;
    // Given one writer only, the set sends both help and failures to it, so `written` catches
    // everything.
    FlagSet flags("demo", [&](std::string_view text) { written += text; });
    Parsed got;
    flags.text("name", &got.name, "", "a name");
    flags.boolean("verbose", &got.verbose, false, "say more");
    flags.integer("count", &got.count, 3, "how many");
    flags.list("grant", &got.grants, "a grant (repeatable)");

    EXPECT_EQ((flags.*parse)(c.args), c.outcome);
    EXPECT_EQ(got.name, c.want.name);
    EXPECT_EQ(got.verbose, c.want.verbose);
    EXPECT_EQ(got.count, c.want.count);
    EXPECT_EQ(got.grants, c.want.grants);
    // After help or a failure in interleaved mode the leftovers are not compared, so the `rest` of
    // such a row is not an expectation.
    if (!interleaved || c.outcome == O::parsed) {
      EXPECT_EQ(flags.args(), c.rest);
    }
    EXPECT_EQ(flags.failure(), c.failure);
    // A failure writes its message and the listing; help the listing alone.
    switch (c.outcome) {
      // A successful parse must be silent. The other two outcomes build on usage(), whose exact
      // layout is pinned by a test of its own.
      case O::parsed: EXPECT_EQ(written, ""); break;
      case O::help: EXPECT_EQ(written, flags.usage()); break;
      case O::failed: EXPECT_EQ(written, c.failure + "\n" + flags.usage()); break;
    }
  }
}

// Rows worth knowing before a change: --name=x=y splits at the first "=", giving x=y; -name= is an
// explicit empty value, so the y after it is left over; and --name takes the next argument even if
// that looks like a flag, storing -verbose.
TEST(FlagSet, ParsesTheConvention) {
  // Leftovers show what was consumed. An unknown -nope is used up, leaving x, while a malformed
  // ---verbose stays in the list. A first "--" is dropped and a second one kept, and a lone "-" or
  // an empty argument stops parsing and stays.
  const Case cases[] = {
      // values: next argument or after "=", one dash or two
      {{"-name", "x", "rest"}, O::parsed, with("x", false, 3), {"rest"}, ""},
      {{"--name=x=y"}, O::parsed, with("x=y", false, 3), {}, ""},
      {{"-name=", "y"}, O::parsed, defaults(), {"y"}, ""},
      {{"--name", "-verbose"}, O::parsed, with("-verbose", false, 3), {}, ""},
      {{"-count", "-5"}, O::parsed, with("", false, -5), {}, ""},
      {{"-count=+12"}, O::parsed, with("", false, 12), {}, ""},
      {{"-grant", "a", "--grant=b"}, O::parsed, with("", false, 3, {"a", "b"}), {}, ""},
      {{"-name", "a", "-name", "b"}, O::parsed, with("b", false, 3), {}, ""},
      // booleans take no next argument
      {{"-verbose", "false"}, O::parsed, with("", true, 3), {"false"}, ""},
      {{"--verbose=false"}, O::parsed, defaults(), {}, ""},
      {{"-verbose=0", "-verbose=T"}, O::parsed, with("", true, 3), {}, ""},
      // where parsing stops
      {{}, O::parsed, defaults(), {}, ""},
      {{"pos", "-verbose"}, O::parsed, defaults(), {"pos", "-verbose"}, ""},
      {{"--", "-verbose"}, O::parsed, defaults(), {"-verbose"}, ""},
      {{"-verbose", "--", "--"}, O::parsed, with("", true, 3), {"--"}, ""},
      {{"-", "-verbose"}, O::parsed, defaults(), {"-", "-verbose"}, ""},
      {{"", "-verbose"}, O::parsed, defaults(), {"", "-verbose"}, ""},
      // help, unless a flag of that name exists
      {{"-h"}, O::help, defaults(), {}, ""},
      {{"--help", "-nope"}, O::help, defaults(), {"-nope"}, ""},
      {{"-verbose", "-help=1"}, O::help, with("", true, 3), {}, ""},
      // failures
      {{"-nope", "x"}, O::failed, defaults(), {"x"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, O::failed, defaults(), {}, "flag provided but not defined: -nope"},
      {{"-name"}, O::failed, defaults(), {}, "flag needs an argument: -name"},
      {{"-verbose=yes"}, O::failed, defaults(), {}, "invalid boolean value \"yes\" for -verbose: parse error"},
      {{"-count", "x"}, O::failed, defaults(), {}, "invalid value \"x\" for flag -count: parse error"},
      {{"-count=5x"}, O::failed, defaults(), {}, "invalid value \"5x\" for flag -count: parse error"},
      {{"-count=+-5"}, O::failed, defaults(), {}, "invalid value \"+-5\" for flag -count: parse error"},
      {{"-count=99999999999999999999"}, O::failed, defaults(), {},
       "invalid value \"99999999999999999999\" for flag -count: value out of range"},
      {{"---verbose"}, O::failed, defaults(), {"---verbose"}, "bad flag syntax: ---verbose"},
      {{"-=x"}, O::failed, defaults(), {"-=x"}, "bad flag syntax: -=x"},
  };
  checkCases(cases, &FlagSet::parse);
}

// Here "--" protects one argument, not the rest: in {"--", "-name", "-verbose"} the first name is
// positional and -verbose is parsed as a flag again. In {"a", "--", "--", "b"} the second "--" is
// the protected one, so it stays among the positionals. A "--" at the end adds nothing.
TEST(FlagSet, InterleavedFlagsAndPositionals) {
  // rest: the positional arguments, in order (checked when parsed)
  const Case cases[] = {
      {{"a", "-name", "x", "b"}, O::parsed, with("x", false, 3), {"a", "b"}, ""},
      {{"-verbose", "a", "--count=5", "b", "-grant", "g", "c"}, O::parsed, with("", true, 5, {"g"}), {"a", "b", "c"},
       ""},
      {{"-name", "-", "x"}, O::parsed, with("-", false, 3), {"x"}, ""},
      {{"-", "-verbose", ""}, O::parsed, with("", true, 3), {"-", ""}, ""},
      {{}, O::parsed, defaults(), {}, ""},
      {{"-count", "4"}, O::parsed, with("", false, 4), {}, ""},
      // "--" makes the one argument after it positional; flags resume after that
      {{"a", "--"}, O::parsed, defaults(), {"a"}, ""},
      {{"--", "-verbose", "b"}, O::parsed, defaults(), {"-verbose", "b"}, ""},
      {{"--", "-name", "-verbose"}, O::parsed, with("", true, 3), {"-name"}, ""},
      {{"a", "--", "--", "b"}, O::parsed, defaults(), {"a", "--", "b"}, ""},
      // help and failures after a positional argument
      {{"a", "-h", "b"}, O::help, defaults(), {}, ""},
      {{"a", "-verbose", "b", "-nope"}, O::failed, with("", true, 3), {}, "flag provided but not defined: -nope"},
      {{"a", "-name"}, O::failed, defaults(), {}, "flag needs an argument: -name"},
      {{"a", "-count", "b"}, O::failed, defaults(), {}, "invalid value \"b\" for flag -count: parse error"},
  };
  checkCases(cases, &FlagSet::parseInterleaved);
}

// The flags are declared out of order so that the sorted listing cannot come from the order of
// declaration.
TEST(FlagSet, UsageListsEveryFlagSortedWithDefaults) {
  FlagSet flags("server", [](std::string_view) {});
  std::string db, listen;
  bool classical = false, on = false;
  int64_t n = 0;
  flags.text("listen", &listen, "127.0.0.1:8200", "address to listen on");
  // The last argument is shown in place of the real default, which keeps the password inside that
  // URL out of the listing while db still receives the full value.
  flags.text("db", &db, "postgres://u:pw@h/db", "vault database", "$CINDERVALE_DB");
  flags.boolean("tls-allow-classical", &classical, false, "also accept X25519");
  flags.boolean("on", &on, true, "on by default");
  flags.integer("approvals", &n, 1, "approvals required");
  // Text defaults are quoted, numbers and true are not, and a default of false is left out
  // altogether, as for --tls-allow-classical.
  EXPECT_EQ(flags.usage(),
            "usage: cindervale server [options]\n"
            "options:\n"
            "  --approvals int\n"
            "        approvals required (default 1)\n"
            "  --db string\n"
            "        vault database (default $CINDERVALE_DB)\n"
            "  --listen string\n"
            "        address to listen on (default \"127.0.0.1:8200\")\n"
            "  --on\n"
            "        on by default (default true)\n"
            "  --tls-allow-classical\n"
            "        also accept X25519\n");
  // No parse was called: declaring a flag is enough to write its default to the target.
  EXPECT_EQ(db, "postgres://u:pw@h/db");
  EXPECT_TRUE(on);
}

TEST(FlagSet, ChoicesAliasesAndTheUsageLine) {
  std::string written;
  FlagSet flags("list", [&](std::string_view text) { written += text; });
  std::string format, project;
  flags.choice("format", &format, "table", {"table", "json"}, "output format");
  flags.text("p", &project, "", "project");
  // Both spellings store into the same variable, and the listing shows them as one entry, -p,
  // --project.
  flags.alias("project", "p");
  flags.usageLine("usage: cindervale list [--format json]");

  EXPECT_EQ(flags.parse({{"--project=web", "--format", "json"}}), FlagSet::Outcome::parsed);
  EXPECT_EQ(project, "web");
  EXPECT_EQ(format, "json");
  // The same set is parsed again, and the later of the two spellings wins: app is stored first,
  // then x.
  EXPECT_EQ(flags.parse({{"-project", "app", "-p", "x"}}), FlagSet::Outcome::parsed);
  EXPECT_EQ(project, "x");
  EXPECT_EQ(written, "");

  // A value outside the choices is a flag error; the command's usage line
  // follows the message instead of the whole listing.
  EXPECT_EQ(flags.parse({{"--format", "yaml"}}), FlagSet::Outcome::failed);
  EXPECT_EQ(flags.failure(), "invalid value \"yaml\" for flag -format: want table or json");
  // Still json from the first parse: a parse without --format does not bring back the default, and
  // a rejected value is not stored.
  EXPECT_EQ(format, "json");
  // Two lines replace the listing because usageLine was set; without it a failure prints the full
  // usage, as checkCases expects.
  EXPECT_EQ(written, flags.failure() + "\nusage: cindervale list [--format json]\n\"cindervale list -h\" lists its options\n");

  written.clear();
  EXPECT_EQ(flags.parse({{"-h"}}), FlagSet::Outcome::help);
  // Help still gives every option, headed by the command's own usage line. The empty default of
  // project is not mentioned.
  EXPECT_EQ(written,
            "usage: cindervale list [--format json]\n"
            "options:\n"
            "  --format string\n"
            "        output format (default \"table\")\n"
            "  -p, --project string\n"
            "        project\n");
}

// A family declares its flags once; each command has exactly its own, and
// a flag of another command is unknown to it.
TEST(FlagSet, EachCommandOfAFamilyHasOnlyItsOwnFlags) {
  // The odd starting values show whether a declaration touched its target, as each real default is
  // different.
  struct Options {
    std::string envs = "untouched", format;
    int64_t after = -1;
  };
  // only() limits the declaration chained to it to the commands named. The same function therefore
  // runs for every command, and a flag that does not belong neither exists in the set nor writes
  // its default.
  auto declare = [](FlagSet& flags, Options& o) {
    flags.only({"project create"}).text("envs", &o.envs, "", "environments");
    flags.only({"audit list"}).integer("after", &o.after, 0, "after this entry");
    flags.only({"project list", "audit list"}).choice("format", &o.format, "table", {"table", "json"}, "format");
  };
  // Hides the outer Case within this test. The names are without dashes, the spellings as a user
  // types them.
  struct Case {
    std::string command;
    std::vector<std::string> names;
    std::vector<std::string> spellings;
  };
  const Case cases[] = {
      {"project create", {"envs"}, {"--envs"}},
      {"project list", {"format"}, {"--format"}},
      {"audit list", {"after", "format"}, {"--after", "--format"}},
      {"whoami", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    FlagSet flags(c.command, [](std::string_view) {});
    Options o;
    declare(flags, o);
    EXPECT_EQ(flags.names(), c.names);
    EXPECT_EQ(flags.spellings(), c.spellings);
    // The targets of the flags it does not have keep their values.
    if (c.command != "project create") {
      EXPECT_EQ(o.envs, "untouched");
    }
    // One argument list for all four commands: it parses for project create and fails for the
    // others, which do not know --envs.
    EXPECT_EQ(flags.parse({{"--envs", "dev"}}),
              c.command == "project create" ? FlagSet::Outcome::parsed : FlagSet::Outcome::failed);
  }
}

// Help is asked for and goes to its own stream; failures go to the other.
TEST(FlagSet, HelpAndFailuresGoToTheirOwnStreams) {
  std::string errors, help;
  // With a second writer the two kinds of text part: the first gets failures, the second help that
  // was asked for.
  FlagSet flags("bind", [&](std::string_view t) { errors += t; }, [&](std::string_view t) { help += t; });
  std::string ttl;
  flags.text("ttl", &ttl, "", "make the grant temporary");
  EXPECT_EQ(flags.parse({{"--help"}}), FlagSet::Outcome::help);
  EXPECT_EQ(help, "usage: cindervale bind [options]\noptions:\n  --ttl string\n        make the grant temporary\n");
  EXPECT_EQ(errors, "");
  // Emptied so that the next check proves the failure wrote nothing here, and not merely that the
  // old text is unchanged.
  help.clear();
  EXPECT_EQ(flags.parse({{"--nope"}}), FlagSet::Outcome::failed);
  EXPECT_EQ(help, "");
  // Only the start is compared, since the usage text follows the message.
  EXPECT_TRUE(errors.starts_with("flag provided but not defined: -nope\n")) << errors;
}

// The result is an optional, and an empty one does not equal false, so the second loop cannot pass
// on a rejected spelling. Case matters beyond the listed forms, as tRUE is refused, and spaces are
// not trimmed.
TEST(ParseBool, Spellings) {
  for (const char* yes : {"1", "t", "T", "true", "TRUE", "True"}) EXPECT_EQ(parseBool(yes), true) << yes;
  for (const char* no : {"0", "f", "F", "false", "FALSE", "False"}) EXPECT_EQ(parseBool(no), false) << no;
  for (const char* bad : {"", "yes", "tRUE", "2", " true"}) EXPECT_EQ(parseBool(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace cv::cli
