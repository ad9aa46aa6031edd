// Scheduled rotation: set, list, remove, run now, run what is due.
//
// A run of a database kind is prepared in one system transaction (the
// rotation loaded, the admin URL read and checked, the pending password
// found or made and sealed), changes the password outside without the
// lock, and is finished in another (the new version, `pending` cleared,
// the schedule moved on, the audit entry). A run that stops in between
// leaves the pending password, and the next run uses it again. A run of
// kind random changes nothing outside, so it is prepared and finished in
// one transaction: a crash then leaves nothing behind, which is as safe and
// costs one commit.
#include "vault/external/rotation.h"

#include <algorithm>
#include <map>
#include <optional>
#include <regex>

#include <fmt/format.h>

#include "common/failure_text.h"
#include "common/text.h"
#include "crypto/crypto.h"
#include "db/database.h"
#include "db/deadline.h"
#include "vault/core/envelope.h"
#include "vault/core/ids.h"
#include "vault/core/keys.h"
#include "vault/core/store.h"
#include "vault/external/mysql.h"
#include "vault/external/statements.h"
#include "vault/external/targets.h"
#include "vault/secrets/gate.h"
#include "vault/secrets/names.h"
#include "vault/secrets/versions.h"

namespace cv::vault {
namespace {

constexpr Duration kRetryAfterFailure = minutes(10);
constexpr std::string_view kPlaceholder = "{{password}}";
constexpr std::string_view kPolicyCovers =
    "an approval policy covers this secret, and a rotation would change it without approval";
constexpr std::string_view kPendingApplied =
    "a new password has been applied to the database but is not stored yet; run the rotation to completion first "
    "(rotation run)";
constexpr std::string_view kTooLarge = "template would produce a value larger than 1 MiB";

Bytes rotationAAD(std::string_view id) {
  const std::string_view label = "cindervale/rotation-pending/v1";
  Bytes out(label.begin(), label.end());
  out.push_back(0);
  out.insert(out.end(), id.begin(), id.end());
  return out;
}

std::size_t countPlaceholders(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t at = text.find(kPlaceholder); at != std::string_view::npos;
       at = text.find(kPlaceholder, at + kPlaceholder.size()))
    ++n;
  return n;
}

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
  static thread_local std::map<std::string, std::regex> cache;
  auto it = cache.find(pattern);
  if (it == cache.end()) it = cache.emplace(pattern, std::regex(pattern, std::regex::ECMAScript)).first;
  return std::regex_match(text, it->second);
}

// A policy refusal in the words of rotation; other errors unchanged.
Error policyError(const Error& e) {
  if (e.is(ErrorKind::NeedsApproval)) return Error::of(ErrorKind::InvalidRequest, kPolicyCovers);
  return e;
}

