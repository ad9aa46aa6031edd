// Dynamic credentials and leases. The vault records a lease before the
// outside user exists (so nothing is created that the vault does not know
// about), creates the user after the envelope has committed, and on any
// failure expires the lease at once and revokes it. Revocation locks the
// user out, ends its sessions and drops it; a failure is retried 1, 2, 4,
// ... 60 minutes later, indefinitely.
#include "vault/dynamic.h"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "common/text.h"
#include "crypto/crypto.h"
#include "db/database.h"
#include "vault/mysql.h"
#include "vault/secrets/names.h"
#include "vault/core/envelope.h"
#include "vault/core/ids.h"
#include "vault/secrets/versions.h"
#include "vault/vault.h"

namespace cv::vault {
namespace {

// Lifetimes and stored times in this file are integers in nanoseconds, as unixNanos gives them.
// The two limits below are chrono seconds, which is what a Context takes.
constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kMinute = 60 * kSecond;
constexpr int64_t kHour = 60 * kMinute;
constexpr std::chrono::seconds kRevokeLimit{15};
// A whole sweep has 60 seconds and one lease at most 15, so four leases whose server does not
// answer use up a pass. What is left of the batch stays due for the next one.
constexpr std::chrono::seconds kSweepLimit{60};
constexpr int kSweepBatch = 50;
// How long a lease whose user could not be made stays in the lease list.
constexpr int64_t kFailedShown = 24 * kHour;

// The path a dynamic:lease need is checked against. For a config named "db" it is "/dynamic/db",
// so a role's path patterns can allow leases of some configs and not others.
std::string dynamicPath(std::string_view name) { return "/dynamic/" + std::string(name); }
std::string dynamicResource(std::string_view project, std::string_view env, std::string_view name) {
  return fmt::format("{}/{}/dynamic/{}", project, env, name);
}

// Both in nanoseconds, with the defaults already filled in and the bounds checked by ttls().
struct TTLs {
  int64_t defaultTTL = 0;
  int64_t maxTTL = 0;
};

// Used when a config is saved and again when a lease is made from the stored one. An empty field
// takes its default, 1 hour or 24 hours, and the check runs on the result: a config that sets just
// max_ttl to 30m is refused, because the default of 1 hour is longer.
Result<TTLs> ttls(const DynamicConfig& c) {
  TTLs t{kHour, 24 * kHour};
  if (!c.defaultTTL.empty()) {
    auto d = parseDuration(c.defaultTTL);
    if (!d) return fail(ErrorKind::InvalidRequest, "default_ttl");
    t.defaultTTL = *d;
  }
  if (!c.maxTTL.empty()) {
    auto d = parseDuration(c.maxTTL);
    if (!d) return fail(ErrorKind::InvalidRequest, "max_ttl");
    t.maxTTL = *d;
  }
  // The maximum needs no lower bound of its own: it may not be below the default, which is at
  // least a minute.
  if (t.defaultTTL < kMinute || t.maxTTL > 30 * 24 * kHour || t.defaultTTL > t.maxTTL)
    return fail(ErrorKind::InvalidRequest, "lease lifetimes must run from 1m to 30 days, default no longer than max");
  return t;
}

// Every "{{name}}" replaced by the quoted user.
std::string render(std::string_view statement, std::string_view quoted) {
  // The caller must pass the user already quoted for its server, since the text goes in as it is.
  // The search goes on behind each replaced marker, so inserted text is not searched again, and a
  // statement without the marker comes back unchanged.
  constexpr std::string_view kName = "{{name}}";
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = statement.find(kName); at != std::string_view::npos; at = statement.find(kName, from)) {
    out.append(statement.substr(from, at - from));
    out.append(quoted);
    from = at + kName.size();
  }
  out.append(statement.substr(from));
  return out;
}

// 2025-01-31 13:45:00+00
std::string pgTimestamp(int64_t unixNanos) {
  // The division drops the fraction of a second, so the printed time can lie up to a second before
  // the lease's expiry, never after it. gmtime_r gives UTC, which the fixed "+00" relies on, and
  // writes to the caller's buffer, so threads do not share a result.
  const std::time_t secs = static_cast<std::time_t>(unixNanos / kSecond);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S+00", &tm);
  return buf;
}

// Unknown keys are accepted, so a stored config that has more fields than this program knows can
// still be used. A text that does not parse is an internal error, since it came from the database
// and not from the caller.
Result<DynamicConfig> parseConfig(std::string_view text) {
  auto c = json::decode<DynamicConfig>(text, {.allowUnknownKeys = true});
  if (!c) return fail(Error::internal("stored dynamic config: " + c.error().message));
  return c;
}

// PostgreSQL refuses to drop a role that still owns objects or holds privileges, so DROP OWNED BY
// has to come first. It reaches the database the connection is on; a role with rights in others
// needs revocation statements of its own in the config. MySQL drops an account together with its
// privileges.
std::vector<std::string> defaultRevocation(bool mysql) {
  if (mysql) return {"DROP USER IF EXISTS {{name}}"};
  return {"DROP OWNED BY {{name}}", "DROP ROLE IF EXISTS {{name}}"};
}

}  // namespace

