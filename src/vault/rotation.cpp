// Scheduled rotation: set, list, remove, run now, run what is due.
//
// One run (`rotate`) has three phases. Phase 1, under the vault lock: load
// the rotation, read and check the admin URL, and find or create the
// pending password (sealed into `pending` before anything outside is
// touched). Phase 2, without the lock: the ALTER on the outside server.
// Phase 3, under the lock again: the new version, `pending` cleared, the
// schedule moved on, the audit entry. A run that stops between the phases
// leaves the pending password, and the next run uses it again. For kind
// random there is no phase 2, so phases 1 and 3 share one transaction: a
// crash then leaves nothing behind, which is as safe and costs one commit.
#include <algorithm>
#include <regex>

#include <fmt/format.h>

#include "common/text.h"
#include "crypto/crypto.h"
#include "db/database.h"
#include "vault/mysql.h"
#include "vault/secrets/names.h"
#include "vault/core/envelope.h"
#include "vault/core/ids.h"
#include "vault/secrets/gate.h"
#include "vault/secrets/versions.h"
#include "vault/vault.h"

namespace cv::vault {
namespace {

// Times in this file are int64 nanoseconds, while interval_s holds whole seconds, so each value
// read from or written to that column passes through this factor.
constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kRetryAfterFailure = 10 * 60 * kSecond;
// The marker is 12 characters long, and the template size check in checkRotation subtracts that 12
// as a plain number; the two must change together.
constexpr std::string_view kPlaceholder = "{{password}}";
constexpr std::string_view kPolicyCovers =
    "an approval policy covers this secret, and a rotation would change it without approval";
constexpr std::string_view kPendingApplied =
    "a new password has been applied to the database but is not stored yet; run the rotation to completion first "
    "(rotation run)";
constexpr std::string_view kTooLarge = "template would produce a value larger than 1 MiB";

// The label, a zero byte and the rotation's ID are bound to the sealed pending password, so a
// `pending` value copied to another rotation's row does not open there. The label holds no zero
// byte, so the ID's start is unambiguous. Seal and Open in `rotate` must pass the same bytes: a
// changed label would make stored pending passwords unreadable.
Bytes rotationAAD(std::string_view id) {
  const std::string_view label = "cindervale/rotation-pending/v1";
  Bytes out(label.begin(), label.end());
  out.push_back(0);
  out.insert(out.end(), id.begin(), id.end());
  return out;
}

// Counts without overlap, since each search resumes after the marker just found:
// "{{password}}:{{password}}" gives 2, an empty text 0.
std::size_t countPlaceholders(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t at = text.find(kPlaceholder); at != std::string_view::npos;
       at = text.find(kPlaceholder, at + kPlaceholder.size()))
    ++n;
  return n;
}

// The search walks the template and not the output, so inserted text is not scanned again. With
// "pw={{password}};" and "abc" the marker is found at 3, "pw=" and "abc" are appended, `from`
// becomes 15, and the tail adds ";" to give "pw=abc;".
std::string render(std::string_view templ, std::string_view password) {
  if (templ.empty()) return std::string(password);
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = templ.find(kPlaceholder); at != std::string_view::npos;
       at = templ.find(kPlaceholder, from)) {
    out.append(templ.substr(from, at - from));
    out.append(password);
    from = at + kPlaceholder.size();
  }
  out.append(templ.substr(from));
  return out;
}

bool matches(const std::string& text, const char* pattern) {
  // Compiling a std::regex is slow, so each pattern is compiled once per thread; thread_local also
  // spares a lock. An entry stays until its thread ends, so pass fixed patterns only, not text
  // that comes from a caller.
  static thread_local std::map<std::string, std::regex> cache;
  auto it = cache.find(pattern);
  if (it == cache.end()) it = cache.emplace(pattern, std::regex(pattern, std::regex::ECMAScript)).first;
  // regex_match must match the whole text, so a valid prefix followed by other characters is
  // refused.
  return std::regex_match(text, it->second);
}

// A policy refusal in the words of rotation; other errors unchanged.
Error policyError(const Error& e) {
  if (e.is(ErrorKind::NeedsApproval)) return Error::of(ErrorKind::InvalidRequest, kPolicyCovers);
  return e;
}

