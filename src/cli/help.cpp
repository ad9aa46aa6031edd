// The help text, laid out once from the table below: per section a heading,
// then one entry per command with its synopsis two spaces in and its
// description in a column of its own. A synopsis too wide for the column
// puts the description on the line below, in the same column; the further
// lines of a synopsis and the notes come four spaces in, under it. Every
// line fits 80 columns: longer synopses and notes are broken at blanks
// (outside brackets and quotes where possible), longer descriptions go on
// in their column.
#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "cli/cli.h"
#include "cli/help.h"

namespace cv::cli {
namespace {

using Entry = HelpEntry;
using Section = HelpSection;

constexpr std::size_t kIndent = 2;
constexpr std::size_t kContinuation = 4;
constexpr std::size_t kColumn = 40;  // where the descriptions start

const std::vector<Section>& sections() {
  static const std::vector<Section> table = {
      {"Server:",
       {
           {{"init --dir DIR"}, "creates a vault; writes vault.db, unseal.key, admin.cred"},
           {{"server --db FILE --unseal-key-file FILE [--listen ADDR] [--tls-cert F --tls-key F]"},
            "serves the API and the web interface",
            {"for Postgres storage set CINDERVALE_DB=postgres://... for init and server and omit --db",
             "instead of the key file: CINDERVALE_UNSEAL_KEY, or CINDERVALE_UNSEAL_KEY_COMMAND, a command that prints"
             " the key (KMS, HSM)",
             "syncs: --github-api URL (Enterprise: https://HOST/api/v3), --fly-api URL",
             "--outbound-cacert FILE: roots of a private CA for GitHub, Fly and the like",
             "--audit-forward URL: every audit entry, in order, to syslog+tcp://HOST:PORT, syslog+tls://HOST:PORT,"
             " file:PATH or stdout (repeatable)"}},
           {{"unseal-key --db FILE --unseal-key-file FILE --label NAME --out FILE"}, "adds a second unseal key"},
           {{"backup --db FILE --out FILE"}, "copies a live SQLite vault (new file, 0600)"},
           {{"recover-admin --db FILE --unseal-key-file FILE --out FILE"},
            "writes a new administrator credential",
            {"[--identity admin]: for when no administrator can sign in; no server needed"}},
       }},
      {"Secrets (all take -p PROJECT -e ENV [--path /]):",
       {
           {{"run -- COMMAND [ARGS]"}, "runs a command with the secrets in its environment"},
           {{"set NAME"}, "value read from standard input, never from the command line"},
           {{"get NAME [--version N] [--as-of TIME]"}, "prints one secret's value"},
           {{"list [--recursive] [--as-of TIME] [--format json]"}, "names and versions only"},
           {{"delete NAME"}, "deletes a secret (its history stays)"},
           {{"history NAME [--format json]"}, "every version of a secret"},
           {{"import FILE"}, "loads a dotenv file"},
           {{"export [--format dotenv|json]"}, "writes the environment's secrets"},
           {{"rollback --to TIME"}, "restores the environment to a past moment"},
       }},
      {"Approvals:",
       {
           {{"policy set -p PROJECT -e ENV [--path '*'] --approvals N"}, "changes there need N approvals"},
           {{"policy list -p PROJECT [-e ENV] [--format json]"}, "the project's approval policies"},
           {{"policy remove POLICY_ID"}, "removes a policy"},
           {{"change open -p PROJECT -e ENV NAME"}, "new value from standard input"},
           {{"change open ... --delete NAME | --from FILE"}, "a deletion, or a dotenv file of edits"},
           {{"change list -p PROJECT -e ENV [--status open] [--format json]"}, "change requests of an environment"},
           {{"change show ID"}, "one change request"},
           {{"change approve ID"}, "approves; the last approval applies it"},
           {{"change reject ID"}, "rejects a change request"},
       }},
      {"Rotation and dynamic credentials (all take -p PROJECT -e ENV):",
       {
           {{"rotation set NAME --kind random --every 720h [--length 40]"}, "a random value, renewed on schedule"},
           {{"rotation set NAME --kind postgres --every 720h --role ROLE --admin-secret NAME",
             "[--template 'postgres://ROLE:{{password}}@db.internal:5432/app']"},
            "a Postgres role's password"},
           {{"rotation set NAME --kind mysql --every 720h --role USER [--host %] --admin-secret NAME"},
            "a MySQL user's password (admin secret is a mysql:// URL)"},
           {{"rotation list -p PROJECT [-e ENV] [--format json]"}, "rotation schedules and their last results"},
           {{"rotation run ID"}, "rotates now"},
           {{"rotation remove ID"}, "removes a schedule"},
           {{"dynamic set NAME --admin-secret NAME --grant 'GRANT ... TO {{name}}' [--grant ...]",
             "[--ttl 1h] [--max-ttl 24h]"},
            "database users made on demand"},
           {{"dynamic list -p PROJECT [-e ENV] [--format json]"}, "dynamic credentials of a project"},
           {{"dynamic remove NAME"}, "removes a dynamic credential"},
           {{"lease NAME [--ttl 30m]"}, "creates a database user and prints its credentials as JSON"},
           {{"lease list [--format json]"}, "leases still alive"},
           {{"lease revoke LEASE_ID"}, "drops the user of a lease"},
       }},
      {"Syncs (push a copy of an environment's secrets to a platform's own secret store):",
       {
           {{"sync add -p PROJECT -e ENV --to github --repo OWNER/NAME [--environment NAME]",
             "--token-secret NAME [--exclude A,B]"},
            "to GitHub Actions secrets"},
           {{"sync add ... --to fly --app NAME --token-secret NAME [--exclude A,B]"}, "to a Fly app's secrets"},
           {{"sync list -p PROJECT [-e ENV] [--format json]"}, "syncs and their last results"},
           {{"sync run SYNC_ID"}, "pushes now"},
           {{"sync remove SYNC_ID"}, "removes a sync"},
       }},
      {"Signing in as a person:",
       {
           {{"login"}, "signs in through the organisation's provider, in the browser"},
           {{"logout"}, "forgets the saved sign-in"},
           {{"sso set --issuer URL --client-id ID --client-secret-file FILE --public-url URL",
             "--domain example.com,example.org", "[--auto-provision --default-role viewer] [--session-ttl 8h]"},
            "sets up single sign-on"},
           {{"sso show"}, "the single sign-on settings"},
           {{"sso disable"}, "turns single sign-on off"},
           {{"identity set-email NAME EMAIL"}, "lets a person sign in as an existing identity"},
           {{"scim token | scim disable"}, "lets the identity provider provision people and groups (SCIM 2.0)"},
       }},
      {"Administration:",
       {
           {{"project create NAME [--envs dev,prod]"}, "a project and its environments"},
           {{"project list [--format json]"}, "projects and their environments"},
           {{"project add-env PROJECT ENV"}, "adds an environment"},
           {{"identity create NAME [--kind machine|user]"}, "a new identity"},
           {{"identity list [--format json]"}, "every identity"},
           {{"identity disable NAME"}, "stops an identity from logging in"},
           {{"identity enable NAME"}, "lets it log in again"},
           {{"credential create IDENTITY --out FILE [--token-ttl 15m] [--lifetime 720h] [--cidr RANGE,...]"},
            "writes a new credential file"},
           {{"credential list IDENTITY [--format json]"}, "an identity's credentials: when made, used, expiring"},
           {{"credential revoke CLIENT_ID"}, "revokes a credential"},
           {{"role put NAME --rules FILE"},
            "creates or replaces a role",
            {"a role that grants identity:admin or role:admin is in effect full administration: its holders can"
             " mint a credential for admin, or bind themselves to the admin role"}},
           {{"role list [--format table]"}, "roles and their rules (JSON by default)"},
           {{"trust add IDENTITY --issuer URL --audience AUD --claim NAME=PATTERN [--claim ...]", "[--token-ttl 15m]"},
            "federated login for CI, no stored secret"},
           {{"trust list"}, "workload trusts"},
           {{"trust remove TRUST_ID"}, "removes a trust"},
           {{"bind IDENTITY ROLE [--ttl 1h]"}, "grants a role"},
           {{"unbind BINDING_ID"}, "takes a role away"},
           {{"bindings [--format json]"}, "every binding"},
           {{"audit list [--after SEQ] [--format json]"}, "audit entries"},
           {{"audit verify"}, "checks the hash chain and its signatures"},
           {{"audit public-key"}, "prints the key verify-offline reads"},
           {{"audit verify-offline --db LOCATION --public-key FILE"},
            "the same check from the storage, with only the public key",
            {"no server and no unseal key: save the key once with cindervale audit public-key > FILE"}},
           {{"whoami"}, "the identity you are logged in as"},
           {{"version"}, "prints the version"},
       }},
      {"Client settings (environment):",
       {
           {{"CINDERVALE_ADDR"}, "server URL, e.g. https://vault.example.com:8200"},
           {{"CINDERVALE_CRED_FILE"}, "credential file written by init or \"credential create\""},
           {{"CINDERVALE_CLIENT_ID"}, "with CINDERVALE_CLIENT_SECRET: alternative to the file"},
           {{"CINDERVALE_CLIENT_SECRET"}, "the secret of that credential"},
           {{"CINDERVALE_CACERT"}, "PEM file to trust, for a private certificate authority"},
           {{"CINDERVALE_TLS_ALLOW_CLASSICAL"}, "1: also accept a server without the hybrid key exchange"},
           {{"CINDERVALE_PROJECT"}, "project when -p (--project) is not given"},
           {{"CINDERVALE_ENV"}, "environment when -e (--env) is not given"},
       }},
      {"Login without a stored secret (CI):",
       {
           {{"CINDERVALE_IDENTITY"},
            "identity to log in as with an OIDC token",
            {"in GitHub Actions with the workflow permission \"id-token: write\" the token is fetched"
             " automatically;",
             "elsewhere set CINDERVALE_OIDC_TOKEN or CINDERVALE_OIDC_TOKEN_FILE"}},
           {{"CINDERVALE_OIDC_AUDIENCE"}, "audience to request; defaults to CINDERVALE_ADDR"},
       }},
  };
  return table;
}

constexpr std::size_t kWidth = 80;

// `text` broken at blanks into lines of at most `width` characters; with
// `groups` (a synopsis) a break outside brackets and single quotes is
// preferred. A word longer than the width stays whole.
std::vector<std::string> wrap(std::string_view text, std::size_t width, bool groups = false) {
  std::vector<std::string> lines;
  while (text.size() > width) {
    std::size_t outside = 0, anywhere = 0;
    int depth = 0;
    bool quoted = false;
    for (std::size_t i = 0; i < text.size() && i <= width; ++i) {
      const char c = text[i];
      if (groups && c == '\'') quoted = !quoted;
      if (groups && !quoted && (c == '[' || c == '{')) ++depth;
      if (groups && !quoted && (c == ']' || c == '}')) --depth;
      if (c == ' ' && i > 0) {
        anywhere = i;
        if (depth <= 0 && !quoted) outside = i;
      }
    }
    std::size_t at = outside != 0 ? outside : anywhere;
    if (at == 0) at = text.find(' ', width);
    if (at == std::string_view::npos) break;
    lines.emplace_back(text.substr(0, at));
    text.remove_prefix(at);
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  }
  if (!text.empty()) lines.emplace_back(text);
  return lines;
}

void addIndented(std::string& out, std::size_t indent, std::string_view text) {
  out.append(indent, ' ');
  out += text;
  out += "\n";
}

std::string layout() {
  std::string out = "cindervale: a secrets manager with post-quantum hybrid cryptography\n";
  for (const auto& section : sections()) {
    out += "\n";
    out += section.heading;
    out += "\n";
    for (const auto& entry : section.entries) {
      // The synopsis: its first line two spaces in, the rest four.
      std::string whole;
      for (const auto part : entry.synopsis) whole += (whole.empty() ? "" : " ") + std::string(part);
      std::vector<std::string> synopsis = wrap(whole, kWidth - kIndent, true);
      if (synopsis.size() > 1) {
        std::vector<std::string> rest =
            wrap(std::string_view(whole).substr(synopsis.front().size() + 1), kWidth - kContinuation, true);
        synopsis.resize(1);
        synopsis.insert(synopsis.end(), rest.begin(), rest.end());
      }

      const std::vector<std::string> description = wrap(entry.description, kWidth - kColumn);
      const bool beside = synopsis.size() == 1 && kIndent + synopsis.front().size() + 2 <= kColumn;
      out.append(kIndent, ' ');
      out += synopsis.front();
      for (std::size_t i = 1; i < synopsis.size(); ++i) {
        out += "\n";
        out.append(kContinuation, ' ');
        out += synopsis[i];
      }
      if (beside) {
        out.append(kColumn - kIndent - synopsis.front().size(), ' ');
      } else {
        out += "\n";
        out.append(kColumn, ' ');
      }
      out += description.front();
      out += "\n";
      for (std::size_t i = 1; i < description.size(); ++i) addIndented(out, kColumn, description[i]);
      for (const auto note : entry.notes)
        for (const auto& line : wrap(note, kWidth - kContinuation)) addIndented(out, kContinuation, line);
    }
  }
  return out;
}

// The options a whole section shares, as its heading names them: "-p
// PROJECT -e ENV" of "Rotation ... (all take -p PROJECT -e ENV):".
std::string_view sharedOptions(std::string_view heading) {
  constexpr std::string_view marker = "(all take ";
  const std::size_t at = heading.find(marker);
  if (at == std::string_view::npos) return {};
  const std::size_t close = heading.find(')', at);
  if (close == std::string_view::npos) return {};
  return heading.substr(at + marker.size(), close - at - marker.size());
}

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

bool commandWord(std::string_view w) {
  return !w.empty() && w[0] >= 'a' && w[0] <= 'z' &&
         std::all_of(w.begin(), w.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; });
}

// The command a synopsis starts with: its first word, and the second when
// that is a command word too ("project create", but "lease" of "lease NAME").
std::string commandOf(std::string_view synopsis) {
  const std::vector<std::string> w = words(synopsis);
  if (w.empty() || !commandWord(w[0])) return {};
  return w.size() > 1 && commandWord(w[1]) ? w[0] + " " + w[1] : w[0];
}

// An entry's synopsis as one line each command it documents: an entry of
// alternatives ("scim token | scim disable") gives one per alternative.
std::vector<std::pair<std::string, std::string>> forms(const HelpEntry& entry) {
  std::string whole;
  for (const auto part : entry.synopsis) whole += (whole.empty() ? "" : " ") + std::string(part);
  const std::string first = words(whole).empty() ? std::string() : words(whole).front();
  std::vector<std::string> alternatives;
  for (std::size_t start = 0;;) {
    const std::size_t bar = whole.find(" | ", start);
    alternatives.push_back(whole.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) break;
    start = bar + 3;
  }
  const auto sameCommand = [&](const std::string& a) { return !words(a).empty() && words(a).front() == first; };
  const bool separate = alternatives.size() > 1 && std::all_of(alternatives.begin(), alternatives.end(), sameCommand);
  if (!separate) alternatives = {whole};
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& a : alternatives) {
    std::string command = commandOf(a);
    if (!command.empty()) out.emplace_back(std::move(command), std::move(a));
  }
  return out;
}

