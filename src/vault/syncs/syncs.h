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
//
// Syncs is the service of their operations. Adding, listing and removing
// are operations of the envelope ("project:admin" of the environment to
// add or remove, "project:read" to list). A run pushes with the rights of
// the identity that added the sync, checked again at every run: it must
// still be enabled and may still read the folder and the token. A run
// takes the lock twice and never across a call to the platform: once to
// read what to send (a transaction that only reads), once to record what
// the platform confirmed, with the run's one "secrets:sync" entry.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/error.h"
#include "json/json.h"
#include "vault/core/access.h"

namespace cv::net {
class Outbound;
}  // namespace cv::net

namespace cv::vault {

namespace core {
class Envelope;
class Keys;
class Store;
class Tx;
}  // namespace core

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

// Where and how the runs reach the platforms; fixed while the vault is open.
struct SyncOptions {
  // Base URLs of the two platforms' APIs; kGitHubAPI and kFlyAPI when empty.
  std::string githubAPI;
  std::string flyAPI;
  // The client for the platforms' APIs; when unset, one kept for the life
  // of the process that trusts `caFile` beside the system's roots.
  std::shared_ptr<net::Outbound> client;
  std::string caFile;
  // The limit of each request to a platform.
  std::chrono::milliseconds requestTimeout{20'000};
};

class Syncs {
 public:
  Syncs(core::Envelope& envelope, core::Keys& keys, core::Store& store, SyncOptions options)
      : envelope_(envelope), keys_(keys), store_(store), options_(std::move(options)) {}
  Syncs(const Syncs&) = delete;
  Syncs& operator=(const Syncs&) = delete;

  // A sync of the folder at `path` (cleaned) to a platform of `kind`; the
  // token's path is the folder's when the config names none. The actor
  // must also be able to read the folder and the token.
  Result<Sync> AddSync(const Actor& actor, std::string_view project, std::string_view env, std::string_view path,
                       std::string_view kind, SyncConfig config);
  // The project's syncs by environment and path in byte order, oldest first
  // within one folder.
  Result<std::vector<Sync>> ListSyncs(const Actor& actor, std::string_view project);
  Result<void> RemoveSync(const Actor& actor, std::string_view id);
  // Runs one sync now, as the caller; outside failures are ExternalFailure.
  Result<SyncResult> SyncNow(const Actor& actor, std::stop_token stop, std::string_view id);
  // Runs every sync that is not backing off after a failure, one after
  // another until `stop`, as "system:sync"; returns (runs that set or
  // deleted, failed runs).
  std::pair<int64_t, int64_t> RunSyncs(std::stop_token stop);
  // One run of a sync, audited as `by`, without an operation's entry before
  // it (the step of SyncNow and RunSyncs).
  Result<SyncResult> runSync(std::stop_token stop, std::string_view id, std::string_view by);

 private:
  core::Envelope& envelope_;
  core::Keys& keys_;
  core::Store& store_;
  const SyncOptions options_;
};

}  // namespace cv::vault
