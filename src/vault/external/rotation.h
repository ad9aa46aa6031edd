// Scheduled rotation: a secret whose value the vault replaces on a
// schedule, with a random value (kind random) or with a new password that
// it first sets on an outside PostgreSQL or MySQL server (kinds postgres and
// mysql), through an admin URL that is another stored secret.
//
// The operations on rotations run in the envelope with "project:admin" on
// the secret's environment (and, to set one, "secrets:write" where the
// secret lives and "secrets:read" where its admin secret does); a run by
// the schedule is audited as "system:rotation". A new value is a version
// written through secrets/versions.h, refused where an approval policy
// covers the secret.
//
// A database run is prepared under the vault lock, changes the password
// outside without it, and stores the result under the lock again. The new
// password is sealed into the rotation's `pending` column before the
// outside server is touched and reused until it is stored, so a failure or
// crash between the outside change and the vault write never loses a
// password the database already uses. A run of kind random is one
// transaction.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/error.h"
#include "common/time.h"
#include "json/json.h"
#include "vault/core/access.h"
#include "vault/external/context.h"
#include "vault/secrets/versions.h"

namespace cv::vault {

namespace core {
class Envelope;
class Keys;
class Store;
}  // namespace core

class Targets;

struct RotationConfig {
  int64_t length = 0;
  std::string role;
  std::string host;
  std::string adminSecret;
  std::string templ;
  // The folder of the admin secret; the rotated secret's own when empty.
  std::string adminPath;

  static constexpr auto jsonFields = std::make_tuple(
      json::field("length", &RotationConfig::length, json::omitEmpty),
      json::field("role", &RotationConfig::role, json::omitEmpty),
      json::field("host", &RotationConfig::host, json::omitEmpty),
      json::field("admin_secret", &RotationConfig::adminSecret, json::omitEmpty),
      json::field("template", &RotationConfig::templ, json::omitEmpty),
      json::field("admin_path", &RotationConfig::adminPath, json::omitEmpty));
};

struct Rotation {
  std::string id;
  std::string project;
  std::string env;
  std::string path;
  std::string name;
  std::string kind;
  RotationConfig config;
  std::string every;
  int64_t nextAt = 0;  // Unix nanoseconds
  int64_t lastAt = 0;  // Unix nanoseconds, 0 before the first run
  std::string lastError;
  // In the answer to SetRotation: what is unsafe about the admin URL.
  std::string warning;

  static constexpr auto jsonFields = std::make_tuple(
      json::field("id", &Rotation::id), json::field("project", &Rotation::project),
      json::field("env", &Rotation::env), json::field("path", &Rotation::path), json::field("name", &Rotation::name),
      json::field("kind", &Rotation::kind), json::field("config", &Rotation::config),
      json::field("every", &Rotation::every), json::field("next_at", &Rotation::nextAt, json::asTime),
      json::field("last_at", &Rotation::lastAt, json::omitEmpty | json::asTime),
      json::field("last_error", &Rotation::lastError, json::omitEmpty),
      json::field("warning", &Rotation::warning, json::omitEmpty));
};

class Rotations {
 public:
  Rotations(core::Envelope& envelope, core::Keys& keys, core::Store& store, const Targets& targets)
      : envelope_(envelope), keys_(keys), store_(store), targets_(targets) {}
  Rotations(const Rotations&) = delete;
  Rotations& operator=(const Rotations&) = delete;

  // Sets (or changes, keeping its id) the rotation of a secret, first due
  // `every` from now (1 hour to 366 days).
  Result<Rotation> SetRotation(const Actor& actor, Ref ref, std::string_view kind, RotationConfig config,
                               Duration every);
  Result<std::vector<Rotation>> ListRotations(const Actor& actor, std::string_view project);
  Result<void> RemoveRotation(const Actor& actor, std::string_view id);
  // Runs one rotation now, after checking the caller may.
  Result<void> RotateNow(const Actor& actor, const Context& ctx, std::string_view id);
  // Runs every rotation that is due, oldest first, one at a time, until the
  // context ends; audited as "system:rotation".
  RunCounts RunDueRotations(const Context& ctx = {});

 private:
  struct Run;
  // One run of a rotation, audited as `by`; a failure is recorded on the
  // rotation (retried in 10 minutes) and returned.
  Result<void> rotate(const Context& ctx, std::string_view id, std::string_view by);

  core::Envelope& envelope_;
  core::Keys& keys_;
  core::Store& store_;
  const Targets& targets_;
};

}  // namespace cv::vault