std::string asString(const SecretBytes& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

Result<RotationConfig> parseConfig(std::string_view text) {
  // Unknown keys are accepted here, so a stored config with a field this code does not know still
  // loads. Text that does not decode is an internal error, because it comes from the vault's own
  // table and not from the caller's request.
  auto c = json::decode<RotationConfig>(text, {.allowUnknownKeys = true});
  if (!c) return fail(Error::internal("stored rotation config: " + c.error().message));
  return c;
}

// The order is a contract: rotationOf reads these columns by position, 0 to 10, and `rotate` reads
// the interval at 7 and appends project_id and pending as 11 and 12. A column added here shifts
// those two.
constexpr std::string_view kRotationColumns =
    "r.id, p.name, r.env, r.path, r.name, r.kind, r.config, r.interval_s, r.next_at, r.last_at, r.last_error";

Result<Rotation> rotationOf(const db::Row& row) {
  auto config = parseConfig(row.text(6));
  if (!config) return fail(config.error());
  // `every` is rebuilt from the stored seconds, and `warning` stays empty because it is not
  // stored; only SetRotation fills it.
  return Rotation{.id = row.text(0),
                  .project = row.text(1),
                  .env = row.text(2),
                  .path = row.text(3),
                  .name = row.text(4),
                  .kind = row.text(5),
                  .config = std::move(*config),
                  .every = formatDuration(row.integer(7) * kSecond),
                  .nextAt = row.integer(8),
                  .lastAt = row.integer(9),
                  .lastError = row.text(10)};
}

// Where a rotation's admin secret lives: its own folder unless another is named.
std::string adminFolder(std::string_view secretPath, const RotationConfig& c) {
  return c.adminPath.empty() ? std::string(secretPath) : c.adminPath;
}

// The checks of SetRotation that need no database.
Result<void> checkRotation(const Ref& ref, std::string_view kind, RotationConfig& c, int64_t every) {
  // The upper bound is 31,622,400 seconds, about 3.2e16 nanoseconds, which leaves ample room in
  // int64 when the interval is later added to the current time.
  if (every < 3600 * kSecond || every > 366LL * 24 * 3600 * kSecond)
    return fail(ErrorKind::InvalidRequest, "rotation interval must be between 1h and 366 days");
  // Zero means "not given" and becomes 40 in the caller's config. This function changes `c`, so it
  // has to run before the config is encoded or copied into the answer.
  if (c.length == 0) c.length = 40;
  if (c.length < 16 || c.length > 128) return fail(ErrorKind::InvalidRequest, "length must be between 16 and 128");
  // Cleaned before the comparison below, so that another spelling of the rotated secret's own
  // folder is still recognised. Kind random skips this because it refuses an admin path
  // altogether.
  if (kind != "random" && !c.adminPath.empty()) {
    auto path = cleanPath(c.adminPath);
    if (!path) return fail(path.error());
    c.adminPath = *path;
  }
  // A rotation whose admin secret is the rotated secret would overwrite its own admin URL with the
  // new password. Both name and folder must agree: "DB" with admin_secret "DB" and no admin_path
  // is the same secret, while the same name in another folder is not.
  const bool sameSecret = c.adminSecret == ref.name && adminFolder(ref.path, c) == ref.path;
  if (kind == "random") {
    if (!c.role.empty() || !c.host.empty() || !c.adminSecret.empty() || !c.adminPath.empty())
      return fail(ErrorKind::InvalidRequest, "role, host and admin secret apply only to database kinds");
  } else if (kind == "postgres") {
    if (!c.host.empty()) return fail(ErrorKind::InvalidRequest, "host applies only to kind mysql");
    // One leading character and up to 62 more make at most 63, PostgreSQL's usual limit for a
    // name. An empty role fails too, so the role is mandatory for this kind.
    if (!matches(c.role, "^[A-Za-z_][A-Za-z0-9_$.-]{0,62}$"))
      return fail(ErrorKind::InvalidRequest, "kind postgres needs a valid role name");
    if (!validSecretName(c.adminSecret) || sameSecret)
      return fail(ErrorKind::InvalidRequest,
                  "kind postgres needs admin_secret, the name of another secret holding an admin connection string");
  } else if (kind == "mysql") {
    if (!matches(c.role, "^[A-Za-z0-9_.-]{1,32}$"))
      return fail(ErrorKind::InvalidRequest, "kind mysql needs a valid user name as role");
    // An empty host is allowed and goes to mysqlAccount as it is; only a given host is held to the
    // pattern.
    if (!c.host.empty() && !matches(c.host, "^[A-Za-z0-9_.%:/-]{1,255}$"))
      return fail(ErrorKind::InvalidRequest, "host is not a valid MySQL account host");
    if (!validSecretName(c.adminSecret) || sameSecret)
      return fail(ErrorKind::InvalidRequest,
                  "kind mysql needs admin_secret, the name of another secret holding a mysql:// admin URL");
  } else {
    return fail(ErrorKind::InvalidRequest, "kind must be random, postgres or mysql");
  }
  if (!c.templ.empty()) {
    const std::size_t n = countPlaceholders(c.templ);
    if (n == 0) return fail(ErrorKind::InvalidRequest, "template must contain {{password}}");
    // This is the exact size of the rendered value: each marker of 12 bytes gives way to `length`
    // bytes. With length 40 and "pw={{password}}" it is 1 * 28 + 15 = 43, the 3 bytes of "pw="
    // plus 40. The length is at least 16 by now, so the difference cannot turn negative before the
    // cast.
    if (n * static_cast<std::size_t>(c.length - 12) + c.templ.size() > kMaxValueSize)
      return fail(ErrorKind::InvalidRequest, kTooLarge);
  }
  return {};
}

// Phase 3 in `tx`: the new version, the rotation moved on, its audit entry.
Result<void> finishRotation(core::Tx& tx, const Rotation& rot, std::string_view projectID, ByteView key,
                            std::string_view password, int64_t intervalSeconds, Entry entry) {
  const int64_t now = unixNanos(tx.tick());
  // Asked again although phase 1 asked already: for the database kinds the lock was free during
  // the ALTER, and a policy may have been added meanwhile. The refusal leaves `pending` in place,
  // so the password the server now uses is not lost.
  if (auto c = requireNoPolicy(tx, projectID, rot.env, rot.path); !c) return fail(policyError(c.error()));
  const std::string value = render(rot.config.templ, password);
  // checkRotation measured the template against the configured length, but a pending password may
  // have been made under an earlier length, so the real value is measured here.
  if (value.size() > kMaxValueSize) return fail(ErrorKind::InvalidRequest, kTooLarge);
  auto version = writeVersion(tx, projectID, key, value, Ref{rot.project, rot.env, rot.path, rot.name}, entry.actor);
  if (!version) return fail(version.error());
  // Clearing `pending` belongs in the same transaction as the new version: the password is then
  // either still pending or stored as a version, with no state in which it is neither. The next
  // run counts from now and not from the old next_at, so a run that comes late is followed by one
  // full interval and not by a burst of catch-up runs.
  if (auto u = tx.exec("UPDATE rotations SET pending=NULL, last_error='', last_at=?, next_at=? WHERE id=?",
                       {now, now + intervalSeconds * kSecond, rot.id});
      !u)
    return fail(u.error());
  entry.outcome = "ok";
  entry.detail = fmt::format("kind={} version={}", rot.kind, *version);
  return tx.append(entry);
}

}  // namespace