// One failure gives 1 minute, four give 8, six give 32, and the seventh would give 64 and is cut
// to 60. The loop stops doubling once it has reached an hour, so a lease that has failed thousands
// of times cannot overflow the delay.
int64_t revokeDelay(int64_t failures) {
  int64_t delay = kMinute;
  for (int64_t i = 1; i < failures && delay < kHour; ++i) delay *= 2;
  return std::min(delay, kHour);
}

// The name "my-db" with "0a1b2c3d4e5f" gives cv_my_db_0a1b2c3d4e5f. hex12 must be 12 characters
// long, because the shortening below counts on it.
std::string leaseUsername(std::string_view dynamicName, std::string_view hex12, bool mysql) {
  std::string name = "cv_";
  for (const char c : dynamicName) name += c == '-' ? '_' : c;
  name += '_';
  name += hex12;
  // Shortens the middle and keeps the last 13 characters, the underscore and the 12 random digits,
  // which keep two leases of one config apart.
  auto cut = [&](std::size_t limit, std::size_t head) {
    if (name.size() > limit) name = name.substr(0, head) + name.substr(name.size() - 13);
  };
  // PostgreSQL identifiers hold 63 bytes, and 50 + 13 makes 63. MySQL user names hold 32
  // characters, and 19 + 13 makes 32: a config name of 40 characters keeps its first 16 there,
  // after "cv_".
  cut(63, 50);
  if (mysql) cut(32, 19);
  return name;
}

