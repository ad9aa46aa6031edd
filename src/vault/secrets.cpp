// Projects, environments and project keys; secret addresses; versioned
// secrets with as-of reads, history, deletion and rollback.
//
// A secret is never overwritten: every change appends a version, a deletion
// being a version without a value (a tombstone). Values are sealed under the
// project key with associated data naming the project id, environment, path,
// name and version, so a ciphertext moved to another row does not open.
#include "vault/secrets.h"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/text.h"
#include "crypto/crypto.h"
#include "db/database.h"
#include "vault/names.h"
#include "vault/vault.h"

namespace cv::vault {
namespace {

constexpr std::string_view kProjectKeyLabel = "cindervale/project-key/v1";
constexpr std::string_view kSecretLabel = "cindervale/secret/v1";
constexpr std::array<std::string_view, 3> kDefaultEnvs = {"dev", "staging", "prod"};
constexpr std::string_view kPathError = "path must look like /app/db";
constexpr std::string_view kNameError = "secret name must start with a letter or _ and use letters, digits, _ . -";

// The parts joined by single zero bytes.
Bytes joinWithZeros(std::initializer_list<std::string_view> parts) {
  std::size_t size = parts.size() - 1;
  for (std::string_view part : parts) size += part.size();
  Bytes out(size);
  auto at = out.begin();
  bool first = true;
  for (std::string_view part : parts) {
    if (!first) *at++ = 0;
    first = false;
    at = std::copy(part.begin(), part.end(), at);
  }
  return out;
}

// "cindervale/project-key/v1" \0 <project id>: binds a wrapped key to its row.
Bytes projectKeyLabel(std::string_view projectID) { return joinWithZeros({kProjectKeyLabel, projectID}); }

std::string secretDetail(std::string_view name) { return "secret " + std::string(name); }

Result<SecretBytes> openValue(ByteView key, std::string_view projectID, std::string_view env, std::string_view path,
                              std::string_view name, int64_t version, ByteView ciphertext) {
  return crypto::Open(key, ciphertext, secretAAD(projectID, env, path, name, version));
}

std::string asString(const SecretBytes& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }
std::string_view asView(const SecretBytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Columns: version, ciphertext, deleted, created_at, created_by; each read
// walks the primary key backwards from the newest version.
constexpr std::string_view kLatestVersion =
    "SELECT version, ciphertext, deleted, created_at, created_by FROM secrets"
    " WHERE project_id=? AND env=? AND path=? AND name=? ORDER BY version DESC LIMIT 1";
constexpr std::string_view kExactVersion =
    "SELECT version, ciphertext, deleted, created_at, created_by FROM secrets"
    " WHERE project_id=? AND env=? AND path=? AND name=? AND version=?";
constexpr std::string_view kVersionAsOf =
    "SELECT version, ciphertext, deleted, created_at, created_by FROM secrets"
    " WHERE project_id=? AND env=? AND path=? AND name=? AND created_at<=? ORDER BY version DESC LIMIT 1";

// What a direct write checks before it inserts, in one round trip of
// primary-key lookups: whether the environment exists, whether it has any
// approval policy, and the newest version of the secret with its deleted
// flag (NULL when there is none).
constexpr std::string_view kWriteState =
    "SELECT (SELECT COUNT(*) FROM environments WHERE project_id=? AND name=?),"
    " (SELECT COUNT(*) FROM approval_policies WHERE project_id=? AND env=?),"
    " (SELECT version FROM secrets WHERE project_id=? AND env=? AND path=? AND name=? ORDER BY version DESC LIMIT 1),"
    " (SELECT deleted FROM secrets WHERE project_id=? AND env=? AND path=? AND name=? ORDER BY version DESC LIMIT 1)";

// For each (path, name) of the environment, its greatest version created at
// or before the time, in one pass over the environment's versions up to that
// time (secrets_asof): the version with no later one in its group. A window
// over one table, not a grouped read joined back to its rows: PostgreSQL,
// before its statistics catch up with a freshly filled project, plans that
// join as a nested loop over the whole environment (seconds for a few
// thousand secrets), while this form has no join to misplan. The rows come
// in no particular order.
constexpr std::string_view kStateAt =
    "SELECT path, name, version, ciphertext, deleted, created_at, created_by FROM"
    " (SELECT path, name, version, ciphertext, deleted, created_at, created_by,"
    " LEAD(version) OVER (PARTITION BY path, name ORDER BY version) AS later"
    " FROM secrets WHERE project_id=? AND env=? AND created_at<=?) t WHERE later IS NULL";
// The same rows as those with no newer version up to the time. SQLite
// answers this form in about 0.6 of the time of the window above (each test
// is one primary-key probe); PostgreSQL plans it far worse, so it keeps the
// window.
constexpr std::string_view kStateAtNoNewer =
    "SELECT s.path, s.name, s.version, s.ciphertext, s.deleted, s.created_at, s.created_by FROM secrets s"
    " WHERE s.project_id=? AND s.env=? AND s.created_at<=? AND NOT EXISTS (SELECT 1 FROM secrets n"
    " WHERE n.project_id=s.project_id AND n.env=s.env AND n.path=s.path AND n.name=s.name"
    " AND n.version>s.version AND n.created_at<=?)";

// The live secrets per path of the environment's state at a time: the
// state's two forms above, without the ciphertexts, counted per path.
constexpr std::string_view kPathsAt =
    "SELECT path, COUNT(*) FROM"
    " (SELECT path, deleted, LEAD(version) OVER (PARTITION BY path, name ORDER BY version) AS later"
    " FROM secrets WHERE project_id=? AND env=? AND created_at<=?) t WHERE later IS NULL AND deleted=0"
    " GROUP BY path";
constexpr std::string_view kPathsAtNoNewer =
    "SELECT s.path, COUNT(*) FROM secrets s"
    " WHERE s.project_id=? AND s.env=? AND s.created_at<=? AND NOT EXISTS (SELECT 1 FROM secrets n"
    " WHERE n.project_id=s.project_id AND n.env=s.env AND n.path=s.path AND n.name=s.name"
    " AND n.version>s.version AND n.created_at<=?) AND s.deleted=0 GROUP BY s.path";

bool byteLess(const SecretRow& a, const SecretRow& b) {
  return std::tie(a.path, a.name) < std::tie(b.path, b.name);
}

// The project key from its wrapped form, which opens only under its own id.
Result<SecretBytes> unwrapProjectKey(ByteView root, std::string_view projectID, ByteView wrapped) {
  return crypto::Open(root, wrapped, projectKeyLabel(projectID));
}

struct WriteState {
  bool envExists = false;
  bool hasPolicies = false;
  int64_t newest = 0;  // 0 when the secret has no version yet
  bool newestDeleted = false;
};

Result<WriteState> writeState(db::Executor& tx, std::string_view projectID, const Ref& ref) {
  auto row = tx.queryRow(kWriteState, {projectID, ref.env, projectID, ref.env, projectID, ref.env, ref.path, ref.name,
                                       projectID, ref.env, ref.path, ref.name});
  if (!row) return fail(row.error());
  if (!*row) return fail(Error::internal("no row from a select without a table"));
  const db::Row& r = **row;
  return WriteState{.envExists = r.integer(0) > 0,
                    .hasPolicies = r.integer(1) > 0,
                    .newest = r.integer(2),
                    .newestDeleted = r.integer(3) != 0};
}

// Inserts the given version of the secret: sealed under the project key with
// the associated data of exactly that row, or a tombstone without a value.
// With `later` the insert is queued (db::Executor::queue) for an operation
// that reads nothing after it: its failure is then reported by the commit
// (at once in a batch of the envelope), which fails the operation all the
// same.
Result<void> insertVersion(Vault& vault, db::Executor& tx, std::string_view projectID, ByteView key,
                           std::optional<std::string_view> value, const Ref& ref, std::string_view author,
                           int64_t version, bool later = false) {
  db::Value ciphertext;
  if (value) {
    auto sealed = crypto::Seal(key, view(*value), secretAAD(projectID, ref.env, ref.path, ref.name, version));
    if (!sealed) return fail(sealed.error());
    ciphertext = db::Value(std::move(*sealed));
  }
  constexpr std::string_view insert =
      "INSERT INTO secrets (project_id, env, path, name, version, ciphertext, deleted, created_at, created_by)"
      " VALUES (?,?,?,?,?,?,?,?,?)";
  const auto created = vault.tick();
  if (later) return tx.queue(insert, {projectID, ref.env, ref.path, ref.name, version, std::move(ciphertext),
                                      !value.has_value(), created, author});
  auto ins = tx.exec(insert, {projectID, ref.env, ref.path, ref.name, version, std::move(ciphertext),
                              !value.has_value(), created, author});
  if (!ins) return fail(ins.error());
  return {};
}

}  // namespace

// ---- addresses -----------------------------------------------------------

Result<std::string> cleanPath(std::string_view path) {
  auto cleaned = cleanPathText(path);
  if (!cleaned) return fail(ErrorKind::InvalidRequest, kPathError);
  return std::move(*cleaned);
}

Result<void> Ref::clean(bool withName) {
  auto cleaned = cleanPath(path);
  if (!cleaned) return fail(cleaned.error());
  path = std::move(*cleaned);
  if (withName && !validSecretName(name)) return fail(ErrorKind::InvalidRequest, kNameError);
  return {};
}

std::string Ref::resource() const {
  std::string out = project + "/" + env + path;
  if (!name.empty()) {
    if (out.ends_with('/')) out.pop_back();
    out += '/';
    out += name;
  }
  return out;
}

Bytes secretAAD(std::string_view projectID, std::string_view env, std::string_view path, std::string_view name,
                int64_t version) {
  return joinWithZeros({kSecretLabel, projectID, env, path, name, std::to_string(version)});
}

// ---- projects and environments -------------------------------------------

Result<Project> Vault::CreateProject(const Actor& actor, std::string_view name, std::vector<std::string> envs) {
  if (auto r = validName("project", name); !r) return fail(r.error());
  if (envs.empty()) envs.assign(kDefaultEnvs.begin(), kDefaultEnvs.end());
  for (const auto& env : envs)
    if (auto r = validName("environment", env); !r) return fail(r.error());

  const std::string id = newID("proj");
  const SecretBytes key = crypto::NewKey();
  auto wrapped = crypto::Seal(rootKey(), key, projectKeyLabel(id));
  if (!wrapped) return fail(wrapped.error());

  const std::string resource = "project/" + std::string(name);
  auto r = do_(actor, resource, Need::unscoped("project:create"), [&](db::Executor& tx) -> Result<std::string> {
    if (auto ins = tx.exec("INSERT INTO projects (id, name, wrapped_key, created_at) VALUES (?,?,?,?)",
                           {id, name, *wrapped, tick()});
        !ins) {
      if (db::isUniqueViolation(ins.error())) return fail(ErrorKind::AlreadyExists, "project " + std::string(name));
      return fail(ins.error());
    }
    for (const auto& env : envs)
      if (auto ins = tx.exec("INSERT INTO environments VALUES (?,?) ON CONFLICT DO NOTHING", {id, env}); !ins)
        return fail(ins.error());
    return fmt::format("create envs={}", fmt::join(envs, ","));
  });
  if (!r) return fail(r.error());
  return Project{std::string(name), std::move(envs)};
}

Result<void> Vault::AddEnvironment(const Actor& actor, std::string_view project, std::string_view env) {
  if (auto r = validName("environment", env); !r) return fail(r.error());
  const std::string resource = "project/" + std::string(project) + "/env/" + std::string(env);
  return do_(actor, resource, actor.envNeed("project:admin", project, env),
             [&](db::Executor& tx) -> Result<std::string> {
               auto key = projectKey(tx, project);
               if (!key) return fail(key.error());
               if (auto ins = tx.exec("INSERT INTO environments (project_id, name) VALUES (?,?)", {key->first, env});
                   !ins) {
                 if (db::isUniqueViolation(ins.error()))
                   return fail(ErrorKind::AlreadyExists, "environment " + std::string(env));
                 return fail(ins.error());
               }
               return std::string("add");
             });
}

Result<std::vector<Project>> Vault::ListProjects(const Actor& actor) {
  std::vector<Project> projects;
  auto r = do_(actor, "project", Need::unscoped("project:read"), [&](db::Executor& tx) -> Result<std::string> {
    projects.clear();
    auto rows = tx.query(
        "SELECT p.name, e.name FROM projects p LEFT JOIN environments e ON e.project_id=p.id"
        " ORDER BY p.name, e.name");
    if (!rows) return fail(rows.error());
    // Byte order on every store, whatever collation the server was set up with.
    const auto less = [](const db::Row& a, const db::Row& b) {
      return std::pair(a[0].bytes(), a[1].bytes()) < std::pair(b[0].bytes(), b[1].bytes());
    };
    if (!std::is_sorted(rows->begin(), rows->end(), less)) std::sort(rows->begin(), rows->end(), less);
    for (const auto& row : *rows) {
      const std::string_view name = row[0].bytes();
      if (!actor.can("project:read", name, "", "", false)) continue;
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

Result<std::pair<std::string, SecretBytes>> Vault::projectKey(db::Executor& tx, std::string_view name) {
  if (auto it = projectKeys_.find(name); it != projectKeys_.end()) return it->second;
  auto row = tx.queryRow("SELECT id, wrapped_key FROM projects WHERE name=?", {name});
  if (!row) return fail(row.error());
  if (!*row) return fail(ErrorKind::NotFound, "project " + std::string(name));
  std::string id = (**row).text(0);
  auto key = unwrapProjectKey(rootKey(), id, view((**row)[1].bytes()));
  if (!key) return fail(key.error());
  auto [it, added] = projectKeys_.emplace(std::string(name), std::pair{std::move(id), std::move(*key)});
  return it->second;
}

Result<void> Vault::checkEnv(db::Executor& tx, std::string_view projectID, std::string_view env) {
  auto row = tx.queryRow("SELECT COUNT(*) FROM environments WHERE project_id=? AND name=?", {projectID, env});
  if (!row) return fail(row.error());
  if (!*row || (**row).integer(0) == 0) return fail(ErrorKind::NotFound, "environment " + std::string(env));
  return {};
}

// ---- versions --------------------------------------------------------------

Result<int64_t> Vault::writeVersion(db::Executor& tx, std::string_view projectID, ByteView key,
                                    std::optional<std::string_view> value, const Ref& ref,
                                    std::string_view author) {
  auto newest = tx.queryRow(
      "SELECT version FROM secrets WHERE project_id=? AND env=? AND path=? AND name=?"
      " ORDER BY version DESC LIMIT 1",
      {projectID, ref.env, ref.path, ref.name});
  if (!newest) return fail(newest.error());
  const int64_t next = *newest ? (**newest).integer(0) + 1 : 1;
  if (auto r = insertVersion(*this, tx, projectID, key, value, ref, author, next); !r) return fail(r.error());
  return next;
}

namespace {

// The environment's state at `until`, which is always a time (0 included).
Result<std::vector<SecretRow>> stateUntil(db::Executor& tx, std::string_view projectID, std::string_view env,
                                          int64_t until) {
  auto rows = tx.isPostgres() ? tx.query(kStateAt, {projectID, env, until})
                              : tx.query(kStateAtNoNewer, {projectID, env, until, until});
  if (!rows) return fail(rows.error());
  std::vector<SecretRow> state;
  state.reserve(rows->size());
  for (const auto& row : *rows) {
    SecretRow s{.path = row.text(0),
                .name = row.text(1),
                .version = row.integer(2),
                .ciphertext = std::nullopt,
                .deleted = row.integer(4) != 0,
                .createdAt = row.integer(5),
                .createdBy = row.text(6)};
    if (!row.isNull(3)) s.ciphertext = row.blob(3);
    state.push_back(std::move(s));
  }
  // By path, then name, in byte order on every store.
  std::sort(state.begin(), state.end(), byteLess);
  return state;
}

}  // namespace

Result<std::vector<SecretRow>> Vault::stateAt(db::Executor& tx, std::string_view projectID, std::string_view env,
                                              int64_t t) {
  return stateUntil(tx, projectID, env, t == 0 ? std::numeric_limits<int64_t>::max() : t);
}

// ---- secret operations -------------------------------------------------------

// projectKey, checkEnv, requireNoPolicy and writeVersion, with the reads
// after projectKey folded into one statement; the policies themselves are
// read only where the environment has any. The insert is queued: on
// PostgreSQL it travels with the audit entry and the commit.
Result<int64_t> Vault::SetSecret(const Actor& actor, Ref ref, std::string_view value) {
  if (auto r = ref.clean(true); !r) return fail(r.error());
  if (value.size() > kMaxValueSize) return fail(ErrorKind::InvalidRequest, "value is larger than 1 MiB");
  int64_t version = 0;
  auto r = do_(actor, ref.resource(), ref.need("secrets:write"), [&](db::Executor& tx) -> Result<std::string> {
    auto key = projectKey(tx, ref.project);
    if (!key) return fail(key.error());
    const auto& [projectID, projectKey] = *key;
    auto state = writeState(tx, projectID, ref);
    if (!state) return fail(state.error());
    if (!state->envExists) return fail(ErrorKind::NotFound, "environment " + ref.env);
    if (state->hasPolicies)
      if (auto c = requireNoPolicy(tx, projectID, ref.env, ref.path); !c) return fail(c.error());
    version = state->newest + 1;
    if (auto w = insertVersion(*this, tx, projectID, projectKey, value, ref, actor.name, version, true); !w)
      return fail(w.error());
    return fmt::format("version={}", version);
  });
  if (!r) return fail(r.error());
  return version;
}

// projectKey, requireNoPolicy, the newest version, then a tombstone; the
// reads folded as in SetSecret.
Result<void> Vault::DeleteSecret(const Actor& actor, Ref ref) {
  if (auto r = ref.clean(true); !r) return fail(r.error());
  return do_(actor, ref.resource(), ref.need("secrets:delete"), [&](db::Executor& tx) -> Result<std::string> {
    auto key = projectKey(tx, ref.project);
    if (!key) return fail(key.error());
    const auto& [projectID, projectKey] = *key;
    auto state = writeState(tx, projectID, ref);
    if (!state) return fail(state.error());
    if (state->hasPolicies)
      if (auto c = requireNoPolicy(tx, projectID, ref.env, ref.path); !c) return fail(c.error());
    if (state->newest == 0 || state->newestDeleted) return fail(ErrorKind::NotFound, secretDetail(ref.name));
    const int64_t version = state->newest + 1;
    if (auto w = insertVersion(*this, tx, projectID, projectKey, std::nullopt, ref, actor.name, version, true); !w)
      return fail(w.error());
    return fmt::format("deleted at version={}", version);
  });
}

Result<Secret> Vault::GetSecret(const Actor& actor, Ref ref, int64_t version, std::optional<int64_t> asOf) {
  if (auto r = ref.clean(true); !r) return fail(r.error());
  Secret secret;
  auto r = do_(actor, ref.resource(), ref.need("secrets:read"), [&](db::Executor& tx) -> Result<std::string> {
    auto key = projectKey(tx, ref.project);
    if (!key) return fail(key.error());
    const auto& [projectID, projectKey] = *key;
    // A version wins over a time (the epoch being one); neither means the newest.
    auto row = version > 0 ? tx.queryRow(kExactVersion, {projectID, ref.env, ref.path, ref.name, version})
               : asOf      ? tx.queryRow(kVersionAsOf, {projectID, ref.env, ref.path, ref.name, *asOf})
                           : tx.queryRow(kLatestVersion, {projectID, ref.env, ref.path, ref.name});
    if (!row) return fail(row.error());
    if (!*row || (**row).integer(2) != 0) return fail(ErrorKind::NotFound, secretDetail(ref.name));
    const db::Row& found = **row;
    const int64_t v = found.integer(0);
    auto value = openValue(projectKey, projectID, ref.env, ref.path, ref.name, v, view(found[1].bytes()));
    if (!value) return fail(value.error());
    secret = Secret{.path = ref.path,
                    .name = ref.name,
                    .version = v,
                    .value = asString(*value),
                    .deleted = false,
                    .createdAt = found.integer(3),
                    .createdBy = found.text(4)};
    return fmt::format("version={}", v);
  });
  if (!r) return fail(r.error());
  return secret;
}

Result<std::vector<Secret>> Vault::ListSecrets(const Actor& actor, Ref ref, bool withValues,
                                               std::optional<int64_t> asOf) {
  if (auto r = ref.clean(false); !r) return fail(r.error());
  const std::string resource = ref.project + "/" + ref.env + ref.path;
  const Need need{withValues ? "secrets:read" : "secrets:list", ref.project, ref.env, ref.path, false};
  std::vector<Secret> secrets;
  auto r = do_(actor, resource, need, [&](db::Executor& tx) -> Result<std::string> {
    secrets.clear();
    auto key = projectKey(tx, ref.project);
    if (!key) return fail(key.error());
    const auto& [projectID, projectKey] = *key;
    if (auto c = checkEnv(tx, projectID, ref.env); !c) return fail(c.error());
    auto state = stateUntil(tx, projectID, ref.env, asOf.value_or(std::numeric_limits<int64_t>::max()));
    if (!state) return fail(state.error());
    for (auto& row : *state) {
      if (row.deleted || row.path != ref.path) continue;
      Secret s{.path = row.path,
               .name = row.name,
               .version = row.version,
               .value = {},
               .deleted = false,
               .createdAt = row.createdAt,
               .createdBy = std::move(row.createdBy)};
      if (withValues) {
        auto value = openValue(projectKey, projectID, ref.env, row.path, row.name, row.version,
                               row.ciphertext ? ByteView(*row.ciphertext) : ByteView());
        if (!value) return fail(value.error());
        s.value = asString(*value);
      }
      secrets.push_back(std::move(s));
    }
    return fmt::format("count={} values={}", secrets.size(), withValues);
  });
  if (!r) return fail(r.error());
  return secrets;
}

Result<std::vector<Secret>> Vault::History(const Actor& actor, Ref ref) {
  if (auto r = ref.clean(true); !r) return fail(r.error());
  std::vector<Secret> versions;
  auto r = do_(actor, ref.resource(), ref.need("secrets:history"), [&](db::Executor& tx) -> Result<std::string> {
    versions.clear();
    auto key = projectKey(tx, ref.project);
    if (!key) return fail(key.error());
    auto rows = tx.query(
        "SELECT version, deleted, created_at, created_by FROM secrets"
        " WHERE project_id=? AND env=? AND path=? AND name=? ORDER BY version DESC",
        {key->first, ref.env, ref.path, ref.name});
    if (!rows) return fail(rows.error());
    if (rows->empty()) return fail(ErrorKind::NotFound, secretDetail(ref.name));
    for (const auto& row : *rows)
      versions.push_back(Secret{.path = ref.path,
                                .name = ref.name,
                                .version = row.integer(0),
                                .value = {},
                                .deleted = row.integer(1) != 0,
                                .createdAt = row.integer(2),
                                .createdBy = row.text(3)});
    return std::string("history");
  });
  if (!r) return fail(r.error());
  return versions;
}

// Any rule that grants listing somewhere in the environment lets the call
// in; each folder is then kept only where the actor may list it.
Result<std::vector<Folder>> Vault::ListPaths(const Actor& actor, std::string_view project, std::string_view env,
                                             std::optional<int64_t> asOf) {
  const std::string resource = std::string(project) + "/" + std::string(env);
  const Need need{"secrets:list", std::string(project), std::string(env), "", true};
  const int64_t until = asOf.value_or(std::numeric_limits<int64_t>::max());
  std::vector<Folder> folders;
  auto r = do_(actor, resource, need, [&](db::Executor& tx) -> Result<std::string> {
    folders.clear();
    auto key = projectKey(tx, project);
    if (!key) return fail(key.error());
    const std::string& projectID = key->first;
    if (auto c = checkEnv(tx, projectID, env); !c) return fail(c.error());
    auto rows = tx.isPostgres() ? tx.query(kPathsAt, {projectID, env, until})
                                : tx.query(kPathsAtNoNewer, {projectID, env, until, until});
    if (!rows) return fail(rows.error());
    for (const auto& row : *rows) {
      std::string path = row.text(0);
      if (actor.can("secrets:list", project, env, path, false))
        folders.push_back(Folder{std::move(path), row.integer(1)});
    }
    // Byte order on every store, whatever collation the server was set up with.
    std::sort(folders.begin(), folders.end(), [](const Folder& a, const Folder& b) { return a.path < b.path; });
    return fmt::format("paths={}", folders.size());
  });
  if (!r) return fail(r.error());
  return folders;
}

Result<int64_t> Vault::Rollback(const Actor& actor, std::string_view project, std::string_view env, int64_t time) {
  if (time == 0) return fail(ErrorKind::InvalidRequest, "rollback needs a time");
  const std::string resource = std::string(project) + "/" + std::string(env);
  const Need need{"secrets:rollback", std::string(project), std::string(env), "", false};
  int64_t changed = 0;
  auto r = do_(actor, resource, need, [&](db::Executor& tx) -> Result<std::string> {
    changed = 0;
    auto key = projectKey(tx, project);
    if (!key) return fail(key.error());
    const auto& [projectID, projectKey] = *key;
    if (auto c = checkEnv(tx, projectID, env); !c) return fail(c.error());
    if (auto c = requireNoPolicy(tx, projectID, env, ""); !c) return fail(c.error());
    if (time > lastTS()) return fail(ErrorKind::InvalidRequest, "rollback time is in the future");

    auto past = stateAt(tx, projectID, env, time);
    if (!past) return fail(past.error());
    auto now = stateAt(tx, projectID, env, 0);
    if (!now) return fail(now.error());
    // Both states are ordered by (path, name), and every secret of the past
    // is in the present: one merged walk pairs them. The present's version is
    // the newest, so each new version is the next number after it.
    auto then = past->begin();
    for (const auto& current : *now) {
      while (then != past->end() && byteLess(*then, current)) ++then;
      const bool existed = then != past->end() && !byteLess(current, *then);
      if (existed && then->version == current.version) continue;
      const Ref ref{std::string(project), std::string(env), current.path, current.name};
      const int64_t next = current.version + 1;
      if (existed && !then->deleted) {
        auto value = openValue(projectKey, projectID, env, then->path, then->name, then->version,
                               then->ciphertext ? ByteView(*then->ciphertext) : ByteView());
        if (!value) return fail(value.error());
        if (auto w = insertVersion(*this, tx, projectID, projectKey, asView(*value), ref, actor.name, next); !w)
          return fail(w.error());
      } else {
        if (current.deleted) continue;  // absent or deleted then, and deleted now
        if (auto w = insertVersion(*this, tx, projectID, projectKey, std::nullopt, ref, actor.name, next); !w)
          return fail(w.error());
      }
      ++changed;
    }
    return fmt::format("to={} changed={}", formatRFC3339Nano(time), changed);
  });
  if (!r) return fail(r.error());
  return changed;
}

}  // namespace cv::vault