std::string Vault::adminURLWarning(db::Executor& tx, std::string_view projectID, ByteView key, std::string_view env,
                                   std::string_view path, std::string_view name) {
  // An admin secret that cannot be read gives no warning and no error, so it does not stop
  // SetRotation; the run itself reports it. The URL holds the admin password, hence the wipe once
  // the warning is made.
  auto url = secretValue(tx, projectID, key, env, path, name);
  if (!url) return {};
  std::string warning = unverifiedServerWarning(*url, name);
  wipe(url->data(), url->size());
  return warning;
}

Result<Rotation> Vault::SetRotation(const Actor& actor, Ref ref, std::string_view kind, RotationConfig config,
                                    int64_t every) {
  if (auto r = ref.clean(true); !r) return fail(r.error());
  // Must come before `rot` and the JSON are built, because it fills in the default length and
  // cleans the admin path in `config`.
  if (auto r = checkRotation(ref, kind, config, every); !r) return fail(r.error());
  // This ID is used only if the rotation is new. When one exists for the same secret, the stored
  // ID replaces it below.
  Rotation rot{.id = newID("rot"),
               .project = ref.project,
               .env = ref.env,
               .path = ref.path,
               .name = ref.name,
               .kind = std::string(kind),
               .config = config,
               .every = formatDuration(every)};
  const bool database = kind != "random";
  const int64_t intervalSeconds = every / kSecond;
  const std::string configJSON = json::encode(config);

  auto r = do_(actor, ref.resource() + "/rotation", actor.envNeed("project:admin", ref.project, ref.env),
               [&](core::Tx& tx) -> Result<std::string> {
                 // Project administration alone is not enough: the rotation will write this
                 // secret, and for database kinds use the admin secret, on the actor's behalf. The
                 // actor must therefore hold both rights, the second one checked on the folder
                 // where the admin secret lives.
                 if (!actor.can("secrets:write", ref.project, ref.env, ref.path, false) ||
                     (database && !actor.can("secrets:read", ref.project, ref.env, adminFolder(ref.path, config), false)))
                   return fail(ErrorKind::PermissionDenied);
                 auto key = projectKey(tx, ref.project);
                 if (!key) return fail(key.error());
                 const std::string& projectID = key->first;
                 if (auto c = checkEnv(tx, projectID, ref.env); !c) return fail(c.error());
                 // Refused at setup as well as at each run, so that a rotation which could not
                 // succeed is not scheduled in the first place.
                 if (auto c = requireNoPolicy(tx, projectID, ref.env, ref.path); !c) return fail(policyError(c.error()));
                 if (database)
                   rot.warning = adminURLWarning(tx, projectID, key->second, ref.env, adminFolder(ref.path, config),
                                                 config.adminSecret);
                 auto existing = tx.queryRow(
                     "SELECT kind, config, pending IS NOT NULL FROM rotations"
                     " WHERE project_id=? AND env=? AND path=? AND name=?",
                     {projectID, ref.env, ref.path, ref.name});
                 if (!existing) return fail(existing.error());
                 if (*existing) {
                   auto old = parseConfig((**existing).text(1));
                   if (!old) return fail(old.error());
                   const std::string oldKind = (**existing).text(0);
                   const bool pending = (**existing).integer(2) != 0;
                   // A pending password belongs to one account, named by kind, role and host. If
                   // one of these changes, the password must not carry over to the new account. A
                   // new interval or template leaves it alone.
                   if (oldKind != kind || old->role != config.role || old->host != config.host) {
                     // For a database kind the outside server may already use the pending
                     // password, and this column may hold its only copy, so clearing it could lock
                     // everyone out of that account. The caller has to finish the run first.
                     if (pending && oldKind != "random") return fail(ErrorKind::AlreadyExists, kPendingApplied);
                     if (auto u = tx.exec("UPDATE rotations SET pending=NULL WHERE project_id=? AND env=? AND path=?"
                                          " AND name=?",
                                          {projectID, ref.env, ref.path, ref.name});
                         !u)
                       return fail(u.error());
                   }
                 }
                 const int64_t now = unixNanos(tx.tick());
                 // On conflict the row keeps its id, last_at, pending, created_by and created_at;
                 // only the settings, the schedule and the last error are replaced. Keeping the id
                 // matters, since a sealed pending password opens only with the id it was sealed
                 // under.
                 if (auto ins = tx.exec(
                         "INSERT INTO rotations (id, project_id, env, path, name, kind, config, interval_s, next_at,"
                         " last_at, last_error, pending, created_by, created_at) VALUES (?,?,?,?,?,?,?,?,?,0,'',NULL,?,?)"
                         " ON CONFLICT (project_id, env, path, name) DO UPDATE SET kind=excluded.kind,"
                         " config=excluded.config, interval_s=excluded.interval_s, next_at=excluded.next_at,"
                         " last_error=''",
                         {rot.id, projectID, ref.env, ref.path, ref.name, kind, configJSON, intervalSeconds,
                          now + intervalSeconds * kSecond, actor.name, now});
                     !ins)
                   return fail(ins.error());
                 // Read back because the upsert may have kept an older row, whose id and last_at
                 // differ from those prepared in `rot`.
                 auto back = tx.queryRow(
                     "SELECT id, next_at, last_at FROM rotations WHERE project_id=? AND env=? AND path=? AND name=?",
                     {projectID, ref.env, ref.path, ref.name});
                 if (!back) return fail(back.error());
                 if (!*back) return fail(Error::internal("the rotation was not stored"));
                 rot.id = (**back).text(0);
                 rot.nextAt = (**back).integer(1);
                 rot.lastAt = (**back).integer(2);
                 return fmt::format("set kind={} every={}", kind, rot.every);
               });
  if (!r) return fail(r.error());
  return rot;
}

