// Syncs: copies of one folder (project, environment, exact path) pushed to
// an outside platform's secret store, the Actions secrets of a GitHub
// repository or of one of its environments, or a Fly app's secrets.
//
// A sync remembers per name the version it last pushed (sync_state), so a
// run sends only what changed and deletes at the target only names it had
// pushed itself; names the target cannot hold are reported as skipped. The
// platform token is a secret of the vault and is never pushed. A failed run
// keeps what it did get done and is retried by the sweep 10 minutes later.
// Outside failures are ExternalFailure errors whose text names neither the
// token nor any pushed value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/json.h"

namespace cv::vault {

struct SyncConfig {
  std::string repo;         // owner/name (github)
  std::string environment;  // a GitHub deployment environment; empty for the repository
  std::string app;          // fly
  std::string tokenSecret;  // the secret holding the platform's API token
  std::string tokenPath;    // its path; the sync's own when empty
  std::vector<std::string> exclude;

  static constexpr auto jsonFields = std::make_tuple(
      json::field("repo", &SyncConfig::repo, json::omitEmpty),
      json::field("environment", &SyncConfig::environment, json::omitEmpty),
      json::field("app", &SyncConfig::app, json::omitEmpty),
      json::field("token_secret", &SyncConfig::tokenSecret),
      json::field("token_path", &SyncConfig::tokenPath, json::omitEmpty),
      json::field("exclude", &SyncConfig::exclude, json::omitEmpty));
};

struct Sync {
  std::string id;
  std::string project;
  std::string env;
  std::string path;
  std::string kind;  // "github" or "fly"
  SyncConfig config;
  int64_t lastAt = 0;  // Unix nanoseconds of the last recorded run; 0 for never
  std::string lastError;
  // The identity that added it; each run pushes only while it is enabled and
  // may read the folder and the token.
  std::string createdBy;

  static constexpr auto jsonFields = std::make_tuple(
      json::field("id", &Sync::id), json::field("project", &Sync::project), json::field("env", &Sync::env),
      json::field("path", &Sync::path), json::field("kind", &Sync::kind), json::field("config", &Sync::config),
      json::field("last_at", &Sync::lastAt, json::omitEmpty | json::asTime),
      json::field("last_error", &Sync::lastError, json::omitEmpty),
      json::field("created_by", &Sync::createdBy, json::omitEmpty));

  // "github:owner/name", with "#environment" when one is set, or "fly:app".
  std::string target() const;
};

struct SyncResult {
  std::vector<std::string> set;      // names written at the target, sorted
  std::vector<std::string> deleted;  // names removed at the target
  std::vector<std::string> skipped;  // names the target cannot hold

  static constexpr auto jsonFields = std::make_tuple(
      json::field("set", &SyncResult::set), json::field("deleted", &SyncResult::deleted),
      json::field("skipped", &SyncResult::skipped, json::omitEmpty));
};

// The public endpoints used when the vault names none.
inline constexpr std::string_view kGitHubAPI = "https://api.github.com";
inline constexpr std::string_view kFlyAPI = "https://api.machines.dev";

// ^[A-Za-z0-9][A-Za-z0-9-]{0,38}/[A-Za-z0-9._-]{1,100}$, the name part
// neither "." nor "..".
bool validGitHubRepo(std::string_view repo);
// At most 255 bytes of valid UTF-8, not "." or "..", without "/", "\" or
// control characters. The empty text (the repository itself) is valid.
bool validGitHubEnvironment(std::string_view environment);
// ^[a-z0-9][a-z0-9-]{0,62}$
bool validFlyApp(std::string_view app);
// A name a platform can hold: ^[A-Za-z_][A-Za-z0-9_]*$, and for GitHub not
// starting with GITHUB_ in any case.
bool pushableName(std::string_view kind, std::string_view name);

}  // namespace cv::vault
