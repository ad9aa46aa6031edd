// The rotation, dynamic credential and lease commands.
#include <cstdio>
#include <cstdlib>
#include <map>

#include "api/wire/external.h"
#include "cli/client.h"
#include "cli/flags.h"
#include "cli/format.h"
#include "common/text.h"

namespace cv::cli {
namespace {

void writeOut(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// The server's warning about an admin URL, on standard error.
void warn(std::string_view warning) {
  if (!warning.empty()) std::fprintf(stderr, "cindervale: %s\n", printable(warning).c_str());
}

// The warning of an answer, whatever format the result is printed in.
template <class T>
void warnFrom(std::string_view answer) {
  if (Result<T> decoded = cv::json::decode<T>(answer, {.allowUnknownKeys = true})) warn(decoded->warning);
}

struct ExternalOptions {
  std::string project, env, path, kind, every, role, host, adminSecret, adminPath, templ, ttl, maxTTL, format;
  int64_t length = 0;
  std::vector<std::string> grants;
  bool all = false;
};

// Commands and what their one argument is; those absent take none.
const std::map<std::string_view, std::string_view>& arguments() {
  static const std::map<std::string_view, std::string_view> table = {
      {"rotation set", "the secret name"},
      {"rotation run", "the rotation id"},
      {"rotation remove", "the rotation id"},
      {"dynamic set", "a name for the dynamic secret"},
      {"dynamic remove", "the dynamic secret name"},
      {"lease", "the dynamic secret name"},
      {"lease revoke", "the lease id"},
  };
  return table;
}

bool known(std::string_view command) {
  return arguments().contains(command) || command == "rotation list" || command == "dynamic list" ||
         command == "lease list";
}

std::string joinGrants(const std::vector<std::string>& grants) {
  std::string out;
  for (const auto& g : grants) out += (out.empty() ? "" : "; ") + g;
  return out;
}

void declare(FlagSet& flags, ExternalOptions& o) {
  const std::initializer_list<std::string_view> inEnv = {"rotation set", "dynamic set", "dynamic remove", "lease",
                                                         "lease list"};
  projectFlags(flags.only(inEnv), &o.project, &o.env);
  projectFlag(flags.only({"rotation list", "dynamic list"}), &o.project);
  envFilterFlag(flags.only({"rotation list", "dynamic list"}), &o.env);
  flags.only({"rotation set"}).text("path", &o.path, "/", "path of the secret");
  flags.only({"dynamic set"}).text("path", &o.path, "/", "path of the admin secret");
  flags.only({"rotation set"}).text("kind", &o.kind, "random", "random, postgres or mysql");
  flags.only({"rotation set"}).text("every", &o.every, "", "how often to rotate, e.g. 720h");
  flags.only({"rotation set"}).integer("length", &o.length, 0, "length of the generated value");
  flags.only({"rotation set"})
      .text("role", &o.role, "", "Postgres role or MySQL user whose password is rotated (postgres, mysql)");
  flags.only({"rotation set"}).text("host", &o.host, "", "host part of the MySQL account, default % (mysql)");
  flags.only({"rotation set", "dynamic set"})
      .text("admin-secret", &o.adminSecret, "", "name of the stored secret holding an admin connection string");
  flags.only({"rotation set"}).text("template", &o.templ, "", "value to store, with {{password}} replaced");
  flags.only({"dynamic set"}).text("ttl", &o.ttl, "", "default lifetime of a lease");
  flags.only({"lease"}).text("ttl", &o.ttl, "", "lifetime of the lease");
  flags.only({"dynamic set"}).text("max-ttl", &o.maxTTL, "", "longest lease allowed");
  flags.only({"dynamic set"}).list("grant", &o.grants, "SQL run for each new role, with {{name}} replaced; repeatable");
  flags.only({"rotation set"})
      .text("admin-path", &o.adminPath, "", "folder of the admin secret, default the rotated secret's own");
  flags.only({"lease list"})
      .boolean("all", &o.all, false, "also revoked leases (without it: live ones, and failed ones of the last day)");
  addFormatFlag(flags.only({"rotation list", "dynamic list", "lease list", "rotation set", "rotation run", "dynamic set"}),
                &o.format);
}

}  // namespace

void externalFlags(FlagSet& flags) { describeWith<ExternalOptions>(flags, declare); }

Result<void> cmdExternal(std::string_view command, std::span<const std::string> args) {
  const std::string cmd(command);
  ExternalOptions o;
  FlagSet flags(cmd);
  declare(flags, o);

  const std::vector<std::string> positional = parseInterleavedOrExit(flags, args);

  if (!known(cmd)) return fail(Error::internal("unknown command " + quoteGo(cmd) + "; see cindervale help"));
  const auto arg = arguments().find(cmd);
  const std::size_t wanted = arg == arguments().end() ? 0 : 1;
  if (positional.size() != wanted) {
    if (wanted == 1) return fail(Error::internal(cmd + " needs exactly one argument: " + std::string(arg->second)));
    return fail(Error::internal(cmd + " takes no arguments"));
  }
  const std::string first = positional.empty() ? std::string() : positional[0];

  const std::string projectPath = "/v1/projects/" + pathSegment(o.project);
  const std::string envPath = projectPath + "/envs/" + pathSegment(o.env);
  const bool needsProject = cmd == "rotation list" || cmd == "dynamic list";
  const bool needsEnv = cmd == "rotation set" || cmd == "dynamic set" || cmd == "dynamic remove" || cmd == "lease" ||
                        cmd == "lease list";
  if (needsProject && o.project.empty()) return fail(Error::internal(cmd + " needs -p PROJECT"));
  if (needsEnv && (o.project.empty() || o.env.empty()))
    return fail(Error::internal(cmd + " needs -p PROJECT and -e ENV"));
  if (cmd == "rotation set" && o.every.empty())
    return fail(Error::internal("rotation set needs --every, e.g. --every 720h"));

  Result<Client> connected = newClient();
  if (!connected) return fail(connected.error());
  Client& client = *connected;

  if (cmd == "rotation set") {
    wire::RotationBody body{o.kind, o.every, {o.length, o.role, o.host, o.adminSecret, o.templ, o.adminPath}};
    Result<std::string> answer =
        send(client, "PUT", envPath + "/secrets/" + pathSegment(first) + "/rotation?" + queryString({{"path", o.path}}),
             body);
    if (!answer) return fail(answer.error());
    warnFrom<vault::Rotation>(*answer);
    return printResult<vault::Rotation>(*answer, o.format, [&](const vault::Rotation& rot) {
      writeOut(first + " will rotate every " + rot.every + ", first at " + secondsText(rot.nextAt) + " (rotation " +
               rot.id + "); run it now with: cindervale rotation run " + rot.id + "\n");
    });
  }
  if (cmd == "rotation list") {
    return printListing<std::vector<vault::Rotation>>(
        client, projectPath + "/rotations", o.format, "ENV\tSECRET\tKIND\tEVERY\tNEXT\tLAST ERROR\tROTATION",
        [](TableWriter& t, const auto& list) {
          for (const vault::Rotation& r : list) {
            std::string path = r.path;
            if (path.ends_with('/')) path.pop_back();
            t.row({r.env, path + "/" + r.name, r.kind, r.every, secondsText(r.nextAt), printable(r.lastError), r.id});
          }
        },
        o.env);
  }
  if (cmd == "rotation run") {
    Result<std::string> ran = send(client, "POST", "/v1/rotations/" + pathSegment(first) + "/run", std::nullopt);
    if (!ran) return fail(ran.error());
    if (wantsJSON(o.format)) return printAnswer(*ran);
    writeOut("rotated\n");
    return {};
  }
  if (cmd == "rotation remove") return client.call("DELETE", "/v1/rotations/" + pathSegment(first), nullptr, nullptr);
  if (cmd == "dynamic set") {
    vault::DynamicConfig body{.adminSecret = o.adminSecret,
                              .adminPath = o.path,
                              .grants = o.grants,
                              .revocation = {},
                              .defaultTTL = o.ttl,
                              .maxTTL = o.maxTTL};
    Result<std::string> answer = send(client, "PUT", envPath + "/dynamic/" + pathSegment(first), body);
    if (!answer) return fail(answer.error());
    warnFrom<vault::Dynamic>(*answer);
    return printResult<vault::Dynamic>(*answer, o.format, [&](const vault::Dynamic&) {
      writeOut("dynamic secret " + first + " set; identities with dynamic:lease on " + o.project + "/" + o.env +
               " can now run: cindervale lease -p " + o.project + " -e " + o.env + " " + first + "\n");
    });
  }
  if (cmd == "dynamic list") {
    return printListing<std::vector<vault::Dynamic>>(
        client, projectPath + "/dynamic", o.format, "ENV\tNAME\tADMIN SECRET\tGRANTS", [](TableWriter& t, const auto& list) {
          for (const vault::Dynamic& d : list)
            t.row({d.env, d.name, d.config.adminSecret, printable(joinGrants(d.config.grants))});
        },
        o.env);
  }
  if (cmd == "dynamic remove")
    return client.call("DELETE", envPath + "/dynamic/" + pathSegment(first), nullptr, nullptr);
  if (cmd == "lease") {
    Result<vault::Lease> lease = client.json<vault::Lease>(
        "POST", envPath + "/dynamic/" + pathSegment(first) + "/leases", wire::LeaseBody{o.ttl});
    if (!lease) return fail(lease.error());
    std::map<std::string, std::string> out{{"expires_at", formatRFC3339Nano(lease->expiresAt)},
                                           {"lease", lease->id},
                                           {"password", lease->password},
                                           {"username", lease->username}};
    wipe(lease->password.data(), lease->password.size());
    protectSecretOutput();
    printJSON(out);
    wipe(out["password"].data(), out["password"].size());
    return {};
  }
  if (cmd == "lease list") {
    return printListing<std::vector<vault::Lease>>(
        client, envPath + "/leases" + (o.all ? "?all=true" : ""), o.format,
        "LEASE\tDYNAMIC\tUSERNAME\tHOLDER\tEXPIRES\tREVOKED\tLAST ERROR", [](TableWriter& t, const auto& list) {
          for (const vault::Lease& l : list)
            t.row({l.id, l.name, l.username, l.identity, secondsText(l.expiresAt),
                   l.revokedAt == 0 ? "" : secondsText(l.revokedAt), printable(l.error)});
        });
  }
  // lease revoke
  if (auto r = client.call("DELETE", "/v1/leases/" + pathSegment(first), nullptr, nullptr); !r) return r;
  writeOut("lease " + printable(first) + " revoked; its database user was removed\n");
  return {};
}

}  // namespace cv::cli
