// Provisioning: the token, the envelope that runs and audits every change
// the identity provider makes, users, groups, and the reconciliation of the
// bindings that group membership grants.
//
// Identifiers that arrive from outside (route values, member lists) are
// used only when they have the form newID gives them; any other text can
// name no user or group, and is written to the audit log as "invalid-id"
// so that arbitrary bytes never reach it.
#include "vault/identity/scim.h"

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include <openssl/crypto.h>

#include "crypto/crypto.h"
#include "db/database.h"
#include "vault/core/envelope.h"
#include "vault/core/ids.h"
#include "vault/core/store.h"
#include "vault/identity/email.h"
#include "vault/identity/people.h"

namespace cv::vault {
namespace {

// Spliced into WHERE clauses after AND, so it has to stay a plain chain of AND terms; an OR in it
// would need parentheses. It doesn't test disabled: a deactivated user stays provisioned and keeps
// its memberships and bindings.
constexpr std::string_view kProvisioned = "kind='user' AND scim_managed=1 AND email!=''";
// userOf reads these columns by position, so the order here and the indexes there have to change
// together.
constexpr std::string_view kUserColumns = "SELECT id, email, name, external_id, disabled, created_at FROM identities";


// A fixed set of six ASCII characters, independent of the locale and defined for negative char
// values too, unlike std::isspace.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Narrows the view from both ends and copies once at the end. Text made only of whitespace gives
// an empty string, which checkedGroupName then refuses.
std::string trimmed(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// prefix + "_" + 24 lowercase hex digits.
bool hasIDForm(std::string_view prefix, std::string_view id) {
  // The size test has to come first: it guarantees that the index of the underscore is in range.
  // An "id" identifier is 2 + 1 + 24 = 27 characters long, a "grp" one 28.
  if (id.size() != prefix.size() + 1 + 24 || !id.starts_with(prefix) || id[prefix.size()] != '_') return false;
  return std::all_of(id.begin() + static_cast<std::ptrdiff_t>(prefix.size()) + 1, id.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Used wherever an outside identifier goes into an audit resource or an error message, so that
// both show the same replacement text.
std::string shownID(std::string_view prefix, std::string_view id) {
  return hasIDForm(prefix, id) ? std::string(id) : std::string("invalid-id");
}

// Column 4 holds disabled while the struct holds active, hence the comparison with zero.
SCIMUser userOf(const db::Row& row) {
  return SCIMUser{row.text(0), row.text(1), row.text(2), row.text(3), row.integer(4) == 0,
                  fromUnixNanos(row.integer(5))};
}

// An identity that exists but isn't provisioned gives the same NotFound as one that doesn't exist,
// so callers can treat success as proof that the identity is provisioned.
Result<SCIMUser> scimUser(db::Executor& tx, std::string_view id) {
  if (!hasIDForm("id", id)) return fail(ErrorKind::NotFound, "user invalid-id");
  auto row = tx.queryRow(std::string(kUserColumns) + " WHERE id=? AND " + std::string(kProvisioned), {id});
  // Two layers: the outer result fails when the query fails, the inner one is empty when no row
  // matched.
  if (!row) return fail(row.error());
  if (!*row) return fail(ErrorKind::NotFound, "user " + std::string(id));
  return userOf(**row);
}

Result<SCIMGroup> scimGroup(db::Executor& tx, std::string_view id) {
  if (!hasIDForm("grp", id)) return fail(ErrorKind::NotFound, "group invalid-id");
  auto row = tx.queryRow("SELECT display_name, external_id, created_at FROM scim_groups WHERE id=?", {id});
  if (!row) return fail(row.error());
  if (!*row) return fail(ErrorKind::NotFound, "group " + std::string(id));
  SCIMGroup group{std::string(id), (*row)->text(0), (*row)->text(1), {}, fromUnixNanos((*row)->integer(2))};
  // The join with scim_managed=1 hides a member row whose identity is no longer managed.
  auto members = tx.query(
      "SELECT i.id, i.email FROM scim_members m JOIN identities i ON i.id=m.identity_id"
      " WHERE m.group_id=? AND i.scim_managed=1 ORDER BY i.email",
      {id});
  if (!members) return fail(members.error());
  for (const auto& m : *members) group.members.push_back(SCIMMember{m.text(0), m.text(1)});
  // Byte order, the same on both stores whatever their collation.
  std::stable_sort(group.members.begin(), group.members.end(),
                   [](const SCIMMember& a, const SCIMMember& b) { return a.userName < b.userName; });
  return group;
}

// Role names by group display name, looked up once per operation (roles do
// not change inside one).
using RoleCache = std::map<std::string, std::optional<std::string>, std::less<>>;

// The role a group of this name grants: the name itself, else the rest
// after "cindervale-", whichever names a role that groups may grant.
Result<std::optional<std::string>> groupRole(db::Executor& tx, std::string_view displayName, RoleCache& cache) {
  // A cached empty value is a hit as well, so a name that grants nothing isn't looked up again.
  // The transparent comparator of the map allows the search by string_view without building a
  // string.
  if (auto hit = cache.find(displayName); hit != cache.end()) return hit->second;
  // "cindervale-ops" is tried as "cindervale-ops" first and then as "ops". The prefix is taken off
  // once only, and a name without it has a single candidate.
  std::vector<std::string_view> candidates{displayName};
  constexpr std::string_view prefix = "cindervale-";
  if (displayName.starts_with(prefix)) candidates.push_back(displayName.substr(prefix.size()));
  std::optional<std::string> granted;
  for (const std::string_view candidate : candidates) {
    auto row = tx.queryRow("SELECT rules FROM roles WHERE name=?", {candidate});
    if (!row) return fail(row.error());
    // A role that exists but may not be granted by groups doesn't end the search; the shorter
    // candidate still gets its turn.
    if (*row && grantableByGroup((*row)->text(0))) {
      granted = std::string(candidate);
      break;
    }
  }
  // Reached only when every lookup succeeded, so a database error is never remembered as "grants
  // no role".
  cache.emplace(std::string(displayName), granted);
  return granted;
}

// Wording for the audit entry, for instance "cindervale-ops (grants role ops)". It shares the
// operation's cache, so a name that reconcile has already resolved costs no further query.
Result<std::string> groupText(db::Executor& tx, std::string_view displayName, RoleCache& cache) {
  auto role = groupRole(tx, displayName, cache);
  if (!role) return fail(role.error());
  return std::string(displayName) + (*role ? " (grants role " + **role + ")" : std::string(" (grants no role)"));
}

// Makes the identity's provisioning-made bindings equal to what its groups
// grant. `provisioned` tells that the caller has just checked the identity
// is a provisioned user.
Result<void> reconcile(db::Executor& tx, std::string_view id, Instant now, RoleCache& roles,
                       bool provisioned = false) {
  // setMembers passes on removed IDs that it hasn't checked, and they may name any identity or
  // none. Such an identity is left alone and counts as success. COUNT(*) always yields a row, so
  // the row is used without a test.
  if (!provisioned) {
    auto row = tx.queryRow("SELECT COUNT(*) FROM identities WHERE id=? AND " + std::string(kProvisioned), {id});
    if (!row) return fail(row.error());
    if ((*row)->integer(0) == 0) return {};
  }

  auto groups = tx.query(
      "SELECT g.display_name FROM scim_members m JOIN scim_groups g ON g.id=m.group_id WHERE m.identity_id=?", {id});
  if (!groups) return fail(groups.error());
  // A set, because two groups can grant the same role: membership of both "ops" and
  // "cindervale-ops" must lead to one binding.
  std::set<std::string> wanted;
  for (const auto& g : *groups) {
    auto role = groupRole(tx, g.text(0), roles);
    if (!role) return fail(role.error());
    if (*role) wanted.insert(**role);
  }

  // The created_by condition is what keeps bindings from other sources out of the comparison, and
  // therefore out of the deletions below.
  auto current = tx.query("SELECT id, role FROM bindings WHERE identity_id=? AND created_by=?", {id, "scim"});
  if (!current) return fail(current.error());
  std::map<std::string, std::string> held;  // role -> binding id
  for (const auto& b : *current) {
    // Example: with wanted {audit, ops} and bindings for ops, ops and dev, the first ops is kept,
    // the second ops and dev are deleted, and the loop below then inserts audit.
    const std::string role = b.text(1);
    // A role held twice through provisioning keeps one binding.
    const bool keep = wanted.contains(role) && !held.contains(role);
    if (keep) {
      held.emplace(role, b.text(0));
    } else if (auto r = tx.exec("DELETE FROM bindings WHERE id=?", {b.text(0)}); !r) {
      return fail(r.error());
    }
  }
  // Roles already held are skipped, so an unchanged user keeps its binding IDs and a repeated call
  // writes nothing.
  for (const std::string& role : wanted) {
    if (held.contains(role)) continue;
    if (auto r = tx.exec("INSERT INTO bindings (id, identity_id, role, expires_at, created_by, created_at)"
                         " VALUES (?,?,?,0,'scim',?)",
                         {newID("bind"), id, role, now});
        !r)
      return fail(r.error());
  }
  return {};
}

// Statements take the IDs of a long member list this many at a time.
constexpr std::size_t kBatch = 200;

// Edits or replaces a group's members, then reconciles everyone touched.
// Additions must all be provisioned users: the first that is not, in the
// order given, fails the whole change.
Result<void> setMembers(core::Tx& tx, std::string_view groupID, bool replace,
                        const std::vector<std::string>& add, const std::vector<std::string>& remove,
                        RoleCache& roles) {
  // Everyone whose membership may have changed, whether leaving or joining. Reconciling waits
  // until all membership rows are written, because reconcile reads them back from scim_members.
  std::set<std::string> touched;
  if (replace) {
    // The old members have to be read before the DELETE; afterwards nothing would name them, and
    // they would keep the bindings this group had granted.
    auto current = tx.query("SELECT identity_id FROM scim_members WHERE group_id=?", {groupID});
    if (!current) return fail(current.error());
    for (const auto& m : *current) touched.insert(m.text(0));
    if (auto r = tx.exec("DELETE FROM scim_members WHERE group_id=?", {groupID}); !r) return fail(r.error());
  }
  // Removals run before additions, so an ID that stands in both lists ends up as a member.
  for (const std::string& id : remove) {
    if (!hasIDForm("id", id)) continue;  // names no identity, so is no member
    if (auto r = tx.exec("DELETE FROM scim_members WHERE group_id=? AND identity_id=?", {groupID, id}); !r)
      return fail(r.error());
    // Recorded even when no row was deleted; reconciling someone who wasn't a member changes
    // nothing that was already right.
    touched.insert(id);
  }

  // The additions that are provisioned users, looked up a batch at a time.
  std::set<std::string> provisioned;
  // Malformed IDs are left out of the query but not forgotten: they're missing from provisioned
  // too, so the check after the lookup refuses them.
  std::vector<std::string> candidates;
  for (const std::string& id : add)
    if (hasIDForm("id", id)) candidates.push_back(id);
  // With 450 candidates the loop runs at 0, 200 and 400 with n = 200, 200 and 50. An empty list
  // runs no query at all, so "IN ()" is never produced.
  for (std::size_t at = 0; at < candidates.size(); at += kBatch) {
    const std::size_t n = std::min(kBatch, candidates.size() - at);
    // Only placeholders are appended to the statement; the IDs themselves travel as bound
    // arguments in the same order.
    std::string sql = "SELECT id FROM identities WHERE " + std::string(kProvisioned) + " AND id IN (";
    std::vector<db::Value> args;
    for (std::size_t i = 0; i < n; ++i) {
      sql += i ? ",?" : "?";
      args.emplace_back(candidates[at + i]);
    }
    auto found = tx.query(sql + ")", args);
    if (!found) return fail(found.error());
    for (const auto& row : *found) provisioned.insert(row.text(0));
  }
  // A separate pass over the list as given, because the batches return rows in no particular order
  // and the error has to name the first offender. No addition has been inserted at this point, and
  // the failure makes the envelope roll back the deletions above.
  for (const std::string& id : add)
    if (!provisioned.contains(id))
      return fail(ErrorKind::InvalidRequest, "member " + shownID("id", id) + " is not a provisioned user");
  // Taken from the set, so an ID given twice is inserted once.
  const std::vector<std::string> fresh(provisioned.begin(), provisioned.end());
  // Each row binds two values, so a full batch of 200 rows carries 400 arguments.
  for (std::size_t at = 0; at < fresh.size(); at += kBatch) {
    const std::size_t n = std::min(kBatch, fresh.size() - at);
    std::string sql = "INSERT INTO scim_members (group_id, identity_id) VALUES ";
    std::vector<db::Value> args;
    for (std::size_t i = 0; i < n; ++i) {
      sql += i ? ",(?,?)" : "(?,?)";
      args.emplace_back(std::string(groupID));
      args.emplace_back(fresh[at + i]);
    }
    // Someone who is already a member keeps the existing row instead of failing the statement.
    if (auto r = tx.exec(sql + " ON CONFLICT DO NOTHING", args); !r) return fail(r.error());
  }
  touched.insert(fresh.begin(), fresh.end());

  // IDs just confirmed as provisioned skip the check inside reconcile; those that come only from
  // the removals or the replaced list still go through it.
  for (const std::string& id : touched)  // std::set: ascending
    if (auto r = reconcile(tx, id, tx.tick(), roles, provisioned.contains(id)); !r) return r;
  return {};
}

// The provisioning envelope: no permission check (holding the token is the
// authorisation); system work of the envelope with the change and its
// entry (actor "scim") in one transaction; a failure rolled back and then
// audited with outcome "error" in a transaction of its own.
Result<void> scimDo(core::Envelope& envelope, const core::Store& store, std::string_view action,
                    std::string resource, std::string_view address,
                    FunctionRef<Result<std::string>(core::Tx&)> op) {
  // Lives outside the callback because both paths use it: the success entry written inside the
  // transaction and the error entry written after the rollback.
  Entry entry{.actor = "scim", .action = std::string(action), .resource = std::move(resource),
              .ip = std::string(address)};
  // The change and the record of its failure share one store limit.
  const db::Deadline deadline(db::Clock::now() + store.limit());
  // The text that op returns becomes the detail of the audit entry. Since the append is the last
  // step of the same transaction, a failed append undoes the change as well, and no change is
  // committed without its entry.
  auto result = envelope.system([&](core::Tx& tx) -> Result<void> {
    auto detail = op(tx);
    if (!detail) return fail(detail.error());
    entry.outcome = "ok";
    entry.detail = std::move(*detail);
    return tx.append(entry);
  });
  if (result) return result;
  // The failure can come after the entry has already passed through tx.append, so the number and
  // time are cleared before the same object is recorded a second time.
  entry.seq = 0;
  entry.time = 0;
  entry.outcome = "error";
  // Replaces any success detail left from the rolled-back attempt, and takes the text from
  // publicError instead of logging the raw error.
  entry.detail = publicError(result.error());
  if (store.closed()) return result;  // closed: nowhere to write
  // If even the failure can't be recorded, the caller gets the auditing error in place of the
  // original one.
  if (auto audited = envelope.record(entry); !audited) return fail(audited.error());
  return result;
}

// A read in a transaction of its own that writes nothing (on PostgreSQL it
// also waits for writers of other processes to finish), on the connection
// that writes, so that it sees the provider's last change as it was made.
template <class T>
Result<T> scimRead(core::Envelope& envelope, const std::function<Result<T>(db::Executor&)>& read) {
  // Carries the outcome of the read out of the callback, its failure included. The callback itself
  // reports success, so the error the envelope can return here concerns the transaction and not
  // the lookup.
  std::optional<Result<T>> out;
  auto r = envelope.system([&](core::Tx& tx) -> Result<void> {
    out = read(tx);
    return {};
  });
  if (!r) return fail(r.error());
  return std::move(*out);
}

// The limit applies to bytes after trimming: 200 pass and 201 fail. Callers must store the
// returned text and not their argument, since only the returned text is trimmed.
Result<std::string> checkedGroupName(std::string_view displayName) {
  std::string name = trimmed(displayName);
  if (name.empty() || name.size() > kMaxGroupName) return fail(ErrorKind::InvalidRequest, "displayName is required");
  return name;
}

// Turns a violated unique constraint into AlreadyExists with the given message and passes every
// other error through unchanged.
Error uniqueOr(const Error& err, std::string_view what) {
  return isUnique(err) ? Error::of(ErrorKind::AlreadyExists, what) : err;
}

}  // namespace

// ---- the token --------------------------------------------------------------

Result<std::string> Provisioning::CreateSCIMToken(const Actor& actor) {
  // The plain token exists only in this function and its return value; the store receives the
  // hash. It can't be read back later, so a lost token has to be replaced by a new one.
  std::string token = newBearer(kSCIMTokenPrefix);
  const auto hash = crypto::HashToken(token);
  auto r = envelope_.run(actor, "scim", Need::unscoped("identity:admin"), [&](core::Tx& tx) -> Result<std::string> {
    // The earlier token stops working in the same transaction.
    auto put = tx.exec("INSERT INTO meta VALUES ('scim_token', ?) ON CONFLICT(k) DO UPDATE SET v=excluded.v",
                       {ByteView(hash)});
    if (!put) return fail(put.error());
    return std::string("create token (replaces any earlier one)");
  });
  // The token is handed out only once the transaction has succeeded, so a caller never holds one
  // whose hash wasn't stored.
  if (!r) return fail(r.error());
  return token;
}

Result<void> Provisioning::DisableSCIM(const Actor& actor) {
  return envelope_.run(actor, "scim", Need::unscoped("identity:admin"), [&](core::Tx& tx) -> Result<std::string> {
    // The presence of this row is the on/off switch: without it SCIMAuthenticate matches nothing
    // and SCIMAuthFailed lists nothing. Deleting a missing row still succeeds, so disabling twice
    // is no error.
    if (auto r = tx.exec("DELETE FROM meta WHERE k='scim_token'"); !r) return fail(r.error());
    return std::string("disable");
  });
}

bool Provisioning::SCIMAuthenticate(std::string_view token) {
  const auto presented = crypto::HashToken(token);
  // Starts as a refusal and changes only after a full comparison. A failed read or a missing row
  // therefore refuses the token, and the caller can't tell those cases from a wrong one.
  bool matches = false;
  (void)store_.read([&](db::Executor& q) -> Result<void> {
    auto row = q.queryRow("SELECT v FROM meta WHERE k='scim_token'");
    if (!row) return fail(row.error());
    if (!*row) return {};
    const std::string_view stored = (**row)[0].bytes();
    // The sizes are compared first because CRYPTO_memcmp reads the given length from both buffers.
    // Its running time doesn't depend on where the bytes differ, so it doesn't reveal how much of
    // a hash matched.
    matches =
        stored.size() == presented.size() && CRYPTO_memcmp(stored.data(), presented.data(), presented.size()) == 0;
    return {};
  });
  return matches;
}

Result<bool> Provisioning::SCIMAuthFailed(std::string_view address) {
  bool listed = false;
  auto r = envelope_.system([&](core::Tx& tx) -> Result<void> {
    // Without provisioning there is nothing to attack, so nothing is listed.
    auto configured = tx.queryRow("SELECT COUNT(*) FROM meta WHERE k='scim_token'");
    if (!configured) return fail(configured.error());
    if ((*configured)->integer(0) == 0) return {};
    // Nothing here counts attempts: each call appends an entry while a token is configured, so the
    // quiet minute the text announces depends on the caller calling this no more often.
    Entry entry{.actor = "unknown", .action = "scim:auth", .resource = "scim", .ip = std::string(address),
                .outcome = "denied",
                .detail = "missing or wrong provisioning token (further attempts from this address in the next "
                          "minute are not listed)"};
    if (auto a = tx.append(entry); !a) return a;
    // Set only after the append succeeded; the value reaches the caller only if the transaction
    // succeeds too.
    listed = true;
    return {};
  });
  if (!r) return fail(r.error());
  return listed;
}

// ---- users --------------------------------------------------------------------

Result<SCIMUser> Provisioning::SCIMCreateUser(std::string_view address, std::string_view userName,
                                       std::string_view externalID, bool active) {
  // Checked before the envelope starts, so an unusable address is returned as an error without an
  // audit entry. SCIMUpdateUser makes the same check inside the operation, where a failure is
  // audited.
  auto email = normalEmail(userName);
  if (!email) return fail(email.error());
  SCIMUser user;
  auto r = scimDo(envelope_, store_, "scim:user", "identity", address, [&](core::Tx& tx) -> Result<std::string> {
    // Looks at every identity and not only provisioned ones, so an address held by a user made in
    // another way is refused too.
    auto taken = tx.queryRow("SELECT COUNT(*) FROM identities WHERE email=?", {*email});
    if (!taken) return fail(taken.error());
    if ((*taken)->integer(0) != 0) return fail(ErrorKind::AlreadyExists, "a user with that userName exists");
    const Instant now = tx.tick();
    // Yields the new identity's ID and its name. The UPDATE that follows is what makes it a
    // provisioned user; both run in one transaction, so the half-made state is never committed.
    auto made = provisionUser(tx, *email, "", "scim", now);
    if (!made) return fail(made.error());
    if (auto u = tx.exec("UPDATE identities SET external_id=?, disabled=?, scim_managed=1 WHERE id=?",
                         {externalID, !active, made->first});
        !u)
      return fail(u.error());
    // What was just written, without reading it back.
    user = SCIMUser{made->first, *email, made->second, std::string(externalID), active, now};
    return fmt::format("create {} email={} active={}", user.name, user.userName, user.active);
  });
  if (!r) return fail(r.error());
  return user;
}

Result<SCIMUser> Provisioning::SCIMGetUser(std::string_view id) {
  return scimRead<SCIMUser>(envelope_, [&](db::Executor& tx) { return scimUser(tx, id); });
}

Result<SCIMPage<SCIMUser>> Provisioning::SCIMListUsers(std::string_view attribute, std::string_view value,
                                                int64_t startIndex, int64_t count) {
  std::string where = " WHERE " + std::string(kProvisioned);
  std::vector<db::Value> args;
  // The attribute only selects one of the fixed conditions, and the value is always bound as an
  // argument. The same condition serves the count and the page.
  if (attribute == "userName") {
    // Text that is not UTF-8 is no stored address and matches none.
    where += " AND email=?";
    args.emplace_back(foldEmail(value).value_or(std::string(value)));
  } else if (attribute == "externalId") {
    where += " AND external_id=?";
    args.emplace_back(std::string(value));
  } else if (!attribute.empty()) {
    return fail(ErrorKind::InvalidRequest, "users can be filtered by userName or externalId only");
  }
  // Out-of-range paging is clamped and not refused. For example, startIndex 11 with count 5
  // becomes LIMIT 5 OFFSET 10, the 11th to 15th matches; startIndex 0 reads from the first, and
  // count 0 returns just the total.
  startIndex = std::max<int64_t>(startIndex, 1);
  count = std::max<int64_t>(count, 0);

  SCIMPage<SCIMUser> page;
  auto r = envelope_.system([&](core::Tx& tx) -> Result<void> {
    // Counted in the same transaction as the page is read, so the total and the rows describe one
    // state.
    auto total = tx.queryRow("SELECT COUNT(*) FROM identities" + where, args);
    if (!total) return fail(total.error());
    page.total = (*total)->integer(0);
    // Argument order follows the placeholders: the filter value if there is one, then the limit,
    // then the offset.
    std::vector<db::Value> pageArgs = args;
    pageArgs.emplace_back(count);
    pageArgs.emplace_back(startIndex - 1);
    // The ID breaks ties between users created at the same instant; without it, consecutive pages
    // could repeat or skip rows.
    auto rows = tx.query(std::string(kUserColumns) + where + " ORDER BY created_at, id LIMIT ? OFFSET ?", pageArgs);
    if (!rows) return fail(rows.error());
    for (const auto& row : *rows) page.resources.push_back(userOf(row));
    return {};
  });
  if (!r) return fail(r.error());
  return page;
}

Result<SCIMUser> Provisioning::SCIMUpdateUser(std::string_view address, std::string_view id, const SCIMUserChange& change) {
  SCIMUser user;
  auto r = scimDo(envelope_, store_, "scim:user", "identity/" + shownID("id", id), address,
                  [&](core::Tx& tx) -> Result<std::string> {
                    // The stored state is the yardstick for each field below: only values that
                    // differ are written, so a provider repeating a request ends no sessions and
                    // is logged as "no change".
                    auto before = scimUser(tx, id);
                    if (!before) return fail(before.error());
                    std::vector<std::string> changes;
                    if (change.userName) {
                      auto email = normalEmail(*change.userName);
                      if (!email) return fail(email.error());
                      // Compares the normalised address, so a spelling that normalises to the
                      // stored one doesn't count as a change.
                      if (*email != before->userName) {
                        if (auto u = tx.exec("UPDATE identities SET email=? WHERE id=?", {*email, id}); !u)
                          return fail(uniqueOr(u.error(), "a user with that userName exists"));
                        if (auto d = tx.exec("DELETE FROM tokens WHERE identity_id=?", {id}); !d)
                          return fail(d.error());
                        changes.push_back("email=" + *email + " (sessions ended)");
                      }
                    }
                    if (change.externalID && *change.externalID != before->externalID) {
                      if (auto u = tx.exec("UPDATE identities SET external_id=? WHERE id=?", {*change.externalID, id});
                          !u)
                        return fail(u.error());
                      changes.push_back("external id");
                    }
                    if (change.active && *change.active != before->active) {
                      if (auto u = tx.exec("UPDATE identities SET disabled=? WHERE id=?", {!*change.active, id}); !u)
                        return fail(u.error());
                      // Deactivation ends the sessions at once; reactivation brings none back.
                      if (!*change.active)
                        if (auto d = tx.exec("DELETE FROM tokens WHERE identity_id=?", {id}); !d)
                          return fail(d.error());
                      changes.push_back(fmt::format("active={}", *change.active));
                    }
                    // Read back inside the transaction, so the answer shows the stored values,
                    // including the fields this request left alone.
                    auto after = scimUser(tx, id);
                    if (!after) return fail(after.error());
                    user = std::move(*after);
                    std::string detail = "update " + before->name + ": ";
                    if (changes.empty()) return detail + "no change";
                    // Joins the parts in the order the fields were handled, for example "external
                    // id, active=false" after the user's name.
                    for (std::size_t i = 0; i < changes.size(); ++i) detail += (i ? ", " : "") + changes[i];
                    return detail;
                  });
  if (!r) return fail(r.error());
  return user;
}

Result<void> Provisioning::SCIMDeleteUser(std::string_view address, std::string_view id) {
  return scimDo(envelope_, store_, "scim:user", "identity/" + shownID("id", id), address,
                [&](core::Tx& tx) -> Result<std::string> {
                  // Read before the statements run, because they blank the e-mail that the audit
                  // text quotes. A second deletion stops here with NotFound, as the identity is no
                  // longer provisioned.
                  auto user = scimUser(tx, id);
                  if (!user) return fail(user.error());
                  // The row stays, disabled and unlinked, so that the names in
                  // the audit log keep their meaning; it is no longer a
                  // provisioned user.
                  for (const std::string_view sql : {
                           "UPDATE identities SET disabled=1, email='', external_id='', scim_managed=0,"
                           " sso_subject='' WHERE id=?",
                           "DELETE FROM tokens WHERE identity_id=?",
                           "UPDATE credentials SET revoked=1 WHERE identity_id=?",
                           "DELETE FROM bindings WHERE identity_id=?",
                           "DELETE FROM scim_members WHERE identity_id=?",
                       })
                    if (auto s = tx.exec(sql, {id}); !s) return fail(s.error());
                  return "deprovision " + user->name + " (" + user->userName + ")";
                });
}

// ---- groups -------------------------------------------------------------------

Result<SCIMGroup> Provisioning::SCIMCreateGroup(std::string_view address, std::string_view displayName,
                                         std::string_view externalID, const std::vector<std::string>& members) {
  auto name = checkedGroupName(displayName);
  if (!name) return fail(name.error());
  SCIMGroup group;
  auto r = scimDo(envelope_, store_, "scim:group", "group", address, [&](core::Tx& tx) -> Result<std::string> {
    const std::string id = newID("grp");
    if (auto i = tx.exec("INSERT INTO scim_groups (id, display_name, external_id, created_at) VALUES (?,?,?,?)",
                         {id, *name, externalID, tx.tick()});
        !i)
      return fail(uniqueOr(i.error(), "a group with that displayName exists"));
    // One cache for the whole operation, shared by setMembers and groupText, so the group's name
    // is resolved against the roles once.
    RoleCache roles;
    // A refused member fails the whole creation: the group row inserted above is rolled back with
    // it.
    if (auto m = setMembers(tx, id, false, members, {}, roles); !m) return fail(m.error());
    // Reading back gives the members with their e-mails, sorted and each listed once, which the ID
    // list in the request doesn't provide.
    auto back = scimGroup(tx, id);
    if (!back) return fail(back.error());
    group = std::move(*back);
    auto text = groupText(tx, group.displayName, roles);
    if (!text) return fail(text.error());
    return fmt::format("create {} members={}", *text, members.size());
  });
  if (!r) return fail(r.error());
  return group;
}

Result<SCIMGroup> Provisioning::SCIMGetGroup(std::string_view id) {
  return scimRead<SCIMGroup>(envelope_, [&](db::Executor& tx) { return scimGroup(tx, id); });
}

Result<SCIMPage<SCIMGroup>> Provisioning::SCIMListGroups(std::string_view attribute, std::string_view value,
                                                  int64_t startIndex, int64_t count) {
  std::string where;
  std::vector<db::Value> args;
  if (attribute == "displayName") {
    where = " WHERE display_name=?";
    args.emplace_back(std::string(value));
  } else if (!attribute.empty()) {
    return fail(ErrorKind::InvalidRequest, "groups can be filtered by displayName only");
  }
  startIndex = std::max<int64_t>(startIndex, 1);
  count = std::max<int64_t>(count, 0);
  return scimRead<SCIMPage<SCIMGroup>>(envelope_, [&](db::Executor& tx) -> Result<SCIMPage<SCIMGroup>> {
    SCIMPage<SCIMGroup> page;
    auto total = tx.queryRow("SELECT COUNT(*) FROM scim_groups" + where, args);
    if (!total) return fail(total.error());
    page.total = (*total)->integer(0);
    std::vector<db::Value> pageArgs = args;
    pageArgs.emplace_back(count);
    pageArgs.emplace_back(startIndex - 1);
    auto ids = tx.query("SELECT id FROM scim_groups" + where + " ORDER BY created_at, id LIMIT ? OFFSET ?", pageArgs);
    if (!ids) return fail(ids.error());
    // Every group is loaded in full with two queries, so a page of 50 groups takes 2 + 2 * 50 =
    // 102. All run in one transaction, so an ID just listed is still there when its group is
    // loaded.
    for (const auto& row : *ids) {
      auto group = scimGroup(tx, row.text(0));
      if (!group) return fail(group.error());
      page.resources.push_back(std::move(*group));
    }
    return page;
  });
}

Result<SCIMGroup> Provisioning::SCIMUpdateGroup(std::string_view address, std::string_view id,
                                         const SCIMGroupChange& change) {
  SCIMGroup group;
  auto r = scimDo(envelope_, store_, "scim:group", "group/" + shownID("grp", id), address,
                  [&](core::Tx& tx) -> Result<std::string> {
                    // Kept for the whole operation: its name decides whether this is a rename, its
                    // members are the ones a rename affects, and its member count is the "was"
                    // figure in the audit text.
                    auto before = scimGroup(tx, id);
                    if (!before) return fail(before.error());
                    RoleCache roles;
                    // Compares the trimmed name, so a difference in surrounding whitespace alone
                    // triggers neither the update nor the reconciling.
                    if (change.displayName && trimmed(*change.displayName) != before->displayName) {
                      auto name = checkedGroupName(*change.displayName);
                      if (!name) return fail(name.error());
                      if (auto u = tx.exec("UPDATE scim_groups SET display_name=? WHERE id=?", {*name, id}); !u)
                        return fail(uniqueOr(u.error(), "a group with that displayName exists"));
                      // The role the group grants may have changed with its name.
                      for (const SCIMMember& m : before->members)
                        if (auto rc = reconcile(tx, m.id, tx.tick(), roles); !rc) return fail(rc.error());
                    }
                    // Runs even when the request has no member changes; with replaceMembers false
                    // and both lists empty it touches nobody.
                    if (auto m = setMembers(tx, id, change.replaceMembers, change.add, change.remove, roles);
                        !m)
                      return fail(m.error());
                    auto after = scimGroup(tx, id);
                    if (!after) return fail(after.error());
                    // setMembers reconciles only the people it touched. This pass covers the
                    // remaining members, so that a role created or altered since their last
                    // reconciliation takes effect with any update of the group.
                    for (const SCIMMember& m : after->members)
                      if (auto rc = reconcile(tx, m.id, tx.tick(), roles); !rc) return fail(rc.error());
                    group = std::move(*after);
                    auto text = groupText(tx, group.displayName, roles);
                    if (!text) return fail(text.error());
                    return fmt::format("update {} members={} (was {})", *text, group.members.size(),
                                       before->members.size());
                  });
  if (!r) return fail(r.error());
  return group;
}

Result<void> Provisioning::SCIMDeleteGroup(std::string_view address, std::string_view id) {
  return scimDo(envelope_, store_, "scim:group", "group/" + shownID("grp", id), address,
                [&](core::Tx& tx) -> Result<std::string> {
                  auto group = scimGroup(tx, id);
                  if (!group) return fail(group.error());
                  RoleCache roles;
                  auto text = groupText(tx, group->displayName, roles);
                  if (!text) return fail(text.error());
                  // Emptying the group first reconciles its former members.
                  if (auto m = setMembers(tx, id, true, {}, {}, roles); !m) return fail(m.error());
                  // Comes after the emptying, so no membership row still refers to the group when
                  // its own row goes.
                  if (auto d = tx.exec("DELETE FROM scim_groups WHERE id=?", {id}); !d) return fail(d.error());
                  return "delete " + *text;
                });
}

}  // namespace cv::vault
