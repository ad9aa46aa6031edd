// The man page and the bash completion, both laid out from the help table.
#include <algorithm>
#include <map>
#include <set>

#include "cli/cli.h"
#include "cli/help.h"

namespace cv::cli {
namespace {

// Text safe in roff: backslashes and minus signs escaped, and a line that
// would start with a control character guarded.
std::string roff(std::string_view text) {
  // Each character is handled once, so the backslashes added here are not escaped again: "-p"
  // becomes "\-p".
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\e";
    else if (c == '-') out += "\\-";
    else out += c;
  }
  // "\&" prints nothing but stops roff from taking the first character as the start of a request.
  // Only the start of the text is checked, so callers pass one line at a time.
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

// Splits on spaces alone. Runs of spaces, and spaces at either end, yield no empty words.
std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ') ++j;
    if (j > i) out.emplace_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// Tells a literal command word from the rest of a synopsis. Upper-case placeholders, flags,
// brackets and "|" fail the test, and so does a word with a digit in it.
bool isWord(std::string_view w) {
  return !w.empty() && std::all_of(w.begin(), w.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; }) &&
         w[0] != '-';
}

// The flags a line names: "--name", "-p", with brackets, values and
// alternatives stripped.
void flagsOf(std::string_view line, std::set<std::string>& into) {
  // For example, "[-p|--project=NAME]" loses its brackets, is split at the bar, and the second
  // part is cut at "=", which leaves "-p" and "--project". Words without a leading dash, such as
  // value placeholders, are dropped, as is a bare "--".
  for (std::string w : words(line)) {
    w.erase(std::remove_if(w.begin(), w.end(), [](char c) { return c == '[' || c == ']' || c == '(' || c == ')'; }),
            w.end());
    for (std::size_t start = 0; start < w.size();) {
      std::size_t bar = w.find('|', start);
      std::string part = w.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
      if (auto eq = part.find('='); eq != std::string::npos) part.resize(eq);
      if (part.size() > 1 && part[0] == '-' && part != "--" &&
          std::all_of(part.begin() + 1, part.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; }))
        into.insert(part);
      if (bar == std::string::npos) break;
      start = bar + 1;
    }
  }
}

// Settings sections list variables, not commands.
bool commandSection(const HelpSection& s) {
  // Judged by the first synopsis line of the first entry, so a section must not mix variables and
  // commands. A section without entries counts as no command section.
  return !s.entries.empty() && !s.entries.front().synopsis.front().starts_with("CINDERVALE_");
}

std::string sectionTitle(std::string_view heading) {
  std::string t(heading);
  if (!t.empty() && t.back() == ':') t.pop_back();
  return t;
}

}  // namespace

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
      out += ".TP\n.B " + roff(e.synopsis.front()) + "\n";
      // The first synopsis line is the tag of the .TP paragraph; further lines go into its body,
      // indented by three spaces, with a break after each so that roff does not join them.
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
  // Keys are either "command" or "command sub". The space in the key is what later tells the two
  // kinds apart when the case arms are written.
  std::map<std::string, std::set<std::string>> flags;
  std::set<std::string> commandWords = {"help"};
  for (const HelpSection& section : helpSections()) {
    if (!commandSection(section)) continue;
    // Collected once per section and copied into the flag set of each command found in it.
    std::set<std::string> shared;  // flags named in the heading apply to every entry
    flagsOf(section.heading, shared);
    for (const HelpEntry& e : section.entries) {
      // Entries may list alternatives: "scim token | scim disable".
      std::vector<std::string> w = words(e.synopsis.front());
      // A command can start only at the first word or right after a "|". In "scim token | scim
      // disable" the words at 0 and 3 qualify, which gives the keys "scim token" and "scim
      // disable"; "token" and "disable" are reached only as subcommands.
      for (std::size_t i = 0; i < w.size(); ++i) {
        if (i > 0 && w[i - 1] != "|") continue;
        if (!isWord(w[i])) continue;
        const std::string cmd = w[i];
        commandWords.insert(cmd);
        std::string key = cmd;
        if (i + 1 < w.size() && isWord(w[i + 1])) {
          subs[cmd].insert(w[i + 1]);
          key += " " + w[i + 1];
        }
        // The same key may come up in several entries, so flags are added to what is there.
        // Alternatives in one entry share the flags of its whole synopsis.
        auto& f = flags[key];
        f.insert(shared.begin(), shared.end());
        for (auto line : e.synopsis) flagsOf(line, f);
      }
    }
  }
  auto list = [](const std::set<std::string>& s) {
    std::string out;
    for (const auto& w : s) out += (out.empty() ? "" : " ") + w;
    return out;
  };

  std::string out = "# bash completion for cindervale, made by \"cindervale help --bash-completion\"\n";
  out += "_cindervale() {\n";
  out += "  local cur=${COMP_WORDS[COMP_CWORD]} cmd=${COMP_WORDS[1]} sub=${COMP_WORDS[2]}\n";
  out += "  if (( COMP_CWORD == 1 )); then\n";
  out += "    COMPREPLY=($(compgen -W \"" + list(commandWords) + "\" -- \"$cur\"))\n    return\n  fi\n";
  // A command without subcommands gets no arm here, so its second word falls through to the flag
  // and file name completion below.
  out += "  if (( COMP_CWORD == 2 )); then\n    case $cmd in\n";
  for (const auto& [cmd, s] : subs)
    out += "      " + cmd + ") COMPREPLY=($(compgen -W \"" + list(s) + "\" -- \"$cur\")); return ;;\n";
  out += "    esac\n  fi\n";
  out += "  if [[ $cur == -* ]]; then\n    local flags=\n    case \"$cmd $sub\" in\n";
  // The exact "command sub" arms are written first. A pair without flags gets no arm and falls to
  // the "*)" case, which looks at the command alone.
  for (const auto& [key, f] : flags)
    if (key.find(' ') != std::string::npos && !f.empty())
      out += "      \"" + key + "\") flags=\"" + list(f) + "\" ;;\n";
  out += "      *)\n        case $cmd in\n";
  for (const auto& [key, f] : flags)
    if (key.find(' ') == std::string::npos && !f.empty()) out += "          " + key + ") flags=\"" + list(f) + "\" ;;\n";
  out += "        esac ;;\n    esac\n";
  out += "    COMPREPLY=($(compgen -W \"$flags\" -- \"$cur\"))\n    return\n  fi\n";
  // Reached when the word is no flag and no list above has returned: offer file names.
  out += "  COMPREPLY=($(compgen -f -- \"$cur\"))\n}\n";
  out += "complete -o filenames -F _cindervale cindervale\n";
  return out;
}

}  // namespace cv::cli