Result<std::vector<Rotation>> Vault::ListRotations(const Actor& actor, std::string_view project) {
  std::vector<Rotation> list;
  const Need need{"project:read", std::string(project), "", "", false};
  auto r = do_(actor, "project/" + std::string(project) + "/rotation", need, [&](core::Tx& tx) -> Result<std::string> {
    // Starting from empty keeps entries from doubling should this body run more than once.
    list.clear();
    auto key = projectKey(tx, project);
    if (!key) return fail(key.error());
    auto rows = tx.query(fmt::format("SELECT {} FROM rotations r JOIN projects p ON p.id=r.project_id"
                                     " WHERE r.project_id=?",
                                     kRotationColumns),
                         {key->first});
    if (!rows) return fail(rows.error());
    for (const auto& row : *rows) {
      auto rot = rotationOf(row);
      // One config that does not decode fails the whole listing; no partial list is returned.
      if (!rot) return fail(rot.error());
      list.push_back(std::move(*rot));
    }
    // The query sets no order, so it is fixed here: by environment, then folder, then name. The
    // project is the same for all rows and needs no place in the key.
    std::sort(list.begin(), list.end(), [](const Rotation& a, const Rotation& b) {
      return std::tie(a.env, a.path, a.name) < std::tie(b.env, b.path, b.name);
    });
    return std::string("list");
  });
  if (!r) return fail(r.error());
  return list;
}