// What can be judged from the input alone is checked before the operation starts; what needs the
// database or the actor's rights is checked inside it. Setting a name that already exists replaces
// its config.
Result<Dynamic> Vault::SetDynamic(const Actor& actor, std::string_view project, std::string_view env,
                                  std::string_view name, DynamicConfig config) {
  if (auto r = validName("dynamic secret", name); !r) return fail(r.error());
  if (!validSecretName(config.adminSecret))
    return fail(ErrorKind::InvalidRequest, "admin_secret must name a stored secret");
  auto path = cleanPath(config.adminPath);
  if (!path) return fail(path.error());
  config.adminPath = *path;
  if (config.grants.empty())
    return fail(ErrorKind::InvalidRequest, "at least one grant statement is required, or the new role could do nothing");
  if (auto t = ttls(config); !t) return fail(t.error());
  Dynamic d{.id = newID("dyn"), .project = std::string(project), .env = std::string(env), .name = std::string(name),
            .config = config};
  const std::string configJSON = json::encode(config);
  auto r = do_(actor, dynamicResource(project, env, name), actor.envNeed("project:admin", project, env),
               [&](core::Tx& tx) -> Result<std::string> {
                 // With this config the vault will use the admin secret for whoever takes a lease,
                 // so being a project administrator is not enough: the actor must be allowed to
                 // read that secret too.
                 if (!actor.can("secrets:read", project, env, config.adminPath, false))
                   return fail(ErrorKind::PermissionDenied);
                 auto key = projectKey(tx, project);
                 if (!key) return fail(key.error());
                 if (auto c = checkEnv(tx, key->first, env); !c) return fail(c.error());
                 // A warning does not stop the config from being saved; it travels back to the
                 // caller in the result.
                 d.warning = adminURLWarning(tx, key->first, key->second, env, config.adminPath, config.adminSecret);
                 if (auto ins = tx.exec("INSERT INTO dynamic_configs (id, project_id, env, name, config, created_by,"
                                        " created_at) VALUES (?,?,?,?,?,?,?) ON CONFLICT (project_id, env, name)"
                                        " DO UPDATE SET config=excluded.config",
                                        {d.id, key->first, env, name, configJSON, actor.name, unixNanos(tx.tick())});
                     !ins)
                   return fail(ins.error());
                 // On a conflict just the config column is replaced, and the row keeps its first
                 // id, creator and time. The id made above was then not stored, so the real one is
                 // read back; without this the caller would get an id that no row has.
                 auto back = tx.queryRow("SELECT id FROM dynamic_configs WHERE project_id=? AND env=? AND name=?",
                                         {key->first, env, name});
                 if (!back) return fail(back.error());
                 if (*back) d.id = (**back).text(0);
                 return std::string("set");
               });
  if (!r) return fail(r.error());
  return d;
}

// Needs project:read and not project:admin. The configs name the admin secret and its path but do
// not hold its value.
Result<std::vector<Dynamic>> Vault::ListDynamic(const Actor& actor, std::string_view project) {
  std::vector<Dynamic> list;
  const Need need{"project:read", std::string(project), "", "", false};
  auto r = do_(actor, "project/" + std::string(project) + "/dynamic", need, [&](core::Tx& tx) -> Result<std::string> {
    // The list lives outside the operation, so it is emptied at the start and a repeated run
    // cannot add the rows twice.
    list.clear();
    auto key = projectKey(tx, project);
    if (!key) return fail(key.error());
    auto rows = tx.query("SELECT id, env, name, config FROM dynamic_configs WHERE project_id=?", {key->first});
    if (!rows) return fail(rows.error());
    for (const auto& row : *rows) {
      auto config = parseConfig(row.text(3));
      // One stored config that does not parse fails the whole listing instead of being left out
      // silently.
      if (!config) return fail(config.error());
      list.push_back(Dynamic{row.text(0), std::string(project), row.text(1), row.text(2), std::move(*config)});
    }
    // Sorted here by byte order, so the result does not depend on the collation of the database
    // server.
    std::sort(list.begin(), list.end(),
              [](const Dynamic& a, const Dynamic& b) { return std::tie(a.env, a.name) < std::tie(b.env, b.name); });
    return std::string("list");
  });
  if (!r) return fail(r.error());
  return list;
}

// Leases already given out are left alone. Each has its own copy of the revocation statements and
// of where the admin secret lies, so it can still be revoked after its config is gone, as long as
// that secret remains.
Result<void> Vault::RemoveDynamic(const Actor& actor, std::string_view project, std::string_view env,
                                  std::string_view name) {
  return do_(actor, dynamicResource(project, env, name), actor.envNeed("project:admin", project, env),
             [&](core::Tx& tx) -> Result<std::string> {
               auto key = projectKey(tx, project);
               if (!key) return fail(key.error());
               auto d = tx.exec("DELETE FROM dynamic_configs WHERE project_id=? AND env=? AND name=?",
                                {key->first, env, name});
               if (!d) return fail(d.error());
               if (*d == 0) return fail(ErrorKind::NotFound, "dynamic secret " + std::string(name));
               return std::string("remove");
             });
}

