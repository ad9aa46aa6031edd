#include "vault/secrets/versions.h"

#include <algorithm>
#include <initializer_list>
#include <unordered_map>

#include <fmt/format.h>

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

// The live secrets: one row per secret whose newest version is not a
// tombstone, written in the transaction of each version (insertVersion).
// Each row carries what a listing without values answers (when and by
// whom, and the size of the sealed value), so that a listing reads no
// version.
constexpr std::string_view kLiveUpsert =
    "INSERT INTO live_secrets (project_id, env, path, name, version, sealed_size, created_at, created_by)"
    " VALUES (?,?,?,?,?,?,?,?) ON CONFLICT (project_id, env, path, name) DO UPDATE SET version=excluded.version,"
    " sealed_size=excluded.sealed_size, created_at=excluded.created_at, created_by=excluded.created_by";
constexpr std::string_view kLiveDelete =
    "DELETE FROM live_secrets WHERE project_id=? AND env=? AND path=? AND name=?";
constexpr std::string_view kLiveState = "SELECT path, name, version FROM live_secrets WHERE project_id=? AND env=?";
constexpr std::string_view kLivePaths =
    "SELECT path, COUNT(*) FROM live_secrets WHERE project_id=? AND env=? GROUP BY path";
constexpr std::string_view kLastWritten = "SELECT MAX(created_at) FROM secrets WHERE project_id=? AND env=?";

// The live secrets at one path in byte order of name: on SQLite the
// primary key's own order, on PostgreSQL that of the index comparing bytes
// (the COLLATE "C" clauses, which must match it for the index to serve).
std::string liveEntriesStatement(bool postgres) {
  const std::string_view bytes = postgres ? " COLLATE \"C\"" : "";
  return fmt::format(
      "SELECT name, version, sealed_size, created_at, created_by FROM live_secrets"
      " WHERE project_id=? AND env=? AND path{}=? AND name{}>? ORDER BY name{} LIMIT ?",
      bytes, bytes, bytes);
}

// The sealed values of `count` versions at one path, each found by its
// primary key.
std::string sealedValuesStatement(std::size_t count) {
  std::string sql = "SELECT name, version, ciphertext FROM secrets WHERE ";
  for (std::size_t i = 0; i < count; ++i)
    sql += i ? " OR (project_id=? AND env=? AND path=? AND name=? AND version=?)"
             : "(project_id=? AND env=? AND path=? AND name=? AND version=?)";
  return sql;
}

// The live secrets of one folder with their values, in no particular order.
constexpr std::string_view kLiveFolder =
    "SELECT l.name, l.version, s.ciphertext, s.created_at, s.created_by FROM live_secrets l JOIN secrets s"
    " ON s.project_id=l.project_id AND s.env=l.env AND s.path=l.path AND s.name=l.name AND s.version=l.version"
    " WHERE l.project_id=? AND l.env=? AND l.path=?";

bool byteLess(const SecretRow& a, const SecretRow& b) { return std::tie(a.path, a.name) < std::tie(b.path, b.name); }

bool pathLess(const Folder& a, const Folder& b) { return a.path < b.path; }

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
  std::sort(folders.begin(), folders.end(), pathLess);
  return folders;
}

// ---- the live secrets -------------------------------------------------------

namespace {

// A row of a live-secret join: name, version, ciphertext or NULL, when, by whom.
SecretRow liveRowOf(const db::Row& row, std::string_view path) {
  SecretRow s{.path = std::string(path),
              .name = row.text(0),
              .version = row.integer(1),
              .ciphertext = std::nullopt,
              .deleted = false,
              .createdAt = fromUnixNanos(row.integer(3)),
              .createdBy = row.text(4)};
  if (!row.isNull(2)) s.ciphertext = row.blob(2);
  return s;
}

}  // namespace

Result<std::vector<LiveEntry>> liveEntries(db::Executor& q, std::string_view projectID, std::string_view env,
                                           std::string_view path) {
  // Read a page at a time, so that the rows of a statement are never many
  // beside the entries; every name is longer than "", which comes first.
  constexpr int64_t kPage = 1024;
  const std::string sql = liveEntriesStatement(q.isPostgres());
  std::vector<LiveEntry> entries;
  for (;;) {
    const std::string after = entries.empty() ? std::string() : entries.back().name;
    auto rows = q.query(sql, {projectID, env, path, after, kPage});
    if (!rows) return fail(rows.error());
    for (const auto& row : *rows)
      entries.push_back(LiveEntry{.name = row.text(0),
                                  .version = row.integer(1),
                                  .size = row.integer(2),
                                  .createdAt = fromUnixNanos(row.integer(3)),
                                  .createdBy = row.text(4)});
    if (rows->size() < static_cast<std::size_t>(kPage)) return entries;
  }
}