std::string asString(const SecretBytes& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

Result<RotationConfig> parseConfig(std::string_view text) {
  auto c = json::decode<RotationConfig>(text, {.allowUnknownKeys = true});
  if (!c) return fail(Error::internal("stored rotation config: " + c.error().message));
  return c;
}

constexpr std::string_view kRotationColumns =
    "r.id, p.name, r.env, r.path, r.name, r.kind, r.config, r.interval_s, r.next_at, r.last_at, r.last_error";

Result<Rotation> rotationOf(const db::Row& row) {
  auto config = parseConfig(row.text(6));
  if (!config) return fail(config.error());
  return Rotation{.id = row.text(0),
                  .project = row.text(1),
                  .env = row.text(2),
                  .path = row.text(3),
                  .name = row.text(4),
                  .kind = row.text(5),
                  .config = std::move(*config),
                  .every = formatDuration(nanos(fromSeconds(row.integer(7)))),
                  .nextAt = row.integer(8),
                  .lastAt = row.integer(9),
                  .lastError = row.text(10)};
}

// Where a rotation's admin secret lives: its own folder unless another is named.
std::string adminFolder(std::string_view secretPath, const RotationConfig& c) {
  return c.adminPath.empty() ? std::string(secretPath) : c.adminPath;
}

// The checks of SetRotation that need no database.
Result<void> checkRotation(const Ref& ref, std::string_view kind, RotationConfig& c, Duration every) {
  if (every < hours(1) || every > hours(366 * 24))
    return fail(ErrorKind::InvalidRequest, "rotation interval must be between 1h and 366 days");
  if (c.length == 0) c.length = 40;
  if (c.length < 16 || c.length > 128) return fail(ErrorKind::InvalidRequest, "length must be between 16 and 128");
  if (kind != "random" && !c.adminPath.empty()) {
    auto path = cleanPath(c.adminPath);
    if (!path) return fail(path.error());
    c.adminPath = *path;
  }
  const bool sameSecret = c.adminSecret == ref.name && adminFolder(ref.path, c) == ref.path;
  if (kind == "random") {
    if (!c.role.empty() || !c.host.empty() || !c.adminSecret.empty() || !c.adminPath.empty())
      return fail(ErrorKind::InvalidRequest, "role, host and admin secret apply only to database kinds");
  } else if (kind == "postgres") {
    if (!c.host.empty()) return fail(ErrorKind::InvalidRequest, "host applies only to kind mysql");
    if (!matches(c.role, "^[A-Za-z_][A-Za-z0-9_$.-]{0,62}$"))
      return fail(ErrorKind::InvalidRequest, "kind postgres needs a valid role name");
    if (!validSecretName(c.adminSecret) || sameSecret)
      return fail(ErrorKind::InvalidRequest,
                  "kind postgres needs admin_secret, the name of another secret holding an admin connection string");
  } else if (kind == "mysql") {
    if (!matches(c.role, "^[A-Za-z0-9_.-]{1,32}$"))
      return fail(ErrorKind::InvalidRequest, "kind mysql needs a valid user name as role");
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
    if (n * static_cast<std::size_t>(c.length - 12) + c.templ.size() > kMaxValueSize)
      return fail(ErrorKind::InvalidRequest, kTooLarge);
  }
  return {};
}

// A rotation whose target (kind, role or host) changes loses its pending
// password, unless that password may already be in use outside.
Result<void> dropStalePending(core::Tx& tx, std::string_view projectID, const Ref& ref, std::string_view kind,
                              const RotationConfig& config) {
  auto existing = tx.queryRow(
      "SELECT kind, config, pending IS NOT NULL FROM rotations WHERE project_id=? AND env=? AND path=? AND name=?",
      {projectID, ref.env, ref.path, ref.name});
  if (!existing) return fail(existing.error());
  if (!*existing) return {};
  auto old = parseConfig((**existing).text(1));
  if (!old) return fail(old.error());
  const std::string oldKind = (**existing).text(0);
  const bool pending = (**existing).integer(2) != 0;
  if (oldKind == kind && old->role == config.role && old->host == config.host) return {};
  if (pending && oldKind != "random") return fail(ErrorKind::AlreadyExists, kPendingApplied);
  if (auto u = tx.exec("UPDATE rotations SET pending=NULL WHERE project_id=? AND env=? AND path=? AND name=?",
                       {projectID, ref.env, ref.path, ref.name});
      !u)
    return fail(u.error());
  return {};
}

// Inserts the rotation, or updates the one of the same secret (which keeps
// its id and its last run), and reads back its id and times into `rot`.
Result<void> upsertRotation(core::Tx& tx, Rotation& rot, std::string_view projectID, std::string_view configJSON,
                            int64_t intervalSeconds, std::string_view createdBy) {
  const Instant now = tx.tick();
  if (auto ins = tx.exec(
          "INSERT INTO rotations (id, project_id, env, path, name, kind, config, interval_s, next_at,"
          " last_at, last_error, pending, created_by, created_at) VALUES (?,?,?,?,?,?,?,?,?,0,'',NULL,?,?)"
          " ON CONFLICT (project_id, env, path, name) DO UPDATE SET kind=excluded.kind,"
          " config=excluded.config, interval_s=excluded.interval_s, next_at=excluded.next_at,"
          " last_error=''",
          {rot.id, projectID, rot.env, rot.path, rot.name, rot.kind, configJSON, intervalSeconds,
           now + fromSeconds(intervalSeconds), createdBy, now});
      !ins)
    return fail(ins.error());
  auto back =
      tx.queryRow("SELECT id, next_at, last_at FROM rotations WHERE project_id=? AND env=? AND path=? AND name=?",
                  {projectID, rot.env, rot.path, rot.name});
  if (!back) return fail(back.error());
  if (!*back) return fail(Error::internal("the rotation was not stored"));
  rot.id = (**back).text(0);
  rot.nextAt = (**back).integer(1);
  rot.lastAt = (**back).integer(2);
  return {};
}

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

Result<Rotation> Rotations::SetRotation(const Actor& actor, Ref ref, std::string_view kind, RotationConfig config,
                                        Duration every) {
  if (auto r = ref.clean(true); !r) return fail(r.error());
  if (auto r = checkRotation(ref, kind, config, every); !r) return fail(r.error());
  Rotation rot{.id = newID("rot"),
               .project = ref.project,
               .env = ref.env,
               .path = ref.path,
               .name = ref.name,
               .kind = std::string(kind),
               .config = config,
               .every = formatDuration(nanos(every))};
  const bool database = kind != "random";
  const std::string configJSON = json::encode(config);

  auto r = envelope_.run(
      actor, ref.resource() + "/rotation", actor.envNeed("project:admin", ref.project, ref.env),
      [&](core::Tx& tx) -> Result<std::string> {
        if (!actor.can("secrets:write", ref.project, ref.env, ref.path, false) ||
            (database && !actor.can("secrets:read", ref.project, ref.env, adminFolder(ref.path, config), false)))
          return fail(ErrorKind::PermissionDenied);
        auto key = keys_.projectKey(tx, ref.project);
        if (!key) return fail(key.error());
        const std::string& projectID = key->first;
        if (auto c = checkEnv(tx, projectID, ref.env); !c) return fail(c.error());
        if (auto c = requireNoPolicy(tx, projectID, ref.env, ref.path); !c) return fail(policyError(c.error()));
        if (database)
          rot.warning = adminURLWarning(tx, projectID, key->second,
                                        Ref{{}, ref.env, adminFolder(ref.path, config), config.adminSecret});
        if (auto d = dropStalePending(tx, projectID, ref, kind, config); !d) return fail(d.error());
        if (auto u = upsertRotation(tx, rot, projectID, configJSON, wholeSeconds(every), actor.name); !u)
          return fail(u.error());
        return fmt::format("set kind={} every={}", kind, rot.every);
      });
  if (!r) return fail(r.error());
  return rot;
}

Result<std::vector<Rotation>> Rotations::ListRotations(const Actor& actor, std::string_view project) {
  std::vector<Rotation> list;
  const Need need{"project:read", std::string(project), "", "", false};
  auto r = envelope_.run(actor, "project/" + std::string(project) + "/rotation", need,
                         [&](core::Tx& tx) -> Result<std::string> {
                           list.clear();
                           auto key = keys_.projectKey(tx, project);
                           if (!key) return fail(key.error());
                           auto rows = tx.query(fmt::format("SELECT {} FROM rotations r JOIN projects p ON"
                                                            " p.id=r.project_id WHERE r.project_id=?",
                                                            kRotationColumns),
                                                {key->first});
                           if (!rows) return fail(rows.error());
                           for (const auto& row : *rows) {
                             auto rot = rotationOf(row);
                             if (!rot) return fail(rot.error());
                             list.push_back(std::move(*rot));
                           }
                           std::sort(list.begin(), list.end(), [](const Rotation& a, const Rotation& b) {
                             return std::tie(a.env, a.path, a.name) < std::tie(b.env, b.path, b.name);
                           });
                           return std::string("list");
                         });
  if (!r) return fail(r.error());
  return list;
}

Result<void> Rotations::RemoveRotation(const Actor& actor, std::string_view id) {
  const auto [project, env] = rotationScope(store_, id);
  return envelope_.run(actor, "rotation/" + std::string(id), actor.envNeed("project:admin", project, env),
                       [&](core::Tx& tx) -> Result<std::string> {
                         auto row = tx.queryRow("SELECT kind, pending IS NOT NULL FROM rotations WHERE id=?", {id});
                         if (!row) return fail(row.error());
                         if (!*row) return fail(ErrorKind::NotFound, "rotation " + std::string(id));
                         if ((**row).text(0) != "random" && (**row).integer(1) != 0)
                           return fail(ErrorKind::AlreadyExists, kPendingApplied);
                         if (auto d = tx.exec("DELETE FROM rotations WHERE id=?", {id}); !d) return fail(d.error());
                         return std::string("remove");
                       });
}

Result<void> Rotations::RotateNow(const Actor& actor, const Context& ctx, std::string_view id) {
  const auto [project, env] = rotationScope(store_, id);
  auto r = envelope_.run(actor, "rotation/" + std::string(id), actor.envNeed("project:admin", project, env),
                         [&](core::Tx& tx) -> Result<std::string> {
                           auto row = tx.queryRow("SELECT 1 FROM rotations WHERE id=?", {id});
                           if (!row) return fail(row.error());
                           if (!*row) return fail(ErrorKind::NotFound, "rotation " + std::string(id));
                           return std::string("run requested");
                         });
  if (!r) return r;
  return rotate(ctx, id, actor.name);
}

RunCounts Rotations::RunDueRotations(const Context& ctx) {
  RunCounts counts;
  std::vector<std::string> due;
  auto listed = envelope_.system([&](core::Tx& tx) -> Result<void> {
    auto rows = tx.query("SELECT id FROM rotations WHERE next_at<=? ORDER BY next_at", {tx.tick()});
    if (!rows) return fail(rows.error());
    for (const auto& row : *rows)
      if (!row.isNull(0)) due.push_back(row.text(0));
    return {};
  });
  if (!listed) return counts;
  for (const std::string& id : due) {
    if (ctx.done()) break;
    if (rotate(ctx, id, "system:rotation")) {
      ++counts.succeeded;
    } else {
      ++counts.failed;
    }
  }
  return counts;
}

// ---- one run ----

// What one run carries from its preparation under the lock, through the
// outside change, to the record of its outcome.
struct Rotations::Run {
  Rotations& rotations;
  std::string_view id;
  Entry entry;
  Rotation rot;
  std::string projectID;
  SecretBytes key;
  std::string adminURL;
  std::string password;
  Duration interval{};
  bool generated = false;    // the password was made by this run
  bool unreachable = false;  // the outside server was not reached

  // Loads the rotation, reads its admin URL and takes its password; for
  // kind random, finishes the run too.
  Result<void> prepare(core::Tx& tx);
  // The admin URL of a database kind: the scheme its kind names, checked.
  Result<void> readAdminURL(core::Tx& tx);
  // The pending password of an earlier run, or a new one, sealed into
  // `pending` for the database kinds before anything outside is touched.
  Result<void> takePassword(core::Tx& tx, const db::Row& row);
  // Sets the password on the outside server (without the lock). The
  // statement carries it only in the form the server stores, so no
  // statement log there holds it.
  Result<void> changeOutside(const Context& ctx);
  // The new version, the rotation moved on, the audit entry.
  Result<void> finish(core::Tx& tx);
  // Records a failed run: last error, a retry in 10 minutes, the audit
  // entry and, when nothing outside can have used a password made by this
  // run, that password dropped; the run's error is the result either way.
  Result<void> recordFailure(const Error& err);
};

Result<void> Rotations::Run::prepare(core::Tx& tx) {
  auto row = tx.queryRow(fmt::format("SELECT {}, r.project_id, r.pending FROM rotations r"
                                     " JOIN projects p ON p.id=r.project_id WHERE r.id=?",
                                     kRotationColumns),
                         {id});
  if (!row) return fail(row.error());
  if (!*row) return fail(ErrorKind::NotFound, "rotation " + std::string(id));
  auto loaded = rotationOf(**row);
  if (!loaded) return fail(loaded.error());
  rot = std::move(*loaded);
  interval = fromSeconds((**row).integer(7));
  entry.resource = Ref{rot.project, rot.env, rot.path, rot.name}.resource();
  auto pk = rotations.keys_.projectKey(tx, rot.project);
  if (!pk) return fail(pk.error());
  projectID = pk->first;
  key = pk->second;
  if (auto c = requireNoPolicy(tx, projectID, rot.env, rot.path); !c) return fail(policyError(c.error()));
  if (rot.kind != "random")
    if (auto r = readAdminURL(tx); !r) return r;
  if (auto r = takePassword(tx, **row); !r) return r;
  if (rot.kind == "random") return finish(tx);
  return {};
}

Result<void> Rotations::Run::readAdminURL(core::Tx& tx) {
  auto url =
      newestValue(tx, projectID, key, Ref{{}, rot.env, adminFolder(rot.path, rot.config), rot.config.adminSecret});
  if (!url) return fail(url.error());
  adminURL = std::move(*url);
  if (rot.kind == "postgres" && isMySQL(adminURL))
    return fail(ErrorKind::InvalidRequest, "the admin secret is not a valid Postgres connection URL");
  if (rot.kind == "mysql" && !isMySQL(adminURL))
    return fail(ErrorKind::InvalidRequest, "the admin secret is not a valid MySQL connection URL");
  return rotations.targets_.checkAdminDSN(adminURL);
}

Result<void> Rotations::Run::takePassword(core::Tx& tx, const db::Row& row) {
  constexpr std::size_t kPending = 12;  // the column after the rotation's own and its project id
  if (!row.isNull(kPending)) {
    auto opened = crypto::Open(key, view(row[kPending].bytes()), rotationAAD(rot.id));
    if (!opened) return fail(opened.error());
    password = asString(*opened);
    return {};
  }
  password = randomString(static_cast<std::size_t>(rot.config.length > 0 ? rot.config.length : 40));
  generated = true;
  if (rot.kind == "random") return {};
  auto sealed = crypto::Seal(key, view(password), rotationAAD(rot.id));
  if (!sealed) return fail(sealed.error());
  if (auto u = tx.exec("UPDATE rotations SET pending=? WHERE id=?", {*sealed, rot.id}); !u) return fail(u.error());
  return {};
}

Result<void> Rotations::Run::changeOutside(const Context& ctx) {
  const bool mysql = rot.kind == "mysql";
  std::string stored;
  if (mysql) {
    stored = mysqlPasswordHash(password);
  } else if (auto verifier = pgPasswordVerifier(password)) {
    stored = std::move(*verifier);
  } else {
    return fail(verifier.error());
  }
  const std::string statement =
      mysql ? fmt::format("ALTER USER {} IDENTIFIED WITH mysql_native_password AS '{}'",
                          mysqlAccount(rot.config.role, rot.config.host), stored)
            : fmt::format("ALTER ROLE {} WITH PASSWORD '{}'", quoteIdent(rot.config.role), stored);
  const std::optional<SQLError> failed = rotations.targets_.run(ctx, adminURL, {statement});
  if (!failed) return {};
  unreachable = failed->notConnected();
  const std::string why = externalError(*failed, {adminURL, dsnPassword(adminURL), password, stored});
  return fail(externalFailure(std::string("changing the password in ") + (mysql ? "MySQL" : "Postgres") +
                              " failed: " + why));
}

Result<void> Rotations::Run::finish(core::Tx& tx) {
  const Instant now = tx.tick();
  if (auto c = requireNoPolicy(tx, projectID, rot.env, rot.path); !c) return fail(policyError(c.error()));
  const std::string value = render(rot.config.templ, password);
  if (value.size() > kMaxValueSize) return fail(ErrorKind::InvalidRequest, kTooLarge);
  auto version = writeVersion(tx, projectID, key, value, Ref{rot.project, rot.env, rot.path, rot.name}, entry.actor);
  if (!version) return fail(version.error());
  if (auto u = tx.exec("UPDATE rotations SET pending=NULL, last_error='', last_at=?, next_at=? WHERE id=?",
                       {now, now + interval, rot.id});
      !u)
    return fail(u.error());
  Entry done = entry;
  done.outcome = "ok";
  done.detail = fmt::format("kind={} version={}", rot.kind, *version);
  return tx.append(done);
}

Result<void> Rotations::Run::recordFailure(const Error& err) {
  const std::string detail = safeDetail(err);
  (void)rotations.envelope_.system([&](core::Tx& tx) -> Result<void> {
    const Instant now = tx.tick();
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
}

Result<void> Rotations::rotate(const Context& ctx, std::string_view id, std::string_view by) {
  Run run{.rotations = *this,
          .id = id,
          .entry = Entry{.actor = std::string(by),
                         .action = "secrets:rotate",
                         .resource = "rotation/" + std::string(id)}};
  // Each step under the lock and the record of its failure share one store
  // limit.
  std::optional<db::Deadline> deadline(std::in_place, db::Clock::now() + store_.limit());
  if (auto r = envelope_.system([&](core::Tx& tx) { return run.prepare(tx); }); !r) {
    // Nothing outside can have used a password that was never stored.
    run.generated = false;
    return run.recordFailure(r.error());
  }
  if (run.rot.kind == "random") return {};
  deadline.reset();

  auto changed = run.changeOutside(ctx);
  if (store_.closed()) return fail(Error::internal("the vault is closed"));
  deadline.emplace(db::Clock::now() + store_.limit());
  if (!changed) return run.recordFailure(changed.error());
  if (auto r = envelope_.system([&](core::Tx& tx) { return run.finish(tx); }); !r) return run.recordFailure(r.error());
  return {};
}

}  // namespace cv::vault
