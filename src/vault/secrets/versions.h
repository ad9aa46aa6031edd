// Secret versions: the address of a secret (Ref), the records read back,
// and the one reader and writer of the rows of the secrets table.
//
// A secret is never overwritten: every change appends a version, numbered
// 1, 2, 3, ... without gaps, a deletion being a version without a value (a
// tombstone). A value is sealed under its project's key with associated
// data naming the project id, environment, path, name and version
// (secretAAD), so a ciphertext moved to another row does not open. Every
// feature that writes a version, the secret operations themselves, applied
// change requests, rollbacks and rotations, goes through writeVersion (or
// insertVersion when it has the version number already), inside the
// envelope's transaction whose clock stamps the version; the reads here are
// the only statements on the secrets table.
//
// Times are instants of the vault clock; the state of an environment "as
// of" a time holds, per path and name, the newest version created at or
// before it (deleted ones included), in byte order of path and then name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "common/time.h"
#include "json/json.h"
#include "vault/core/access.h"

namespace cv::db {
class Executor;
}  // namespace cv::db

namespace cv::vault {

namespace core {
class Tx;
}  // namespace core

inline constexpr std::size_t kMaxValueSize = 1 << 20;  // 1 MiB, inclusive

struct Ref {
  std::string project;
  std::string env;
  std::string path;
  std::string name;

  // Cleans the path in place; with `withName` also checks the name.
  Result<void> clean(bool withName);
  // project/env/path[/name], without a doubled "/".
  std::string resource() const;
  Need need(std::string action) const { return Need{std::move(action), project, env, path, false}; }
};

struct Secret {
  std::string path;
  std::string name;
  int64_t version = 0;
  std::string value;
  bool deleted = false;
  int64_t createdAt = 0;  // Unix nanoseconds
  std::string createdBy;

  static constexpr auto jsonFields = std::make_tuple(
      json::field("path", &Secret::path), json::field("name", &Secret::name), json::field("version", &Secret::version),
      json::field("value", &Secret::value, json::omitEmpty), json::field("deleted", &Secret::deleted, json::omitEmpty),
      json::field("created_at", &Secret::createdAt, json::asTime),
      json::field("created_by", &Secret::createdBy, json::omitEmpty));
};

// A folder of an environment: a path that holds live secrets, and how many.
struct Folder {
  std::string path;
  int64_t count = 0;

  static constexpr auto jsonFields =
      std::make_tuple(json::field("path", &Folder::path), json::field("count", &Folder::count));
};

// One version of a secret as stored, with its sealed value (none for a
// tombstone).
struct SecretRow {
  std::string path;
  std::string name;
  int64_t version = 0;
  std::optional<Bytes> ciphertext;
  bool deleted = false;
  Instant createdAt{};
  std::string createdBy;
};

// "/" for empty; "/seg/seg" otherwise, without a trailing "/".
Result<std::string> cleanPath(std::string_view path);
// The associated data that binds a sealed value to its row.
Bytes secretAAD(std::string_view projectID, std::string_view env, std::string_view path, std::string_view name,
                int64_t version);
// NotFound "environment <env>" unless the project has that environment.
Result<void> checkEnv(db::Executor& tx, std::string_view projectID, std::string_view env);

// ---- reading versions ----

// The newest version of a secret (0 when it has none) and whether it is a
// tombstone.
struct Newest {
  int64_t version = 0;
  bool deleted = false;
};
Result<Newest> newestVersion(db::Executor& tx, std::string_view projectID, const Ref& ref);
// What a direct write checks before it inserts, in one round trip: whether
// the environment exists, whether it has any approval policy, and the
// secret's newest version.
struct WriteState {
  bool envExists = false;
  bool hasPolicies = false;
  Newest newest;
};
Result<WriteState> writeState(db::Executor& tx, std::string_view projectID, const Ref& ref);
// One version with its value opened: exactly `version` when it is above 0,
// else the newest created at or before `asOf` when one is given, else the
// newest. NotFound "secret <name>" when there is none or it is a tombstone.
Result<Secret> readVersion(db::Executor& tx, std::string_view projectID, ByteView key, const Ref& ref,
                           int64_t version, std::optional<Instant> asOf);
// The newest value of a secret; NotFound "secret <name>" when it has none
// or was deleted.
Result<std::string> newestValue(db::Executor& tx, std::string_view projectID, ByteView key, const Ref& ref);
// Every version of a secret without values, newest first; NotFound
// "secret <name>" when it has none.
Result<std::vector<Secret>> history(db::Executor& tx, std::string_view projectID, const Ref& ref);
// The environment's state at `until` (kEndOfTime for the present).
Result<std::vector<SecretRow>> stateAt(db::Executor& tx, std::string_view projectID, std::string_view env,
                                       Instant until);
// The paths of the state at `until` that hold live secrets, with how many,
// in byte order.
Result<std::vector<Folder>> pathsAt(db::Executor& tx, std::string_view projectID, std::string_view env,
                                    Instant until);
// The present state of one folder: per name at exactly `path`, the newest
// version (deleted ones included), in no particular order.
Result<std::vector<SecretRow>> folderState(db::Executor& tx, std::string_view projectID, std::string_view env,
                                           std::string_view path);
// The value of a row of a state (its own version's associated data).
Result<SecretBytes> openValue(ByteView key, std::string_view projectID, std::string_view env, const SecretRow& row);

// ---- writing versions ----

// Appends the next version of the secret: sealed under the project key, or
// a tombstone when there is no value, stamped by the vault clock and
// attributed to `author`. Returns its version number.
Result<int64_t> writeVersion(core::Tx& tx, std::string_view projectID, ByteView key,
                             std::optional<std::string_view> value, const Ref& ref, std::string_view author);
// Inserts exactly `version` of the secret, for a caller that read the
// newest one already in this transaction. With `later` the insert is queued
// (db::Executor::queue) for an operation that reads nothing after it: its
// failure is then reported by the commit (at once in a batch of the
// envelope), which fails the operation all the same.
Result<void> insertVersion(core::Tx& tx, std::string_view projectID, ByteView key,
                           std::optional<std::string_view> value, const Ref& ref, std::string_view author,
                           int64_t version, bool later = false);

}  // namespace cv::vault