// The ttl is in nanoseconds, and 0 asks for the config's default. The work has three parts: one
// operation checks everything and records the lease, the statements then run on the outside
// server, and a failure there is recorded and cleaned up by revokeLease.
Result<Lease> Vault::NewLease(const Actor& actor, const Context& ctx, std::string_view project, std::string_view env,
                              int64_t ttl, std::string_view name) {
  const std::string leaseID = newID("lease");
  const std::string password = randomString(40);
  // The statements carry the password only in the form the server stores.
  auto verifier = pgPasswordVerifier(password);
  if (!verifier) return fail(verifier.error());
  const std::string mysqlHash = mysqlPasswordHash(password);
  // Six random bytes make the 12 hex digits that leaseUsername expects.
  const std::string hex = toHex(crypto::RandomBytes(6));
  std::string adminURL;
  std::vector<std::string> statements;
  Lease lease{.id = leaseID, .identity = actor.name, .name = std::string(name)};
  const std::string resource = dynamicResource(project, env, name);

  const Need need{"dynamic:lease", std::string(project), std::string(env), dynamicPath(name), false};
  auto r = do_(actor, resource, need, [&](core::Tx& tx) -> Result<std::string> {
    // Filled from outside the operation's transaction, so a repeated run must start from an empty
    // list or the user would be created twice.
    statements.clear();
    auto key = projectKey(tx, project);
    if (!key) return fail(key.error());
    const std::string& projectID = key->first;
    auto row = tx.queryRow("SELECT id, config FROM dynamic_configs WHERE project_id=? AND env=? AND name=?",
                           {projectID, env, name});
    if (!row) return fail(row.error());
    if (!*row) return fail(ErrorKind::NotFound, "dynamic secret " + std::string(name));
    const std::string configID = (**row).text(0);
    auto config = parseConfig((**row).text(1));
    if (!config) return fail(config.error());
    // The stored limits are checked again here, since the row may have been written under other
    // rules than today's.
    auto limits = ttls(*config);
    if (!limits) return fail(limits.error());
    // A negative ttl is not 0, so it does not take the default; it falls below the minute and is
    // refused. With the default limits, 25 hours is refused as well.
    const int64_t lifetime = ttl == 0 ? limits->defaultTTL : ttl;
    if (lifetime < kMinute || lifetime > limits->maxTTL)
      return fail(ErrorKind::InvalidRequest,
                  "lease lifetime must be between 1m and " + formatDuration(limits->maxTTL));
    const std::string adminPath = config->adminPath.empty() ? "/" : config->adminPath;
    // The caller needs no secrets:read for this. The admin URL is used on the caller's behalf and
    // is not part of the lease returned.
    auto url = secretValue(tx, projectID, key->second, env, adminPath, config->adminSecret);
    if (!url) return fail(url.error());
    adminURL = std::move(*url);
    // Checked before the lease is inserted, so an admin URL that cannot be used leaves no lease
    // behind.
    if (auto c = checkAdminDSN(adminURL); !c) return fail(c.error());
    const int64_t now = unixNanos(tx.tick());
    // Counted in the transaction that inserts the new lease. Leases past their expiry do not
    // count, even when their user still waits to be dropped, so a server that is down for a while
    // does not use up the allowance for good.
    auto live = tx.queryRow(
        "SELECT COUNT(*) FROM leases WHERE project_id=? AND env=? AND config_name=? AND revoked_at=0 AND expires_at>?",
        {projectID, env, name, now});
    if (!live) return fail(live.error());
    if (*live && (**live).integer(0) >= kMaxLiveLeases)
      return fail(ErrorKind::AlreadyExists,
                  fmt::format("dynamic secret {} has {} live leases, the most allowed; revoke some or wait for them "
                              "to expire",
                              name, kMaxLiveLeases));
    lease.expiresAt = now + lifetime;
    const bool mysql = isMySQL(adminURL);
    lease.username = leaseUsername(name, hex, mysql);
    // Quoting follows the server: an account with the host "%", which is any host, for MySQL, and
    // a quoted identifier for PostgreSQL.
    const std::string quoted = mysql ? mysqlAccount(lease.username, "%") : quoteIdent(lease.username);
    if (mysql) {
      statements.push_back(
          fmt::format("CREATE USER {} IDENTIFIED WITH mysql_native_password AS '{}'", quoted, mysqlHash));
    } else {
      // VALID UNTIL makes PostgreSQL refuse the password after the expiry even when the revocation
      // is late. It does not end sessions already open, which is left to revokeLease. The MySQL
      // statement above has no such bound.
      statements.push_back(fmt::format("CREATE ROLE {} WITH LOGIN PASSWORD '{}' VALID UNTIL '{}'", quoted, *verifier,
                                       pgTimestamp(lease.expiresAt)));
    }
    // The grants come after the statement that creates the user, since they name it.
    for (const std::string& grant : config->grants) statements.push_back(render(grant, quoted));
    // Copied into the lease with the marker still unreplaced, so a later change of the config does
    // not alter how this user is removed. revokeLease fills in the name.
    const std::vector<std::string> revocation =
        config->revocation.empty() ? defaultRevocation(mysql) : config->revocation;
    if (auto ins = tx.exec("INSERT INTO leases (id, config_id, project_id, env, config_name, username, identity,"
                           " expires_at, revoked_at, last_error, revocation, admin_secret, admin_path, created_at,"
                           " attempts, next_attempt) VALUES (?,?,?,?,?,?,?,?,0,'',?,?,?,?,0,0)",
                           {leaseID, configID, projectID, env, name, lease.username, actor.name, lease.expiresAt,
                            json::encode(revocation), config->adminSecret, adminPath, now});
        !ins)
      return fail(ins.error());
    return fmt::format("lease={} user={} ttl={}", leaseID, lease.username, formatDuration(lifetime));
  });
  if (!r) return fail(r.error());

  // The operation has ended by now, so a slow or silent database server holds up this caller and
  // not the vault's other writers.
  const std::optional<SQLError> failed = runSQL(ctx, adminURL, statements);
  if (!failed) {
    // Set just here: a lease that failed carries no password, and the row in the database has none
    // either. The caller cannot ask for it again.
    lease.password = password;
    return lease;
  }
  const std::string text = "creating the database role failed: " +
                           externalError(*failed, {adminURL, dsnPassword(adminURL), password, *verifier, mysqlHash});
  (void)envelope().system([&](core::Tx& tx) -> Result<void> {
    // Sets the expiry to now and leaves next_attempt at 0, so the sweep finds the lease due if the
    // revocation right after this fails too. That revocation starts from a fresh Context, because
    // the caller's may have run out, which can be the very reason the creation failed.
    const int64_t now = unixNanos(tx.tick());
    Entry e{.actor = actor.name, .action = "dynamic:lease", .resource = resource, .ip = actor.ip,
            .outcome = "error", .detail = cleanText("lease=" + leaseID + " " + text, 300)};
    if (auto u = tx.exec("UPDATE leases SET expires_at=?, last_error=? WHERE id=?", {now, text, leaseID}); !u)
      return fail(u.error());
    return tx.append(e);
  });
  (void)revokeLease(Context{}.within(kRevokeLimit), leaseID, "system:leases", true);
  // The server's own words go to those who administer the project. Others learn that it failed and
  // whom to ask.
  if (actor.can(actor.envNeed("project:admin", project, env))) return fail(externalFailure(text));
  return fail(externalFailure(
      "creating the database role failed; a project administrator can see why in the lease list or the audit log"));
}

