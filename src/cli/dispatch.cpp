// The process entry and the command table.
#include <algorithm>
#include <cstdio>
#include <initializer_list>

#include "cli/cli.h"
#include "cli/client.h"
#include "cli/flags.h"
#include "cli/help.h"
#include "common/text.h"

namespace cv::cli {
namespace {

bool among(std::string_view word, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

void writeOut(std::FILE* to, std::string_view text) { std::fwrite(text.data(), 1, text.size(), to); }

// The words each family handler takes.
const std::initializer_list<std::string_view> kSecretWords = {"set",    "get",    "run",     "list",    "delete",
                                                              "export", "import", "history", "rollback"};
const std::initializer_list<std::string_view> kAdminWords = {"project", "identity", "credential",
                                                             "role",    "trust",    "audit"};
const std::initializer_list<std::string_view> kApprovalWords = {"policy", "change"};
const std::initializer_list<std::string_view> kExternalWords = {"rotation", "dynamic", "sync"};

bool asksForHelp(std::span<const std::string> args) {
  return !args.empty() && among(args[0], {"-h", "-help", "--help", "--h"});
}

// The usage of every subcommand of a word ("project"), on standard output.
void familyHelp(std::string_view word) {
  std::string out;
  for (const std::string& command : helpCommands()) {
    if (!command.starts_with(std::string(word) + " ")) continue;
    FlagSet flags(command);
    commandFlags(flags);
    std::string line = usageLine(command, flags.names());
    if (line.empty()) continue;
    line.replace(0, std::string_view("usage: ").size(), out.empty() ? "usage: " : "       ");
    out += line + "\n";
  }
  out += "\"cindervale " + std::string(word) + " SUBCOMMAND -h\" lists a subcommand's options\n";
  writeOut(stdout, out);
}

}  // namespace

void commandFlags(FlagSet& flags) {
  const std::string& command = flags.name();
  const std::string_view word = std::string_view(command).substr(0, command.find(' '));
  if (command == "init") return initFlags(flags);
  if (command == "server") return serverFlags(flags);
  if (command == "unseal-key") return unsealKeyFlags(flags);
  if (command == "backup") return backupFlags(flags);
  if (command == "recover-admin") return recoverAdminFlags(flags);
  if (command == "audit verify-offline") return auditOfflineFlags(flags);
  if (among(word, kSecretWords)) return secretFlags(flags);
  if (among(word, kAdminWords) || among(word, {"bind", "unbind", "bindings", "whoami"})) return adminFlags(flags);
  if (among(word, kApprovalWords)) return approvalFlags(flags);
  if (word == "sync") return syncFlags(flags);
  if (among(word, kExternalWords) || word == "lease") return externalFlags(flags);
  if (word == "sso") return ssoFlags(flags);
}

std::string versionLine() { return "cindervale v" CINDERVALE_VERSION; }

Result<void> dispatch(std::string_view command, std::span<const std::string> args) {
  if (command == "help" && args.size() == 1 && args[0] == "--man") {
    writeOut(stdout, manPage());
    return {};
  }
  if (command == "help" && args.size() == 1 && args[0] == "--bash-completion") {
    writeOut(stdout, bashCompletion());
    return {};
  }
  if (among(command, {"help", "-h", "--help"})) {
    writeOut(stdout, helpText());
    return {};
  }
  if (among(command, {"version", "--version"})) {
    FlagSet flags("version");
    parseInterleavedOrExit(flags, args);
    writeOut(stdout, versionLine() + "\n");
    return {};
  }
  if (command == "init") return cmdInit(args);
  if (command == "server") return cmdServer(args);
  if (command == "unseal-key") return cmdUnsealKey(args);
  if (command == "backup") return cmdBackup(args);
  if (command == "audit" && !args.empty() && args[0] == "verify-offline") return cmdAuditOffline(args.subspan(1));
  if (command == "recover-admin") return cmdRecoverAdmin(args);
  if (among(command, kSecretWords)) return cmdSecrets(command, args);
  if (among(command, {"bind", "unbind", "bindings", "whoami"})) return cmdAdmin(command, args);

  const bool admin = among(command, kAdminWords);
  const bool approvals = among(command, kApprovalWords);
  const bool external = among(command, kExternalWords);
  if ((admin || approvals || external || among(command, {"sso", "scim"})) && asksForHelp(args)) {
    familyHelp(command);
    return {};
  }
  if (admin || approvals || external) {
    if (args.empty()) return fail(Error::internal(std::string(command) + " needs a subcommand; see cindervale help"));
    const std::string sub = std::string(command) + " " + args[0];
    const auto rest = args.subspan(1);
    if (admin) return cmdAdmin(sub, rest);
    if (approvals) return cmdApprovals(sub, rest);
    if (command == "sync") return cmdSync(sub, rest);
    return cmdExternal(sub, rest);
  }
  if (command == "lease") {
    if (!args.empty() && among(args[0], {"list", "revoke"})) return cmdExternal("lease " + args[0], args.subspan(1));
    return cmdExternal("lease", args);
  }
  if (command == "login") return cmdLogin(args);
  if (command == "logout") return cmdLogout(args);
  if (command == "sso") {
    if (args.empty()) return fail(Error::internal("sso needs a subcommand; see cindervale help"));
    return cmdSSO(args[0], args.subspan(1));
  }
  if (command == "scim") {
    if (args.empty() || !among(args[0], {"token", "disable"}))
      return fail(Error::internal("usage: cindervale scim token | cindervale scim disable"));
    return cmdSCIM(args[0], args.subspan(1));
  }
  return fail(Error::internal("unknown command " + quoteGo(command) + "; see cindervale help"));
}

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
