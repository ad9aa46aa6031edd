// The administration commands: projects, identities, credentials, roles,
// bindings, the audit log and whoami.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <map>

#include "cli/client.h"
#include "cli/flags.h"
#include "cli/format.h"
#include "common/text.h"
#include "vault/core/entry.h"
#include "vault/core/rules.h"
#include "vault/secrets/secrets.h"

namespace cv::cli {
namespace {

void writeOut(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }
void writeErr(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }

// The actions that make a role's holders administrators in all but name:
// identity:admin mints a credential for admin, role:admin binds any
// identity to the admin role. A rule grants one when its actions match it
// and it is not narrowed to some projects, environments or paths.
std::vector<std::string> adminInDisguise(const std::vector<vault::Rule>& rules) {
  std::vector<std::string> granted;
  for (const std::string_view action : {"identity:admin", "role:admin"})
    for (const vault::Rule& r : rules)
      if (vault::anyGlob(r.actions, action) && vault::covers(r.projects, "", false) &&
          vault::covers(r.envs, "", false) && vault::covers(r.paths, "", false)) {
        granted.emplace_back(action);
        break;
      }
  return granted;
}

// The whole file, or "open FILE: ..." / "read FILE: ..." with the cause.
Result<std::string> readFileText(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return fail(osError("open", path, errno));
  std::string text;
  char chunk[65536];
  std::size_t n;
  errno = 0;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
  const int err = std::ferror(f) != 0 ? (errno != 0 ? errno : EIO) : 0;
  std::fclose(f);
  if (err != 0) return fail(osError("read", path, err));
  return text;
}


std::string joined(const std::optional<std::vector<std::string>>& items) {
  std::string out;
  if (!items) return out;
  for (const std::string& item : *items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

struct AdminOptions {
  std::string envs, kind, out, tokenTTL, lifetime, cidr, rules, ttl, format;
  int64_t after = 0;
  TrustOptions trust;
};

void declare(FlagSet& flags, AdminOptions& o) {
  flags.only({"project create"}).text("envs", &o.envs, "", "comma-separated environments");
  flags.only({"identity create"}).text("kind", &o.kind, "machine", "machine or user");
  flags.only({"credential create"}).text("out", &o.out, "", "file to write the new credential to");
  flags.only({"credential create"})
      .text("token-ttl", &o.tokenTTL, "", "lifetime of tokens the credential mints, default 15m");
  flags.only({"trust add"}).text("token-ttl", &o.tokenTTL, "", "lifetime of the tokens a login mints, default 15m");
  flags.only({"credential create"})
      .text("lifetime", &o.lifetime, "", "lifetime of the credential itself, default no expiry");
  flags.only({"credential create"})
      .text("cidr", &o.cidr, "", "comma-separated CIDR ranges the credential may be used from");
  flags.only({"role put"}).text("rules", &o.rules, "", "JSON file holding the role's rules");
  flags.only({"bind"}).text("ttl", &o.ttl, "", "make the grant temporary, e.g. 1h");
  flags.only({"audit list"}).integer("after", &o.after, 0, "show entries after this sequence number");
  // These print JSON unless a table is asked for.
  const bool jsonFirst =
      flags.name() == "role list" || flags.name() == "whoami" || flags.name() == "audit public-key";
  addFormatFlag(flags.only({"project list", "identity list", "credential list", "role list", "trust list", "bindings",
                             "audit list", "project create", "identity create", "credential create", "bind",
                             "whoami", "audit verify", "audit public-key"}),
                &o.format, jsonFirst ? "json" : "table");
  trustFlags(flags.only({"trust add"}), &o.trust);
}

struct NewProject {
  std::string name;
  std::optional<std::vector<std::string>> environments;
  static constexpr auto jsonFields = std::make_tuple(json::field("name", &NewProject::name),
                                                     json::field("environments", &NewProject::environments));
};
struct Named {
  std::string name;
  static constexpr auto jsonFields = std::make_tuple(json::field("name", &Named::name));
};
struct NewIdentity {
  std::string name, kind;
  static constexpr auto jsonFields =
      std::make_tuple(json::field("name", &NewIdentity::name), json::field("kind", &NewIdentity::kind));
};
struct NewCredential {
  std::string tokenTTL, lifetime;
  std::optional<std::vector<std::string>> cidrs;
  static constexpr auto jsonFields =
      std::make_tuple(json::field("token_ttl", &NewCredential::tokenTTL),
                      json::field("lifetime", &NewCredential::lifetime), json::field("cidrs", &NewCredential::cidrs));
};
struct RoleBody {
  std::vector<vault::Rule> rules;
  static constexpr auto jsonFields = std::make_tuple(json::field("rules", &RoleBody::rules));
};
// What credential create --format json prints: the answer without its
// secret, which only the file holds, and the file's name.
struct WrittenCredential {
  std::string clientID, identity, file;
  int64_t expiresAt = 0;
  static constexpr auto jsonFields = std::make_tuple(
      json::field("client_id", &WrittenCredential::clientID), json::field("identity", &WrittenCredential::identity),
      json::field("expires_at", &WrittenCredential::expiresAt, json::omitEmpty | json::asTime),
      json::field("file", &WrittenCredential::file));
};
struct WhoAmI {
  std::string identity, kind;
  static constexpr auto jsonFields =
      std::make_tuple(json::field("identity", &WhoAmI::identity), json::field("kind", &WhoAmI::kind));
};
// The verification report as --format json prints it: the report's fields,
// with its problems as a list (empty when the log verified).
struct VerificationReport {
  bool ok = false;
  int64_t entries = 0, checkpoints = 0, covered = 0, chainOnly = 0, headSeq = 0;
  std::string headHash;
  std::vector<std::string> problems;
  static constexpr auto jsonFields = std::make_tuple(
      json::field("ok", &VerificationReport::ok), json::field("entries", &VerificationReport::entries),
      json::field("checkpoints", &VerificationReport::checkpoints),
      json::field("covered_through_seq", &VerificationReport::covered),
      json::field("chain_only_entries", &VerificationReport::chainOnly),
      json::field("head_seq", &VerificationReport::headSeq), json::field("head_hash", &VerificationReport::headHash),
      json::field("problems", &VerificationReport::problems));
};
struct NewBinding {
  std::string identity, role, ttl;
  static constexpr auto jsonFields = std::make_tuple(
      json::field("identity", &NewBinding::identity), json::field("role", &NewBinding::role),
      json::field("ttl", &NewBinding::ttl));
};

// A role as the table of role list shows it.
struct RoleRow {
  std::string name;
  bool builtin = false;
  std::vector<vault::Rule> rules;
  static constexpr auto jsonFields = std::make_tuple(json::field("name", &RoleRow::name),
                                                     json::field("builtin", &RoleRow::builtin),
                                                     json::field("rules", &RoleRow::rules));
};

// "secrets:read,secrets:list on app/*/*; audit:read": each rule's actions,
// and where it applies when it is narrowed to some projects, environments
// or paths.
std::string describe(const std::vector<vault::Rule>& rules) {
  auto list = [](const std::vector<std::string>& items) {
    std::string out;
    for (const auto& i : items) out += (out.empty() ? "" : ",") + printable(i);
    return out.empty() ? std::string("*") : out;
  };
  std::string out;
  for (const auto& r : rules) {
    if (!out.empty()) out += "; ";
    out += list(r.actions);
    auto narrowed = [](const std::vector<std::string>& items) {
      return !items.empty() && !(items.size() == 1 && items[0] == "*");
    };
    if (narrowed(r.projects) || narrowed(r.envs) || narrowed(r.paths))
      out += " on " + list(r.projects) + "/" + list(r.envs) + "/" + list(r.paths);
  }
  return out;
}

std::string credentialState(const vault::CredentialInfo& c, int64_t now) {
  if (c.revoked) return "revoked";
  return c.expiresAt != 0 && c.expiresAt <= now ? "expired" : "active";
}

// The argument each command needs, for those that take a fixed number.
const std::map<std::string_view, std::pair<std::size_t, std::string_view>>& needs() {
  static const std::map<std::string_view, std::pair<std::size_t, std::string_view>> table = {
      {"project create", {1, "NAME"}},        {"identity create", {1, "NAME"}},
      {"identity disable", {1, "NAME"}},      {"identity enable", {1, "NAME"}},
      {"credential create", {1, "IDENTITY"}}, {"credential revoke", {1, "CLIENT_ID"}},
      {"credential list", {1, "IDENTITY"}},
      {"role put", {1, "NAME"}},              {"unbind", {1, "BINDING_ID"}},
      {"project add-env", {2, "PROJECT ENV"}}, {"bind", {2, "IDENTITY ROLE"}},
  };
  return table;
}

bool known(std::string_view command) {
  static constexpr std::string_view noArgs[] = {"project list", "identity list", "role list",        "bindings",
                                                "audit list",   "audit verify",  "audit public-key", "whoami"};
  for (const std::string_view c : noArgs)
    if (c == command) return true;
  return needs().contains(command);
}

// The commands whose handler belongs to the workload-trust and e-mail work.
bool laterCommand(std::string_view command) {
  return command == "trust add" || command == "trust list" || command == "trust remove" ||
         command == "identity set-email";
}

bool exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::string auditSummary(const vault::AuditReport& r) {
  return "audit log intact: " + std::to_string(r.entries) + " entries, " + std::to_string(r.checkpoints) +
         " signed checkpoints, covered through entry " + std::to_string(r.covered) + "\n  chain only:  " +
         std::to_string(r.chainOnly) + " entries after the last signed checkpoint (hash-chained, not yet signed)\n" +
         "  head:        entry " + std::to_string(r.headSeq) + ", hash " + printable(r.headHash) + "\n";
}

Result<void> printAuditReport(const vault::AuditReport& r, std::string_view format) {
  if (wantsJSON(format)) {
    VerificationReport out{r.ok, r.entries, r.checkpoints, r.covered, r.chainOnly, r.headSeq, r.headHash, {}};
    if (!r.problem.empty()) out.problems.push_back(r.problem);
    printJSON(out);
  } else if (r.ok) {
    writeOut(auditSummary(r));
  }
  if (!r.ok) return fail(Error::internal("AUDIT LOG FAILED VERIFICATION: " + r.problem));
  return {};
}

void adminFlags(FlagSet& flags) { describeWith<AdminOptions>(flags, declare); }

Result<void> cmdAdmin(std::string_view command, std::span<const std::string> args) {
  const std::string cmd(command);
  AdminOptions o;
  FlagSet flags(cmd);
  declare(flags, o);

  const std::vector<std::string> positional = parseInterleavedOrExit(flags, args);

  if (laterCommand(cmd)) {
    o.trust.format = o.format;
    return cmdTrust(cmd, positional, o.trust, o.tokenTTL);
  }
  if (!known(cmd)) return fail(Error::internal("unknown command " + quoteGo(cmd) + "; see cindervale help"));
  if (const auto need = needs().find(cmd); need != needs().end() && positional.size() != need->second.first)
    return fail(Error::internal(cmd + " needs: " + std::string(need->second.second)));

  // Local preparation, before any login.
  RoleBody role;
  if (cmd == "role put") {
    Result<std::string> text = readFileText(o.rules);
    if (!text) return fail(text.error().wrap("role put needs --rules FILE"));
    Result<std::vector<vault::Rule>> rules = json::decode<std::vector<vault::Rule>>(*text, {.allowUnknownKeys = true});
    if (!rules) return fail(rules.error().wrap(o.rules + " is not a JSON list of rules"));
    role.rules = std::move(*rules);
  }
  if (cmd == "credential create") {
    if (o.out.empty())
      return fail(Error::internal("credential create needs --out FILE; the secret is written there and never printed"));
    if (exists(o.out)) return fail(Error::internal(o.out + " already exists"));
  }

  Result<Client> connected = newClient();
  if (!connected) return fail(connected.error());
  Client& client = *connected;
  const std::string first = positional.empty() ? std::string() : positional[0];
  const std::string second = positional.size() < 2 ? std::string() : positional[1];

  if (cmd == "project create") {
    NewProject body{first, std::nullopt};
    if (!o.envs.empty()) body.environments = splitComma(o.envs);
    return sendAndPrint<vault::Project>(client, "POST", "/v1/projects", body, o.format, [](const vault::Project& p) {
      writeOut("project " + p.name + " created with environments " + joined(p.environments) + "\n");
    });
  }
  if (cmd == "project list")
    return printListing<std::vector<vault::Project>>(client, "/v1/projects", o.format, "PROJECT\tENVIRONMENTS",
                                                     [](TableWriter& t, const std::vector<vault::Project>& list) {
                                                       for (const auto& p : list) t.row({p.name, joined(p.environments)});
                                                     });
  if (cmd == "project add-env") {
    const std::string body = json::encode(Named{second});
    return client.call("POST", "/v1/projects/" + pathSegment(first) + "/environments", &body, nullptr);
  }
  if (cmd == "identity create")
    return sendAndPrint<vault::Identity>(client, "POST", "/v1/identities", NewIdentity{first, o.kind}, o.format,
                                         [&](const vault::Identity&) {
                                           writeOut("identity " + first +
                                                    " created; it has no access until you bind a role and no login "
                                                    "until you create a credential\n");
                                         });
  if (cmd == "identity list")
    return printListing<std::vector<vault::Identity>>(
        client, "/v1/identities", o.format, "IDENTITY\tKIND\tSTATE", [](TableWriter& t, const auto& list) {
          for (const auto& i : list) t.row({i.name, i.kind, i.disabled ? "disabled" : "active"});
        });
  if (cmd == "identity disable" || cmd == "identity enable") {
    const std::string verb = cmd.substr(cmd.find(' ') + 1);
    return client.call("POST", "/v1/identities/" + pathSegment(first) + "/" + verb, nullptr, nullptr);
  }
  if (cmd == "credential create") {
    NewCredential body{o.tokenTTL, o.lifetime, std::nullopt};
    if (!o.cidr.empty()) body.cidrs = splitComma(o.cidr);
    Result<vault::Credential> cred =
        client.json<vault::Credential>("POST", "/v1/identities/" + pathSegment(first) + "/credentials", body);
    if (!cred) return fail(cred.error());
    std::string file = json::encodeIndented(CredFile{client.addr(), cred->clientID, cred->clientSecret}) + "\n";
    wipe(cred->clientSecret.data(), cred->clientSecret.size());
    Result<void> written =
        writeSecretFile(o.out, ByteView(reinterpret_cast<const uint8_t*>(file.data()), file.size()));
    wipe(file.data(), file.size());
    if (!written) {
      (void)client.call("DELETE", "/v1/credentials/" + pathSegment(cred->clientID), nullptr, nullptr);
      return written;
    }
    if (wantsJSON(o.format)) {
      printJSON(WrittenCredential{cred->clientID, cred->identity, o.out, cred->expiresAt});
    } else {
      writeOut("credential " + cred->clientID + " for " + first + " written to " + o.out + "\n");
    }
    return {};
  }
  if (cmd == "credential list")
    return printListing<std::vector<vault::CredentialInfo>>(
        client, "/v1/identities/" + pathSegment(first) + "/credentials", o.format,
        "CREDENTIAL\tCREATED\tEXPIRES\tLAST USED\tSTATE", [](TableWriter& t, const auto& list) {
          const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
          // The last use is the last login with the credential, "-" when
          // none is recorded (a vault older than the record has none from
          // before it).
          for (const vault::CredentialInfo& c : list)
            t.row({printable(c.clientID), secondsText(c.createdAt),
                   c.expiresAt != 0 ? secondsText(c.expiresAt) : "never",
                   c.lastUsedAt != 0 ? secondsText(c.lastUsedAt) : "-", credentialState(c, now)});
        });
  if (cmd == "credential revoke") {
    if (auto r = client.call("DELETE", "/v1/credentials/" + pathSegment(first), nullptr, nullptr); !r) return r;
    writeOut("credential " + printable(first) + " revoked; its sessions ended\n");
    return {};
  }
  if (cmd == "role put") {
    const std::string body = json::encode(role);
    if (Result<void> r = client.call("PUT", "/v1/roles/" + pathSegment(first), &body, nullptr); !r) return r;
    if (const auto granted = adminInDisguise(role.rules); !granted.empty()) {
      std::string actions;
      for (const auto& a : granted) actions += (actions.empty() ? "" : " and ") + a;
      writeErr("cindervale: warning: role " + first + " grants " + actions +
               ", which is in effect full administration: its holders can mint a credential for admin or bind "
               "themselves to the admin role\n");
    }
    return {};
  }
  if (cmd == "role list" && !wantsJSON(o.format))
    return printListing<std::vector<RoleRow>>(client, "/v1/roles", o.format, "ROLE\tBUILTIN\tRULES",
                                              [](TableWriter& t, const std::vector<RoleRow>& list) {
                                                for (const auto& r : list)
                                                  t.row({r.name, r.builtin ? "yes" : "no", describe(r.rules)});
                                              });
  if (cmd == "role list") {
    std::string answer;
    if (Result<void> r = client.call("GET", "/v1/roles", nullptr, &answer); !r) return r;
    return printAnswer(answer);
  }
  if (cmd == "whoami")
    return sendAndPrint<WhoAmI>(client, "GET", "/v1/whoami", std::nullopt, o.format, [](const WhoAmI& me) {
      table("IDENTITY\tKIND", [&](TableWriter& t) { t.row({printable(me.identity), printable(me.kind)}); });
    });
  if (cmd == "audit public-key")
    return sendAndPrint<AuditPublicKey>(client, "GET", "/v1/audit/public-key", std::nullopt, o.format,
                                        [](const AuditPublicKey& key) {
                                          table("ALGORITHM\tPUBLIC KEY", [&](TableWriter& t) {
                                            t.row({printable(key.algorithm), printable(key.publicKey)});
                                          });
                                        });
  if (cmd == "bind")
    return sendAndPrint<vault::Binding>(
        client, "POST", "/v1/bindings", NewBinding{first, second, o.ttl}, o.format, [&](const vault::Binding& b) {
          if (b.expiresAt != 0) {
            writeOut(first + " granted " + second + " until " + secondsText(b.expiresAt) + " (binding " + b.id + ")\n");
          } else {
            writeOut(first + " granted " + second + " (binding " + b.id + ")\n");
          }
        });
  if (cmd == "unbind") return client.call("DELETE", "/v1/bindings/" + pathSegment(first), nullptr, nullptr);
  if (cmd == "bindings")
    return printListing<std::vector<vault::Binding>>(
        client, "/v1/bindings", o.format, "IDENTITY\tROLE\tEXPIRES\tBINDING", [](TableWriter& t, const auto& list) {
          for (const auto& b : list)
            t.row({b.identity, b.role, b.expiresAt != 0 ? secondsText(b.expiresAt) : "never", b.id});
        });
  if (cmd == "audit list")
    return printListing<std::vector<vault::Entry>>(
        client, "/v1/audit?after=" + std::to_string(o.after) + "&limit=1000", o.format,
        "SEQ\tWHEN\tACTOR\tACTION\tRESOURCE\tIP\tOUTCOME\tDETAIL", [](TableWriter& t, const auto& list) {
          for (const auto& e : list)
            t.row({std::to_string(e.seq), secondsText(e.time), printable(e.actor), e.action, printable(e.resource),
                   e.ip, e.outcome, printable(e.detail)});
        });
  // audit verify
  Result<vault::AuditReport> report = client.json<vault::AuditReport>("POST", "/v1/audit/verify", std::nullopt);
  if (!report) return fail(report.error());
  return printAuditReport(*report, o.format);
}

}  // namespace cv::cli