// Shows leases not yet revoked, also those past their expiry whose user is still to be dropped.
// With `all`, the revoked ones are added. Passwords are not stored and so cannot appear.
Result<std::vector<Lease>> Vault::ListLeases(const Actor& actor, std::string_view project, std::string_view env,
                                             bool all) {
  std::vector<Lease> list;
  auto r = do_(actor, fmt::format("{}/{}/lease", project, env), actor.envNeed("project:admin", project, env),
               [&](core::Tx& tx) -> Result<std::string> {
                 list.clear();
                 auto key = projectKey(tx, project);
                 if (!key) return fail(key.error());
                 // A revoked lease keeps a last error only when its user
                 // could not be made (see revokeLease).
                 const int64_t since = all ? 0 : unixNanos(tx.tick()) - kFailedShown;
                 auto rows = tx.query(
                     "SELECT id, config_name, username, identity, expires_at, last_error, revoked_at FROM leases"
                     " WHERE project_id=? AND env=? AND (revoked_at=0 OR (last_error<>'' AND revoked_at>?) OR"
                     " (?=1 AND revoked_at<>0)) ORDER BY expires_at, id",
                     {key->first, env, since, all ? 1 : 0});
                 if (!rows) return fail(rows.error());
                 for (const auto& row : *rows)
                   list.push_back(Lease{.id = row.text(0),
                                        .username = row.text(2),
                                        .expiresAt = row.integer(4),
                                        .identity = row.text(3),
                                        .name = row.text(1),
                                        .error = row.text(5),
                                        .revokedAt = row.integer(6)});
                 return std::string("list");
               });
  if (!r) return fail(r.error());
  return list;
}

