// Projects, environments and secrets: the operations that people and
// machines call, each one operation of the envelope, audited with the
// secret's location as its resource (Ref::resource) and checked against
// the need its table names (Ref::need of the action, or the environment's).
//
// The versions themselves are read and written by secrets/versions.h; a
// direct write, deletion or rollback is refused by the approval gate
// (secrets/gate.h) where a policy applies. A project's key is made with the
// project and sealed under the root key (core/keys.h); it never changes.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/error.h"
#include "common/time.h"
#include "json/json.h"
#include "vault/core/access.h"
#include "vault/secrets/versions.h"

namespace cv::vault {

namespace core {
class Envelope;
class Keys;
}  // namespace core

struct Project {
  std::string name;
  std::optional<std::vector<std::string>> environments;  // null when the project has none

  static constexpr auto jsonFields = std::make_tuple(json::field("name", &Project::name),
                                                     json::field("environments", &Project::environments));
};

class Secrets {
 public:
  Secrets(core::Envelope& envelope, core::Keys& keys) : envelope_(envelope), keys_(keys) {}
  Secrets(const Secrets&) = delete;
  Secrets& operator=(const Secrets&) = delete;

  // ---- projects and environments ----
  // dev, staging and prod when `envs` is empty.
  Result<Project> CreateProject(const Actor& actor, std::string_view name, std::vector<std::string> envs);
  Result<void> AddEnvironment(const Actor& actor, std::string_view project, std::string_view env);
  // The projects the actor may read, each with its environments in name order.
  Result<std::vector<Project>> ListProjects(const Actor& actor);

  // ---- secrets ----
  // The new version.
  Result<int64_t> SetSecret(const Actor& actor, Ref ref, std::string_view value);
  Result<void> DeleteSecret(const Actor& actor, Ref ref);
  // A version above 0 wins over an as-of time; an as-of time is a time, the
  // Unix epoch included, and nullopt means now. A bare integer does not
  // compile, since 0 once stood for now.
  Result<Secret> GetSecret(const Actor& actor, Ref ref, int64_t version, std::optional<Instant> asOf);
  // The live secrets at exactly the Ref's path (its name ignored).
  Result<std::vector<Secret>> ListSecrets(const Actor& actor, Ref ref, bool withValues, std::optional<Instant> asOf);
  template <std::integral T>
  Result<Secret> GetSecret(const Actor&, Ref, int64_t, T) = delete;
  template <std::integral T>
  Result<std::vector<Secret>> ListSecrets(const Actor&, Ref, bool, T) = delete;
  // Every version, newest first, without values.
  Result<std::vector<Secret>> History(const Actor& actor, Ref ref);
  // The paths of the environment that hold live secrets (as of the time),
  // in byte order, kept to those the actor may list.
  Result<std::vector<Folder>> ListPaths(const Actor& actor, std::string_view project, std::string_view env,
                                        std::optional<Instant> asOf);
  template <std::integral T>
  Result<std::vector<Folder>> ListPaths(const Actor&, std::string_view, std::string_view, T) = delete;
  // Writes, for every secret of the environment, the version it had at
  // `time` (or a tombstone where it had none); the number of secrets changed.
  Result<int64_t> Rollback(const Actor& actor, std::string_view project, std::string_view env, Instant time);

 private:
  core::Envelope& envelope_;
  core::Keys& keys_;
};

}  // namespace cv::vault
