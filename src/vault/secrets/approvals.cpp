// Approval policies, change requests, and the approval gate that refuses
// direct changes where a policy applies.
//
// A request is opened with its edits sealed, one row per item, each bound by
// changeAAD to the request, its position, its location and the newest
// version of its secret at that moment (its base). Approvals are rows of
// their own, one per approver name. The approval that reaches the required
// count applies the request in its own transaction: every item must still
// have its base version and must open, or nothing is written, that approval
// included, and the request stays open.
#include "vault/secrets/approvals.h"

#include <algorithm>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "common/text.h"
#include "crypto/crypto.h"
#include "db/database.h"
#include "vault/core/envelope.h"
#include "vault/core/ids.h"
#include "vault/core/keys.h"
#include "vault/core/store.h"
#include "vault/secrets/gate.h"
#include "vault/secrets/names.h"
#include "vault/secrets/versions.h"

namespace cv::vault {
namespace {

constexpr std::string_view kChangeLabel = "cindervale/change/v2";

// Whether some clean path globs the pattern (one that starts with "/").
// Letting every "*" stand for one letter is the choice that can least spoil
// a path: a letter neither doubles a slash nor leaves one at the end, so the
// pattern can match a clean path exactly when that reading is one.
bool matchesSomePath(std::string_view pattern) {
  std::string reading(pattern);
  std::replace(reading.begin(), reading.end(), '*', 'x');
  const auto cleaned = cleanPathText(reading);
  return cleaned && *cleaned == reading;
}

std::string_view withoutBlanks(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\n\r\v\f";
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// The pattern written as clean paths are: without surrounding blanks, with
// single slashes, without "." segments (".." takes back the one before it)
// and without a trailing slash.
std::string cleanPattern(std::string_view pattern) {
  std::vector<std::string_view> segments;
  for (std::string_view rest = withoutBlanks(pattern); !rest.empty();) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(segment);
  }
  std::string out;
  for (const std::string_view segment : segments) (out += '/') += segment;
  return out.empty() ? std::string("/") : out;
}

// Refuses a pattern that no clean path can match, naming its clean form
// where that one can.
Result<void> requireMatchable(const std::string& pattern) {
  if (pattern == "*" || matchesSomePath(pattern)) return {};
  const std::string cleaned = cleanPattern(pattern);
  const std::string start = "the policy path pattern " + quoteGo(pattern) + " matches no secret path";
  if (!matchesSomePath(cleaned))
    return fail(ErrorKind::InvalidRequest,
                start + ": paths are names of letters, digits, _ and - after single slashes, like /payments/card");
  std::string message = start + "; its clean form is " + quoteGo(cleaned);
  // A folder written with a trailing slash may have meant what is under it.
  if (withoutBlanks(pattern).ends_with('/') && !cleaned.ends_with('*') && cleaned != "/")
    message += " (that folder alone), or " + quoteGo(cleaned + "/*") + " for the folder and everything under it";
  return fail(ErrorKind::InvalidRequest, message);
}

// What a request needs: the largest count over its items' paths, at least 1.
int64_t requiredForChange(const std::vector<PolicyRow>& policies, const Change& change) {
  int64_t required = 1;
  for (const auto& item : change.items) required = std::max(required, requiredFor(policies, item.path));
  return required;
}

Result<int64_t> requiredOf(db::Executor& tx, std::string_view projectID, const Change& change) {
  auto policies = loadPolicies(tx, projectID, change.env);
  if (!policies) return fail(policies.error());
  return requiredForChange(*policies, change);
}

// A short read outside the envelope, on the read pool, that only chooses
// the scope of its permission check; the operation loads the request again
// in its own transaction. Nullopt when there is no such row, the read fails
// or the vault is closed: the operation then meets the same condition in
// its own transaction.
std::optional<db::Row> readOutside(core::Store& store, std::string_view sql, std::string_view id) {
  std::optional<db::Row> found;
  (void)store.read([&](db::Executor& q) -> Result<void> {
    auto row = q.queryRow(sql, {id});
    if (!row) return fail(row.error());
    found = std::move(*row);
    return {};
  });
  return found;
}

std::string joinNames(const std::vector<ChangeItem>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ',';
    out += item.name;
  }
  return out;
}

Error alreadyResolved(std::string_view status) {
  return Error::of(ErrorKind::AlreadyExists, "change request is already " + std::string(status));
}

Error changeAltered(std::string_view name) {
  return Error::of(ErrorKind::AlreadyExists,
                   "the stored item for " + std::string(name) +
                       " does not match this change request: it was altered in the database, or the request was "
                       "opened by an earlier release; reject it and open a new one");
}

std::string_view asView(const SecretBytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

}  // namespace

// ---- shared pieces -------------------------------------------------------------

bool canAll(const Actor& actor, std::string_view action, const Change& change) {
  return std::all_of(change.items.begin(), change.items.end(), [&](const ChangeItem& item) {
    return actor.can(action, change.project, change.env, item.path, false);
  });
}

Bytes changeAAD(std::string_view requestID, int64_t idx, std::string_view projectID, std::string_view env,
                std::string_view path, std::string_view name, bool del, int64_t baseVersion) {
  const std::string index = std::to_string(idx), base = std::to_string(baseVersion);
  Bytes out(kChangeLabel.begin(), kChangeLabel.end());
  for (std::string_view part : {requestID, std::string_view(index), projectID, env, path, name,
                                del ? std::string_view("true") : std::string_view("false"), std::string_view(base)}) {
    out.push_back(0);
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

// The scope of a request's permission check: its project name, environment
// and first item's path; three empty texts when it does not exist.
Need Approvals::changeNeed(std::string action, std::string_view id) {
  auto row = readOutside(store_,
                         "SELECT p.name, r.env, i.path FROM change_requests r JOIN projects p ON p.id=r.project_id"
                         " JOIN change_items i ON i.request_id=r.id AND i.idx=0 WHERE r.id=?",
                         id);
  if (!row) return Need{std::move(action), {}, {}, {}, false};
  return Need{std::move(action), row->text(0), row->text(1), row->text(2), false};
}

Result<std::pair<Change, std::string>> Approvals::loadChange(db::Executor& q, std::string_view id) {
  auto head = q.queryRow(
      "SELECT r.id, p.name, r.env, r.author, r.status, r.created_at, r.project_id"
      " FROM change_requests r JOIN projects p ON p.id=r.project_id WHERE r.id=?",
      {id});
  if (!head) return fail(head.error());
  if (!*head) return fail(ErrorKind::NotFound, "change request " + std::string(id));
  const db::Row& r = **head;
  Change change{.id = r.text(0),
                .project = r.text(1),
                .env = r.text(2),
                .author = r.text(3),
                .status = r.text(4),
                .items = {},
                .approvals = {},
                .required = 0,
                .createdAt = r.integer(5)};
  auto items = q.query("SELECT path, name, del FROM change_items WHERE request_id=? ORDER BY idx", {id});
  if (!items) return fail(items.error());
  for (const auto& row : *items)
    change.items.push_back(
        ChangeItem{.path = row.text(0), .name = row.text(1), .del = row.integer(2) != 0, .value = {}});
  // Approval times come from the vault clock, which never repeats; the name
  // orders the rows of a store whose clocks were set back.
  auto approvals =
      q.query("SELECT identity FROM change_approvals WHERE request_id=? ORDER BY created_at, identity", {id});
  if (!approvals) return fail(approvals.error());
  for (const auto& row : *approvals) change.approvals.push_back(row.text(0));
  return std::pair{std::move(change), r.text(6)};
}

Result<void> Approvals::applyChange(core::Tx& tx, const Change& change, std::string_view projectID) {
  auto key = keys_.projectKey(tx, change.project);
  if (!key) return fail(key.error());
  const SecretBytes& projectKey = key->second;
  auto items = tx.query(
      "SELECT idx, path, name, del, ciphertext, base_version FROM change_items WHERE request_id=? ORDER BY idx",
      {change.id});
  if (!items) return fail(items.error());
  for (const auto& row : *items) {
    const int64_t idx = row.integer(0);
    const Ref ref{change.project, change.env, row.text(1), row.text(2)};
    const bool del = row.integer(3) != 0;
    const int64_t base = row.integer(5);
    auto newest = newestVersion(tx, projectID, ref);
    if (!newest) return fail(newest.error());
    if (newest->version != base)
      return fail(ErrorKind::AlreadyExists, ref.name + " changed after this request was opened; open a new one");
    if (row.isNull(4)) return fail(changeAltered(ref.name));
    auto value = crypto::Open(projectKey, view(row[4].bytes()),
                              changeAAD(change.id, idx, projectID, ref.env, ref.path, ref.name, del, base));
    if (!value) return fail(changeAltered(ref.name));
    std::optional<std::string_view> written;
    if (!del) written = asView(*value);
    if (auto w = writeVersion(tx, projectID, projectKey, written, ref, change.author); !w) return fail(w.error());
  }
  return {};
}

// ---- policies --------------------------------------------------------------------

Result<Policy> Approvals::SetPolicy(const Actor& actor, std::string_view project, std::string_view env,
                                std::string_view pathPattern, int64_t required) {
  const std::string pattern = pathPattern.empty() ? std::string("*") : std::string(pathPattern);
  if (pattern != "*" && !pattern.starts_with('/'))
    return fail(ErrorKind::InvalidRequest,
                "a policy path pattern must be \"*\" or start with \"/\", like /payments/*");
  if (pattern.size() > kMaxPolicyPattern)
    return fail(ErrorKind::InvalidRequest, "a policy path pattern can be at most 255 characters");
  if (auto m = requireMatchable(pattern); !m) return fail(m.error());
  if (required < 1 || required > kMaxRequiredApprovals)
    return fail(ErrorKind::InvalidRequest, "required approvals must be between 1 and 10");

  Policy policy{.id = {}, .project = std::string(project), .env = std::string(env), .pathPattern = pattern,
                .required = required};
  const std::string resource = "project/" + policy.project + "/env/" + policy.env + "/policy";
  auto r = envelope_.run(actor, resource, actor.envNeed("project:admin", project, env),
               [&](core::Tx& tx) -> Result<std::string> {
                 auto key = keys_.projectKey(tx, project);
                 if (!key) return fail(key.error());
                 const std::string& projectID = key->first;
                 if (auto c = checkEnv(tx, projectID, env); !c) return fail(c.error());
                 if (auto ins = tx.exec(
                         "INSERT INTO approval_policies (id, project_id, env, path_pattern, required, created_at)"
                         " VALUES (?,?,?,?,?,?) ON CONFLICT(project_id, env, path_pattern)"
                         " DO UPDATE SET required=excluded.required",
                         {newID("pol"), projectID, env, pattern, required, tx.tick()});
                     !ins)
                   return fail(ins.error());
                 auto row = tx.queryRow(
                     "SELECT id FROM approval_policies WHERE project_id=? AND env=? AND path_pattern=?",
                     {projectID, env, pattern});
                 if (!row) return fail(row.error());
                 if (!*row) return fail(Error::internal("the policy just written is not there"));
                 policy.id = (**row).text(0);
                 return fmt::format("set path={} required={}", quoteGo(pattern), required);
               });
  if (!r) return fail(r.error());
  return policy;
}

Result<std::vector<Policy>> Approvals::ListPolicies(const Actor& actor, std::string_view project) {
  std::vector<Policy> policies;
  const Need need{"project:read", std::string(project), {}, {}, false};
  auto r = envelope_.run(actor, "project/" + std::string(project) + "/policy", need,
               [&](core::Tx& tx) -> Result<std::string> {
                 policies.clear();
                 auto key = keys_.projectKey(tx, project);
                 if (!key) return fail(key.error());
                 auto rows = tx.query(
                     "SELECT id, env, path_pattern, required FROM approval_policies WHERE project_id=?", {key->first});
                 if (!rows) return fail(rows.error());
                 for (const auto& row : *rows)
                   policies.push_back(Policy{.id = row.text(0),
                                             .project = std::string(project),
                                             .env = row.text(1),
                                             .pathPattern = row.text(2),
                                             .required = row.integer(3)});
                 // Byte order on every store, whatever its collation.
                 std::sort(policies.begin(), policies.end(), [](const Policy& a, const Policy& b) {
                   return std::tie(a.env, a.pathPattern) < std::tie(b.env, b.pathPattern);
                 });
                 return std::string("list");
               });
  if (!r) return fail(r.error());
  return policies;
}

Result<void> Approvals::DeletePolicy(const Actor& actor, std::string_view id) {
  auto where = readOutside(
      store_, "SELECT p.name, a.env FROM approval_policies a JOIN projects p ON p.id=a.project_id WHERE a.id=?", id);
  const std::string project = where ? where->text(0) : std::string();
  const std::string env = where ? where->text(1) : std::string();
  return envelope_.run(actor, "policy/" + std::string(id), actor.envNeed("project:admin", project, env),
             [&](core::Tx& tx) -> Result<std::string> {
               auto gone = tx.exec(
                   "DELETE FROM approval_policies WHERE id=? AND env=?"
                   " AND project_id=(SELECT id FROM projects WHERE name=?)",
                   {id, env, project});
               if (!gone) return fail(gone.error());
               if (*gone == 0) return fail(ErrorKind::NotFound, "policy " + std::string(id));
               return std::string("delete");
             });
}

// ---- change requests ---------------------------------------------------------------

Result<Change> Approvals::OpenChange(const Actor& actor, std::string_view project, std::string_view env,
                                 std::vector<ChangeItem> items) {
  // Values are wiped whichever way this returns.
  struct Wipe {
    std::vector<ChangeItem>& items;
    ~Wipe() {
      for (auto& item : items) wipe(item.value.data(), item.value.size());
    }
  } wipeValues{items};

  if (items.empty() || items.size() > kMaxChangeItems)
    return fail(ErrorKind::InvalidRequest, "a change request needs between 1 and 500 items");
  std::set<std::string, std::less<>> seen;
  for (auto& item : items) {
    Ref ref{std::string(project), std::string(env), item.path, item.name};
    if (auto c = ref.clean(true); !c) return fail(c.error());
    item.path = std::move(ref.path);
    if (item.value.size() > kMaxValueSize) return fail(ErrorKind::InvalidRequest, "value is larger than 1 MiB");
    std::string key = item.path;
    key += '\0';
    key += item.name;
    if (!seen.insert(std::move(key)).second) return fail(ErrorKind::InvalidRequest, item.name + " appears twice");
  }

  Change change{.id = newID("chg"),
                .project = std::string(project),
                .env = std::string(env),
                .author = actor.name,
                .status = "open",
                .items = {},
                .approvals = {},
                .required = 0,
                .createdAt = 0};
  const std::string resource = change.project + "/" + change.env + "/change/" + change.id;
  const Need need{"secrets:write", change.project, change.env, items.front().path, false};
  auto r = envelope_.run(actor, resource, need, [&](core::Tx& tx) -> Result<std::string> {
    change.items.clear();
    change.required = 0;
    auto key = keys_.projectKey(tx, project);
    if (!key) return fail(key.error());
    const auto& [projectID, projectKey] = *key;
    if (auto c = checkEnv(tx, projectID, env); !c) return fail(c.error());
    auto policies = loadPolicies(tx, projectID, env);
    if (!policies) return fail(policies.error());
    change.createdAt = unixNanos(tx.tick());
    if (auto ins = tx.exec(
            "INSERT INTO change_requests (id, project_id, env, author, status, created_at, resolved_at, resolved_by)"
            " VALUES (?,?,?,?,'open',?,0,'')",
            {change.id, projectID, env, change.author, change.createdAt});
        !ins)
      return fail(ins.error());

    for (std::size_t idx = 0; idx < items.size(); ++idx) {
      const ChangeItem& item = items[idx];
      if (!actor.can(item.del ? "secrets:delete" : "secrets:write", project, env, item.path, false))
        return fail(ErrorKind::PermissionDenied);
      auto newest = newestVersion(tx, projectID, Ref{std::string(project), std::string(env), item.path, item.name});
      if (!newest) return fail(newest.error());
      const int64_t base = newest->version;
      const bool deleted = newest->deleted;
      if (item.del && (base == 0 || deleted)) return fail(ErrorKind::NotFound, "secret " + item.name);
      const std::string_view value = item.del ? std::string_view() : std::string_view(item.value);
      auto sealed = crypto::Seal(projectKey, view(value),
                                 changeAAD(change.id, static_cast<int64_t>(idx), projectID, env, item.path, item.name,
                                           item.del, base));
      if (!sealed) return fail(sealed.error());
      if (auto ins = tx.exec(
              "INSERT INTO change_items (request_id, idx, path, name, del, ciphertext, base_version)"
              " VALUES (?,?,?,?,?,?,?)",
              {change.id, static_cast<int64_t>(idx), item.path, item.name, item.del, std::move(*sealed), base});
          !ins)
        return fail(ins.error());
      change.required = std::max({change.required, requiredFor(*policies, item.path), int64_t{1}});
      change.items.push_back(ChangeItem{.path = item.path, .name = item.name, .del = item.del, .value = {}});
    }
    return "open " + joinNames(change.items);
  });
  if (!r) return fail(r.error());
  return change;
}

Result<Change> Approvals::GetChange(const Actor& actor, std::string_view id) {
  Change change;
  auto r = envelope_.run(actor, "change/" + std::string(id), changeNeed("secrets:list", id),
               [&](core::Tx& tx) -> Result<std::string> {
                 auto loaded = loadChange(tx, id);
                 if (!loaded) return fail(loaded.error());
                 change = std::move(loaded->first);
                 if (!canAll(actor, "secrets:list", change)) return fail(ErrorKind::PermissionDenied);
                 auto required = requiredOf(tx, loaded->second, change);
                 if (!required) return fail(required.error());
                 change.required = *required;
                 return std::string("show");
               });
  if (!r) return fail(r.error());
  return change;
}

Result<std::vector<Change>> Approvals::ListChanges(const Actor& actor, std::string_view project, std::string_view env,
                                               std::string_view status) {
  std::vector<Change> changes;
  const std::string resource = std::string(project) + "/" + std::string(env) + "/change";
  const Need need{"secrets:list", std::string(project), std::string(env), {}, true};
  auto r = envelope_.run(actor, resource, need, [&](core::Tx& tx) -> Result<std::string> {
    changes.clear();
    auto key = keys_.projectKey(tx, project);
    if (!key) return fail(key.error());
    const std::string& projectID = key->first;
    auto ids = status.empty()
                   ? tx.query("SELECT id FROM change_requests WHERE project_id=? AND env=?"
                              " ORDER BY created_at DESC LIMIT ?",
                              {projectID, env, kChangeListLimit})
                   : tx.query("SELECT id FROM change_requests WHERE project_id=? AND env=? AND status=?"
                              " ORDER BY created_at DESC LIMIT ?",
                              {projectID, env, status, kChangeListLimit});
    if (!ids) return fail(ids.error());
    auto policies = loadPolicies(tx, projectID, env);
    if (!policies) return fail(policies.error());
    for (const auto& row : *ids) {
      auto loaded = loadChange(tx, row.text(0));
      if (!loaded) return fail(loaded.error());
      Change& change = loaded->first;
      if (!canAll(actor, "secrets:list", change)) continue;
      change.required = requiredForChange(*policies, change);
      changes.push_back(std::move(change));
    }
    return fmt::format("list count={}", changes.size());
  });
  if (!r) return fail(r.error());
  return changes;
}

Result<Change> Approvals::ApproveChange(const Actor& actor, std::string_view id) {
  Change change;
  auto r = envelope_.run(actor, "change/" + std::string(id), changeNeed("secrets:approve", id),
               [&](core::Tx& tx) -> Result<std::string> {
                 auto loaded = loadChange(tx, id);
                 if (!loaded) return fail(loaded.error());
                 change = std::move(loaded->first);
                 const std::string& projectID = loaded->second;
                 if (change.status != "open") return fail(alreadyResolved(change.status));
                 if (change.author == actor.name)
                   return fail(ErrorKind::PermissionDenied, "you cannot approve your own change request");
                 if (std::find(change.approvals.begin(), change.approvals.end(), actor.name) != change.approvals.end())
                   return fail(ErrorKind::AlreadyExists, "you have already approved this request");
                 if (!canAll(actor, "secrets:approve", change)) return fail(ErrorKind::PermissionDenied);
                 auto required = requiredOf(tx, projectID, change);
                 if (!required) return fail(required.error());
                 change.required = *required;

                 if (auto ins =
                         tx.exec("INSERT INTO change_approvals (request_id, identity, created_at) VALUES (?,?,?)",
                                 {change.id, actor.name, tx.tick()});
                     !ins)
                   return fail(ins.error());
                 change.approvals.push_back(actor.name);
                 const auto approvals = static_cast<int64_t>(change.approvals.size());
                 if (approvals < change.required) return fmt::format("approve {}/{}", approvals, change.required);

                 if (auto a = applyChange(tx, change, projectID); !a) return fail(a.error());
                 if (auto up = tx.exec(
                         "UPDATE change_requests SET status='applied', resolved_at=?, resolved_by=? WHERE id=?",
                         {tx.tick(), actor.name, change.id});
                     !up)
                   return fail(up.error());
                 change.status = "applied";
                 return fmt::format("approve {}/{}, applied {} edits by {}", approvals, change.required,
                                    change.items.size(), change.author);
               });
  if (!r) return fail(r.error());
  return change;
}

Result<void> Approvals::RejectChange(const Actor& actor, std::string_view id) {
  auto author = readOutside(store_, "SELECT author FROM change_requests WHERE id=?", id);
  const bool byAuthor = author && author->text(0) == actor.name;
  return envelope_.run(
      actor, "change/" + std::string(id), changeNeed(byAuthor ? "secrets:write" : "secrets:approve", id),
      [&](core::Tx& tx) -> Result<std::string> {
        auto loaded = loadChange(tx, id);
        if (!loaded) return fail(loaded.error());
        const Change& change = loaded->first;
        // The author withdraws what they could have written; anyone
        // else needs the right to approve every item.
        const bool allowed = change.author == actor.name
                                 ? std::all_of(change.items.begin(), change.items.end(),
                                               [&](const ChangeItem& item) {
                                                 return actor.can(item.del ? "secrets:delete" : "secrets:write",
                                                                  change.project, change.env, item.path, false);
                                               })
                                 : canAll(actor, "secrets:approve", change);
        if (!allowed) return fail(ErrorKind::PermissionDenied);
        if (change.status != "open") return fail(alreadyResolved(change.status));
        if (auto up = tx.exec("UPDATE change_items SET ciphertext=NULL WHERE request_id=?", {change.id}); !up)
          return fail(up.error());
        if (auto up = tx.exec("UPDATE change_requests SET status='rejected', resolved_at=?, resolved_by=? WHERE id=?",
                              {tx.tick(), actor.name, change.id});
            !up)
          return fail(up.error());
        return std::string("reject");
      });
}

}  // namespace cv::vault
