#include "vault/secrets/versions.h"

#include <algorithm>
#include <initializer_list>

#include "crypto/crypto.h"
#include "db/database.h"
#include "vault/core/envelope.h"
#include "vault/secrets/names.h"

namespace cv::vault {
namespace {

constexpr std::string_view kSecretLabel = "cindervale/secret/v1";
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

Error noSecret(std::string_view name) { return Error::of(ErrorKind::NotFound, "secret " + std::string(name)); }

std::string asString(const SecretBytes& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

Result<SecretBytes> openSealed(ByteView key, std::string_view projectID, std::string_view env, std::string_view path,
                               std::string_view name, int64_t version, ByteView ciphertext) {
  return crypto::Open(key, ciphertext, secretAAD(projectID, env, path, name, version));
}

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
constexpr std::string_view kNewest =
    "SELECT version, deleted FROM secrets WHERE project_id=? AND env=? AND path=? AND name=?"
    " ORDER BY version DESC LIMIT 1";

// One round trip of primary-key lookups: whether the environment exists,
// whether it has any approval policy, and the newest version of the secret
// with its deleted flag (NULL when there is none).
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

// The newest version of each name in one folder: the environment's state at
// the present time, narrowed to one path. SQLite answers the anti-join
// from the primary key alone, twice as fast as a window; PostgreSQL, before
// its statistics catch up with a freshly filled folder, plans that
// anti-join as a nested loop over every version (hundreds of milliseconds
// for a thousand names), so it gets the window, as the state reads above do.
constexpr std::string_view kFolderStateSqlite =
    "SELECT s.name, s.version, s.deleted, s.ciphertext, s.created_at, s.created_by FROM secrets s"
    " WHERE s.project_id=? AND s.env=? AND s.path=? AND NOT EXISTS (SELECT 1 FROM secrets n"
    " WHERE n.project_id=s.project_id AND n.env=s.env AND n.path=s.path AND n.name=s.name AND n.version>s.version)";
constexpr std::string_view kFolderStatePostgres =
    "SELECT name, version, deleted, ciphertext, created_at, created_by FROM"
    " (SELECT name, version, deleted, ciphertext, created_at, created_by,"
    " LEAD(version) OVER (PARTITION BY name ORDER BY version) AS later"
    " FROM secrets WHERE project_id=? AND env=? AND path=?) t WHERE later IS NULL";

bool byteLess(const SecretRow& a, const SecretRow& b) { return std::tie(a.path, a.name) < std::tie(b.path, b.name); }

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

Result<void> checkEnv(db::Executor& tx, std::string_view projectID, std::string_view env) {
  auto row = tx.queryRow("SELECT COUNT(*) FROM environments WHERE project_id=? AND name=?", {projectID, env});
  if (!row) return fail(row.error());
  if (!*row || (**row).integer(0) == 0) return fail(ErrorKind::NotFound, "environment " + std::string(env));
  return {};
}

// ---- reading versions ------------------------------------------------------

Result<Newest> newestVersion(db::Executor& tx, std::string_view projectID, const Ref& ref) {
  auto row = tx.queryRow(kNewest, {projectID, ref.env, ref.path, ref.name});
  if (!row) return fail(row.error());
  if (!*row) return Newest{};
  return Newest{.version = (**row).integer(0), .deleted = (**row).integer(1) != 0};
}

Result<WriteState> writeState(db::Executor& tx, std::string_view projectID, const Ref& ref) {
  auto row = tx.queryRow(kWriteState, {projectID, ref.env, projectID, ref.env, projectID, ref.env, ref.path, ref.name,
                                       projectID, ref.env, ref.path, ref.name});
  if (!row) return fail(row.error());
  if (!*row) return fail(Error::internal("no row from a select without a table"));
  const db::Row& r = **row;
  return WriteState{.envExists = r.integer(0) > 0,
                    .hasPolicies = r.integer(1) > 0,
                    .newest = Newest{.version = r.integer(2), .deleted = r.integer(3) != 0}};
}

Result<Secret> readVersion(db::Executor& tx, std::string_view projectID, ByteView key, const Ref& ref,
                           int64_t version, std::optional<Instant> asOf) {
  // A version wins over a time (the epoch being one); neither means the newest.
  auto row = version > 0 ? tx.queryRow(kExactVersion, {projectID, ref.env, ref.path, ref.name, version})
             : asOf      ? tx.queryRow(kVersionAsOf, {projectID, ref.env, ref.path, ref.name, *asOf})
                         : tx.queryRow(kLatestVersion, {projectID, ref.env, ref.path, ref.name});
  if (!row) return fail(row.error());
  if (!*row || (**row).integer(2) != 0) return fail(noSecret(ref.name));
  const db::Row& found = **row;
  const int64_t v = found.integer(0);
  auto value = openSealed(key, projectID, ref.env, ref.path, ref.name, v, view(found[1].bytes()));
  if (!value) return fail(value.error());
  return Secret{.path = ref.path,
                .name = ref.name,
                .version = v,
                .value = asString(*value),
                .deleted = false,
                .createdAt = found.integer(3),
                .createdBy = found.text(4)};
}

Result<std::string> newestValue(db::Executor& tx, std::string_view projectID, ByteView key, const Ref& ref) {
  auto row = tx.queryRow(kLatestVersion, {projectID, ref.env, ref.path, ref.name});
  if (!row) return fail(row.error());
  if (!*row || (**row).integer(2) != 0) return fail(noSecret(ref.name));
  auto value = openSealed(key, projectID, ref.env, ref.path, ref.name, (**row).integer(0), view((**row)[1].bytes()));
  if (!value) return fail(value.error());
  return asString(*value);
}

Result<std::vector<Secret>> history(db::Executor& tx, std::string_view projectID, const Ref& ref) {
  auto rows = tx.query(
      "SELECT version, deleted, created_at, created_by FROM secrets"
      " WHERE project_id=? AND env=? AND path=? AND name=? ORDER BY version DESC",
      {projectID, ref.env, ref.path, ref.name});
  if (!rows) return fail(rows.error());
  if (rows->empty()) return fail(noSecret(ref.name));
  std::vector<Secret> versions;
  versions.reserve(rows->size());
  for (const auto& row : *rows)
    versions.push_back(Secret{.path = ref.path,
                              .name = ref.name,
                              .version = row.integer(0),
                              .value = {},
                              .deleted = row.integer(1) != 0,
                              .createdAt = row.integer(2),
                              .createdBy = row.text(3)});
  return versions;
}

Result<std::vector<SecretRow>> stateAt(db::Executor& tx, std::string_view projectID, std::string_view env,
                                       Instant until) {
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
                .createdAt = fromUnixNanos(row.integer(5)),
                .createdBy = row.text(6)};
    if (!row.isNull(3)) s.ciphertext = row.blob(3);
    state.push_back(std::move(s));
  }
  // By path, then name, in byte order on every store.
  std::sort(state.begin(), state.end(), byteLess);
  return state;
}

Result<std::vector<Folder>> pathsAt(db::Executor& tx, std::string_view projectID, std::string_view env,
                                    Instant until) {
  auto rows = tx.isPostgres() ? tx.query(kPathsAt, {projectID, env, until})
                              : tx.query(kPathsAtNoNewer, {projectID, env, until, until});
  if (!rows) return fail(rows.error());
  std::vector<Folder> folders;
  folders.reserve(rows->size());
  for (const auto& row : *rows) folders.push_back(Folder{row.text(0), row.integer(1)});
  // Byte order on every store, whatever collation the server was set up with.
  std::sort(folders.begin(), folders.end(), [](const Folder& a, const Folder& b) { return a.path < b.path; });
  return folders;
}

Result<std::vector<SecretRow>> folderState(db::Executor& tx, std::string_view projectID, std::string_view env,
                                           std::string_view path) {
  auto rows = tx.query(tx.isPostgres() ? kFolderStatePostgres : kFolderStateSqlite, {projectID, env, path});
  if (!rows) return fail(rows.error());
  std::vector<SecretRow> state;
  state.reserve(rows->size());
  for (const auto& row : *rows) {
    SecretRow s{.path = std::string(path),
                .name = row.text(0),
                .version = row.integer(1),
                .ciphertext = std::nullopt,
                .deleted = row.integer(2) != 0,
                .createdAt = fromUnixNanos(row.integer(4)),
                .createdBy = row.text(5)};
    if (!row.isNull(3)) s.ciphertext = row.blob(3);
    state.push_back(std::move(s));
  }
  return state;
}

Result<SecretBytes> openValue(ByteView key, std::string_view projectID, std::string_view env, const SecretRow& row) {
  return openSealed(key, projectID, env, row.path, row.name, row.version,
                    row.ciphertext ? ByteView(*row.ciphertext) : ByteView());
}

// ---- writing versions -------------------------------------------------------

Result<void> insertVersion(core::Tx& tx, std::string_view projectID, ByteView key,
                           std::optional<std::string_view> value, const Ref& ref, std::string_view author,
                           int64_t version, bool later) {
  db::Value ciphertext;
  if (value) {
    auto sealed = crypto::Seal(key, view(*value), secretAAD(projectID, ref.env, ref.path, ref.name, version));
    if (!sealed) return fail(sealed.error());
    ciphertext = db::Value(std::move(*sealed));
  }
  constexpr std::string_view insert =
      "INSERT INTO secrets (project_id, env, path, name, version, ciphertext, deleted, created_at, created_by)"
      " VALUES (?,?,?,?,?,?,?,?,?)";
  const Instant created = tx.tick();
  if (later) return tx.queue(insert, {projectID, ref.env, ref.path, ref.name, version, std::move(ciphertext),
                                      !value.has_value(), created, author});
  auto ins = tx.exec(insert, {projectID, ref.env, ref.path, ref.name, version, std::move(ciphertext),
                              !value.has_value(), created, author});
  if (!ins) return fail(ins.error());
  return {};
}

Result<int64_t> writeVersion(core::Tx& tx, std::string_view projectID, ByteView key,
                             std::optional<std::string_view> value, const Ref& ref, std::string_view author) {
  auto newest = newestVersion(tx, projectID, ref);
  if (!newest) return fail(newest.error());
  const int64_t next = newest->version + 1;
  if (auto r = insertVersion(tx, projectID, key, value, ref, author, next); !r) return fail(r.error());
  return next;
}

}  // namespace cv::vault
