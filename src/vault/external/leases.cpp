// Leases of dynamic secrets. The vault records a lease before the outside
// user exists (so nothing is created that the vault does not know about),
// creates the user after the envelope has committed, and on any failure
// expires the lease at once and revokes it. Revocation locks the user out,
// ends its sessions and drops it; a failure is retried 1, 2, 4, ... 60
// minutes later, indefinitely.
#include "vault/external/leases.h"

#include <algorithm>
#include <ctime>
#include <optional>

#include <fmt/format.h>

#include "common/failure_text.h"
#include "common/text.h"
#include "crypto/crypto.h"
#include "db/database.h"
#include "vault/core/envelope.h"
#include "vault/core/ids.h"
#include "vault/core/keys.h"
#include "vault/core/store.h"
#include "vault/external/dynamic.h"
#include "vault/external/mysql.h"
#include "vault/external/statements.h"
#include "vault/external/targets.h"
#include "vault/secrets/versions.h"

namespace cv::vault {
namespace {

// Bounds the outside work of one revocation, whether it was asked for, comes from the sweep, or
// cleans up after a user that could not be made.
constexpr std::chrono::seconds kRevokeLimit{15};
// At 15 seconds each, four revocations that time out use up a whole pass; the leases left over
// stay due for a later one.
constexpr std::chrono::seconds kSweepLimit{60};
constexpr int kSweepBatch = 50;
// How long a lease whose user could not be made stays in the lease list.
constexpr Duration kFailedShown = hours(24);

// Every "{{name}}" replaced by the quoted user.
std::string render(std::string_view statement, std::string_view quoted) {
  // The search goes on behind the placeholder in the statement, so the inserted text is not itself
  // searched. For the user 'cv_app_x'@'%', "DROP USER IF EXISTS {{name}}" becomes "DROP USER IF
  // EXISTS 'cv_app_x'@'%'"; a statement without the placeholder comes back unchanged.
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
std::string pgTimestamp(Instant t) {
  // The fraction of a second is dropped, so 13:45:00.9 becomes 13:45:00 and the role's password
  // may end up to a second before the lease does. gmtime_r gives UTC, which the fixed "+00"
  // states, so the server's own time zone does not matter.
  const auto secs = static_cast<std::time_t>(std::chrono::duration_cast<seconds>(t.time_since_epoch()).count());
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S+00", &tm);
  return buf;
}

// Used when the recipe has no revocation statements. The order matters on PostgreSQL: a role that
// still owns objects or holds privileges cannot be dropped, so DROP OWNED has to come first.
std::vector<std::string> defaultRevocation(bool mysql) {
  if (mysql) return {"DROP USER IF EXISTS {{name}}"};
  return {"DROP OWNED BY {{name}}", "DROP ROLE IF EXISTS {{name}}"};
}

// The creation of the user, carrying the password only in the form the
// server stores (`stored`), and the recipe's grants to it.
std::vector<std::string> creationStatements(const DynamicConfig& config, std::string_view username, bool mysql,
                                            std::string_view stored, Instant expires) {
  // The host "%" must be the same here and in revocationBatches, since MySQL takes user and host
  // together as the account; another host there would name a different account.
  const std::string quoted = mysql ? mysqlAccount(username, "%") : quoteIdent(username);
  std::vector<std::string> statements;
  if (mysql) {
    // `stored` goes between the quotes as it is, so it must not contain a quote itself;
    // mysqlPasswordHash gives only a star and hex digits.
    statements.push_back(fmt::format("CREATE USER {} IDENTIFIED WITH mysql_native_password AS '{}'", quoted, stored));
  } else {
    // VALID UNTIL ends password logins at expiry even if the revocation is late, but it does not
    // end sessions already open. The MySQL statement carries no such limit, so there the expiry
    // rests on the revocation alone.
    statements.push_back(fmt::format("CREATE ROLE {} WITH LOGIN PASSWORD '{}' VALID UNTIL '{}'", quoted, stored,
                                     pgTimestamp(expires)));
  }
  // The grants name the user, so they have to follow its creation, and they keep the recipe's
  // order.
  for (const std::string& grant : config.grants) statements.push_back(render(grant, quoted));
  return statements;
}

// Refuses a lease past the most that a recipe may have live at once.
Result<void> checkLiveLeases(core::Tx& tx, std::string_view projectID, std::string_view env, std::string_view name,
                             Instant now) {
  // An expired lease still waiting for its revocation does not count, nor does one whose user
  // could not be made, as recordCreationFailure expires it. The count goes by recipe name, so
  // leases of a removed recipe count against a new one of the same name.
  auto live = tx.queryRow(
      "SELECT COUNT(*) FROM leases WHERE project_id=? AND env=? AND config_name=? AND revoked_at=0 AND expires_at>?",
      {projectID, env, name, now});
  if (!live) return fail(live.error());
  // With 99 live leases the new one passes and becomes the hundredth; with 100 it is refused.
  if (*live && (**live).integer(0) >= kMaxLiveLeases)
    return fail(ErrorKind::AlreadyExists,
                fmt::format("dynamic secret {} has {} live leases, the most allowed; revoke some or wait for them "
                            "to expire",
                            name, kMaxLiveLeases));
  return {};
}

// What a revocation needs of its lease, read under the lock, and why it
// could not run or failed.
struct Revocation {
  std::string username;
  std::string adminURL;
  // The text the attempt before stored, compared with the new one to keep repeats out of the audit
  // log.
  std::string lastError;
  std::vector<std::string> statements;
  // Failed attempts before this one.
  int64_t attempts = 0;
  // Set by loadRevocation or, if that left it empty, by dropOutside. Empty when it reaches
  // recordRevocation, it means the user is gone and the lease can be closed.
  std::optional<Error> failure;
};

// Loads an active lease; what keeps it from being revoked (stored
// statements that do not read, an admin secret gone or refused) becomes the
// revocation's failure, recorded like a failed attempt.
Result<void> loadRevocation(core::Tx& tx, core::Keys& keys, const Targets& targets, std::string_view id,
                            Revocation& rev) {
  // Only an unrevoked lease is found, so a second revocation that loads after the first was
  // recorded ends with NotFound and touches nothing outside.
  auto row = tx.queryRow(
      "SELECT p.name, l.project_id, l.env, l.username, l.revocation, l.admin_secret, l.admin_path, l.attempts,"
      " l.last_error FROM leases l JOIN projects p ON p.id=l.project_id WHERE l.id=? AND l.revoked_at=0",
      {id});
  if (!row) return fail(row.error());
  if (!*row) return fail(ErrorKind::NotFound, "lease " + std::string(id) + " is not active");
  const db::Row& l = **row;
  // These three are filled before the first step that can fail, because recordRevocation needs
  // them for a failed attempt too.
  rev.username = l.text(3);
  rev.attempts = l.integer(7);
  rev.lastError = l.text(8);
  auto statements = json::decode<std::vector<std::string>>(l.text(4));
  // From here on a problem goes into rev.failure and the function still succeeds, so the attempt
  // is counted and the next one put off. A returned error would end revoke() with nothing
  // recorded, and the lease would stay due at the same time as before.
  if (!statements) {
    rev.failure = Error::internal("stored revocation statements: " + statements.error().message);
    return {};
  }
  rev.statements = std::move(*statements);
  auto key = keys.projectKey(tx, l.text(0));
  if (!key) {
    rev.failure = key.error();
    return {};
  }
  // The lease holds only the place of the admin secret, so the value is read at every attempt and
  // an attempt can succeed after the secret was changed.
  auto url = newestValue(tx, l.text(1), key->second, Ref{{}, l.text(2), l.text(6), l.text(5)});
  if (!url) {
    rev.failure = url.error();
  } else if (auto c = targets.checkAdminDSN(*url); !c) {
    rev.failure = c.error();
  } else {
    rev.adminURL = std::move(*url);
  }
  return {};
}

// The batches that lock the user out, end its sessions and drop it: on
// MySQL the revocation statements alone.
std::vector<std::vector<std::string>> revocationBatches(const Revocation& rev) {
  // dropOutside runs the batches in order and stops at the first failure, so a drop that fails
  // comes after the login was taken away and the sessions were ended. The URL decides between the
  // two servers, so it must have been loaded.
  std::vector<std::vector<std::string>> batches;
  if (isMySQL(rev.adminURL)) {
    const std::string account = mysqlAccount(rev.username, "%");
    std::vector<std::string> batch;
    for (const auto& s : rev.statements) batch.push_back(render(s, account));
    batches.push_back(std::move(batch));
    return batches;
  }
  const std::string quoted = quoteIdent(rev.username);
  std::string literal;
  // pg_stat_activity is searched by the name as a string, not as an identifier, so the quoting
  // differs from `quoted`: a quote inside is doubled, and o'k becomes 'o''k'.
  for (const char c : rev.username) literal += c == '\'' ? std::string("''") : std::string(1, c);
  // The login goes before the sessions end; the other way round, a client could connect again
  // between the two steps.
  batches.push_back({"ALTER ROLE " + quoted + " NOLOGIN"});
  batches.push_back({"SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = '" + literal + "'"});
  std::vector<std::string> batch;
  for (const auto& s : rev.statements) batch.push_back(render(s, quoted));
  batches.push_back(std::move(batch));
  return batches;
}

// Runs the batches on the outside server (without the lock); a user that
// is gone already counts as revoked.
std::optional<Error> dropOutside(const Targets& targets, const Context& ctx, const Revocation& rev) {
  for (const auto& batch : revocationBatches(rev)) {
    const std::optional<SQLError> failed = targets.run(ctx, rev.adminURL, batch);
    if (!failed) continue;
    // The remaining batches are skipped, as there is nothing left for them to act on. This also
    // lets an attempt succeed when an earlier one dropped the role but its outcome was not
    // recorded.
    if (roleIsGone(*failed)) return std::nullopt;
    return externalFailure("revoking the database role failed: " +
                           externalError(*failed, {rev.adminURL, dsnPassword(rev.adminURL)}));
  }
  return std::nullopt;
}

// The outcome on the lease and in the audit log: revoked, or the attempt
// counted and the next one scheduled.
Result<void> recordRevocation(core::Tx& tx, std::string_view id, std::string_view by, bool automatic,
                              const Revocation& rev) {
  const Instant now = tx.tick();
  Entry e{.actor = std::string(by), .action = "dynamic:revoke", .resource = "lease/" + std::string(id), .ip = ""};
  bool audit = true;
  if (!rev.failure) {
    // A revocation failure is over once the user is gone; a failure to make
    // the user (no attempt yet) stays, so the lease list can show why.
    if (auto u = tx.exec("UPDATE leases SET revoked_at=?, last_error=CASE WHEN attempts>0 THEN '' ELSE last_error END"
                         " WHERE id=?",
                         {now, id});
        !u)
      return fail(u.error());
    e.outcome = "ok";
    e.detail = "user=" + rev.username;
  } else {
    // The same text becomes the lease's last error, the audit detail and the value compared with
    // the attempt before, so an unchanged failure compares equal.
    const std::string detail = safeDetail(*rev.failure);
    // The first failure makes the count 1 and puts the next attempt a minute away; the fifth puts
    // it 16 minutes away.
    const int64_t count = rev.attempts + 1;
    if (auto u = tx.exec("UPDATE leases SET attempts=?, next_attempt=?, last_error=? WHERE id=?",
                         {count, now + revokeDelay(count), detail, id});
        !u)
      return fail(u.error());
    e.outcome = "error";
    e.detail = detail;
    // Only a repeat is left out: an automatic attempt, not the first, with the same text as the
    // one before. The count and the next attempt are stored even then. A failed revocation by
    // request gets its entry each time.
    audit = !(automatic && rev.attempts > 0 && detail == rev.lastError);
  }
  if (audit)
    if (auto a = tx.append(e); !a) return a;
  return {};
}

}  // namespace

// Gives 1, 2, 4, 8, 16 and 32 minutes for 1 to 6 failures; the seventh would reach 64 and is held
// to 60. The loop stops once the delay has reached an hour, so a large count cannot overflow it.
// Zero failures give 1 minute.
Duration revokeDelay(int64_t failures) {
  Duration delay = minutes(1);
  for (int64_t i = 1; i < failures && delay < hours(1); ++i) delay *= 2;
  return std::min<Duration>(delay, hours(1));
}

// The hex digits keep the users of one recipe apart, and also those of recipes such as "a-b" and
// "a_b", whose names turn into the same text. `hex12` must be 12 bytes long, since the cut counts
// on the last 13 being "_" and the digits.
std::string leaseUsername(std::string_view dynamicName, std::string_view hex12, bool mysql) {
  std::string name = "cv_";
  for (const char c : dynamicName) name += c == '-' ? '_' : c;
  name += '_';
  name += hex12;
  // The head and the 13 bytes of the tail add up to the limit: 50 + 13 = 63, the longest
  // PostgreSQL identifier, and 19 + 13 = 32, the longest MySQL user name. A recipe name of 60
  // bytes gives 76 in all, of which the first 50 and the last 13 stay.
  auto cut = [&](std::size_t limit, std::size_t head) {
    if (name.size() > limit) name = name.substr(0, head) + name.substr(name.size() - 13);
  };
  cut(63, 50);
  if (mysql) cut(32, 19);
  return name;
}

// The transaction checks and records the lease and leaves adminURL and statements behind for the
// step outside, which runs only after it has succeeded. The password enters the answer only when
// every statement has run.
Result<Lease> Leases::NewLease(const Actor& actor, const Context& ctx, std::string_view project, std::string_view env,
                               Duration ttl, std::string_view name) {
  const std::string leaseID = newID("lease");
  const std::string password = randomString(40);
  // The statements carry the password only in the form the server stores.
  auto verifier = pgPasswordVerifier(password);
  if (!verifier) return fail(verifier.error());
  // Both stored forms are made in advance, because the kind of server is known only once the admin
  // URL has been read inside the transaction.
  const std::string mysqlHash = mysqlPasswordHash(password);
  // Six random bytes make the 12 hex digits leaseUsername expects.
  const std::string hex = toHex(crypto::RandomBytes(6));
  std::string adminURL;
  std::vector<std::string> statements;
  Lease lease{.id = leaseID, .identity = actor.name, .name = std::string(name)};
  const std::string resource = dynamicResource(project, env, name);

  const Need need{"dynamic:lease", std::string(project), std::string(env), dynamicPath(name), false};
  auto r = envelope_.run(actor, resource, need, [&](core::Tx& tx) -> Result<std::string> {
    auto key = keys_.projectKey(tx, project);
    if (!key) return fail(key.error());
    const std::string& projectID = key->first;
    auto recipe = recipes_.recipe(tx, projectID, env, name);
    if (!recipe) return fail(recipe.error());
    const DynamicConfig& config = recipe->config;
    auto limits = lifetimes(config);
    if (!limits) return fail(limits.error());
    // A lifetime out of range is refused, not shortened: with the default limits, 25 hours fails
    // and zero gives 1 hour.
    const Duration lifetime = ttl == Duration::zero() ? limits->defaultTTL : ttl;
    if (lifetime < minutes(1) || lifetime > limits->maxTTL)
      return fail(ErrorKind::InvalidRequest,
                  "lease lifetime must be between 1m and " + formatDuration(nanos(limits->maxTTL)));
    // The filled-in path is also what the lease stores, so its revocation finds the secret without
    // the recipe.
    const std::string adminPath = config.adminPath.empty() ? "/" : config.adminPath;
    auto url = newestValue(tx, projectID, key->second, Ref{{}, std::string(env), adminPath, config.adminSecret});
    if (!url) return fail(url.error());
    adminURL = std::move(*url);
    // Checked before the insert, so a refused URL leaves no lease behind.
    if (auto c = targets_.checkAdminDSN(adminURL); !c) return fail(c.error());
    // One reading of the clock serves the live count, the expiry and the creation time.
    const Instant now = tx.tick();
    if (auto c = checkLiveLeases(tx, projectID, env, name, now); !c) return fail(c.error());
    const Instant expires = now + lifetime;
    const bool mysql = isMySQL(adminURL);
    lease.expiresAt = unixNanos(expires);
    lease.username = leaseUsername(name, hex, mysql);
    statements = creationStatements(config, lease.username, mysql, mysql ? mysqlHash : *verifier, expires);
    // The default is settled now and stored with its placeholder; revocationBatches puts the user
    // in when it runs.
    const std::vector<std::string> revocation =
        config.revocation.empty() ? defaultRevocation(mysql) : config.revocation;
    // With attempts and next_attempt at 0, the lease is due for the sweep as soon as it has
    // expired.
    if (auto ins = tx.exec("INSERT INTO leases (id, config_id, project_id, env, config_name, username, identity,"
                           " expires_at, revoked_at, last_error, revocation, admin_secret, admin_path, created_at,"
                           " attempts, next_attempt) VALUES (?,?,?,?,?,?,?,?,0,'',?,?,?,?,0,0)",
                           {leaseID, recipe->id, projectID, env, name, lease.username, actor.name, expires,
                            json::encode(revocation), config.adminSecret, adminPath, now});
        !ins)
      return fail(ins.error());
    return fmt::format("lease={} user={} ttl={}", leaseID, lease.username, formatDuration(nanos(lifetime)));
  });
  if (!r) return fail(r.error());

  // Should the process stop from here on, the lease is already recorded, and the sweep revokes it
  // after its expiry whether or not the user was made.
  const std::optional<SQLError> failed = targets_.run(ctx, adminURL, statements);
  if (!failed) {
    lease.password = password;
    return lease;
  }
  const std::string text = "creating the database role failed: " +
                           externalError(*failed, {adminURL, dsnPassword(adminURL), password, *verifier, mysqlHash});
  // This comes before the revocation: recordRevocation keeps the last error while no attempt has
  // failed, and the early expiry lets the sweep take over if the revocation fails. The revocation
  // gets a context of its own, as the caller's may have run out by now.
  recordCreationFailure(actor, resource, leaseID, text);
  (void)revoke(Context{}.within(kRevokeLimit), leaseID, "system:leases", true);
  // The server's own message goes only to project administrators; others get a general one.
  if (actor.can(actor.envNeed("project:admin", project, env))) return fail(externalFailure(text));
  return fail(externalFailure(
      "creating the database role failed; a project administrator can see why in the lease list or the audit log"));
}

// The result is dropped, so a failure to record does not keep NewLease from revoking the lease.
void Leases::recordCreationFailure(const Actor& actor, std::string_view resource, std::string_view leaseID,
                                   const std::string& text) {
  (void)envelope_.system([&](core::Tx& tx) -> Result<void> {
    const Instant now = tx.tick();
    Entry e{.actor = actor.name,
            .action = "dynamic:lease",
            .resource = std::string(resource),
            .ip = actor.ip,
            .outcome = "error",
            .detail = cleanText("lease=" + std::string(leaseID) + " " + text, 300)};
    // The new expiry both frees the lease's place among the live ones and makes it due for the
    // sweep.
    if (auto u = tx.exec("UPDATE leases SET expires_at=?, last_error=? WHERE id=?", {now, text, leaseID}); !u)
      return fail(u.error());
    return tx.append(e);
  });
}

Result<std::vector<Lease>> Leases::ListLeases(const Actor& actor, std::string_view project, std::string_view env,
                                              bool all) {
  std::vector<Lease> list;
  auto r = envelope_.run(
      actor, fmt::format("{}/{}/lease", project, env), actor.envNeed("project:admin", project, env),
      [&](core::Tx& tx) -> Result<std::string> {
        list.clear();
        auto key = keys_.projectKey(tx, project);
        if (!key) return fail(key.error());
        // A revoked lease keeps a last error only when its user could not
        // be made (see recordRevocation).
        const Instant since = all ? Instant{} : tx.tick() - kFailedShown;
        // The day is counted from the revocation, not the creation: a failed lease revoked 2 hours
        // ago is listed, one revoked 25 hours ago only with `all`. An expired lease that is not
        // yet revoked is still listed. The id settles the order of equal expiries.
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

Result<void> Leases::RevokeLease(const Actor& actor, const Context& ctx, std::string_view id) {
  // The scope, read on the read pool: the operation reads the lease again
  // in its own transaction.
  std::string project, env, identity, name;
  if (store_.closed()) return fail(Error::internal("the vault is closed"));
  (void)store_.read([&](db::Executor& q) -> Result<void> {
    auto row = q.queryRow(
        "SELECT p.name, l.env, l.identity, l.config_name FROM leases l JOIN projects p ON p.id=l.project_id"
        " WHERE l.id=?",
        {id});
    // An unknown id or a failed read leaves all four strings empty; the need then falls to
    // "project:admin" with an empty project and environment.
    if (row && *row) {
      project = (**row).text(0);
      env = (**row).text(1);
      identity = (**row).text(2);
      name = (**row).text(3);
    }
    return {};
  });
  // The test for an empty identity keeps an actor without a name from matching a lease that was
  // not found.
  const bool holder = !identity.empty() && identity == actor.name;
  const Need need = holder ? Need{"dynamic:lease", project, env, dynamicPath(name), false}
                           : actor.envNeed("project:admin", project, env);
  // This operation changes nothing on the lease; it settles permission and state, and revoke()
  // does the work afterwards in transactions of its own.
  auto r = envelope_.run(actor, "lease/" + std::string(id), need, [&](core::Tx& tx) -> Result<std::string> {
    auto row = tx.queryRow("SELECT revoked_at FROM leases WHERE id=?", {id});
    if (!row) return fail(row.error());
    if (!*row) return fail(ErrorKind::NotFound, "lease " + std::string(id));
    if ((**row).integer(0) != 0) return fail(ErrorKind::AlreadyExists, "lease is already revoked");
    return std::string("revoke requested");
  });
  if (!r) return r;
  auto revoked = revoke(ctx.within(kRevokeLimit), id, actor.name, false);
  // A holder who is no administrator gets a general message instead of the server's text; failures
  // of another kind pass unchanged.
  if (!revoked && revoked.error().is(ErrorKind::ExternalFailure) &&
      !actor.can(actor.envNeed("project:admin", project, env)))
    return fail(externalFailure("revoking the database role failed; it will be retried"));
  return revoked;
}

// Loads in one transaction, works outside with none open, and records in a second, so a slow
// server does not hold up the vault. If the second one fails after the drop, the lease stays
// active and a later attempt finds the user gone.
Result<void> Leases::revoke(const Context& ctx, std::string_view id, std::string_view by, bool automatic) {
  Revocation rev;
  auto loaded = envelope_.system([&](core::Tx& tx) { return loadRevocation(tx, keys_, targets_, id, rev); });
  if (!loaded) return fail(loaded.error());
  // A failed load may have left no admin URL, so nothing is run outside and the failure goes
  // straight to the record.
  if (!rev.failure) rev.failure = dropOutside(targets_, ctx, rev);
  auto recorded = envelope_.system([&](core::Tx& tx) { return recordRevocation(tx, id, by, automatic, rev); });
  if (!recorded) return fail(recorded.error());
  // The failure is returned only after it has been recorded.
  if (rev.failure) return fail(*rev.failure);
  return {};
}

RunCounts Leases::RevokeExpiredLeases(const Context& outer) {
  RunCounts counts;
  std::vector<std::string> due;
  auto listed = envelope_.system([&](core::Tx& tx) -> Result<void> {
    const Instant now = tx.tick();
    // Leases never tried have next_attempt 0 and so come before those being retried; a group of
    // leases that keep failing cannot crowd them out of the batch.
    auto rows = tx.query(
        "SELECT id FROM leases WHERE revoked_at=0 AND expires_at<=? AND next_attempt<=?"
        " ORDER BY next_attempt, expires_at LIMIT ?",
        {now, now, kSweepBatch});
    if (!rows) return fail(rows.error());
    for (const auto& row : *rows)
      if (!row.isNull(0)) due.push_back(row.text(0));
    return {};
  });
  if (!listed) return counts;
  const Context pass = outer.within(kSweepLimit);
  for (const std::string& id : due) {
    // Leases not reached count neither as succeeded nor as failed.
    if (pass.done()) break;
    // The limits nest: 50 seconds into the pass, a revocation has 10 seconds left, not 15. A lease
    // revoked by request since the listing gives NotFound and counts as failed.
    if (revoke(pass.within(kRevokeLimit), id, "system:leases", true)) {
      ++counts.succeeded;
    } else {
      ++counts.failed;
    }
  }
  return counts;
}

}  // namespace cv::vault
