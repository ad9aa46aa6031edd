// The man page, laid out from the help table, and the bash completion: the
// help's commands, each with the flags its own declaration gives it.
#include <algorithm>
#include <map>
#include <set>

#include "cli/cli.h"
#include "cli/flags.h"
#include "cli/help.h"

namespace cv::cli {
namespace {

// Text safe in roff: backslashes and minus signs escaped, and a line that
// would start with a control character guarded.
std::string roff(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Each character is escaped on its own as it is copied, so an added backslash is never escaped
    // again: "--db" comes out as "\-\-db".
    if (c == '\\') out += "\\e";
    else if (c == '-') out += "\\-";
    else out += c;
  }
  // The \& prints nothing but keeps the dot or quote from being the first character of the line.
  // Only the start of the whole text is looked at.
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

std::string sectionTitle(std::string_view heading) {
  std::string t(heading);
  // One trailing colon goes, so "Server:" gives "Server"; the empty test comes first because
  // back() on an empty string is undefined.
  if (!t.empty() && t.back() == ':') t.pop_back();
  return t;
}

}  // namespace

// The literals below are already written as roff, while text taken from the help table and the
// version passes through roff() once.
std::string manPage() {
  std::string out;
  out += ".TH CINDERVALE 1 \"\" \"" + roff(versionLine()) + "\" \"User Commands\"\n";
  out += ".SH NAME\ncindervale \\- a secrets manager with post\\-quantum hybrid cryptography\n";
  out += ".SH SYNOPSIS\n.B cindervale\n.I command\n.RI [ subcommand ]\n.RI [ flags ]\n.RI [ arguments ]\n";
  out += ".SH DESCRIPTION\n"
         "One executable that is both the server and its command\\-line client. "
         "As a server it keeps a vault in an SQLite file or a PostgreSQL database and serves a JSON API over "
         "TLS 1.3 with the X25519MLKEM768 key exchange. As a client it finds its server and credential in the "
         "environment or a credential file and runs the commands below.\n"
         ".PP\n"
         "Values are read from standard input, never from the command line. Each command prints its own flags "
         "with \\fB\\-h\\fR. Failures are written to standard error; the exit status is 1, or 2 for a wrong "
         "flag.\n";
  for (const HelpSection& section : helpSections()) {
    const bool commands = commandSection(section);
    out += (commands ? ".SH \"" : ".SH \"") + roff(sectionTitle(section.heading)) + "\"\n";
    for (const HelpEntry& e : section.entries) {
      // .TP takes the next output line as the tag and indents what follows. front() needs every
      // entry to have at least one synopsis line.
      out += ".TP\n.B " + roff(e.synopsis.front()) + "\n";
      // The quotes keep the three leading spaces as part of the .B argument.
      for (std::size_t i = 1; i < e.synopsis.size(); ++i) out += ".B \"   " + roff(e.synopsis[i]) + "\"\n.br\n";
      out += roff(e.description) + "\n";
      for (auto note : e.notes) out += ".br\n" + roff(note) + "\n";
    }
  }
  out += ".SH FILES\n"
         ".TP\n.I vault.db\nthe vault, created by \\fBinit\\fR with permission 0600\n"
         ".TP\n.I unseal.key\nthe unseal key; keep an offline copy and away from the vault\n"
         ".TP\n.I admin.cred\nthe first administrator's credential\n";
  out += ".SH SEE ALSO\n\\fBcindervale help\\fR prints the same commands.\n";
  return out;
}

std::string bashCompletion() {
  // command -> subcommands; "command" or "command sub" -> flags
  std::map<std::string, std::set<std::string>> subs;
  std::map<std::string, std::vector<std::string>> flags;
  std::set<std::string> commandWords = {"help"};
  // "audit verify-offline" adds "audit" to the first words and "verify-offline" to its
  // subcommands, while its flags are kept under the full name.
  for (const std::string& command : helpCommands()) {
    const std::size_t blank = command.find(' ');
    // Without a blank, find gives npos and substr returns the whole command; the set drops repeats
    // of a shared first word.
    commandWords.insert(command.substr(0, blank));
    if (blank != std::string::npos) subs[command.substr(0, blank)].insert(command.substr(blank + 1));
    FlagSet declared(command);
    commandFlags(declared);
    flags[command] = declared.spellings();
  }
  // The words land unescaped inside double quotes in the script, so none may hold a quote, a
  // dollar sign or a backquote.
  auto list = [](const auto& s) {
    std::string out;
    for (const auto& w : s) out += (out.empty() ? "" : " ") + w;
    return out;
  };

  std::string out = "# bash completion for cindervale, made by \"cindervale help --bash-completion\"\n";
  out += "_cindervale() {\n";
  out += "  local cur=${COMP_WORDS[COMP_CWORD]} cmd=${COMP_WORDS[1]} sub=${COMP_WORDS[2]}\n";
  out += "  if (( COMP_CWORD == 1 )); then\n";
  out += "    COMPREPLY=($(compgen -W \"" + list(commandWords) + "\" -- \"$cur\"))\n    return\n  fi\n";
  // A second word starting with a dash skips this block and is completed as a flag below.
  out += "  if (( COMP_CWORD == 2 )) && [[ $cur != -* ]]; then\n    case $cmd in\n";
  for (const auto& [cmd, s] : subs)
    out += "      " + cmd + ") COMPREPLY=($(compgen -W \"" + list(s) + "\" -- \"$cur\")); return ;;\n";
  out += "    esac\n  fi\n";
  out += "  if [[ $cur == -* ]]; then\n    local flags=\n    case \"$cmd $sub\" in\n";
  for (const auto& [key, f] : flags)
    if (key.find(' ') != std::string::npos) out += "      \"" + key + "\") flags=\"" + list(f) + "\" ;;\n";
  // In "backup --db x --o" sub is "--db", so no two-word key matches and the flags of "backup" are
  // offered.
  out += "      *)\n        case $cmd in\n";
  for (const auto& [key, f] : flags)
    if (key.find(' ') == std::string::npos) out += "          " + key + ") flags=\"" + list(f) + "\" ;;\n";
  out += "        esac ;;\n    esac\n";
  out += "    COMPREPLY=($(compgen -W \"$flags\" -- \"$cur\"))\n    return\n  fi\n";
  // Reached when neither a command, a listed subcommand nor a flag is being typed.
  out += "  COMPREPLY=($(compgen -f -- \"$cur\"))\n}\n";
  out += "complete -o filenames -F _cindervale cindervale\n";
  return out;
}

}  // namespace cv::cli
