// The administration commands: projects, identities, credentials, roles,
// bindings, the audit log and whoami.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>

#include "api/wire/core.h"
#include "api/wire/secret_bodies.h"
#include "cli/client.h"
#include "cli/family.h"
#include "cli/flags.h"
#include "cli/format.h"
#include "common/text.h"
#include "vault/core/entry.h"
#include "vault/core/rules.h"
#include "vault/secrets/secrets.h"

namespace cv::cli {
namespace {

// Runs the administration subcommands as a client of the vault's HTTP API. The command line is
// parsed into one AdminOptions through declare, and kCommands maps the command's name to a handler
// that receives those options and the remaining arguments. A handler defined here checks its
// argument count, if it takes arguments, before it opens a client, then sends its request and
// shows the answer as a sentence, a table or JSON. Errors travel back to the caller as a Result
// instead of being printed here. Handlers share no mutable state, and adminCommands is how the
// rest of the program reaches them.
void writeOut(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }
// Writes by length, since a string_view need not end in a null byte. Text sent here stays out of
// stdout, so a script that reads a command's output does not meet warnings in it.
void writeErr(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }

// The actions that make a role's holders administrators in all but name:
// identity:admin mints a credential for admin, role:admin binds any
// identity to the admin role. A rule grants one when its actions match it
// and it is not narrowed to some projects, environments or paths.
std::vector<std::string> adminInDisguise(const std::vector<vault::Rule>& rules) {
  // Holds at most the two actions of the loop below, in that order, whatever the order of the
  // rules. Two rules that both grant role:admin give just one entry, and an empty result means
  // rolePut prints no warning.
  std::vector<std::string> granted;
  for (const std::string_view action : {"identity:admin", "role:admin"})
    for (const vault::Rule& r : rules)
      if (vault::anyGlob(r.actions, action) && vault::covers(r.projects, "", false) &&
          vault::covers(r.envs, "", false) && vault::covers(r.paths, "", false)) {
        granted.emplace_back(action);
        // One matching rule settles the action. Without the break, a second matching rule would
        // name the same action again in the warning.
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
  // Cleared so that a value left by an earlier call is not taken for the cause of a read error
  // below.
  errno = 0;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
  // The loop ends both at the end of the file and on an error, and ferror tells them apart. The
  // cause is saved before fclose, which may change errno itself; EIO stands in when the failed
  // read set none, so err is nonzero for every read error.
  const int err = std::ferror(f) != 0 ? (errno != 0 ? errno : EIO) : 0;
  std::fclose(f);
  // A file read only in part is dropped here, so the caller never parses a truncated text.
  if (err != 0) return fail(osError("read", path, err));
  return text;
}


// Joins for display: {"dev", "prod"} gives "dev, prod". An absent list and an empty one both give
// an empty text.
std::string joined(const std::optional<std::vector<std::string>>& items) {
  std::string out;
  if (!items) return out;
  for (const std::string& item : *items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

// One struct serves all the commands, so a field has a meaning only for the commands that declare
// its flag. Handlers get it by const reference.
struct AdminOptions {
  std::string envs, kind, out, tokenTTL, lifetime, cidr, rules, ttl, format;
  int64_t after = 0;
  TrustOptions trust;
};

// Ties each flag to the commands that accept it, by name. The names are plain strings that must
// match those in kCommands, and the compiler does not notice a misspelled one.
void declare(FlagSet& flags, AdminOptions& o) {
  flags.only({"project create"}).text("envs", &o.envs, "", "comma-separated environments");
  flags.only({"identity create"}).text("kind", &o.kind, "machine", "machine or user");
  flags.only({"credential create"}).text("out", &o.out, "", "file to write the new credential to");
  flags.only({"credential create"})
      .text("token-ttl", &o.tokenTTL, "", "lifetime of tokens the credential mints, default 15m");
  // Declared a second time because the help differs from that of credential create. Both
  // declarations store into o.tokenTTL, which credentialCreate sends in its body and the trust add
  // entry passes on to trustAdd.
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
  // This is the one place that binds o.format, so a new handler that reads the field needs its
  // command's name in this list.
  addFormatFlag(flags.only({"project list", "identity list", "credential list", "role list", "trust list", "bindings",
                             "audit list", "project create", "identity create", "credential create", "bind",
                             "whoami", "audit verify", "audit public-key"}),
                &o.format, jsonFirst ? "json" : "table");
  trustFlags(flags.only({"trust add"}), &o.trust);
}

// What credential create --format json prints: the answer without its
// secret, which only the file holds, and the file's name.
struct WrittenCredential {
  // credentialCreate fills this by position, so the order of the members matters and differs from
  // the order of the JSON keys. Swapping two of the strings would still compile and would print
  // them under the wrong keys.
  std::string clientID, identity, file;
  // Zero means that the credential does not expire; omitEmpty then leaves expires_at out of the
  // output instead of printing a time for it.
  int64_t expiresAt = 0;
  static constexpr auto jsonFields = std::make_tuple(
      json::field("client_id", &WrittenCredential::clientID), json::field("identity", &WrittenCredential::identity),
      json::field("expires_at", &WrittenCredential::expiresAt, json::omitEmpty | json::asTime),
      json::field("file", &WrittenCredential::file));
};
// The verification report as --format json prints it: the report's fields,
// with its problems as a list (empty when the log verified).
struct VerificationReport {
  bool ok = false;
  // printAuditReport fills these by position. They share one type, so a change of their order
  // compiles without complaint and mislabels the numbers unless the initializer there changes with
  // it.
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
// "secrets:read,secrets:list on app/*/*; audit:read": each rule's actions,
// and where it applies when it is narrowed to some projects, environments
// or paths.
std::string describe(const std::vector<vault::Rule>& rules) {
  // An empty list sets no limit, so it is shown as "*" and not as a blank between two slashes.
  auto list = [](const std::vector<std::string>& items) {
    std::string out;
    for (const auto& i : items) out += (out.empty() ? "" : ",") + printable(i);
    return out.empty() ? std::string("*") : out;
  };
  std::string out;
  for (const auto& r : rules) {
    if (!out.empty()) out += "; ";
    out += list(r.actions);
    // An empty list and a list holding just "*" both count as not narrowed. Any other list does,
    // including one that has "*" beside further items.
    auto narrowed = [](const std::vector<std::string>& items) {
      return !items.empty() && !(items.size() == 1 && items[0] == "*");
    };
    if (narrowed(r.projects) || narrowed(r.envs) || narrowed(r.paths))
      out += " on " + list(r.projects) + "/" + list(r.envs) + "/" + list(r.paths);
  }
  return out;
}

std::string credentialState(const vault::CredentialInfo& c, int64_t now) {
  // Revocation is tested first, so a credential that is both revoked and past its expiry shows as
  // revoked.
  if (c.revoked) return "revoked";
  // Zero means no expiry and must be excluded before the comparison, or such a credential would
  // always show as expired. The instant of expiry itself counts as expired: expiresAt 100 with now
  // 100 gives "expired", with now 99 "active". Both values must be in the same unit, nanoseconds
  // as credentialList passes them.
  return c.expiresAt != 0 && c.expiresAt <= now ? "expired" : "active";
}

// "role put needs: NAME" unless the command has exactly `count` arguments.
Result<void> needs(std::string_view command, const std::vector<std::string>& args, std::size_t count,
                   std::string_view what) {
  // The count must match exactly, so surplus arguments are refused as well as missing ones.
  // Handlers call this before newClient, so a mistyped command sends no request.
  if (args.size() != count) return fail(Error::internal(std::string(command) + " needs: " + std::string(what)));
  return {};
}

bool exists(const std::string& path) {
  struct stat st{};
  // lstat does not follow a symbolic link, so a link whose target is gone still counts as
  // existing. Every failure of lstat reads as absent, not just a missing file, so this is an early
  // check and the later write can still fail.
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

// The text says "intact" without looking at r.ok, so a caller must test ok first, as
// printAuditReport does.
std::string auditSummary(const vault::AuditReport& r) {
  return "audit log intact: " + std::to_string(r.entries) + " entries, " + std::to_string(r.checkpoints) +
         " signed checkpoints, covered through entry " + std::to_string(r.covered) + "\n  chain only:  " +
         std::to_string(r.chainOnly) + " entries after the last signed checkpoint (hash-chained, not yet signed)\n" +
         "  head:        entry " + std::to_string(r.headSeq) + ", hash " + printable(r.headHash) + "\n";
}

Result<void> printAuditReport(const vault::AuditReport& r, std::string_view format) {
  if (wantsJSON(format)) {
    // Filled in the order of the members, with the problem list left empty. The report carries its
    // problem as a single text, which becomes the list's one item when it is not empty.
    VerificationReport out{r.ok, r.entries, r.checkpoints, r.covered, r.chainOnly, r.headSeq, r.headHash, {}};
    if (!r.problem.empty()) out.problems.push_back(r.problem);
    printJSON(out);
  } else if (r.ok) {
    writeOut(auditSummary(r));
  }
  // Tested after both formats, so a failed verification makes the command fail even when the JSON
  // report has already been printed. In the table format nothing goes to stdout on failure, and
  // the error alone carries the problem.
  if (!r.ok) return fail(Error::internal("AUDIT LOG FAILED VERIFICATION: " + r.problem));
  return {};
}

namespace {

// ---- projects ----

Result<void> projectCreate(const AdminOptions& o, const std::vector<std::string>& args) {
  if (auto r = needs("project create", args, 1, "NAME"); !r) return r;
  Result<Client> client = newClient();
  if (!client) return fail(client.error());
  // Without --envs the environments stay null, which asks for the default ones. The sentence below
  // therefore lists the environments from the answer, not those from the flag.
  wire::ProjectBody body{args[0], std::nullopt};
  if (!o.envs.empty()) body.environments = splitComma(o.envs);
  return sendAndPrint<vault::Project>(*client, "POST", "/v1/projects", body, o.format, [](const vault::Project& p) {
    writeOut("project " + p.name + " created with environments " + joined(p.environments) + "\n");
  });
}

Result<void> projectList(const AdminOptions& o, const std::vector<std::string>&) {
  Result<Client> client = newClient();
  if (!client) return fail(client.error());
  return printListing<std::vector<vault::Project>>(*client, "/v1/projects", o.format, "PROJECT\tENVIRONMENTS",
                                                   [](TableWriter& t, const std::vector<vault::Project>& list) {
                                                     for (const auto& p : list) t.row({p.name, joined(p.environments)});
                                                   });
}

Result<void> projectAddEnv(const AdminOptions&, const std::vector<std::string>& args) {
  if (auto r = needs("project add-env", args, 2, "PROJECT ENV"); !r) return r;
  Result<Client> client = newClient();
  if (!client) return fail(client.error());
  const std::string body = json::encode(wire::NameBody{args[1]});
  // The null last argument asks for no answer text, so the command prints nothing on success.
  return client->call("POST", "/v1/projects/" + pathSegment(args[0]) + "/environments", &body, nullptr);
}

// ---- identities ----

Result<void> identityCreate(const AdminOptions& o, const std::vector<std::string>& args) {
  if (auto r = needs("identity create", args, 1, "NAME"); !r) return r;
  Result<Client> client = newClient();
  if (!client) return fail(client.error());
  const std::string& name = args[0];
  return sendAndPrint<vault::Identity>(*client, "POST", "/v1/identities", wire::IdentityBody{name, o.kind}, o.format,
                                       [&](const vault::Identity&) {
                                         writeOut("identity " + name +
                                                  " created; it has no access until you bind a role and no login "
                                                  "until you create a credential\n");
                                       });
}

Result<void> identityList(const AdminOptions& o, const std::vector<std::string>&) {
  Result<Client> client = newClient();
  if (!client) return fail(client.error());
  return printListing<std::vector<vault::Identity>>(
      *client, "/v1/identities", o.format, "IDENTITY\tKIND\tSTATE", [](TableWriter& t, const auto& list) {
        for (const auto& i : list) t.row({i.name, i.kind, i.disabled ? "disabled" : "active"});
      });
}

// identity disable and identity enable: the verb is the last word of the route.
Result<void> identitySwitch(std::string_view verb, const std::vector<std::string>& args) {
  // The verb serves twice, in the usage error and as the end of the route, so it has to be spelled
  // as the API spells it: "disable" for the identity web posts to /v1/identities/web/disable.
  if (auto r = needs("identity " + std::string(verb), args, 1, "NAME"); !r) return r;
  Result<Client> client = newClient();
  if (!client) return fail(client.error());
  return client->call("POST", "/v1/identities/" + pathSegment(args[0]) + "/" + std::string(verb), nullptr, nullptr);
}

Result<void> identityDisable(const AdminOptions&, const std::vector<std::string>& args) {
  return identitySwitch("disable", args);
}

Result<void> identityEnable(const AdminOptions&, const std::vector<std::string>& args) {
  return identitySwitch("enable", args);
}

// ---- credentials ----

Result<void> credentialCreate(const AdminOptions& o, const std::vector<std::string>& args) {
  if (auto r = needs("credential create", args, 1, "IDENTITY"); !r) return r;
  if (o.out.empty())
    return fail(Error::internal("credential create needs --out FILE; the secret is written there and never printed"));
  // Checked before the request, so that no credential is minted when its file could not be written
  // under that name.
  if (exists(o.out)) return fail(Error::internal(o.out + " already exists"));
  Result<Client> connected = newClient();
  if (!connected) return fail(connected.error());
  Client& client = *connected;
  const std::string& identity = args[0];
  // The ranges stay null unless --cidr was given, and null allows the credential from any address.
  // Empty durations leave the defaults to the server.
  wire::CredentialBody body{o.tokenTTL, o.lifetime, std::nullopt};
  if (!o.cidr.empty()) body.cidrs = splitComma(o.cidr);
  Result<vault::Credential> cred =
      client.json<vault::Credential>("POST", "/v1/identities/" + pathSegment(identity) + "/credentials", body);
  if (!cred) return fail(cred.error());
  // This text holds the secret in the clear, so it has to be wiped on every path once it has been
  // written.
  std::string file = json::encodeIndented(CredFile{client.addr(), cred->clientID, cred->clientSecret}) + "\n";
  // The answer's copy is no longer needed once the file's text exists. The client ID and the other
  // fields are still used below, so just the secret is wiped.
  wipe(cred->clientSecret.data(), cred->clientSecret.size());
  Result<void> written = writeSecretFile(o.out, ByteView(reinterpret_cast<const uint8_t*>(file.data()), file.size()));
  // The view given to writeSecretFile points into this buffer, so the wipe has to wait until the
  // write has returned. It comes before the test of the outcome, so a failed write is covered too.
  wipe(file.data(), file.size());
  // The credential already exists on the server at this point, but its secret reached no file and
  // has been wiped. It is revoked again so that no unusable credential stays behind. The outcome
  // of that call is ignored, because the user needs to see the cause of the failed write.
  if (!written) {
    (void)client.call("DELETE", "/v1/credentials/" + pathSegment(cred->clientID), nullptr, nullptr);
    return written;
  }
  if (wantsJSON(o.format)) {
    printJSON(WrittenCredential{cred->clientID, cred->identity, o.out, cred->expiresAt});
  } else {
    writeOut("credential " + cred->clientID + " for " + identity + " written to " + o.out + "\n");
  }
  return {};
}

Result<void> credentialList(const AdminOptions& o, const std::vector<std::string>& args) {
  if (auto r = needs("credential list", args, 1, "IDENTITY"); !r) return r;
  Result<Client> client = newClient();
  if (!client) return fail(client.error());
  return printListing<std::vector<vault::CredentialInfo>>(
      *client, "/v1/identities/" + pathSegment(args[0]) + "/credentials", o.format,
      "CREDENTIAL\tCREATED\tEXPIRES\tLAST USED\tSTATE", [](TableWriter& t, const auto& list) {
        // Taken once, so all rows are judged against the same instant. It is the clock of the
        // machine that runs the command, so a clock that is off can show a state other than the
        // one the server would apply.
        const int64_t now =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        // The last use is the last login with the credential, "-" when
        // none is recorded (a vault older than the record has none from
        // before it).
        for (const vault::CredentialInfo& c : list)
          t.row({printable(c.clientID), secondsText(c.createdAt), c.expiresAt != 0 ? secondsText(c.expiresAt) : "never",
                 c.lastUsedAt != 0 ? secondsText(c.lastUsedAt) : "-", credentialState(c, now)});
      });
}

Result<void> credentialRevoke(const AdminOptions&, const std::vector<std::string>& args) {
  if (auto r = needs("credential revoke", args, 1, "CLIENT_ID"); !r) return r;
  Result<Client> client = newClient();
  if (!client) return fail(client.error());
  if (auto r = client->call("DELETE", "/v1/credentials/" + pathSegment(args[0]), nullptr, nullptr); !r) return r;
  // Reached only when the server accepted the request; a refusal returns above and prints no
  // confirmation.
  writeOut("credential " + printable(args[0]) + " revoked; its sessions ended\n");
  return {};
}

// ---- roles ----

Result<void> rolePut(const AdminOptions& o, const std::vector<std::string>& args) {
  if (auto r = needs("role put", args, 1, "NAME"); !r) return r;
  // The file is read and decoded before a client is opened, so a bad file changes nothing on the
  // server. An empty path fails in fopen, and the wrap below then names the flag that is needed.
  Result<std::string> text = readFileText(o.rules);
  if (!text) return fail(text.error().wrap("role put needs --rules FILE"));
  Result<std::vector<vault::Rule>> rules = json::decode<std::vector<vault::Rule>>(*text, {.allowUnknownKeys = true});
  if (!rules) return fail(rules.error().wrap(o.rules + " is not a JSON list of rules"));
  // Takes the rules over by move, so the decoded list must not be read after this line. The same
  // object feeds the request body and the warning, so the warning judges exactly the rules that
  // were sent.
  const wire::RoleBody role{std::move(*rules)};
  Result<Client> client = newClient();
  if (!client) return fail(client.error());
  const std::string& name = args[0];
  const std::string body = json::encode(role);
  if (Result<void> r = client->call("PUT", "/v1/roles/" + pathSegment(name), &body, nullptr); !r) return r;
  // The warning comes after the server has stored the role, and it does not make the command fail.
  // It goes to stderr.
  if (const auto granted = adminInDisguise(role.rules); !granted.empty()) {
    std::string actions;
    // With both actions granted this gives "identity:admin and role:admin".
    for (const auto& a : granted) actions += (actions.empty() ? "" : " and ") + a;
    writeErr("cindervale: warning: role " + name + " grants " + actions +
             ", which is in effect full administration: its holders can mint a credential for admin or bind "
             "themselves to the admin role\n");
  }
  return {};
}

Result<void> roleList(const AdminOptions& o, const std::vector<std::string>&) {
  Result<Client> client = newClient();
  if (!client) return fail(client.error());
  // JSON output hands the server's text to printAnswer without decoding it into vault::Role. The
  // table needs the decoded rules, as describe builds its last column from them.
  if (wantsJSON(o.format)) {
    std::string answer;
    if (Result<void> r = client->call("GET", "/v1/roles", nullptr, &answer); !r) return r;
    return printAnswer(answer);
  }
  return printListing<std::vector<vault::Role>>(*client, "/v1/roles", o.format, "ROLE\tBUILTIN\tRULES",
                                                [](TableWriter& t, const std::vector<vault::Role>& list) {
                                                  for (const auto& r : list)
                                                    t.row({r.name, r.builtin ? "yes" : "no", describe(r.rules)});
                                                });
}

// ---- bindings ----

Result<void> bind(const AdminOptions& o, const std::vector<std::string>& args) {
  if (auto r = needs("bind", args, 2, "IDENTITY ROLE"); !r) return r;
  Result<Client> client = newClient();
  if (!client) return fail(client.error());
  const std::string& identity = args[0];
  const std::string& role = args[1];
  return sendAndPrint<vault::Binding>(
      *client, "POST", "/v1/bindings", wire::BindingBody{identity, role, o.ttl}, o.format,
      [&](const vault::Binding& b) {
        // The choice rests on the expiry in the answer, not on --ttl, so the time shown is the one
        // the server set; zero means a grant without end. The binding ID is printed in both cases
        // because unbind takes that ID and not the identity and role.
        if (b.expiresAt != 0) {
          writeOut(identity + " granted " + role + " until " + secondsText(b.expiresAt) + " (binding " + b.id + ")\n");
        } else {
          writeOut(identity + " granted " + role + " (binding " + b.id + ")\n");
        }
      });
}

Result<void> unbind(const AdminOptions&, const std::vector<std::string>& args) {
  if (auto r = needs("unbind", args, 1, "BINDING_ID"); !r) return r;
  Result<Client> client = newClient();
  if (!client) return fail(client.error());
  return client->call("DELETE", "/v1/bindings/" + pathSegment(args[0]), nullptr, nullptr);
}

Result<void> bindings(const AdminOptions& o, const std::vector<std::string>&) {
  Result<Client> client = newClient();
  if (!client) return fail(client.error());
  return printListing<std::vector<vault::Binding>>(
      *client, "/v1/bindings", o.format, "IDENTITY\tROLE\tEXPIRES\tBINDING", [](TableWriter& t, const auto& list) {
        // An expiry of zero marks a permanent binding and is shown as "never". The ID comes last
        // in the row, ready to be given to unbind.
        for (const auto& b : list)
          t.row({b.identity, b.role, b.expiresAt != 0 ? secondsText(b.expiresAt) : "never", b.id});
      });
}

Result<void> whoami(const AdminOptions& o, const std::vector<std::string>&) {
  Result<Client> client = newClient();
  if (!client) return fail(client.error());
  // The nullopt stands for a request without a body.
  return sendAndPrint<wire::WhoAmI>(*client, "GET", "/v1/whoami", std::nullopt, o.format, [](const wire::WhoAmI& me) {
    table("IDENTITY\tKIND", [&](TableWriter& t) { t.row({printable(me.identity), printable(me.kind)}); });
  });
}

// ---- the audit log ----

Result<void> auditList(const AdminOptions& o, const std::vector<std::string>&) {
  Result<Client> client = newClient();
  if (!client) return fail(client.error());
  // Asks for one page of at most 1000 entries and does not go on by itself. To see more, pass the
  // highest SEQ shown as --after: if a page ends at 1000, --after 1000 asks for the entries that
  // follow it.
  return printListing<std::vector<vault::Entry>>(
      *client, "/v1/audit?after=" + std::to_string(o.after) + "&limit=1000", o.format,
      "SEQ\tWHEN\tACTOR\tACTION\tRESOURCE\tIP\tOUTCOME\tDETAIL", [](TableWriter& t, const auto& list) {
        for (const auto& e : list)
          t.row({std::to_string(e.seq), secondsText(e.time), printable(e.actor), e.action, printable(e.resource), e.ip,
                 e.outcome, printable(e.detail)});
      });
}

Result<void> auditVerify(const AdminOptions& o, const std::vector<std::string>&) {
  Result<Client> client = newClient();
  if (!client) return fail(client.error());
  // The answer is decoded for both formats, because printAuditReport needs its ok field to decide
  // whether the command succeeds. A log that fails verification arrives here as a normal answer,
  // while an error means that there is no report at all.
  Result<vault::AuditReport> report = client->json<vault::AuditReport>("POST", "/v1/audit/verify", std::nullopt);
  if (!report) return fail(report.error());
  return printAuditReport(*report, o.format);
}

Result<void> auditPublicKey(const AdminOptions& o, const std::vector<std::string>&) {
  Result<Client> client = newClient();
  if (!client) return fail(client.error());
  // The output is JSON unless a table is asked for (see declare), since audit verify-offline reads
  // this record back from a file.
  return sendAndPrint<wire::AuditPublicKey>(*client, "GET", "/v1/audit/public-key", std::nullopt, o.format,
                                            [](const wire::AuditPublicKey& key) {
                                              table("ALGORITHM\tPUBLIC KEY", [&](TableWriter& t) {
                                                t.row({printable(key.algorithm), printable(key.publicKey)});
                                              });
                                            });
}

// Handlers share one signature, options then arguments. The lambdas adapt functions that take
// something else, such as setEmail, which needs no options. A new command needs an entry here and,
// for each of its flags, its name in declare.
constexpr Subcommand<AdminOptions> kCommands[] = {
    {"project create", projectCreate},
    {"project list", projectList},
    {"project add-env", projectAddEnv},
    {"identity create", identityCreate},
    {"identity list", identityList},
    {"identity disable", identityDisable},
    {"identity enable", identityEnable},
    {"identity set-email", [](const AdminOptions&, const std::vector<std::string>& args) { return setEmail(args); }},
    {"credential create", credentialCreate},
    {"credential list", credentialList},
    {"credential revoke", credentialRevoke},
    {"role put", rolePut},
    {"role list", roleList},
    {"trust add",
     [](const AdminOptions& o, const std::vector<std::string>& args) { return trustAdd(args, o.trust, o.tokenTTL); }},
    {"trust list", [](const AdminOptions& o, const std::vector<std::string>&) { return trustList(o.format); }},
    {"trust remove", [](const AdminOptions&, const std::vector<std::string>& args) { return trustRemove(args); }},
    {"bind", bind},
    {"unbind", unbind},
    {"bindings", bindings},
    {"whoami", whoami},
    {"audit list", auditList},
    {"audit verify", auditVerify},
    {"audit public-key", auditPublicKey},
};

}  // namespace

const Family& adminCommands() {
  // Built on the first call and kept until the program ends, so the returned reference stays valid
  // for the callers. The language makes this initialization happen once even when several threads
  // call at the same time.
  static const Family family(declare, kCommands);
  return family;
}

}  // namespace cv::cli