Result<void> readSealed(db::Executor& q, std::string_view projectID, std::string_view env, std::string_view path,
                        std::span<LiveEntry> entries) {
  if (entries.empty()) return {};
  std::vector<db::Value> args;
  args.reserve(entries.size() * 5);
  for (const LiveEntry& e : entries) {
    args.emplace_back(projectID);
    args.emplace_back(env);
    args.emplace_back(path);
    args.emplace_back(std::string_view(e.name));
    args.emplace_back(e.version);
  }
  auto rows = q.query(sealedValuesStatement(entries.size()), args);
  if (!rows) return fail(rows.error());
  std::unordered_map<std::string_view, LiveEntry*> byName;
  for (LiveEntry& e : entries) byName.emplace(e.name, &e);
  for (const auto& row : *rows) {
    const std::string_view name = row[0].bytes();
    auto it = byName.find(name);
    if (it == byName.end() || it->second->version != row.integer(1)) continue;
    if (!row.isNull(2)) it->second->ciphertext = row.blob(2);
  }
  for (const LiveEntry& e : entries)
    if (!e.ciphertext) return fail(Error::internal(fmt::format("version {} of {} is gone", e.version, e.name)));
  return {};
}

Result<std::vector<SecretRow>> folderState(db::Executor& q, std::string_view projectID, std::string_view env,
                                           std::string_view path) {
  auto rows = q.query(kLiveFolder, {projectID, env, path});
  if (!rows) return fail(rows.error());
  std::vector<SecretRow> state;
  state.reserve(rows->size());
  for (const auto& row : *rows) state.push_back(liveRowOf(row, path));
  return state;
}

Result<std::vector<SecretRow>> liveState(db::Executor& q, std::string_view projectID, std::string_view env) {
  auto rows = q.query(kLiveState, {projectID, env});
  if (!rows) return fail(rows.error());
  std::vector<SecretRow> state;
  state.reserve(rows->size());
  for (const auto& row : *rows)
    state.push_back(SecretRow{.path = row.text(0), .name = row.text(1), .version = row.integer(2)});
  std::sort(state.begin(), state.end(), byteLess);
  return state;
}

Result<std::vector<Folder>> livePaths(db::Executor& q, std::string_view projectID, std::string_view env) {
  auto rows = q.query(kLivePaths, {projectID, env});
  if (!rows) return fail(rows.error());
  std::vector<Folder> folders;
  folders.reserve(rows->size());
  for (const auto& row : *rows) folders.push_back(Folder{row.text(0), row.integer(1)});
  std::sort(folders.begin(), folders.end(), pathLess);
  return folders;
}

Result<Instant> lastWritten(db::Executor& q, std::string_view projectID, std::string_view env) {
  auto row = q.queryRow(kLastWritten, {projectID, env});
  if (!row) return fail(row.error());
  return fromUnixNanos(*row ? (**row).integer(0) : 0);
}

Result<SecretBytes> openValue(ByteView key, std::string_view projectID, std::string_view env, std::string_view path,
                              const LiveEntry& entry) {
  return openSealed(key, projectID, env, path, entry.name, entry.version,
                    entry.ciphertext ? ByteView(*entry.ciphertext) : ByteView());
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
  const bool deleted = !value.has_value();
  const int64_t size = ciphertext.isNull() ? 0 : static_cast<int64_t>(ciphertext.bytes().size());
  if (later) {
    if (auto r = tx.queue(insert, {projectID, ref.env, ref.path, ref.name, version, std::move(ciphertext), deleted,
                                   created, author});
        !r)
      return r;
    return deleted ? tx.queue(kLiveDelete, {projectID, ref.env, ref.path, ref.name})
                   : tx.queue(kLiveUpsert, {projectID, ref.env, ref.path, ref.name, version, size, created, author});
  }
  auto ins = tx.exec(insert, {projectID, ref.env, ref.path, ref.name, version, std::move(ciphertext), deleted,
                              created, author});
  if (!ins) return fail(ins.error());
  auto live = deleted ? tx.exec(kLiveDelete, {projectID, ref.env, ref.path, ref.name})
                      : tx.exec(kLiveUpsert, {projectID, ref.env, ref.path, ref.name, version, size, created, author});
  if (!live) return fail(live.error());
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
