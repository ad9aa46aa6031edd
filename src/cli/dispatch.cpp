// The process entry and the command table.
#include <algorithm>
#include <array>
#include <cstdio>
#include <initializer_list>
#include <optional>

#include "cli/cli.h"
#include "cli/client.h"
#include "cli/family.h"
#include "cli/flags.h"
#include "cli/help.h"
#include "common/text.h"

namespace cv::cli {
namespace {

// Turns the words of a command line into one call of a command's function, and its result into an
// exit status. run passes the first word to dispatch, which answers the help and version forms
// itself and otherwise looks up the first two words joined, then the first word alone. Both
// lookups go through the command table before the families, and the first match wins. The same
// table and families also supply the names and flags used when a word's subcommands are listed.
bool among(std::string_view word, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

void writeOut(std::FILE* to, std::string_view text) { std::fwrite(text.data(), 1, text.size(), to); }

// The commands outside the families: the operator commands, signing in,
// provisioning and the version, each with its flags when it has any.
struct Command {
  std::string_view name;
  Result<void> (*run)(std::span<const std::string> args);
  // Null for a command that declares no flags; commandFlags then leaves the set as it got it.
  void (*flags)(FlagSet& flags) = nullptr;
};

// Serves both "version" in the table and the "--version" spelling in dispatch, so both treat
// further arguments alike.
Result<void> version(std::span<const std::string> args) {
  FlagSet flags("version");
  parseInterleavedOrExit(flags, args);
  writeOut(stdout, versionLine() + "\n");
  return {};
}

Result<void> scimToken(std::span<const std::string> args) { return cmdSCIM("token", args); }
Result<void> scimDisable(std::span<const std::string> args) { return cmdSCIM("disable", args); }

constexpr Command kCommands[] = {
    {"init", cmdInit, initFlags},
    {"server", cmdServer, serverFlags},
    {"unseal-key", cmdUnsealKey, unsealKeyFlags},
    {"backup", cmdBackup, backupFlags},
    {"recover-admin", cmdRecoverAdmin, recoverAdminFlags},
    {"audit verify-offline", cmdAuditOffline, auditOfflineFlags},
    {"login", cmdLogin},
    {"logout", cmdLogout},
    {"scim token", scimToken},
    {"scim disable", scimDisable},
    {"version", version},
};

// The list is built on the first call, so it does not depend on the order in which other source
// files initialize their globals. Its order decides which family wins a shared name and the order
// of commandNames.
const std::array<const Family*, 6>& families() {
  static const std::array<const Family*, 6> all = {&secretCommands(), &adminCommands(), &approvalCommands(),
                                                   &externalCommands(), &syncCommands(), &ssoCommands()};
  return all;
}

const Command* findCommand(std::string_view name) {
  for (const Command& c : kCommands)
    if (c.name == name) return &c;
  return nullptr;
}

const Family* findFamily(std::string_view name) {
  for (const Family* family : families())
    if (family->has(name)) return family;
  return nullptr;
}

// Runs the command of that name; nullopt when there is none.
std::optional<Result<void>> runCommand(std::string_view name, std::span<const std::string> args) {
  // An empty optional means that no command has the name, while a failed Result means that the
  // command ran and failed. Callers must keep the two apart, or a failure would start a second
  // lookup.
  if (const Command* c = findCommand(name)) return c->run(args);
  if (const Family* family = findFamily(name)) return family->run(name, args);
  return std::nullopt;
}

// A word that only starts commands: "project" of "project create".
bool subcommandWord(std::string_view word) {
  // The added space demands a whole word: "project" matches "project create", but "proj" does not.
  for (const std::string& name : commandNames())
    if (name.starts_with(std::string(word) + " ")) return true;
  return false;
}

bool asksForHelp(std::span<const std::string> args) {
  return !args.empty() && among(args[0], {"-h", "-help", "--help", "--h"});
}

// The usage of every subcommand of a word ("project"), on standard output.
void familyHelp(std::string_view word) {
  std::string out;
  for (const std::string& command : helpCommands()) {
    if (!command.starts_with(std::string(word) + " ")) continue;
    // The set must carry the full command name, because commandFlags finds the command through
    // flags.name().
    FlagSet flags(command);
    commandFlags(flags);
    std::string line = usageLine(command, flags.names());
    if (line.empty()) continue;
    // The first line keeps its "usage: " and later ones get seven spaces instead, so the commands
    // line up. Testing out rather than a counter keeps this right when earlier commands were
    // skipped.
    line.replace(0, std::string_view("usage: ").size(), out.empty() ? "usage: " : "       ");
    out += line + "\n";
  }
  out += "\"cindervale " + std::string(word) + " SUBCOMMAND -h\" lists a subcommand's options\n";
  writeOut(stdout, out);
}

}  // namespace

std::vector<std::string> commandNames() {
  std::vector<std::string> names;
  for (const Command& c : kCommands) names.emplace_back(c.name);
  for (const Family* family : families())
    for (const std::string_view name : family->commands()) names.emplace_back(name);
  return names;
}

// An unknown name leaves the set unchanged and reports nothing.
void commandFlags(FlagSet& flags) {
  if (const Command* c = findCommand(flags.name())) {
    if (c->flags != nullptr) c->flags(flags);
  } else if (const Family* family = findFamily(flags.name())) {
    family->flags(flags);
  }
}

std::string versionLine() { return "cindervale v" CINDERVALE_VERSION; }

Result<void> dispatch(std::string_view command, std::span<const std::string> args) {
  // The three exact forms must come before the general help test, which accepts "help" with
  // whatever follows: "help --man x" prints the ordinary help text.
  if (command == "help" && args.size() == 1 && args[0] == "--man") {
    writeOut(stdout, manPage());
    return {};
  }
  if (command == "help" && args.size() == 1 && args[0] == "--bash-completion") {
    writeOut(stdout, bashCompletion());
    return {};
  }
  if (command == "help" && args.size() == 1 && args[0] == "--openapi") {
    Result<std::string> description = openAPIDescription();
    if (!description) return fail(description.error());
    writeOut(stdout, *description);
    return {};
  }
  if (among(command, {"help", "-h", "--help"})) {
    writeOut(stdout, helpText());
    return {};
  }
  if (command == "--version") return version(args);
  // The words of a command come as arguments of their own.
  if (command.find(' ') != std::string_view::npos) return fail(unknownCommand(command));
  // A word with its subcommand before a command of one word: "lease list"
  // lists the leases rather than taking one of a dynamic secret "list".
  if (!args.empty())
    if (auto ran = runCommand(std::string(command) + " " + args[0], args.subspan(1))) return *ran;
  // Reached when the joined name matched nothing, so args still holds every word after the
  // command.
  if (auto ran = runCommand(command, args)) return *ran;
  if (subcommandWord(command)) {
    if (asksForHelp(args)) {
      familyHelp(command);
      return {};
    }
    if (command == "scim") return fail(Error::internal("usage: cindervale scim token | cindervale scim disable"));
    if (args.empty()) return fail(Error::internal(std::string(command) + " needs a subcommand; see cindervale help"));
    return fail(unknownCommand(std::string(command) + " " + args[0]));
  }
  return fail(unknownCommand(command));
}

// The first element must be the command itself, not the program's name. Returns 2 with the help on
// standard error when there is no command, 1 when the command failed and 0 otherwise.
int run(std::span<const std::string> args) {
  if (args.empty()) {
    writeOut(stderr, helpText());
    return 2;
  }
  auto result = dispatch(args[0], args.subspan(1));
  if (!result) {
    writeOut(stderr, "cindervale: " + result.error().message + "\n");
    return 1;
  }
  return 0;
}

}  // namespace cv::cli