namespace {

// The project name and environment of a rotation (both empty when unknown),
// for the scope of the operations that take only its ID.
std::pair<std::string, std::string> rotationScope(core::Store& store, std::string_view id) {
  // A read on the read pool, outside the vault lock: it only chooses the
  // scope, and the operation reads the row again in its own transaction.
  std::pair<std::string, std::string> scope;
  (void)store.read([&](db::Executor& q) -> Result<void> {
    auto row =
        q.queryRow("SELECT p.name, r.env FROM rotations r JOIN projects p ON p.id=r.project_id WHERE r.id=?", {id});
    if (row && *row) scope = {(**row).text(0), (**row).text(1)};
    return {};
  });
  return scope;
}

}  // namespace

Result<void> Vault::RemoveRotation(const Actor& actor, std::string_view id) {
  const auto [project, env] = rotationScope(store(), id);
  return do_(actor, "rotation/" + std::string(id), actor.envNeed("project:admin", project, env),
             [&](core::Tx& tx) -> Result<std::string> {
               auto row = tx.queryRow("SELECT kind, pending IS NOT NULL FROM rotations WHERE id=?", {id});
               if (!row) return fail(row.error());
               if (!*row) return fail(ErrorKind::NotFound, "rotation " + std::string(id));
               // Deleting the row would destroy what may be the only copy of a password the
               // outside server already uses. Kind random does not store a pending password, so it
               // can be removed at any time.
               if ((**row).text(0) != "random" && (**row).integer(1) != 0)
                 return fail(ErrorKind::AlreadyExists, kPendingApplied);
               if (auto d = tx.exec("DELETE FROM rotations WHERE id=?", {id}); !d) return fail(d.error());
               return std::string("remove");
             });
}

Result<void> Vault::RotateNow(const Actor& actor, const Context& ctx, std::string_view id) {
  const auto [project, env] = rotationScope(store(), id);
  // `rotate` checks no permission of its own, so this operation has to succeed first. The run
  // starts only after it has ended, because `rotate` opens transactions of its own and must be
  // outside the lock during the ALTER. If the rotation is removed in between, `rotate` answers
  // NotFound.
  auto r = do_(actor, "rotation/" + std::string(id), actor.envNeed("project:admin", project, env),
               [&](core::Tx& tx) -> Result<std::string> {
                 auto row = tx.queryRow("SELECT 1 FROM rotations WHERE id=?", {id});
                 if (!row) return fail(row.error());
                 if (!*row) return fail(ErrorKind::NotFound, "rotation " + std::string(id));
                 return std::string("run requested");
               });
  if (!r) return r;
  return rotate(ctx, id, actor.name);
}