// The holder of a lease may end it with the right that made it; others need project:admin. The
// request is authorised and logged as one operation, and revokeLease then does the work and logs
// its outcome.
Result<void> Vault::RevokeLease(const Actor& actor, const Context& ctx, std::string_view id) {
  // The scope, read on the read pool: the operation reads the lease again
  // in its own transaction.
  std::string project, env, identity, name;
  if (store().closed()) return fail(Error::internal("the vault is closed"));
  (void)readOnly([&](db::Executor& q) -> Result<void> {
    // A failed read and an unknown id both leave the four strings empty. The need below then
    // becomes project:admin for an empty project, so such an id still goes through the ordinary
    // permission check.
    auto row = q.queryRow(
        "SELECT p.name, l.env, l.identity, l.config_name FROM leases l JOIN projects p ON p.id=l.project_id"
        " WHERE l.id=?",
        {id});
    if (row && *row) {
      project = (**row).text(0);
      env = (**row).text(1);
      identity = (**row).text(2);
      name = (**row).text(3);
    }
    return {};
  });
  // Without the first test, an actor with an empty name would pass as the holder of a lease that
  // was not found.
  const bool holder = !identity.empty() && identity == actor.name;
  const Need need = holder ? Need{"dynamic:lease", project, env, dynamicPath(name), false}
                           : actor.envNeed("project:admin", project, env);
  auto r = do_(actor, "lease/" + std::string(id), need, [&](core::Tx& tx) -> Result<std::string> {
    auto row = tx.queryRow("SELECT revoked_at FROM leases WHERE id=?", {id});
    if (!row) return fail(row.error());
    if (!*row) return fail(ErrorKind::NotFound, "lease " + std::string(id));
    // Refused here so that a second request does not go to the database server for a user that is
    // already gone.
    if ((**row).integer(0) != 0) return fail(ErrorKind::AlreadyExists, "lease is already revoked");
    return std::string("revoke requested");
  });
  if (!r) return r;
  auto revoked = revokeLease(ctx.within(kRevokeLimit), id, actor.name, false);
  // A holder without project:admin gets a general message in place of the server's text. The lease
  // stays unrevoked with its next attempt recorded, which is what the promise of a retry rests on.
  if (!revoked && revoked.error().is(ErrorKind::ExternalFailure) &&
      !actor.can(actor.envNeed("project:admin", project, env)))
    return fail(externalFailure("revoking the database role failed; it will be retried"));
  return revoked;
}