// The shared options one command takes, as the heading writes them: each
// option of `shared` ("-p PROJECT", "[--path /]") that the command declares
// (every one when `declared` is absent) and its synopsis does not name yet.
std::string sharedFor(std::string_view shared, std::string_view synopsis,
                      std::optional<std::span<const std::string>> declared) {
  std::vector<std::string> groups;
  for (const std::string& w : words(shared)) {
    if (groups.empty() || w.starts_with("-") || w.starts_with("[-")) {
      groups.push_back(w);
    } else {
      groups.back() += " " + w;
    }
  }
  const std::vector<std::string> named = synopsisFlags(synopsis);
  std::string out;
  for (const std::string& g : groups) {
    const std::vector<std::string> flag = synopsisFlags(g);
    if (flag.empty()) continue;
    if (std::find(named.begin(), named.end(), flag.front()) != named.end()) continue;
    if (declared && std::find(declared->begin(), declared->end(), flag.front()) == declared->end()) continue;
    out += (out.empty() ? "" : " ") + g;
  }
  return out;
}

std::string usageLines(std::string_view command, std::optional<std::span<const std::string>> declared) {
  std::string out;
  for (const auto& section : sections()) {
    const std::string_view shared = sharedOptions(section.heading);
    for (const auto& entry : section.entries) {
      for (auto& [documented, form] : forms(entry)) {
        if (documented != command) continue;
        std::string line = form;
        const std::string options = sharedFor(shared, line, declared);
        // The shared options go before a "--" that ends them.
        if (const std::size_t dashes = line.find(" -- "); !options.empty() && dashes != std::string::npos) {
          line.insert(dashes, " " + options);
        } else if (!options.empty()) {
          line += " " + options;
        }
        out += (out.empty() ? "usage: cindervale " : "\n       cindervale ") + line;
      }
    }
  }
  return out;
}

}  // namespace

