// The approval commands: policy set, list and remove; change open, list,
// show, approve and reject. Proposed values come from standard input or a
// dotenv file, never from the command line.
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "cli/client.h"
#include "cli/format.h"
#include "cli/input.h"
#include "cli/flags.h"
#include "common/text.h"
#include "vault/secrets/approvals.h"

namespace cv::cli {
namespace {

using vault::Change;
using vault::ChangeItem;
using vault::Policy;

void writeOut(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

struct ApprovalOptions {
  std::string project, env, path, from, status, format;
  int64_t approvals = 1;
  bool del = false;
};

struct PolicyBody {
  std::string pathPattern;
  int64_t required = 0;
  static constexpr auto jsonFields = std::make_tuple(json::field("path_pattern", &PolicyBody::pathPattern),
                                                     json::field("required_approvals", &PolicyBody::required));
};

struct ChangeBody {
  std::vector<ChangeItem> items;
  static constexpr auto jsonFields = std::make_tuple(json::field("items", &ChangeBody::items));
  ~ChangeBody() {
    for (auto& item : items) wipe(item.value.data(), item.value.size());
  }
};

constexpr std::string_view kCommands[] = {"policy set",  "policy list", "policy remove", "change open",
                                          "change list", "change show", "change approve", "change reject"};

bool known(std::string_view command) {
  for (const std::string_view c : kCommands)
    if (c == command) return true;
  return false;
}

// The argument each command takes when it takes exactly one.
std::string_view oneArgument(std::string_view command) {
  if (command == "policy remove") return "the policy id";
  if (command == "change show" || command == "change approve" || command == "change reject")
    return "the change request id";
  return {};
}

// "/" followed by the name for a secret at the root, path/name elsewhere.
std::string location(const ChangeItem& item) {
  std::string_view path = item.path;
  while (path.ends_with('/')) path.remove_suffix(1);
  return std::string(path) + "/" + item.name;
}

void printChange(const Change& c) {
  std::string out = fmt::format("{}  {}  by {}  approvals {}/{}\n", printable(c.id), printable(c.status),
                                printable(c.author), c.approvals.size(), c.required);
  for (const ChangeItem& item : c.items)
    out += fmt::format("  {:<6} {}\n", item.del ? "delete" : "set", printable(location(item)));
  writeOut(out);
}

void declare(FlagSet& flags, ApprovalOptions& o) {
  projectFlags(flags.only({"policy set", "change open", "change list"}), &o.project, &o.env);
  projectFlag(flags.only({"policy list"}), &o.project);
  envFilterFlag(flags.only({"policy list"}), &o.env);
  flags.only({"policy set"}).text("path", &o.path, "", "pattern of the paths the policy guards, default every path");
  flags.only({"change open"}).text("path", &o.path, "", "path of the secrets, default /");
  flags.only({"policy set"}).integer("approvals", &o.approvals, 1, "approvals required");
  flags.only({"change open"}).boolean("delete", &o.del, false, "propose deleting the secret");
  flags.only({"change open"}).text("from", &o.from, "", "dotenv file of proposed values");
  flags.only({"change list"}).text("status", &o.status, "", "open, applied or rejected");
  addFormatFlag(
      flags.only({"policy list", "change list", "policy set", "change open", "change show", "change approve", "change reject"}),
      &o.format);
}

}  // namespace

void approvalFlags(FlagSet& flags) { describeWith<ApprovalOptions>(flags, declare); }

Result<void> cmdApprovals(std::string_view command, std::span<const std::string> args) {
  const std::string cmd(command);
  if (!known(cmd)) return fail(Error::internal("unknown command " + quoteGo(cmd) + "; see cindervale help"));

  ApprovalOptions o;
  FlagSet flags(cmd);
  declare(flags, o);

  const std::vector<std::string> positional = parseInterleavedOrExit(flags, args);
  // Local checks and reading, before any login.
  const bool envCommand = cmd == "policy set" || cmd == "change open" || cmd == "change list";
  if (envCommand && (o.project.empty() || o.env.empty()))
    return fail(Error::internal(cmd + " needs -p PROJECT and -e ENV"));
  if (cmd == "policy list" && o.project.empty()) return fail(Error::internal("policy list needs -p PROJECT"));
  if (const std::string_view what = oneArgument(cmd); !what.empty() && positional.size() != 1)
    return fail(Error::internal(cmd + " needs exactly one argument: " + std::string(what)));
  // A stray word would otherwise be dropped: a pattern given without --path
  // would leave the policy on every path.
  if ((cmd == "policy set" || cmd == "policy list" || cmd == "change list") && !positional.empty())
    return fail(Error::internal(cmd + " takes no arguments; see cindervale help"));

  ChangeBody proposal;
  if (cmd == "change open") {
    const std::string path = o.path.empty() ? std::string("/") : o.path;
    if (!o.from.empty()) {
      // Checked whole (syntax, names, sizes, UTF-8) before anything is sent.
      Result<std::vector<std::pair<std::string, std::string>>> pairs = readImportFile(o.from);
      if (!pairs) return fail(pairs.error());
      for (auto& [name, value] : *pairs) {
        proposal.items.push_back(ChangeItem{.path = path, .name = name, .del = false, .value = value});
        wipe(value.data(), value.size());
      }
    } else {
      if (positional.size() != 1) return fail(Error::internal(cmd + " needs exactly one argument: the secret name"));
      ChangeItem item{.path = path, .name = positional[0], .del = o.del, .value = {}};
      if (!o.del) {
        Result<std::string> value = readValue(positional[0]);
        if (!value) return fail(value.error());
        item.value = std::move(*value);
      }
      proposal.items.push_back(std::move(item));
    }
  }

  Result<Client> connected = newClient();
  if (!connected) return fail(connected.error());
  Client& client = *connected;
  const std::string envPath = "/v1/projects/" + pathSegment(o.project) + "/envs/" + pathSegment(o.env);
  const std::string id = positional.empty() ? std::string() : positional[0];

  if (cmd == "policy set")
    return sendAndPrint<Policy>(client, "PUT", envPath + "/policy", PolicyBody{o.path, o.approvals}, o.format,
                                [&](const Policy& p) {
                                  writeOut(fmt::format("changes to {}/{} matching {} now need {} approval(s) (policy {})\n",
                                                       printable(o.project), printable(o.env),
                                                       printable(quoteGo(p.pathPattern)), p.required, printable(p.id)));
                                });
  if (cmd == "policy list") {
    std::string listed;
    if (Result<void> r = client.call("GET", "/v1/projects/" + pathSegment(o.project) + "/policies", nullptr, &listed);
        !r)
      return r;
    Result<std::string> answer = inEnv(std::move(listed), o.env);
    if (!answer) return fail(answer.error());
    if (wantsJSON(o.format)) return printAnswer(*answer);
    Result<std::vector<Policy>> list = json::decode<std::vector<Policy>>(*answer, {.allowUnknownKeys = true});
    if (!list) return fail(list.error());
    table("ENV\tPATH\tAPPROVALS\tPOLICY", [&](TableWriter& t) {
      for (const Policy& p : *list)
        t.row({printable(p.env), printable(p.pathPattern), std::to_string(p.required), printable(p.id)});
    });
    return {};
  }
  if (cmd == "policy remove") return client.call("DELETE", "/v1/policies/" + pathSegment(id), nullptr, nullptr);
  if (cmd == "change open")
    return sendAndPrint<Change>(client, "POST", envPath + "/changes", proposal, o.format, [](const Change& c) {
      writeOut(fmt::format("change request {} opened; it needs {} approval(s) from someone else\n", printable(c.id),
                           c.required));
    });
  if (cmd == "change list") {
    std::string answer;
    const std::string query = "?" + queryString({{"status", o.status}});
    if (Result<void> r = client.call("GET", envPath + "/changes" + query, nullptr, &answer); !r) return r;
    if (wantsJSON(o.format)) return printAnswer(answer);
    Result<std::vector<Change>> list = json::decode<std::vector<Change>>(answer, {.allowUnknownKeys = true});
    if (!list) return fail(list.error());
    table("CHANGE\tSTATUS\tAUTHOR\tEDITS\tOPENED", [&](TableWriter& t) {
      for (const Change& c : *list)
        t.row({printable(c.id), printable(c.status), printable(c.author), std::to_string(c.items.size()),
               secondsText(c.createdAt)});
    });
    return {};
  }
  if (cmd == "change show" || cmd == "change approve") {
    const bool show = cmd == "change show";
    return sendAndPrint<Change>(client, show ? "GET" : "POST",
                                "/v1/changes/" + pathSegment(id) + (show ? "" : "/approve"), std::nullopt, o.format,
                                printChange);
  }
  // change reject
  Result<std::string> rejected = send(client, "POST", "/v1/changes/" + pathSegment(id) + "/reject", std::nullopt);
  if (!rejected) return fail(rejected.error());
  if (wantsJSON(o.format)) return printAnswer(*rejected);
  writeOut(printable(id) + " rejected\n");
  return {};
}

}  // namespace cv::cli