// Loads the lease, talks to the database server with no transaction open, then records the result
// in a second transaction. `automatic` is true for the sweep and for the clean-up after a failed
// creation, and affects nothing but which failures are logged.
Result<void> Vault::revokeLease(const Context& ctx, std::string_view id, std::string_view by, bool automatic) {
  std::string username, adminURL, lastError;
  std::vector<std::string> revocation;
  int64_t attempts = 0;
  // Collects what goes wrong with the lease itself, also while loading it. Such an error does not
  // end the function early: it has to reach the last step, where it is counted and the next
  // attempt is set.
  std::optional<Error> failure;

  auto loaded = envelope().system([&](core::Tx& tx) -> Result<void> {
    auto row = tx.queryRow(
        "SELECT p.name, l.project_id, l.env, l.username, l.revocation, l.admin_secret, l.admin_path, l.attempts,"
        " l.last_error FROM leases l JOIN projects p ON p.id=l.project_id WHERE l.id=? AND l.revoked_at=0",
        {id});
    if (!row) return fail(row.error());
    // Also the answer for a lease that was revoked since the caller looked, because the query
    // takes unrevoked ones alone. Nothing is recorded in that case.
    if (!*row) return fail(ErrorKind::NotFound, "lease " + std::string(id) + " is not active");
    const db::Row& l = **row;
    username = l.text(3);
    attempts = l.integer(7);
    lastError = l.text(8);
    auto stmts = json::decode<std::vector<std::string>>(l.text(4));
    if (!stmts) {
      failure = Error::internal("stored revocation statements: " + stmts.error().message);
    } else {
      revocation = std::move(*stmts);
      // The admin secret is read afresh at each attempt, so once an administrator has corrected a
      // wrong URL the next retry uses the new one.
      auto key = projectKey(tx, l.text(0));
      if (!key) {
        failure = key.error();
      } else if (auto url = secretValue(tx, l.text(1), key->second, l.text(2), l.text(6), l.text(5)); !url) {
        failure = url.error();
      } else if (auto c = checkAdminDSN(*url); !c) {
        failure = c.error();
      } else {
        adminURL = std::move(*url);
      }
    }
    return {};
  });
  if (!loaded) return fail(loaded.error());

  if (!failure) {
    std::vector<std::vector<std::string>> batches;
    if (isMySQL(adminURL)) {
      const std::string account = mysqlAccount(username, "%");
      std::vector<std::string> batch;
      for (const auto& s : revocation) batch.push_back(render(s, account));
      batches.push_back(std::move(batch));
    } else {
      const std::string quoted = quoteIdent(username);
      std::string literal;
      // In pg_stat_activity the user name is compared as a string and not as an identifier, so it
      // is written as a literal with its single quotes doubled, unlike the quoted form above.
      for (const char c : username) literal += c == '\'' ? std::string("''") : std::string(1, c);
      // The login is barred before the sessions are ended; the other way round, a client could
      // reconnect between the two. The role is dropped last, when nobody is using it.
      batches.push_back({"ALTER ROLE " + quoted + " NOLOGIN"});
      batches.push_back({"SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = '" + literal + "'"});
      std::vector<std::string> batch;
      for (const auto& s : revocation) batch.push_back(render(s, quoted));
      batches.push_back(std::move(batch));
    }
    for (const auto& batch : batches) {
      const std::optional<SQLError> failed = runSQL(ctx, adminURL, batch);
      if (!failed) continue;
      // A role that no longer exists counts as success, and the remaining batches are skipped.
      // This is what lets an attempt be repeated when the role was dropped but the result was not
      // recorded, or when the role was never made.
      if (roleIsGone(*failed)) break;  // dropped already: the revocation is done
      failure = externalFailure("revoking the database role failed: " +
                                externalError(*failed, {adminURL, dsnPassword(adminURL)}));
      break;
    }
  }

  auto recorded = envelope().system([&](core::Tx& tx) -> Result<void> {
    // The wait for the next attempt is counted from here, after the server has answered or timed
    // out, and not from the start of the attempt.
    const int64_t now = unixNanos(tx.tick());
    Entry e{.actor = std::string(by), .action = "dynamic:revoke", .resource = "lease/" + std::string(id), .ip = ""};
    bool audit = true;
    if (!failure) {
      // A revocation failure is over once the user is gone; a failure to make
      // the user (no attempt yet) stays, so the lease list can show why.
      if (auto u = tx.exec("UPDATE leases SET revoked_at=?, last_error=CASE WHEN attempts>0 THEN '' ELSE last_error END"
                           " WHERE id=?",
                           {now, id});
          !u)
        return fail(u.error());
      e.outcome = "ok";
      e.detail = "user=" + username;
    } else {
      const std::string detail = safeDetail(*failure);
      // The count includes this attempt, so a lease with two failures behind it goes to 3 and
      // waits 4 minutes.
      const int64_t count = attempts + 1;
      if (auto u = tx.exec("UPDATE leases SET attempts=?, next_attempt=?, last_error=? WHERE id=?",
                           {count, now + revokeDelay(count), detail, id});
          !u)
        return fail(u.error());
      e.outcome = "error";
      e.detail = detail;
      // A repeated automatic attempt that fails with the same text is not logged again; otherwise
      // an unreachable server would add an entry every hour for each lease. A first failure, a
      // changed text and a request by a person are logged. The row itself is updated in either
      // case.
      audit = !(automatic && attempts > 0 && detail == lastError);
    }
    if (audit)
      if (auto a = tx.append(e); !a) return a;
    return {};
  });
  // When the outcome could not be recorded, that error is the one returned, even if the user was
  // dropped. The lease then still counts as active and is tried again.
  if (!recorded) return fail(recorded.error());
  if (failure) return fail(*failure);
  return {};
}