RunCounts Vault::RunDueRotations(const Context& ctx) {
  RunCounts counts;
  std::vector<std::string> due;
  // Only the IDs are collected under the lock; each rotation then loads its current row in its own
  // transaction, so a change made during the pass is respected.
  auto listed = envelope().system([&](core::Tx& tx) -> Result<void> {
    auto rows = tx.query("SELECT id FROM rotations WHERE next_at<=? ORDER BY next_at", {tx.tick()});
    if (!rows) return fail(rows.error());
    for (const auto& row : *rows)
      if (!row.isNull(0)) due.push_back(row.text(0));
    return {};
  });
  if (!listed) return counts;
  for (const std::string& id : due) {
    // Checked between rotations. Those not reached keep their next_at and are therefore still due
    // at the next pass.
    if (ctx.done()) break;
    // One failure does not end the pass. The failed rotation is put off by ten minutes, so it does
    // not come up again at once.
    if (rotate(ctx, id, "system:rotation")) {
      ++counts.succeeded;
    } else {
      ++counts.failed;
    }
  }
  return counts;
}

Result<void> Vault::rotate(const Context& ctx, std::string_view id, std::string_view by) {
  // The resource starts as the rotation's ID, so that a failure before the row is loaded still has
  // something to name; phase 1 replaces it with the secret's own resource.
  Entry entry{.actor = std::string(by), .action = "secrets:rotate", .resource = "rotation/" + std::string(id)};
  Rotation rot;
  std::string projectID;
  SecretBytes key;
  std::string adminURL;
  std::string password;
  int64_t intervalSeconds = 0;
  // `generated` says that this run made the password, `unreachable` that the server was not
  // reached. Only both together prove that nobody outside can know it.
  bool generated = false;
  bool unreachable = false;

  // Records a failed run: last error, a retry in 10 minutes, the audit entry
  // and, when nothing outside can have used a password made by this run,
  // that password dropped; the run's error is the result either way.
  auto record = [&](const Error& err) -> Result<void> {
    const std::string detail = safeDetail(err);
    (void)envelope().system([&](core::Tx& tx) -> Result<void> {
      const int64_t now = unixNanos(tx.tick());
      // A password found in `pending` may have been applied by an earlier run, so it stays even
      // when the server is unreachable now. A fresh one also stays after a time-out or a lost
      // connection, since the ALTER may have taken effect.
      const bool drop = generated && unreachable;
      if (auto u = tx.exec(drop ? "UPDATE rotations SET last_error=?, next_at=?, pending=NULL WHERE id=?"
                                : "UPDATE rotations SET last_error=?, next_at=? WHERE id=?",
                           {detail, now + kRetryAfterFailure, id});
          !u)
        return fail(u.error());
      Entry e = entry;
      e.outcome = "error";
      e.detail = detail;
      return tx.append(e);
    });
    return fail(err);
  };

  // Phase 1, and for kind random the whole run.
  auto phase1 = [&](core::Tx& tx) -> Result<void> {
    auto row = tx.queryRow(fmt::format("SELECT {}, r.project_id, r.pending FROM rotations r"
                                       " JOIN projects p ON p.id=r.project_id WHERE r.id=?",
                                       kRotationColumns),
                           {id});
    if (!row) return fail(row.error());
    if (!*row) return fail(ErrorKind::NotFound, "rotation " + std::string(id));
    auto loaded = rotationOf(**row);
    if (!loaded) return fail(loaded.error());
    rot = std::move(*loaded);
    intervalSeconds = (**row).integer(7);
    entry.resource = Ref{rot.project, rot.env, rot.path, rot.name}.resource();
    auto pk = projectKey(tx, rot.project);
    if (!pk) return fail(pk.error());
    projectID = pk->first;
    key = pk->second;
    // Must come before the ALTER: a policy noticed only in phase 3 would leave the server with a
    // new password that the vault may not store as a version.
    if (auto c = requireNoPolicy(tx, projectID, rot.env, rot.path); !c) return fail(policyError(c.error()));
    if (rot.kind != "random") {
      auto url = secretValue(tx, projectID, key, rot.env, adminFolder(rot.path, rot.config), rot.config.adminSecret);
      if (!url) return fail(url.error());
      adminURL = std::move(*url);
      // checkRotation could check only the admin secret's name. Its value can change at any time,
      // so each run checks that the URL fits the kind before it is used.
      if (rot.kind == "postgres" && isMySQL(adminURL))
        return fail(ErrorKind::InvalidRequest, "the admin secret is not a valid Postgres connection URL");
      if (rot.kind == "mysql" && !isMySQL(adminURL))
        return fail(ErrorKind::InvalidRequest, "the admin secret is not a valid MySQL connection URL");
      if (auto c = checkAdminDSN(adminURL); !c) return fail(c.error());
    }
    const db::Row& r = **row;
    // Column 12 is r.pending, the second one added after the shared columns. If it is set, an
    // earlier run did not finish, and its password is used again instead of a new one.
    if (!r.isNull(12)) {
      auto opened = crypto::Open(key, view(r[12].bytes()), rotationAAD(rot.id));
      if (!opened) return fail(opened.error());
      password = asString(*opened);
    } else {
      password = randomString(static_cast<std::size_t>(rot.config.length > 0 ? rot.config.length : 40));
      generated = true;
      if (rot.kind != "random") {
        auto sealed = crypto::Seal(key, view(password), rotationAAD(rot.id));
        if (!sealed) return fail(sealed.error());
        // This is committed when phase 1 ends, before the ALTER is sent. A crash after that point
        // finds the password still in the row. Kind random skips it because its version is written
        // in this same transaction.
        if (auto u = tx.exec("UPDATE rotations SET pending=? WHERE id=?", {*sealed, rot.id}); !u)
          return fail(u.error());
      }
    }
    if (rot.kind == "random") return finishRotation(tx, rot, projectID, key, password, intervalSeconds, entry);
    return {};
  };
  // Each phase and the record of its failure share one store limit.
  std::optional<db::Deadline> deadline(std::in_place, db::Clock::now() + store().limit());
  if (auto r = envelope().system(phase1); !r) {
    // Nothing outside can have used a password that was never stored.
    generated = false;
    return record(r.error());
  }
  if (rot.kind == "random") return {};
  // Ended here so that the time spent on the outside server does not count against the store's
  // limit; phase 3 starts a fresh one.
  deadline.reset();

  // Phase 2: the outside server, without the lock. The statement carries
  // the password only in the form the server stores, so no statement log
  // there holds it.
  const bool mysql = rot.kind == "mysql";
  std::string stored;
  if (mysql) {
    stored = mysqlPasswordHash(password);
  } else if (auto verifier = pgPasswordVerifier(password)) {
    stored = std::move(*verifier);
  } else {
    return record(verifier.error());
  }
  const std::string statement =
      mysql ? fmt::format("ALTER USER {} IDENTIFIED WITH mysql_native_password AS '{}'",
                          mysqlAccount(rot.config.role, rot.config.host), stored)
            : fmt::format("ALTER ROLE {} WITH PASSWORD '{}'", quoteIdent(rot.config.role), stored);
  const std::optional<SQLError> failed = runSQL(ctx, adminURL, {statement});

  // Phase 3.
  if (store().closed()) return fail(Error::internal("the vault is closed"));
  deadline.emplace(db::Clock::now() + store().limit());
  if (failed) {
    // Set before `record` is called, which reads it to decide whether the password may be dropped.
    unreachable = failed->notConnected();
    // The server's message may quote the statement or the URL, so the admin URL, its password, the
    // new password and its stored form are all handed over to be hidden.
    const std::string text = std::string("changing the password in ") + (mysql ? "MySQL" : "Postgres") +
                             " failed: " + externalError(*failed, {adminURL, dsnPassword(adminURL), password, stored});
    return record(externalFailure(text));
  }
  // If this fails, the server already has the new password. `unreachable` is false on this path,
  // so `record` keeps `pending`, and the retry sets the same password again before it stores the
  // version.
  if (auto r = envelope().system([&](core::Tx& tx) {
        return finishRotation(tx, rot, projectID, key, password, intervalSeconds, entry);
      });
      !r)
    return record(r.error());
  return {};
}

}  // namespace cv::vault
