// The rotation, dynamic credential and lease commands.
#include <cstdio>
#include <cstdlib>
#include <map>

#include "api/wire/external.h"
#include "cli/client.h"
#include "cli/family.h"
#include "cli/flags.h"
#include "cli/format.h"
#include "common/text.h"

namespace cv::cli {
namespace {

// The text is written by length and not as a format string, so a view needs no final NUL and a %
// in a name prints as it stands.
void writeOut(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// The server's warning about an admin URL, on standard error.
void warn(std::string_view warning) {
  // The text comes from the server, so it goes through printable before it reaches the terminal.
  if (!warning.empty()) std::fprintf(stderr, "cindervale: %s\n", printable(warning).c_str());
}

// The warning of an answer, whatever format the result is printed in.
template <class T>
void warnFrom(std::string_view answer) {
  // This decodes the answer only for its warning field. Unknown keys are allowed, so a field this
  // client does not know cannot hide the warning, and an answer that does not decode prints
  // nothing here and is not an error.
  if (Result<T> decoded = cv::json::decode<T>(answer, {.allowUnknownKeys = true})) warn(decoded->warning);
}

// One set of options serves every command in kCommands, and Family::run makes a fresh one for each
// run. A field whose flag the command does not have keeps its initial value: empty, 0 or false.
struct ExternalOptions {
  // path is the folder of the rotated secret in "rotation set" but of the admin secret in "dynamic
  // set". adminPath is filled only by "rotation set".
  std::string project, env, path, kind, every, role, host, adminSecret, adminPath, templ, ttl, maxTTL, format;
  int64_t length = 0;
  std::vector<std::string> grants;
  bool all = false;
};

// Joins the statements for a single table cell: {"A", "B"} gives "A; B", and no grants give an
// empty string.
std::string joinGrants(const std::vector<std::string>& grants) {
  std::string out;
  for (const auto& g : grants) out += (out.empty() ? "" : "; ") + g;
  return out;
}

// Runs over all the declarations for whichever command `flags` is named after. Where only() does
// not match, it returns a set that ignores declarations and leaves the targets alone, so path and
// ttl can be declared twice for different commands.
void declare(FlagSet& flags, ExternalOptions& o) {
  const std::initializer_list<std::string_view> inEnv = {"rotation set", "dynamic set", "dynamic remove", "lease",
                                                         "lease list"};
  // These commands take -e from CINDERVALE_ENV when it is not given. For "rotation set", the
  // envFilterFlag call below must leave o.env alone, or its empty default would erase that value.
  projectFlags(flags.only(inEnv), &o.project, &o.env);
  projectFlag(flags.only({"rotation list", "dynamic list"}), &o.project);
  // Here -e is a filter with an empty default, so CINDERVALE_ENV does not narrow the two lists.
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
  // Commands missing from this list, such as "lease" and "rotation remove", reject the format flag
  // as undefined and run with an empty o.format.
  addFormatFlag(flags.only({"rotation list", "dynamic list", "lease list", "rotation set", "rotation run", "dynamic set"}),
                &o.format);
}

// ---- what the commands share ----

// Exactly the one argument `what` names, or none when it is empty.
Result<void> needsArgument(std::string_view command, const std::vector<std::string>& args, std::string_view what) {
  // The expected count is 0 or 1, depending on whether `what` is empty. "rotation list x"
  // therefore fails with "rotation list takes no arguments", and two names for "dynamic set" fail
  // as well.
  if (args.size() == (what.empty() ? 0 : 1)) return {};
  if (what.empty()) return fail(Error::internal(std::string(command) + " takes no arguments"));
  return fail(Error::internal(std::string(command) + " needs exactly one argument: " + std::string(what)));
}

Result<void> needsProject(std::string_view command, const ExternalOptions& o) {
  // CINDERVALE_PROJECT is already in o.project as the flag's default, so empty means that neither
  // the flag nor the variable gave a project.
  if (o.project.empty()) return fail(Error::internal(std::string(command) + " needs -p PROJECT"));
  return {};
}

Result<void> needsEnvironment(std::string_view command, const ExternalOptions& o) {
  if (o.project.empty() || o.env.empty())
    return fail(Error::internal(std::string(command) + " needs -p PROJECT and -e ENV"));
  return {};
}

// Each name goes through pathSegment by itself, before the slashes are added around it. Project
// "shop" and environment "prod" give "/v1/projects/shop/envs/prod".
std::string projectPath(const ExternalOptions& o) { return "/v1/projects/" + pathSegment(o.project); }
std::string environmentPath(const ExternalOptions& o) { return projectPath(o) + "/envs/" + pathSegment(o.env); }

// ---- rotation ----

Result<void> rotationSet(const ExternalOptions& o, const std::vector<std::string>& args) {
  // The checks on the command line come before newClient, so a wrong call fails without a client
  // being made. The other commands keep the same order.
  if (auto r = needsArgument("rotation set", args, "the secret name"); !r) return r;
  if (auto r = needsEnvironment("rotation set", o); !r) return r;
  // --every has no default. Only its presence is checked here; the text is sent as typed.
  if (o.every.empty()) return fail(Error::internal("rotation set needs --every, e.g. --every 720h"));
  Result<Client> client = newClient();
  if (!client) return fail(client.error());
  const std::string& name = args[0];
  // These values are matched by position. Most of the inner ones are strings, so swapping two of
  // them would still compile and send a value under the wrong field.
  const wire::RotationBody body{o.kind, o.every, {o.length, o.role, o.host, o.adminSecret, o.templ, o.adminPath}};
  const std::string rotation = environmentPath(o) + "/secrets/" + pathSegment(name) + "/rotation";
  // The secret's name is part of the URL path, while its folder travels in the query as "path".
  Result<std::string> answer = send(*client, "PUT", rotation + "?" + queryString({{"path", o.path}}), body);
  if (!answer) return fail(answer.error());
  warnFrom<vault::Rotation>(*answer);
  // The interval, the first run and the id are read from the answer, not from the options, so the
  // line reports what the server stored.
  return printResult<vault::Rotation>(*answer, o.format, [&](const vault::Rotation& rot) {
    writeOut(name + " will rotate every " + rot.every + ", first at " + secondsText(rot.nextAt) + " (rotation " +
             rot.id + "); run it now with: cindervale rotation run " + rot.id + "\n");
  });
}

Result<void> rotationList(const ExternalOptions& o, const std::vector<std::string>& args) {
  if (auto r = needsArgument("rotation list", args, ""); !r) return r;
  if (auto r = needsProject("rotation list", o); !r) return r;
  Result<Client> client = newClient();
  if (!client) return fail(client.error());
  // Only the project is required. o.env goes in last as the filter, and an empty one lists every
  // environment.
  return printListing<std::vector<vault::Rotation>>(
      *client, projectPath(o) + "/rotations", o.format, "ENV\tSECRET\tKIND\tEVERY\tNEXT\tLAST ERROR\tROTATION",
      [](TableWriter& t, const auto& list) {
        for (const vault::Rotation& r : list) {
          // Dropping a final slash before adding one avoids a double slash: "/" and "key" give
          // "/key", while "/db" and "key" give "/db/key".
          std::string path = r.path;
          if (path.ends_with('/')) path.pop_back();
          // The cells must stay in the order of the header above.
          t.row({r.env, path + "/" + r.name, r.kind, r.every, secondsText(r.nextAt), printable(r.lastError), r.id});
        }
      },
      o.env);
}

Result<void> rotationRun(const ExternalOptions& o, const std::vector<std::string>& args) {
  // The id alone names the rotation in the URL, so neither -p nor -e is needed, here or in
  // rotationRemove.
  if (auto r = needsArgument("rotation run", args, "the rotation id"); !r) return r;
  Result<Client> client = newClient();
  if (!client) return fail(client.error());
  Result<std::string> ran = send(*client, "POST", "/v1/rotations/" + pathSegment(args[0]) + "/run", std::nullopt);
  if (!ran) return fail(ran.error());
  // With JSON asked for, the answer itself is printed; otherwise one fixed word reports success.
  if (wantsJSON(o.format)) return printAnswer(*ran);
  writeOut("rotated\n");
  return {};
}

Result<void> rotationRemove(const ExternalOptions&, const std::vector<std::string>& args) {
  if (auto r = needsArgument("rotation remove", args, "the rotation id"); !r) return r;
  Result<Client> client = newClient();
  if (!client) return fail(client.error());
  // The result of the call is the result of the command, so a successful removal prints nothing.
  return client->call("DELETE", "/v1/rotations/" + pathSegment(args[0]), nullptr, nullptr);
}

// ---- dynamic credentials ----

Result<void> dynamicSet(const ExternalOptions& o, const std::vector<std::string>& args) {
  if (auto r = needsArgument("dynamic set", args, "a name for the dynamic secret"); !r) return r;
  if (auto r = needsEnvironment("dynamic set", o); !r) return r;
  Result<Client> client = newClient();
  if (!client) return fail(client.error());
  const std::string& name = args[0];
  // The --path of this command names the admin secret's folder, so o.path goes to adminPath and
  // o.adminPath stays unused. No flag sets revocation, so it is sent empty, and both lifetimes are
  // sent as typed.
  const vault::DynamicConfig body{.adminSecret = o.adminSecret,
                                  .adminPath = o.path,
                                  .grants = o.grants,
                                  .revocation = {},
                                  .defaultTTL = o.ttl,
                                  .maxTTL = o.maxTTL};
  Result<std::string> answer = send(*client, "PUT", environmentPath(o) + "/dynamic/" + pathSegment(name), body);
  if (!answer) return fail(answer.error());
  warnFrom<vault::Dynamic>(*answer);
  // The message needs nothing from the decoded answer. It spells out the lease command with the
  // same project, environment and name.
  return printResult<vault::Dynamic>(*answer, o.format, [&](const vault::Dynamic&) {
    writeOut("dynamic secret " + name + " set; identities with dynamic:lease on " + o.project + "/" + o.env +
             " can now run: cindervale lease -p " + o.project + " -e " + o.env + " " + name + "\n");
  });
}

Result<void> dynamicList(const ExternalOptions& o, const std::vector<std::string>& args) {
  if (auto r = needsArgument("dynamic list", args, ""); !r) return r;
  if (auto r = needsProject("dynamic list", o); !r) return r;
  Result<Client> client = newClient();
  if (!client) return fail(client.error());
  return printListing<std::vector<vault::Dynamic>>(
      *client, projectPath(o) + "/dynamic", o.format, "ENV\tNAME\tADMIN SECRET\tGRANTS",
      [](TableWriter& t, const auto& list) {
        // The grants are SQL text and may hold line breaks, so the joined string goes through
        // printable to stay within its cell.
        for (const vault::Dynamic& d : list)
          t.row({d.env, d.name, d.config.adminSecret, printable(joinGrants(d.config.grants))});
      },
      o.env);
}

Result<void> dynamicRemove(const ExternalOptions& o, const std::vector<std::string>& args) {
  if (auto r = needsArgument("dynamic remove", args, "the dynamic secret name"); !r) return r;
  // Either value may come from its environment variable, so the command line need not show which
  // environment the removal applies to.
  if (auto r = needsEnvironment("dynamic remove", o); !r) return r;
  Result<Client> client = newClient();
  if (!client) return fail(client.error());
  return client->call("DELETE", environmentPath(o) + "/dynamic/" + pathSegment(args[0]), nullptr, nullptr);
}

// ---- leases ----

Result<void> takeLease(const ExternalOptions& o, const std::vector<std::string>& args) {
  if (auto r = needsArgument("lease", args, "the dynamic secret name"); !r) return r;
  if (auto r = needsEnvironment("lease", o); !r) return r;
  Result<Client> client = newClient();
  if (!client) return fail(client.error());
  // Each run posts a request for a new lease. Without --ttl, an empty ttl is sent.
  Result<vault::Lease> lease = client->json<vault::Lease>(
      "POST", environmentPath(o) + "/dynamic/" + pathSegment(args[0]) + "/leases", wire::LeaseBody{o.ttl});
  if (!lease) return fail(lease.error());
  // The map orders its keys, so the output lists expires_at, lease, password and username in that
  // order.
  std::map<std::string, std::string> out{{"expires_at", formatRFC3339Nano(lease->expiresAt)},
                                         {"lease", lease->id},
                                         {"password", lease->password},
                                         {"username", lease->username}};
  // This has to follow the building of the map, which copies the password; wiping earlier would
  // print a cleared one.
  wipe(lease->password.data(), lease->password.size());
  // Called before anything is printed, because the output holds the password. This command has no
  // format flag and prints JSON every time.
  protectSecretOutput();
  printJSON(out);
  // The key exists, so this reaches the map's own copy, which can be cleared only once it is
  // printed.
  wipe(out["password"].data(), out["password"].size());
  return {};
}

Result<void> leaseList(const ExternalOptions& o, const std::vector<std::string>& args) {
  if (auto r = needsArgument("lease list", args, ""); !r) return r;
  if (auto r = needsEnvironment("lease list", o); !r) return r;
  Result<Client> client = newClient();
  if (!client) return fail(client.error());
  // The environment is already part of the URL, so no filter is passed. Without --all, no query is
  // added at all.
  return printListing<std::vector<vault::Lease>>(
      *client, environmentPath(o) + "/leases" + (o.all ? "?all=true" : ""), o.format,
      "LEASE\tDYNAMIC\tUSERNAME\tHOLDER\tEXPIRES\tREVOKED\tLAST ERROR", [](TableWriter& t, const auto& list) {
        // A revokedAt of 0 means the lease is not revoked and leaves the cell empty, rather than
        // printing a time for 0.
        for (const vault::Lease& l : list)
          t.row({l.id, l.name, l.username, l.identity, secondsText(l.expiresAt),
                 l.revokedAt == 0 ? "" : secondsText(l.revokedAt), printable(l.error)});
      });
}

Result<void> leaseRevoke(const ExternalOptions&, const std::vector<std::string>& args) {
  if (auto r = needsArgument("lease revoke", args, "the lease id"); !r) return r;
  Result<Client> client = newClient();
  if (!client) return fail(client.error());
  // The message below is printed only if this call succeeds; a failure returns first.
  if (auto r = client->call("DELETE", "/v1/leases/" + pathSegment(args[0]), nullptr, nullptr); !r) return r;
  writeOut("lease " + printable(args[0]) + " revoked; its database user was removed\n");
  return {};
}

// These names must match the strings given to only() in declare exactly. A name spelled
// differently there would lose its flags without an error until someone uses one.
constexpr Subcommand<ExternalOptions> kCommands[] = {
    {"rotation set", rotationSet},       {"rotation list", rotationList}, {"rotation run", rotationRun},
    {"rotation remove", rotationRemove}, {"dynamic set", dynamicSet},     {"dynamic list", dynamicList},
    {"dynamic remove", dynamicRemove},   {"lease", takeLease},            {"lease list", leaseList},
    {"lease revoke", leaseRevoke},
};

}  // namespace

const Family& externalCommands() {
  // Built on the first call and kept until the program ends. The family holds a view of kCommands,
  // not a copy, so the table needs static storage.
  static const Family family(declare, kCommands);
  return family;
}

}  // namespace cv::cli