const std::vector<HelpSection>& helpSections() { return sections(); }

std::string_view helpText() {
  static const std::string text = layout();
  return text;
}

bool commandSection(const HelpSection& s) {
  return !s.entries.empty() && !s.entries.front().synopsis.front().starts_with("CINDERVALE_");
}

std::vector<std::string> entryCommands(const HelpEntry& entry) {
  std::vector<std::string> out;
  for (auto& [command, form] : forms(entry)) out.push_back(std::move(command));
  return out;
}

std::vector<std::string> helpCommands() {
  std::vector<std::string> out;
  for (const auto& section : sections()) {
    if (!commandSection(section)) continue;
    for (const auto& entry : section.entries)
      for (std::string& command : entryCommands(entry))
        if (std::find(out.begin(), out.end(), command) == out.end()) out.push_back(std::move(command));
  }
  return out;
}

std::vector<std::string> synopsisFlags(std::string_view line) {
  std::vector<std::string> out;
  for (std::string w : words(line)) {
    w.erase(std::remove_if(w.begin(), w.end(), [](char c) { return c == '[' || c == ']' || c == '(' || c == ')'; }),
            w.end());
    for (std::size_t start = 0; start < w.size();) {
      const std::size_t bar = w.find('|', start);
      std::string part = w.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
      if (auto eq = part.find('='); eq != std::string::npos) part.resize(eq);
      const std::size_t dashes = part.starts_with("--") ? 2 : part.starts_with("-") ? 1 : 0;
      const std::string name = part.substr(dashes);
      if (dashes > 0 && commandWord(name) && std::find(out.begin(), out.end(), name) == out.end())
        out.push_back(name);
      if (bar == std::string::npos) break;
      start = bar + 1;
    }
  }
  return out;
}

std::string usageLine(std::string_view command) { return usageLines(command, std::nullopt); }

std::string usageLine(std::string_view command, std::span<const std::string> declared) {
  return usageLines(command, declared);
}

}  // namespace cv::cli
