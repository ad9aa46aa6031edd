// Projects, environments and secrets: the operations that people and
// machines call, each one operation of the envelope, audited with the
// secret's location as its resource (Ref::resource) and checked against
// the need its table names (Ref::need of the action, or the environment's).
//
// The versions themselves are read and written by secrets/versions.h; a
// direct write, deletion or rollback is refused by the approval gate
// (secrets/gate.h) where a policy applies. A project's key is made with the
// project and sealed under the root key (core/keys.h); it never changes.
//
// Reads that span more than one row (listings, exports, history, the paths
// of an environment, a secret's past, and the planning of a rollback) read
// the store on a read connection, outside the vault lock, so that they
// never hold up the writers however long they take; only their audit entry
// goes through the envelope, after the read began. Their answer therefore
// reflects a state of the store no later than their entry's place in the
// audit log: a snapshot taken before it (or, for one row, a statement run
// before it). A rollback writes, under the lock, the plan made from its
// snapshot if nothing was written to the environment since, else plans
// again there.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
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
class Store;
}  // namespace core

struct Project {
  std::string name;
  std::optional<std::vector<std::string>> environments;  // null when the project has none

  static constexpr auto jsonFields = std::make_tuple(json::field("name", &Project::name),
                                                     json::field("environments", &Project::environments));
};

// A listing being read (Secrets::OpenListing): its secrets one at a time,
// in byte order of name, all of one state of the store. Which secrets and
// versions it holds is read when it opens, in one snapshot; their values
// are read a few at a time as they are handed out, by version, since a
// version never changes once written. It holds no read connection between
// those reads, however slowly its answer is taken; it must end before the
// vault closes (which waits for it), and is used from one thread at a time.
class Listing {
 public:
  Listing(Listing&&) noexcept;
  Listing& operator=(Listing&&) noexcept;
  ~Listing();

  // How many secrets it holds.
  int64_t count() const;
  // The next secret, with its value when the listing has values; nullopt
  // after the last. A failure (a value that no longer opens, a store that
  // stopped answering) ends the listing, and is audited in an entry of its
  // own after the listing's.
  Result<std::optional<Secret>> next();

 private:
  friend class Secrets;
  struct State;
  explicit Listing(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

class Secrets {
 public:
  Secrets(core::Envelope& envelope, core::Keys& keys, core::Store& store)
      : envelope_(envelope), keys_(keys), store_(store) {}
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
  // The live secrets at exactly the Ref's path (its name ignored), in byte
  // order of name; with values, each one opened before the listing is
  // audited, so that one that does not open fails the whole listing.
  Result<std::vector<Secret>> ListSecrets(const Actor& actor, Ref ref, bool withValues, std::optional<Instant> asOf);
  // The same listing read as it is handed on, for answers too large to hold
  // whole: audited once it is open, before its first secret is read.
  Result<Listing> OpenListing(const Actor& actor, Ref ref, bool withValues, std::optional<Instant> asOf);
  template <std::integral T>
  Result<Secret> GetSecret(const Actor&, Ref, int64_t, T) = delete;
  template <std::integral T>
  Result<std::vector<Secret>> ListSecrets(const Actor&, Ref, bool, T) = delete;
  template <std::integral T>
  Result<Listing> OpenListing(const Actor&, Ref, bool, T) = delete;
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
  // The listing on a snapshot, not yet audited.
  Result<Listing> openListing(const Ref& ref, bool withValues, std::optional<Instant> asOf);

  core::Envelope& envelope_;
  core::Keys& keys_;
  core::Store& store_;
};

}  // namespace cv::vault
