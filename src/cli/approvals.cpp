// The approval commands: policy set, list and remove; change open, list,
// show, approve and reject. Proposed values come from standard input or a
// dotenv file, never from the command line.
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "api/wire/secret_bodies.h"
#include "cli/client.h"
#include "cli/family.h"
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

// Writes by length, so text with embedded NUL bytes is written whole, which a C string call would
// cut short.
void writeOut(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// One set of targets shared by the flags of all the approval commands. A field that the running
// command has no flag for keeps its empty or default value, so a command must check the fields it
// depends on.
struct ApprovalOptions {
  std::string project, env, path, from, status, format;
  int64_t approvals = 1;
  bool del = false;
};

// "/" followed by the name for a secret at the root, path/name elsewhere.
std::string location(const ChangeItem& item) {
  // Trailing slashes are dropped before the join so that exactly one separates path and name: "/"
  // becomes "" and gives "/TOKEN", while "app/db/" gives "app/db/TOKEN".
  std::string_view path = item.path;
  while (path.ends_with('/')) path.remove_suffix(1);
  return std::string(path) + "/" + item.name;
}

// The text form of one change, used by show, approve and reject. It lists what each edit does and
// where, but leaves out the proposed value. Text from the server goes through printable, so
// control characters in a name or author don't reach the terminal.
void printChange(const Change& c) {
  std::string out = fmt::format("{}  {}  by {}  approvals {}/{}\n", printable(c.id), printable(c.status),
                                printable(c.author), c.approvals.size(), c.required);
  // "delete" is six letters long, so padding the verb to six lines up the locations: "set" gets
  // three more spaces.
  for (const ChangeItem& item : c.items)
    out += fmt::format("  {:<6} {}\n", item.del ? "delete" : "set", printable(location(item)));
  writeOut(out);
}

// Binds the flags to the fields of `o`. Each call to only names the commands that a flag belongs
// to, spelled as in kCommands; a new command needs its name in both places. "policy remove"
// appears in none of these lists and so gets no flag here.
void declare(FlagSet& flags, ApprovalOptions& o) {
  projectFlags(flags.only({"policy set", "change open", "change list"}), &o.project, &o.env);
  projectFlag(flags.only({"policy list"}), &o.project);
  // For policy list the environment is an optional filter, applied to the answer by policyList,
  // and not a required part of the URL as it is for policy set.
  envFilterFlag(flags.only({"policy list"}), &o.env);
  // `path` is declared twice with one target: for policy set it is a pattern and for change open
  // the place of the secrets. The two lists of commands must not overlap.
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

// ---- what the commands share ----

std::string environmentPath(const ApprovalOptions& o) {
  // Both names are escaped as single segments, so a project called "a/b" becomes "a%2Fb" and
  // cannot shift the parts of the path after it.
  return "/v1/projects/" + pathSegment(o.project) + "/envs/" + pathSegment(o.env);
}

// Run before a client is made, so a missing flag is reported without any login. An empty value
// given explicitly counts as missing too.
Result<void> needsEnvironment(std::string_view command, const ApprovalOptions& o) {
  if (o.project.empty() || o.env.empty())
    return fail(Error::internal(std::string(command) + " needs -p PROJECT and -e ENV"));
  return {};
}

// Commands that read args[0] call this first; the index is valid only because any other count
// fails here.
Result<void> needsOne(std::string_view command, const std::vector<std::string>& args, std::string_view what) {
  if (args.size() != 1)
    return fail(Error::internal(std::string(command) + " needs exactly one argument: " + std::string(what)));
  return {};
}

// A stray word would otherwise be dropped: a pattern given without --path
// would leave the policy on every path.
Result<void> takesNone(std::string_view command, const std::vector<std::string>& args) {
  if (!args.empty()) return fail(Error::internal(std::string(command) + " takes no arguments; see cindervale help"));
  return {};
}

// ---- policies ----

Result<void> policySet(const ApprovalOptions& o, const std::vector<std::string>& args) {
  if (auto r = needsEnvironment("policy set", o); !r) return r;
  if (auto r = takesNone("policy set", args); !r) return r;
  Result<Client> client = newClient();
  if (!client) return fail(client.error());
  // An empty path is sent as it stands; the client puts no default pattern in its place.
  const wire::PolicyBody body{o.path, o.approvals};
  // The message is built from the policy in the answer, so the pattern, approval count and id
  // shown are what the server stored and not what was typed.
  return sendAndPrint<Policy>(*client, "PUT", environmentPath(o) + "/policy", body, o.format, [&](const Policy& p) {
    writeOut(fmt::format("changes to {}/{} matching {} now need {} approval(s) (policy {})\n", printable(o.project),
                         printable(o.env), printable(quoteGo(p.pathPattern)), p.required, printable(p.id)));
  });
}

Result<void> policyList(const ApprovalOptions& o, const std::vector<std::string>& args) {
  // Unlike policy set, this needs the project alone, so needsEnvironment would be too strict.
  if (o.project.empty()) return fail(Error::internal("policy list needs -p PROJECT"));
  if (auto r = takesNone("policy list", args); !r) return r;
  Result<Client> client = newClient();
  if (!client) return fail(client.error());
  std::string listed;
  if (Result<void> r = client->call("GET", "/v1/projects/" + pathSegment(o.project) + "/policies", nullptr, &listed);
      !r)
    return r;
  // The filter works on the raw answer, ahead of the JSON branch, so that JSON output and the
  // table show the same policies.
  Result<std::string> answer = inEnv(std::move(listed), o.env);
  if (!answer) return fail(answer.error());
  if (wantsJSON(o.format)) return printAnswer(*answer);
  // Unknown keys are let through so that a server which adds fields to its answer still works with
  // this client.
  Result<std::vector<Policy>> list = json::decode<std::vector<Policy>>(*answer, {.allowUnknownKeys = true});
  if (!list) return fail(list.error());
  table("ENV\tPATH\tAPPROVALS\tPOLICY", [&](TableWriter& t) {
    for (const Policy& p : *list)
      t.row({printable(p.env), printable(p.pathPattern), std::to_string(p.required), printable(p.id)});
  });
  return {};
}

// The id alone addresses the policy, so the options go unused. Success prints nothing: the null
// answer pointer makes call drop the body.
Result<void> policyRemove(const ApprovalOptions&, const std::vector<std::string>& args) {
  if (auto r = needsOne("policy remove", args, "the policy id"); !r) return r;
  Result<Client> client = newClient();
  if (!client) return fail(client.error());
  return client->call("DELETE", "/v1/policies/" + pathSegment(args[0]), nullptr, nullptr);
}

// ---- change requests ----

// The edits of change open, read and checked before anything is sent: the
// pairs of a dotenv file, or one secret's new value from standard input or
// its deletion.
Result<wire::ChangeBody> proposal(const ApprovalOptions& o, const std::vector<std::string>& args) {
  wire::ChangeBody proposal;
  // The default is filled in here and shared by both branches, so each item carries an explicit
  // path even when --path was not given.
  const std::string path = o.path.empty() ? std::string("/") : o.path;
  if (!o.from.empty()) {
    // Checked whole (syntax, names, sizes, UTF-8) before anything is sent.
    Result<std::vector<std::pair<std::string, std::string>>> pairs = readImportFile(o.from);
    if (!pairs) return fail(pairs.error());
    for (auto& [name, value] : *pairs) {
      // The item takes a copy of the value, which is why the buffer it came from can be wiped
      // right after. Wiping first would send blanked values.
      proposal.items.push_back(ChangeItem{.path = path, .name = name, .del = false, .value = value});
      wipe(value.data(), value.size());
    }
    return proposal;
  }
  // Without a dotenv file there is a single edit, and its secret is named by the one argument.
  if (auto r = needsOne("change open", args, "the secret name"); !r) return fail(r.error());
  ChangeItem item{.path = path, .name = args[0], .del = o.del, .value = {}};
  // A deletion carries no value, so standard input is not read for it and the value stays empty.
  if (!o.del) {
    Result<std::string> value = readValue(args[0]);
    if (!value) return fail(value.error());
    item.value = std::move(*value);
  }
  proposal.items.push_back(std::move(item));
  return proposal;
}

Result<void> changeOpen(const ApprovalOptions& o, const std::vector<std::string>& args) {
  if (auto r = needsEnvironment("change open", o); !r) return r;
  // The edits are collected before newClient, which may log in over the network: an unreadable
  // file or bad input then fails without contacting the server.
  const Result<wire::ChangeBody> edits = proposal(o, args);
  if (!edits) return fail(edits.error());
  Result<Client> client = newClient();
  if (!client) return fail(client.error());
  return sendAndPrint<Change>(*client, "POST", environmentPath(o) + "/changes", *edits, o.format, [](const Change& c) {
    writeOut(fmt::format("change request {} opened; it needs {} approval(s) from someone else\n", printable(c.id),
                         c.required));
  });
}

Result<void> changeList(const ApprovalOptions& o, const std::vector<std::string>& args) {
  if (auto r = needsEnvironment("change list", o); !r) return r;
  if (auto r = takesNone("change list", args); !r) return r;
  Result<Client> client = newClient();
  if (!client) return fail(client.error());
  std::string answer;
  // An empty status is still sent, as "?status="; with --status open the query is "?status=open".
  const std::string query = "?" + queryString({{"status", o.status}});
  if (Result<void> r = client->call("GET", environmentPath(o) + "/changes" + query, nullptr, &answer); !r) return r;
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

Result<void> changeShow(const ApprovalOptions& o, const std::vector<std::string>& args) {
  if (auto r = needsOne("change show", args, "the change request id"); !r) return r;
  Result<Client> client = newClient();
  if (!client) return fail(client.error());
  // The id is enough to find the change, so no project or environment is asked for. std::nullopt
  // stands for a request without a body, and printChange supplies the text form.
  return sendAndPrint<Change>(*client, "GET", "/v1/changes/" + pathSegment(args[0]), std::nullopt, o.format,
                              printChange);
}

Result<void> changeApprove(const ApprovalOptions& o, const std::vector<std::string>& args) {
  if (auto r = needsOne("change approve", args, "the change request id"); !r) return r;
  Result<Client> client = newClient();
  if (!client) return fail(client.error());
  // The answer is the change itself, so the user sees the approval count and status as they are
  // after this approval.
  return sendAndPrint<Change>(*client, "POST", "/v1/changes/" + pathSegment(args[0]) + "/approve", std::nullopt,
                              o.format, printChange);
}

Result<void> changeReject(const ApprovalOptions& o, const std::vector<std::string>& args) {
  if (auto r = needsOne("change reject", args, "the change request id"); !r) return r;
  Result<Client> client = newClient();
  if (!client) return fail(client.error());
  const std::string& id = args[0];
  // Uses send and not sendAndPrint because the text form needs nothing from the answer but its
  // success; the answer is kept for the JSON form alone.
  Result<std::string> rejected = send(*client, "POST", "/v1/changes/" + pathSegment(id) + "/reject", std::nullopt);
  if (!rejected) return fail(rejected.error());
  if (wantsJSON(o.format)) return printAnswer(*rejected);
  writeOut(printable(id) + " rejected\n");
  return {};
}

// Maps the words typed to their handlers. The handlers share one signature, even where a handler
// ignores the options, so that they fit this table.
constexpr Subcommand<ApprovalOptions> kCommands[] = {
    {"policy set", policySet},         {"policy list", policyList},     {"policy remove", policyRemove},
    {"change open", changeOpen},       {"change list", changeList},     {"change show", changeShow},
    {"change approve", changeApprove}, {"change reject", changeReject},
};

}  // namespace

const Family& approvalCommands() {
  // Built on the first call and kept until the program ends, so the returned reference stays valid
  // for callers that hold on to it.
  static const Family family(declare, kCommands);
  return family;
}

}  // namespace cv::cli