// One pass over the leases that are due. The ids are collected first and the transaction ends
// before any is revoked, since revokeLease runs transactions of its own around a slow call to
// another server.
RunCounts Vault::RevokeExpiredLeases(const Context& outer) {
  RunCounts counts;
  std::vector<std::string> due;
  auto listed = envelope().system([&](core::Tx& tx) -> Result<void> {
    const int64_t now = unixNanos(tx.tick());
    // A lease is due when it has expired and its waiting time after a failure is over. Leases not
    // tried yet have next_attempt 0 and sort first, so old ones that keep failing cannot crowd
    // them out of the batch of 50.
    auto rows = tx.query(
        "SELECT id FROM leases WHERE revoked_at=0 AND expires_at<=? AND next_attempt<=?"
        " ORDER BY next_attempt, expires_at LIMIT ?",
        {now, now, kSweepBatch});
    if (!rows) return fail(rows.error());
    for (const auto& row : *rows)
      if (!row.isNull(0)) due.push_back(row.text(0));
    return {};
  });
  // A failed listing gives zero counts and no error; the leases stay due and the next pass finds
  // them.
  if (!listed) return counts;
  const Context pass = outer.within(kSweepLimit);
  for (const std::string& id : due) {
    // Stopping early loses nothing: the leases not reached were not changed and are still due.
    if (pass.done()) break;
    // Each lease gets its own 15 seconds within the pass, so one silent server does not take the
    // time of the others. A lease that someone else revoked since the listing is no longer active
    // and counts as failed here.
    if (revokeLease(pass.within(kRevokeLimit), id, "system:leases", true)) {
      ++counts.succeeded;
    } else {
      ++counts.failed;
    }
  }
  return counts;
}

}  // namespace cv::vault
