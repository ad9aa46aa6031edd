/*
 * Checks the command-line help both as text and as data. The layout tests split helpText() into
 * lines and look at characters, headings, columns and width, while others search the whole text
 * for commands, settings and phrases it must hold. The rest take the structured side, sections,
 * entries and usage lines, and compare it with the commands that run and the flags they declare,
 * so help and program cannot drift apart unnoticed. The tests share no state and can run in any
 * order.
 */
#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cli.h"
#include "cli/flags.h"
#include "cli/help.h"

namespace cv::cli {
namespace {

// getline drops the line feeds, and the one that ends the text adds no empty last element:
// "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> lines() {
  std::vector<std::string> out;
  std::istringstream in{std::string(helpText())};
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The index of the first other character equals the number of spaces before it. An empty or
// all-blank line gives npos instead of a count, so callers must skip empty lines first.
std::size_t leadingSpaces(const std::string& line) { return line.find_first_not_of(' '); }

TEST(Help, PlainASCIIWithLineFeeds) {
  const std::string_view text = helpText();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  // Tabs and carriage returns fail too. A byte above 0x7f fails whether char is signed (it is
  // negative, below 0x20) or unsigned. int(c) prints its number instead of the raw byte.
  for (char c : text) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << "byte " << int(c);
  for (const auto& line : lines()) EXPECT_TRUE(line.empty() || line.back() != ' ') << "trailing blank: " << line;
}

TEST(Help, FirstLineAndHeadingsInOrder) {
  const auto all = lines();
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[0], "cindervale: a secrets manager with post-quantum hybrid cryptography");
  EXPECT_EQ(all[1], "");
  std::vector<std::string> headings;
  // Starting at 1, the empty line below the title, keeps all[i - 1] in range and still collects
  // the first heading.
  for (std::size_t i = 1; i < all.size(); ++i) {
    if (all[i].empty()) {
      // Each empty line is followed by a heading: flush left, ending in ":".
      ASSERT_LT(i + 1, all.size());
      headings.push_back(all[i + 1]);
    } else {
      // A heading comes round again here on the next pass and is let through by the empty line
      // before it; other lines need the indent.
      EXPECT_TRUE(all[i].starts_with("  ") || all[i - 1].empty()) << all[i];
    }
  }
  EXPECT_EQ(headings, (std::vector<std::string>{
                          "Server:",
                          "Secrets (all take -p PROJECT -e ENV [--path /]):",
                          "Approvals:",
                          "Rotation and dynamic credentials (all take -p PROJECT -e ENV):",
                          "Syncs (push a copy of an environment's secrets to a platform's own secret store):",
                          "Signing in as a person:",
                          "Administration:",
                          "Client settings (environment):",
                          "Login without a stored secret (CI):",
                      }));
}

// Entries start two spaces in; their descriptions start in one column,
// either after the synopsis or alone on the next line; every other line of
// an entry is indented further than its synopsis.
TEST(Help, DescriptionsAlignedInOneColumn) {
  // Equal columns collapse in the set, so exactly one element at the end means that the
  // descriptions found share a column.
  std::set<std::size_t> columns;
  for (const auto& line : lines()) {
    if (line.empty() || line[0] != ' ') continue;
    const std::size_t indent = leadingSpaces(line);
    ASSERT_GE(indent, 2u) << line;
    // The search starts at 2 to step over the entry's own indent. In "  version     text" the gap
    // is found at 9 and column 14 is recorded. Without a double space the description stands on
    // the next line, and nothing is recorded here.
    if (indent == 2) {
      const std::size_t gap = line.find("  ", 2);
      if (gap != std::string::npos) columns.insert(line.find_first_not_of(' ', gap));
    } else if (indent > 4) {
      // Deeper than 4 is description text and must share the column; exactly 4 continues a
      // synopsis, and 3 fails below.
      columns.insert(indent);
    } else {
      EXPECT_EQ(indent, 4u) << line;
    }
  }
  EXPECT_EQ(columns.size(), 1u) << "descriptions start in " << columns.size() << " columns";
}

TEST(Help, NamesEveryCommand) {
  const std::string text(helpText());
  const char* synopses[] = {
      "init", "server", "unseal-key", "run", "set", "get", "list", "delete", "history", "import", "export",
      "rollback", "policy set", "policy list", "policy remove", "change open", "change list", "change show",
      "change approve", "change reject", "rotation set", "rotation list", "rotation run", "rotation remove",
      "dynamic set", "dynamic list", "dynamic remove", "lease", "lease list", "lease revoke", "sync add",
      "sync list", "sync run", "sync remove", "login", "logout", "sso set", "sso show", "sso disable",
      "identity set-email", "scim token", "project create", "project list", "project add-env", "identity create",
      "identity list", "identity disable", "identity enable", "credential create", "credential revoke", "role put",
      "role list", "trust add", "trust list", "trust remove", "bind", "unbind", "bindings", "audit list",
      "audit verify", "whoami", "version", "CINDERVALE_ADDR", "CINDERVALE_CRED_FILE", "CINDERVALE_CLIENT_ID",
      "CINDERVALE_CACERT", "CINDERVALE_IDENTITY", "CINDERVALE_OIDC_AUDIENCE",
  };
  for (const char* synopsis : synopses) {
    // The line feed and two spaces tie the match to the start of an entry, so "list" is not
    // satisfied by "change list".
    const std::string entry = "\n  " + std::string(synopsis);
    const auto at = text.find(entry);
    ASSERT_NE(at, std::string::npos) << synopsis;
    // Only the first match is examined, and the name must end there. "bind" therefore has to stand
    // before "bindings" in the help, or the match would land on the longer name and fail.
    EXPECT_TRUE(text[at + entry.size()] == ' ' || text[at + entry.size()] == '\n') << synopsis;
  }
  // These may stand anywhere in the text, not only at the start of an entry.
  for (const char* also : {"scim disable", "CINDERVALE_UNSEAL_KEY_COMMAND", "CINDERVALE_DB", "CINDERVALE_CLIENT_SECRET",
                           "CINDERVALE_OIDC_TOKEN_FILE", "{{password}}", "--domain"})
    EXPECT_NE(text.find(also), std::string::npos) << also;
}

// Every line fits 80 columns, except the section headings, whose text is
// fixed.
TEST(Help, FitsEightyColumns) {
  // size() counts bytes, which equal columns because the text is plain ASCII.
  for (const auto& line : lines())
    if (!line.starts_with("Syncs (")) {
      EXPECT_LE(line.size(), 80u) << line;
    }
}

TEST(Help, NamesTheSettingsAndTheAdministrationInDisguise) {
  const std::string text(helpText());
  for (const char* name : {"CINDERVALE_PROJECT", "CINDERVALE_ENV", "CINDERVALE_TLS_ALLOW_CLASSICAL"})
    EXPECT_NE(text.find("\n  " + std::string(name) + " "), std::string::npos) << name;
  // Under role put, before the next entry.
  const std::size_t at = text.find("\n  role put ");
  // Must stop the test: substr() throws when it is given npos as its start.
  ASSERT_NE(at, std::string::npos);
  // If "role list" were not found, the count would be huge and substr() would cut it to the end of
  // the text.
  const std::string entry = text.substr(at, text.find("\n  role list", at) - at);
  EXPECT_NE(entry.find("identity:admin"), std::string::npos) << entry;
  EXPECT_NE(entry.find("role:admin"), std::string::npos) << entry;
  // The phrase is matched across a line break, so rewrapping this entry changes what has to be
  // searched for.
  EXPECT_NE(entry.find("full\n    administration"), std::string::npos) << entry;
}

TEST(Help, UsageLinesOfSingleCommands) {
  EXPECT_EQ(usageLine("get"), "usage: cindervale get NAME [--version N] [--as-of TIME] -p PROJECT -e ENV [--path /]");
  EXPECT_EQ(usageLine("run"), "usage: cindervale run -p PROJECT -e ENV [--path /] -- COMMAND [ARGS]");
  EXPECT_EQ(usageLine("bind"), "usage: cindervale bind IDENTITY ROLE [--ttl 1h]");
  EXPECT_EQ(usageLine("bindings"), "usage: cindervale bindings [--format json]");
  EXPECT_EQ(usageLine("role put"), "usage: cindervale role put NAME --rules FILE");
  // An unknown command gives an empty string, not an error.
  EXPECT_EQ(usageLine("no such"), "");
  // Every form of a command, one a line.
  const std::string rotation = usageLine("rotation set");
  // Two line feeds separate three forms; the last form has none after it.
  EXPECT_EQ(std::count(rotation.begin(), rotation.end(), '\n'), 2) << rotation;
  EXPECT_TRUE(rotation.starts_with("usage: cindervale rotation set NAME --kind random")) << rotation;
  // Later forms are indented by seven spaces, the width of "usage: ", so the program names line
  // up.
  EXPECT_NE(rotation.find("\n       cindervale rotation set NAME --kind postgres"), std::string::npos) << rotation;
}

// The help does not offer a flag that its command refuses: every flag an
// entry's synopsis writes is one its command declares.
TEST(Help, SynopsesNameOnlyFlagsTheirCommandsHave) {
  for (const HelpSection& section : helpSections()) {
    if (!commandSection(section)) continue;
    for (const HelpEntry& entry : section.entries) {
      std::string whole;
      // The space between parts keeps a flag at the end of one from running into the next.
      for (const auto part : entry.synopsis) whole += " " + std::string(part);
      // One entry can stand for several commands, and each of them must declare every flag in the
      // shared synopsis. The check goes one way: a declared flag that the synopsis leaves out
      // passes.
      for (const std::string& command : entryCommands(entry)) {
        FlagSet flags(command);
        commandFlags(flags);
        const std::vector<std::string> declared = flags.names();
        for (const std::string& named : synopsisFlags(whole))
          EXPECT_NE(std::find(declared.begin(), declared.end(), named), declared.end())
              << command << " does not take --" << named;
      }
    }
  }
}

// The help documents exactly the commands that run: a command added to a
// table without its entry, or an entry left behind, fails here.
TEST(Help, DocumentsTheCommandsThatRun) {
  const std::vector<std::string> documented = helpCommands();
  const std::vector<std::string> runnable = commandNames();
  // Sets ignore order and repeats, so the next check looks for a command listed twice by comparing
  // sizes.
  EXPECT_EQ(std::set<std::string>(documented.begin(), documented.end()),
            std::set<std::string>(runnable.begin(), runnable.end()));
  EXPECT_EQ(std::set<std::string>(runnable.begin(), runnable.end()).size(), runnable.size()) << "a command twice";
}

// The usage line of a command adds the section's shared options that the
// command has, and only those.
TEST(Help, UsageLinesAddOnlyTheSharedOptionsACommandHas) {
  const std::vector<std::string> projectAndEnv = {"e", "env", "p", "project"};
  // Without declared flags nothing is added, although the section's heading offers -p and -e.
  EXPECT_EQ(usageLine("rotation run", std::vector<std::string>{}), "usage: cindervale rotation run ID");
  EXPECT_TRUE(usageLine("rotation set", projectAndEnv)
                  .starts_with("usage: cindervale rotation set NAME --kind random --every 720h [--length 40] "
                               "-p PROJECT -e ENV\n"));
  // Here -p and the optional -e stand once, before --format, and the shared options are not
  // appended again.
  EXPECT_EQ(usageLine("rotation list", projectAndEnv),
            "usage: cindervale rotation list -p PROJECT [-e ENV] [--format json]");
  EXPECT_EQ(usageLine("scim disable"), "usage: cindervale scim disable");
  EXPECT_EQ(usageLine("lease", projectAndEnv), "usage: cindervale lease NAME [--ttl 30m] -p PROJECT -e ENV");
}

}  // namespace
}  // namespace cv::cli
