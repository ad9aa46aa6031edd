/*
 * Carries out the project, environment and secret operations, each as one body handed to
 * envelope_.run with a resource and a need. Input is checked before the run. Inside it, work on an
 * existing project starts from keys_.projectKey, whose id and key the reads and writes of
 * versions.h take. A body returns a short text to the envelope and passes its real result out
 * through a variable captured by reference, which is returned only once the run has succeeded.
 */
#include "vault/secrets/secrets.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/text.h"
#include "crypto/crypto.h"
#include "db/database.h"
#include "vault/core/envelope.h"
#include "vault/core/ids.h"
#include "vault/core/keys.h"
#include "vault/secrets/gate.h"

namespace cv::vault {
namespace {

constexpr std::array<std::string_view, 3> kDefaultEnvs = {"dev", "staging", "prod"};

// The view borrows the bytes of b, so it must not outlive that buffer.
std::string_view asView(const SecretBytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Must agree with the order in which stateAt sorts its rows, by path and then name, because the
// merged walk in Rollback steps through two such lists with it.
bool byteLess(const SecretRow& a, const SecretRow& b) { return std::tie(a.path, a.name) < std::tie(b.path, b.name); }

}  // namespace

// ---- projects and environments -------------------------------------------

Result<Project> Secrets::CreateProject(const Actor& actor, std::string_view name, std::vector<std::string> envs) {
  // Names are checked before a key is made or a transaction opened, so a bad name costs nothing
  // and leaves nothing behind.
  if (auto r = validName("project", name); !r) return fail(r.error());
  if (envs.empty()) envs.assign(kDefaultEnvs.begin(), kDefaultEnvs.end());
  for (const auto& env : envs)
    if (auto r = validName("environment", env); !r) return fail(r.error());

  // The id comes first because the project key is sealed together with it. Only the wrapped form
  // is stored in the row.
  const std::string id = newID("proj");
  const SecretBytes key = crypto::NewKey();
  auto wrapped = keys_.sealProjectKey(id, key);
  if (!wrapped) return fail(wrapped.error());

  const std::string resource = "project/" + std::string(name);
  auto r = envelope_.run(actor, resource, Need::unscoped("project:create"), [&](core::Tx& tx) -> Result<std::string> {
    if (auto ins = tx.exec("INSERT INTO projects (id, name, wrapped_key, created_at) VALUES (?,?,?,?)",
                           {id, name, *wrapped, tx.tick()});
        !ins) {
      // The database's uniqueness check decides whether the project exists, so there is no
      // separate look beforehand that a concurrent creation could slip past.
      if (db::isUniqueViolation(ins.error())) return fail(ErrorKind::AlreadyExists, "project " + std::string(name));
      return fail(ins.error());
    }
    // A name repeated in the request is no error: for dev, dev the second insert does nothing and
    // one row remains.
    for (const auto& env : envs)
      if (auto ins = tx.exec("INSERT INTO environments VALUES (?,?) ON CONFLICT DO NOTHING", {id, env}); !ins)
        return fail(ins.error());
    return fmt::format("create envs={}", fmt::join(envs, ","));
  });
  if (!r) return fail(r.error());
  // envs is moved only here, because the body reads it for both the inserts and the returned text.
  return Project{std::string(name), std::move(envs)};
}

// The project is resolved by projectKey inside the run, which gives the id that the new row needs.
// Unlike the inserts in CreateProject, this one has no conflict clause, so a duplicate name raises
// a unique violation and is reported as AlreadyExists.
Result<void> Secrets::AddEnvironment(const Actor& actor, std::string_view project, std::string_view env) {
  if (auto r = validName("environment", env); !r) return fail(r.error());
  const std::string resource = "project/" + std::string(project) + "/env/" + std::string(env);
  return envelope_.run(actor, resource, actor.envNeed("project:admin", project, env),
                       [&](core::Tx& tx) -> Result<std::string> {
                         auto key = keys_.projectKey(tx, project);
                         if (!key) return fail(key.error());
                         if (auto ins = tx.exec("INSERT INTO environments (project_id, name) VALUES (?,?)",
                                                {key->first, env});
                             !ins) {
                           if (db::isUniqueViolation(ins.error()))
                             return fail(ErrorKind::AlreadyExists, "environment " + std::string(env));
                           return fail(ins.error());
                         }
                         return std::string("add");
                       });
}

Result<std::vector<Project>> Secrets::ListProjects(const Actor& actor) {
  std::vector<Project> projects;
  auto r = envelope_.run(actor, "project", Need::unscoped("project:read"), [&](core::Tx& tx) -> Result<std::string> {
    // Starting from empty keeps the list right even if the body is run more than once; the other
    // lists and the rollback count are reset for the same reason.
    projects.clear();
    // The left join keeps a project without environments, as a single row whose second column is
    // null.
    auto rows = tx.query(
        "SELECT p.name, e.name FROM projects p LEFT JOIN environments e ON e.project_id=p.id"
        " ORDER BY p.name, e.name");
    if (!rows) return fail(rows.error());
    // Byte order on every store, whatever collation the server was set up with.
    const auto less = [](const db::Row& a, const db::Row& b) {
      // Grouping below needs the rows of one project side by side and compares only with the last
      // project added, so the order is by project name first.
      return std::pair(a[0].bytes(), a[1].bytes()) < std::pair(b[0].bytes(), b[1].bytes());
    };
    if (!std::is_sorted(rows->begin(), rows->end(), less)) std::sort(rows->begin(), rows->end(), less);
    for (const auto& row : *rows) {
      const std::string_view name = row[0].bytes();
      // The run itself asks only for an unscoped need, so the right to read is tested here for the
      // project of each row, and rows of other projects are dropped.
      if (!actor.can("project:read", name, "", "", false)) continue;
      // A new entry starts when the name changes: rows (a, dev), (a, prod), (b, null) give a with
      // two environments and b with none.
      if (projects.empty() || projects.back().name != name) projects.push_back(Project{std::string(name), {}});
      if (row.isNull(1)) continue;
      auto& envs = projects.back().environments;
      if (!envs) envs.emplace();
      envs->push_back(row.text(1));
    }
    return std::string("list");
  });
  if (!r) return fail(r.error());
  return projects;
}

// ---- secrets -----------------------------------------------------------------

// The project key, the environment, the gate and the newest version, with
// the reads after the project key folded into one statement (writeState);
// the policies themselves are read only where the environment has any. The
// insert is queued: on PostgreSQL it travels with the audit entry and the
// commit.
Result<int64_t> Secrets::SetSecret(const Actor& actor, Ref ref, std::string_view value) {
  // Cleaning comes before resource() and need(), so that the audit, the access check and the
  // stored row agree on one path: "/app/" becomes "/app". The Ref is a copy, so the caller's own
  // stays as it was.
  if (auto r = ref.clean(true); !r) return fail(r.error());
  if (value.size() > kMaxValueSize) return fail(ErrorKind::InvalidRequest, "value is larger than 1 MiB");
  int64_t version = 0;
  auto r = envelope_.run(actor, ref.resource(), ref.need("secrets:write"), [&](core::Tx& tx) -> Result<std::string> {
    auto key = keys_.projectKey(tx, ref.project);
    if (!key) return fail(key.error());
    const auto& [projectID, projectKey] = *key;
    auto state = writeState(tx, projectID, ref);
    if (!state) return fail(state.error());
    // writeState reports a missing environment as a flag and not as an error, so it has to be
    // tested before anything is written.
    if (!state->envExists) return fail(ErrorKind::NotFound, "environment " + ref.env);
    if (state->hasPolicies)
      if (auto c = requireNoPolicy(tx, projectID, ref.env, ref.path); !c) return fail(c.error());
    // Numbers continue across tombstones: after a deletion at version 4 the next value is version
    // 5. The number must be settled before insertVersion, which binds it into the sealed value
    // through secretAAD.
    version = state->newest.version + 1;
    if (auto w = insertVersion(tx, projectID, projectKey, value, ref, actor.name, version, true); !w)
      return fail(w.error());
    return fmt::format("version={}", version);
  });
  if (!r) return fail(r.error());
  return version;
}

// The project key, the gate, the newest version, then a tombstone; the reads
// folded as in SetSecret.
Result<void> Secrets::DeleteSecret(const Actor& actor, Ref ref) {
  if (auto r = ref.clean(true); !r) return fail(r.error());
  return envelope_.run(actor, ref.resource(), ref.need("secrets:delete"), [&](core::Tx& tx) -> Result<std::string> {
    auto key = keys_.projectKey(tx, ref.project);
    if (!key) return fail(key.error());
    const auto& [projectID, projectKey] = *key;
    auto state = writeState(tx, projectID, ref);
    if (!state) return fail(state.error());
    // The gate comes before the existence check, so a guarded path answers NeedsApproval even when
    // the secret is absent. envExists is not consulted; with nothing stored the answer is NotFound
    // for the secret.
    if (state->hasPolicies)
      if (auto c = requireNoPolicy(tx, projectID, ref.env, ref.path); !c) return fail(c.error());
    // A newest version that is already a tombstone counts as missing, so repeated deletions do not
    // pile up versions.
    if (state->newest.version == 0 || state->newest.deleted)
      return fail(ErrorKind::NotFound, "secret " + ref.name);
    const int64_t version = state->newest.version + 1;
    // The absent value makes insertVersion store no ciphertext and set the deleted flag; older
    // versions stay in place for history and rollback.
    if (auto w = insertVersion(tx, projectID, projectKey, std::nullopt, ref, actor.name, version, true); !w)
      return fail(w.error());
    return fmt::format("deleted at version={}", version);
  });
}

Result<Secret> Secrets::GetSecret(const Actor& actor, Ref ref, int64_t version, std::optional<Instant> asOf) {
  if (auto r = ref.clean(true); !r) return fail(r.error());
  Secret secret;
  auto r = envelope_.run(actor, ref.resource(), ref.need("secrets:read"), [&](core::Tx& tx) -> Result<std::string> {
    auto key = keys_.projectKey(tx, ref.project);
    if (!key) return fail(key.error());
    // A tombstone is NotFound and never falls back to an older value. With version 1 created at
    // time 10 and a tombstone at 20, a read as of 15 gives version 1 and one as of 25 fails.
    auto found = readVersion(tx, key->first, key->second, ref, version, asOf);
    if (!found) return fail(found.error());
    secret = std::move(*found);
    return fmt::format("version={}", secret.version);
  });
  if (!r) return fail(r.error());
  return secret;
}

Result<std::vector<Secret>> Secrets::ListSecrets(const Actor& actor, Ref ref, bool withValues,
                                                 std::optional<Instant> asOf) {
  // The name is ignored by a listing, so only the path is checked. For the same reason the
  // resource is built by hand, since Ref::resource would append the name.
  if (auto r = ref.clean(false); !r) return fail(r.error());
  const std::string resource = ref.project + "/" + ref.env + ref.path;
  // Returning values takes the right to read secrets; names and metadata alone take only the right
  // to list.
  const Need need{withValues ? "secrets:read" : "secrets:list", ref.project, ref.env, ref.path, false};
  std::vector<Secret> secrets;
  auto r = envelope_.run(actor, resource, need, [&](core::Tx& tx) -> Result<std::string> {
    secrets.clear();
    auto key = keys_.projectKey(tx, ref.project);
    if (!key) return fail(key.error());
    const auto& [projectID, projectKey] = *key;
    // Without this check a mistyped environment would look like an empty folder.
    if (auto c = checkEnv(tx, projectID, ref.env); !c) return fail(c.error());
    // This loads the state of the whole environment, and the loop narrows it to one path. With no
    // time given, the end of time as upper bound lets in the newest versions.
    auto state = stateAt(tx, projectID, ref.env, asOf.value_or(kEndOfTime));
    if (!state) return fail(state.error());
    for (auto& row : *state) {
      // The path must be equal, so a listing of "/app" leaves out secrets in "/app/db".
      if (row.deleted || row.path != ref.path) continue;
      // Path and name are copied, not moved, because openValue still needs them in the row to
      // rebuild the data the value was sealed with. createdBy plays no part there and can be
      // moved.
      Secret s{.path = row.path,
               .name = row.name,
               .version = row.version,
               .value = {},
               .deleted = false,
               .createdAt = unixNanos(row.createdAt),
               .createdBy = std::move(row.createdBy)};
      if (withValues) {
        auto value = openValue(projectKey, projectID, ref.env, row);
        // One value that cannot be opened fails the whole listing, so no partial list is returned.
        if (!value) return fail(value.error());
        s.value = std::string(asView(*value));
      }
      secrets.push_back(std::move(s));
    }
    return fmt::format("count={} values={}", secrets.size(), withValues);
  });
  if (!r) return fail(r.error());
  return secrets;
}

Result<std::vector<Secret>> Secrets::History(const Actor& actor, Ref ref) {
  if (auto r = ref.clean(true); !r) return fail(r.error());
  std::vector<Secret> versions;
  auto r = envelope_.run(actor, ref.resource(), ref.need("secrets:history"), [&](core::Tx& tx) -> Result<std::string> {
    auto key = keys_.projectKey(tx, ref.project);
    if (!key) return fail(key.error());
    // Tombstones are part of the history, so a deleted secret can still be examined here although
    // GetSecret refuses it. Only a secret with no versions at all is NotFound.
    auto found = history(tx, key->first, ref);
    if (!found) return fail(found.error());
    versions = std::move(*found);
    return std::string("history");
  });
  if (!r) return fail(r.error());
  return versions;
}

// Any rule that grants listing somewhere in the environment lets the call
// in; each folder is then kept only where the actor may list it.
Result<std::vector<Folder>> Secrets::ListPaths(const Actor& actor, std::string_view project, std::string_view env,
                                               std::optional<Instant> asOf) {
  const std::string resource = std::string(project) + "/" + std::string(env);
  const Need need{"secrets:list", std::string(project), std::string(env), "", true};
  std::vector<Folder> folders;
  auto r = envelope_.run(actor, resource, need, [&](core::Tx& tx) -> Result<std::string> {
    folders.clear();
    auto key = keys_.projectKey(tx, project);
    if (!key) return fail(key.error());
    const std::string& projectID = key->first;
    if (auto c = checkEnv(tx, projectID, env); !c) return fail(c.error());
    auto found = pathsAt(tx, projectID, env, asOf.value_or(kEndOfTime));
    if (!found) return fail(found.error());
    // An actor who may list none of the folders gets an empty list, not an error. The count below
    // is taken after this filter, so it covers only what is returned.
    for (Folder& folder : *found)
      if (actor.can("secrets:list", project, env, folder.path, false)) folders.push_back(std::move(folder));
    return fmt::format("paths={}", folders.size());
  });
  if (!r) return fail(r.error());
  return folders;
}

Result<int64_t> Secrets::Rollback(const Actor& actor, std::string_view project, std::string_view env, Instant time) {
  // A default-constructed Instant is taken as a time left out, and is refused before the run
  // starts.
  if (time == Instant{}) return fail(ErrorKind::InvalidRequest, "rollback needs a time");
  const std::string resource = std::string(project) + "/" + std::string(env);
  const Need need{"secrets:rollback", std::string(project), std::string(env), "", false};
  int64_t changed = 0;
  auto r = envelope_.run(actor, resource, need, [&](core::Tx& tx) -> Result<std::string> {
    changed = 0;
    auto key = keys_.projectKey(tx, project);
    if (!key) return fail(key.error());
    const auto& [projectID, projectKey] = *key;
    if (auto c = checkEnv(tx, projectID, env); !c) return fail(c.error());
    // The empty path is covered by every policy, so a single one with a count above 0 blocks the
    // rollback, even if no secret under its pattern would change.
    if (auto c = requireNoPolicy(tx, projectID, env, ""); !c) return fail(c.error());
    if (time > tx.last()) return fail(ErrorKind::InvalidRequest, "rollback time is in the future");

    // The bound is inclusive: a version created exactly at the given time belongs to the past
    // state.
    auto past = stateAt(tx, projectID, env, time);
    if (!past) return fail(past.error());
    auto now = stateAt(tx, projectID, env, kEndOfTime);
    if (!now) return fail(now.error());
    // Both states are ordered by (path, name), and every secret of the past
    // is in the present: one merged walk pairs them. The present's version is
    // the newest, so each new version is the next number after it.
    auto then = past->begin();
    for (const auto& current : *now) {
      while (then != past->end() && byteLess(*then, current)) ++then;
      // The loop above stopped at the first past row not less than current, so if current is not
      // less than that row either, the two are the same secret. Otherwise the secret did not exist
      // yet at that time.
      const bool existed = then != past->end() && !byteLess(current, *then);
      // Versions are compared, not values: an equal number means nothing was written since. A
      // secret at version 2 then and 5 now gets a version 6 even if both values are the same.
      if (existed && then->version == current.version) continue;
      // The path and name come from stored rows, so the Ref is used without clean.
      const Ref ref{std::string(project), std::string(env), current.path, current.name};
      const int64_t next = current.version + 1;
      if (existed && !then->deleted) {
        // The old ciphertext cannot be copied into the new row, because its version is part of the
        // data it was sealed with. The value is opened under the old number and sealed again under
        // the next.
        auto value = openValue(projectKey, projectID, env, *then);
        if (!value) return fail(value.error());
        if (auto w = insertVersion(tx, projectID, projectKey, asView(*value), ref, actor.name, next); !w)
          return fail(w.error());
      } else {
        if (current.deleted) continue;  // absent or deleted then, and deleted now
        if (auto w = insertVersion(tx, projectID, projectKey, std::nullopt, ref, actor.name, next); !w)
          return fail(w.error());
      }
      // Reached only after a write, so untouched secrets and those deleted at both times are not
      // counted.
      ++changed;
    }
    return fmt::format("to={} changed={}", formatRFC3339Nano(unixNanos(time)), changed);
  });
  if (!r) return fail(r.error());
  return changed;
}

}  // namespace cv::vault
