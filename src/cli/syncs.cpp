// The sync commands: add, list, run and remove.
#include <cstdio>
#include <cstdlib>

#include "api/wire/syncs.h"
#include "cli/client.h"
#include "cli/family.h"
#include "cli/flags.h"
#include "cli/format.h"
#include "common/text.h"

namespace cv::cli {
namespace {

// Turns the sync commands into calls on the server's HTTP API. The flags bound in declare fill a
// SyncOptions, and the handler listed in kCommands gets it along with the positional arguments. A
// handler checks its arguments, then makes a client, then sends its request, so a mistyped command
// fails before a client exists. Errors travel back as Result values, and strings from the server
// pass through printable before they enter a message or table.
void writeOut(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// declare hands out pointers to these fields, so the object has to stay in place until the flags
// are parsed.
struct SyncOptions {
  std::string project, env, path, to, repo, environment, app, tokenSecret, tokenPath, exclude, format;
};

// kind:repo-or-app, and #environment when one is set.
std::string destination(const vault::Sync& s) {
  // Repo and app are joined without a separator, so an empty one drops out: kind github with repo
  // acme/api and environment prod gives github:acme/api#prod, and kind fly with app web gives
  // fly:web.
  std::string d = s.kind + ":" + s.config.repo + s.config.app;
  if (!s.config.environment.empty()) d += "#" + s.config.environment;
  return d;
}

void declare(FlagSet& flags, SyncOptions& o) {
  projectFlags(flags.only({"sync add"}), &o.project, &o.env);
  projectFlag(flags.only({"sync list"}), &o.project);
  envFilterFlag(flags.only({"sync list"}), &o.env);
  FlagSet& add = flags.only({"sync add"});
  add.text("path", &o.path, "/", "folder of the environment to push");
  add.text("to", &o.to, "", "github or fly");
  add.text("repo", &o.repo, "", "GitHub repository as owner/name");
  add.text("environment", &o.environment, "", "GitHub deployment environment");
  add.text("app", &o.app, "", "Fly app name");
  add.text("token-secret", &o.tokenSecret, "", "name of the stored secret holding the platform token");
  add.text("exclude", &o.exclude, "", "comma-separated secret names not to push");
  add.text("token-path", &o.tokenPath, "", "folder of the token secret, default the synced folder");
  addFormatFlag(flags.only({"sync list", "sync add", "sync run"}), &o.format);
}

Result<void> needsSyncID(std::string_view command, const std::vector<std::string>& args) {
  if (args.size() != 1) return fail(Error::internal(std::string(command) + " needs exactly one argument: the sync id"));
  return {};
}

Result<void> takesNone(std::string_view command, const std::vector<std::string>& args) {
  if (!args.empty()) return fail(Error::internal(std::string(command) + " takes no arguments; see cindervale help"));
  return {};
}

std::string projectPath(const SyncOptions& o) { return "/v1/projects/" + pathSegment(o.project); }

Result<void> syncAdd(const SyncOptions& o, const std::vector<std::string>& args) {
  if (auto r = takesNone("sync add", args); !r) return r;
  // Project and environment become parts of the URL, so they are required here; the kind and its
  // settings go into the body without a check.
  if (o.project.empty() || o.env.empty()) return fail(Error::internal("sync add needs -p PROJECT and -e ENV"));
  Result<Client> client = newClient();
  if (!client) return fail(client.error());
  const wire::SyncBody body{
      .kind = o.to,
      .config = {.repo = o.repo,
                 .environment = o.environment,
                 .app = o.app,
                 .tokenSecret = o.tokenSecret,
                 .tokenPath = o.tokenPath,
                 .exclude = o.exclude.empty() ? std::vector<std::string>{} : splitComma(o.exclude)}};
  // The folder travels in the query, not in the body, and is "/" unless --path was given.
  const std::string path = projectPath(o) + "/envs/" + pathSegment(o.env) + "/syncs?" + queryString({{"path", o.path}});
  return sendAndPrint<vault::Sync>(*client, "POST", path, body, o.format, [](const vault::Sync& sync) {
    const std::string id = printable(sync.id);
    writeOut("sync " + id + " added; it pushes within 30 seconds, or now with: cindervale sync run " + id + "\n");
  });
}

Result<void> syncList(const SyncOptions& o, const std::vector<std::string>& args) {
  if (auto r = takesNone("sync list", args); !r) return r;
  if (o.project.empty()) return fail(Error::internal("sync list needs -p PROJECT"));
  Result<Client> client = newClient();
  if (!client) return fail(client.error());
  std::string listed;
  if (auto r = client->call("GET", projectPath(o) + "/syncs", nullptr, &listed); !r) return r;
  // The route covers the whole project, so the environment is applied to the answer here, ahead of
  // the format choice: JSON and table then show the same syncs.
  Result<std::string> answer = inEnv(std::move(listed), o.env);
  if (!answer) return fail(answer.error());
  if (wantsJSON(o.format)) return printAnswer(*answer);
  // Decoded as an optional list so that a JSON null is accepted too and ends as a table without
  // rows. Unknown keys are let through, so a field added to the answer does not break the listing.
  auto syncs = json::decode<std::optional<std::vector<vault::Sync>>>(*answer, {.allowUnknownKeys = true});
  if (!syncs) return fail(syncs.error());
  table("ENV\tPATH\tDESTINATION\tADDED BY\tLAST RUN\tLAST ERROR\tSYNC", [&](TableWriter& t) {
    for (const vault::Sync& s : syncs->value_or(std::vector<vault::Sync>{}))
      t.row({printable(s.env), printable(s.path), printable(destination(s)), printable(s.createdBy),
             s.lastAt == 0 ? "never" : secondsText(s.lastAt), printable(s.lastError), printable(s.id)});
  });
  return {};
}

Result<void> syncRun(const SyncOptions& o, const std::vector<std::string>& args) {
  if (auto r = needsSyncID("sync run", args); !r) return r;
  Result<Client> client = newClient();
  if (!client) return fail(client.error());
  return sendAndPrint<vault::SyncResult>(*client, "POST", "/v1/syncs/" + pathSegment(args[0]) + "/run", std::nullopt,
                                         o.format, [](const vault::SyncResult& result) {
                                           // With three names set, one deleted, and A and B
                                           // skipped, this prints: set 3, deleted 1, skipped A, B
                                           // (names the destination cannot hold). Without skipped
                                           // names the line ends after the deleted count.
                                           std::string line = "set " + std::to_string(result.set.size()) +
                                                              ", deleted " + std::to_string(result.deleted.size());
                                           if (!result.skipped.empty()) {
                                             std::string names;
                                             for (const std::string& n : result.skipped)
                                               names += (names.empty() ? "" : ", ") + printable(n);
                                             line += ", skipped " + names + " (names the destination cannot hold)";
                                           }
                                           writeOut(line + "\n");
                                         });
}

Result<void> syncRemove(const SyncOptions&, const std::vector<std::string>& args) {
  if (auto r = needsSyncID("sync remove", args); !r) return r;
  Result<Client> client = newClient();
  if (!client) return fail(client.error());
  return client->call("DELETE", "/v1/syncs/" + pathSegment(args[0]), nullptr, nullptr);
}

// These names are repeated as plain text in the flags.only calls of declare, so renaming a command
// means changing both places.
constexpr Subcommand<SyncOptions> kCommands[] = {
    {"sync add", syncAdd},
    {"sync list", syncList},
    {"sync run", syncRun},
    {"sync remove", syncRemove},
};

}  // namespace

// The family is built on the first call and kept until the program exits, so the returned
// reference stays valid.
const Family& syncCommands() {
  static const Family family(declare, kCommands);
  return family;
}

}  // namespace cv::cli
