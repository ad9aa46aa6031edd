#include "vault/secrets/secrets.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/text.h"
#include "crypto/crypto.h"
#include "db/database.h"
#include "vault/core/envelope.h"
#include "vault/core/entry.h"
#include "vault/core/ids.h"
#include "vault/core/keys.h"
#include "vault/core/store.h"
#include "vault/secrets/gate.h"

namespace cv::vault {
namespace {

constexpr std::array<std::string_view, 3> kDefaultEnvs = {"dev", "staging", "prod"};

std::string_view asView(const SecretBytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

bool byteLess(const SecretRow& a, const SecretRow& b) { return std::tie(a.path, a.name) < std::tie(b.path, b.name); }

}  // namespace

// ---- projects and environments -------------------------------------------

Result<Project> Secrets::CreateProject(const Actor& actor, std::string_view name, std::vector<std::string> envs) {
  if (auto r = validName("project", name); !r) return fail(r.error());
  if (envs.empty()) envs.assign(kDefaultEnvs.begin(), kDefaultEnvs.end());
  for (const auto& env : envs)
    if (auto r = validName("environment", env); !r) return fail(r.error());

  const std::string id = newID("proj");
  const SecretBytes key = crypto::NewKey();
  auto wrapped = keys_.sealProjectKey(id, key);
  if (!wrapped) return fail(wrapped.error());

  const std::string resource = "project/" + std::string(name);
  auto r = envelope_.run(actor, resource, Need::unscoped("project:create"), [&](core::Tx& tx) -> Result<std::string> {
    if (auto ins = tx.exec("INSERT INTO projects (id, name, wrapped_key, created_at) VALUES (?,?,?,?)",
                           {id, name, *wrapped, tx.tick()});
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

// ---- secrets -----------------------------------------------------------------

// The project key, the environment, the gate and the newest version, with
// the reads after the project key folded into one statement (writeState);
// the policies themselves are read only where the environment has any. The
// insert is queued: on PostgreSQL it travels with the audit entry and the
// commit.
Result<int64_t> Secrets::SetSecret(const Actor& actor, Ref ref, std::string_view value) {
  if (auto r = ref.clean(true); !r) return fail(r.error());
  if (value.size() > kMaxValueSize) return fail(ErrorKind::InvalidRequest, "value is larger than 1 MiB");
  int64_t version = 0;
  auto r = envelope_.run(actor, ref.resource(), ref.need("secrets:write"), [&](core::Tx& tx) -> Result<std::string> {
    auto key = keys_.projectKey(tx, ref.project);
    if (!key) return fail(key.error());
    const auto& [projectID, projectKey] = *key;
    auto state = writeState(tx, projectID, ref);
    if (!state) return fail(state.error());
    if (!state->envExists) return fail(ErrorKind::NotFound, "environment " + ref.env);
    if (state->hasPolicies)
      if (auto c = requireNoPolicy(tx, projectID, ref.env, ref.path); !c) return fail(c.error());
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
    if (state->hasPolicies)
      if (auto c = requireNoPolicy(tx, projectID, ref.env, ref.path); !c) return fail(c.error());
    if (state->newest.version == 0 || state->newest.deleted)
      return fail(ErrorKind::NotFound, "secret " + ref.name);
    const int64_t version = state->newest.version + 1;
    if (auto w = insertVersion(tx, projectID, projectKey, std::nullopt, ref, actor.name, version, true); !w)
      return fail(w.error());
    return fmt::format("deleted at version={}", version);
  });
}

// The newest version is read inside the envelope, like a write; a version
// by number or by time is history, read on the read pool before the entry.
Result<Secret> Secrets::GetSecret(const Actor& actor, Ref ref, int64_t version, std::optional<Instant> asOf) {
  if (auto r = ref.clean(true); !r) return fail(r.error());
  const Need need = ref.need("secrets:read");
  Secret secret;
  if (version > 0 || asOf) {
    std::optional<Result<Secret>> found;
    if (actor.can(need)) {
      found = fail(Error::internal("the secret was not read"));
      auto read = store_.read([&](db::Executor& q) -> Result<void> {
        auto key = keys_.readProjectKey(q, ref.project);
        if (!key) found = fail(key.error());
        else found = readVersion(q, key->first, key->second, ref, version, asOf);
        return {};
      });
      if (!read) found = fail(read.error());
    }
    auto r = envelope_.run(actor, ref.resource(), need, [&](core::Tx&) -> Result<std::string> {
      if (!found) return fail(ErrorKind::PermissionDenied);
      if (!*found) return fail(found->error());
      return fmt::format("version={}", (*found)->version);
    });
    if (!r) {
      if (found && *found) wipe((*found)->value);
      return fail(r.error());
    }
    return std::move(**found);
  }
  auto r = envelope_.run(actor, ref.resource(), need, [&](core::Tx& tx) -> Result<std::string> {
    auto key = keys_.projectKey(tx, ref.project);
    if (!key) return fail(key.error());
    auto found = readVersion(tx, key->first, key->second, ref, 0, std::nullopt);
    if (!found) return fail(found.error());
    secret = std::move(*found);
    return fmt::format("version={}", secret.version);
  });
  if (!r) return fail(r.error());
  return secret;
}

// ---- listings ------------------------------------------------------------------

namespace {

// A listing reads the sealed values of its secrets a few at a time, about
// this many bytes of them (or one larger value) to a statement, so that
// what it holds beside the piece of its answer being written stays small.
constexpr int64_t kSealedBatchBytes = 64 * 1024;
constexpr std::size_t kSealedBatchRows = 64;

std::string listingResource(const Ref& ref) { return ref.project + "/" + ref.env + ref.path; }

Need listingNeed(const Ref& ref, bool withValues) {
  return Need{withValues ? "secrets:read" : "secrets:list", ref.project, ref.env, ref.path, false};
}

}  // namespace

struct Listing::State {
  // Keeps the vault open while values are still to be read.
  std::optional<core::Readers::Pin> pin;
  core::Store* store = nullptr;
  std::string projectID;
  SecretBytes key;
  Ref ref;
  bool withValues = false;
  std::vector<LiveEntry> entries;
  std::size_t at = 0;      // the next to hand out
  std::size_t sealed = 0;  // those before it have their sealed value read
  // Once the listing is audited: the entry of its failure, if one comes.
  core::Envelope* envelope = nullptr;
  std::optional<Entry> failure;
  bool failed = false;

  Result<void> readSealedBatch();
  Result<std::optional<Secret>> next();
};

Listing::Listing(std::unique_ptr<State> state) : state_(std::move(state)) {}
Listing::Listing(Listing&&) noexcept = default;
Listing& Listing::operator=(Listing&&) noexcept = default;
Listing::~Listing() = default;

int64_t Listing::count() const { return static_cast<int64_t>(state_->entries.size()); }

Result<std::optional<Secret>> Listing::next() {
  if (state_->failed) return fail(Error::internal("the listing ended after a failure"));
  auto secret = state_->next();
  if (secret) return secret;
  state_->failed = true;
  state_->pin.reset();
  if (state_->failure) {
    Entry entry = std::move(*state_->failure);
    entry.detail = publicError(secret.error());
    (void)state_->envelope->record(std::move(entry));
  }
  return secret;
}

// The sealed values of the next few entries, on a short read: the versions
// were fixed when the listing was read, and a version never changes.
Result<void> Listing::State::readSealedBatch() {
  std::size_t end = sealed;
  int64_t bytes = 0;
  while (end < entries.size() && end - sealed < kSealedBatchRows &&
         (end == sealed || bytes + entries[end].size <= kSealedBatchBytes))
    bytes += entries[end++].size;
  const std::span<LiveEntry> batch(entries.data() + sealed, end - sealed);
  if (auto r = store->read([&](db::Executor& q) { return readSealed(q, projectID, ref.env, ref.path, batch); }); !r)
    return fail(r.error());
  sealed = end;
  return {};
}

Result<std::optional<Secret>> Listing::State::next() {
  if (at == entries.size()) {
    pin.reset();
    return std::optional<Secret>();
  }
  if (withValues && at == sealed)
    if (auto r = readSealedBatch(); !r) return fail(r.error());
  LiveEntry& entry = entries[at++];
  Secret s{.path = ref.path, .version = entry.version, .deleted = false, .createdAt = unixNanos(entry.createdAt)};
  if (withValues) {
    auto value = openValue(key, projectID, ref.env, ref.path, entry);
    entry.ciphertext.reset();
    if (!value) return fail(value.error());
    // Sized once: a string that grows leaves copies of its text behind.
    s.value.reserve(value->size());
    s.value.append(asView(*value));
  }
  s.name = std::move(entry.name);
  s.createdBy = std::move(entry.createdBy);
  return std::optional<Secret>(std::move(s));
}

// The secrets and their versions, in one snapshot on a read connection of
// the long pool; their values are read as they are handed out.
Result<Listing> Secrets::openListing(const Ref& ref, bool withValues, std::optional<Instant> asOf) {
  auto state = std::make_unique<Listing::State>();
  state->store = &store_;
  state->ref = ref;
  state->withValues = withValues;
  auto read = store_.read(
      [&](db::Executor& q) -> Result<void> {
        auto key = keys_.readProjectKey(q, ref.project);
        if (!key) return fail(key.error());
        if (auto c = checkEnv(q, key->first, ref.env); !c) return fail(c.error());
        state->projectID = std::move(key->first);
        state->key = std::move(key->second);
        if (!asOf) {
          auto entries = liveEntries(q, state->projectID, ref.env, ref.path);
          if (!entries) return fail(entries.error());
          state->entries = std::move(*entries);
          return {};
        }
        // A past state is read from the versions, values and all.
        auto past = stateAt(q, state->projectID, ref.env, *asOf);
        if (!past) return fail(past.error());
        for (SecretRow& row : *past)
          if (!row.deleted && row.path == ref.path)
            state->entries.push_back(LiveEntry{.name = std::move(row.name),
                                               .version = row.version,
                                               .createdAt = row.createdAt,
                                               .createdBy = std::move(row.createdBy),
                                               .ciphertext = std::move(row.ciphertext)});
        state->sealed = state->entries.size();
        return {};
      },
      core::Readers::Length::Long);
  if (!read) return fail(read.error());
  if (withValues && state->sealed < state->entries.size()) {
    auto pin = store_.pin();
    if (!pin) return fail(pin.error());
    state->pin.emplace(std::move(*pin));
  }
  return Listing(std::move(state));
}

Result<Listing> Secrets::OpenListing(const Actor& actor, Ref ref, bool withValues, std::optional<Instant> asOf) {
  if (auto r = ref.clean(false); !r) return fail(r.error());
  const std::string resource = listingResource(ref);
  const Need need = listingNeed(ref, withValues);
  // Opened, its count taken, before its entry: a caller who may not list is
  // refused by the envelope with nothing read.
  std::optional<Result<Listing>> opened;
  if (actor.can(need)) opened = openListing(ref, withValues, asOf);
  auto r = envelope_.run(actor, resource, need, [&](core::Tx&) -> Result<std::string> {
    if (!opened) return fail(ErrorKind::PermissionDenied);
    if (!*opened) return fail(opened->error());
    return fmt::format("count={} values={}", (*opened)->count(), withValues);
  });
  if (!r) return fail(r.error());
  Listing::State& state = *(*opened)->state_;
  state.envelope = &envelope_;
  state.failure = Entry{.actor = actor.name, .action = need.action, .resource = resource, .ip = actor.ip,
                        .outcome = "error"};
  return std::move(**opened);
}

Result<std::vector<Secret>> Secrets::ListSecrets(const Actor& actor, Ref ref, bool withValues,
                                                 std::optional<Instant> asOf) {
  if (auto r = ref.clean(false); !r) return fail(r.error());
  const Need need = listingNeed(ref, withValues);
  std::vector<Secret> secrets;
  const auto wipeValues = [&] {
    for (Secret& s : secrets) wipe(s.value);
  };
  // Read whole, values opened, before its entry.
  std::optional<Result<void>> read;
  if (actor.can(need)) {
    read = [&]() -> Result<void> {
      auto listing = openListing(ref, withValues, asOf);
      if (!listing) return fail(listing.error());
      secrets.reserve(static_cast<std::size_t>(listing->count()));
      for (;;) {
        auto next = listing->next();
        if (!next) return fail(next.error());
        if (!*next) return {};
        secrets.push_back(std::move(**next));
      }
    }();
  }
  auto r = envelope_.run(actor, listingResource(ref), need, [&](core::Tx&) -> Result<std::string> {
    if (!read) return fail(ErrorKind::PermissionDenied);
    if (!*read) return fail(read->error());
    return fmt::format("count={} values={}", secrets.size(), withValues);
  });
  if (!r) {
    wipeValues();
    return fail(r.error());
  }
  return secrets;
}

// ---- history and paths ------------------------------------------------------------

Result<std::vector<Secret>> Secrets::History(const Actor& actor, Ref ref) {
  if (auto r = ref.clean(true); !r) return fail(r.error());
  const Need need = ref.need("secrets:history");
  std::optional<Result<std::vector<Secret>>> found;
  if (actor.can(need)) {
    found = fail(Error::internal("the history was not read"));
    auto read = store_.read(
        [&](db::Executor& q) -> Result<void> {
          auto key = keys_.readProjectKey(q, ref.project);
          if (!key) found = fail(key.error());
          else found = history(q, key->first, ref);
          return {};
        },
        core::Readers::Length::Long);
    if (!read) found = fail(read.error());
  }
  auto r = envelope_.run(actor, ref.resource(), need, [&](core::Tx&) -> Result<std::string> {
    if (!found) return fail(ErrorKind::PermissionDenied);
    if (!*found) return fail(found->error());
    return std::string("history");
  });
  if (!r) return fail(r.error());
  return std::move(**found);
}

// Any rule that grants listing somewhere in the environment lets the call
// in; each folder is then kept only where the actor may list it.
Result<std::vector<Folder>> Secrets::ListPaths(const Actor& actor, std::string_view project, std::string_view env,
                                               std::optional<Instant> asOf) {
  const std::string resource = std::string(project) + "/" + std::string(env);
  const Need need{"secrets:list", std::string(project), std::string(env), "", true};
  std::optional<Result<std::vector<Folder>>> found;
  if (actor.can(need)) {
    found = fail(Error::internal("the paths were not read"));
    auto read = store_.read(
        [&](db::Executor& q) -> Result<void> {
          found = [&]() -> Result<std::vector<Folder>> {
            auto key = keys_.readProjectKey(q, project);
            if (!key) return fail(key.error());
            if (auto c = checkEnv(q, key->first, env); !c) return fail(c.error());
            auto all = asOf ? pathsAt(q, key->first, env, *asOf) : livePaths(q, key->first, env);
            if (!all) return fail(all.error());
            std::vector<Folder> folders;
            for (Folder& folder : *all)
              if (actor.can("secrets:list", project, env, folder.path, false)) folders.push_back(std::move(folder));
            return folders;
          }();
          return {};
        },
        core::Readers::Length::Long);
    if (!read) found = fail(read.error());
  }
  auto r = envelope_.run(actor, resource, need, [&](core::Tx&) -> Result<std::string> {
    if (!found) return fail(ErrorKind::PermissionDenied);
    if (!*found) return fail(found->error());
    return fmt::format("paths={}", (*found)->size());
  });
  if (!r) return fail(r.error());
  return std::move(**found);
}

// ---- rollback ----------------------------------------------------------------------

namespace {

// What a rollback writes: for each secret whose version at the time differs
// from its present one, the next version with the value it had then, or a
// tombstone where it had none; by path and then name in byte order.
struct RollbackPlan {
  struct Change {
    std::string path;
    std::string name;
    int64_t version = 0;
    std::optional<SecretBytes> value;
  };
  Instant written{};  // lastWritten of the environment the plan was made from
  std::vector<Change> changes;
};

Result<RollbackPlan> planRollback(db::Executor& q, std::string_view projectID, ByteView key, std::string_view env,
                                  Instant time) {
  RollbackPlan plan;
  auto written = lastWritten(q, projectID, env);
  if (!written) return fail(written.error());
  plan.written = *written;
  auto past = stateAt(q, projectID, env, time);
  if (!past) return fail(past.error());
  auto now = liveState(q, projectID, env);
  if (!now) return fail(now.error());
  // Both are ordered by (path, name): one merged walk pairs a secret's
  // version then with its live one now.
  const auto restore = [&](const SecretRow& then, int64_t current) -> Result<void> {
    auto value = openValue(key, projectID, env, then);
    if (!value) return fail(value.error());
    plan.changes.push_back({then.path, then.name, current + 1, std::move(*value)});
    return {};
  };
  auto then = past->begin();
  auto live = now->begin();
  while (then != past->end() || live != now->end()) {
    const bool both = then != past->end() && live != now->end() && !byteLess(*then, *live) && !byteLess(*live, *then);
    if (both) {
      if (then->deleted) {
        plan.changes.push_back({live->path, live->name, live->version + 1, std::nullopt});
      } else if (then->version != live->version) {
        if (auto r = restore(*then, live->version); !r) return fail(r.error());
      }
      ++then, ++live;
    } else if (live != now->end() && (then == past->end() || byteLess(*live, *then))) {
      // Live now and absent then.
      plan.changes.push_back({live->path, live->name, live->version + 1, std::nullopt});
      ++live;
    } else {
      // Deleted now: restored when it was live then, after its tombstone.
      if (!then->deleted) {
        auto newest = newestVersion(q, projectID, Ref{{}, std::string(env), then->path, then->name});
        if (!newest) return fail(newest.error());
        if (auto r = restore(*then, newest->version); !r) return fail(r.error());
      }
      ++then;
    }
  }
  return plan;
}

}  // namespace

Result<int64_t> Secrets::Rollback(const Actor& actor, std::string_view project, std::string_view env, Instant time) {
  if (time == Instant{}) return fail(ErrorKind::InvalidRequest, "rollback needs a time");
  const std::string resource = std::string(project) + "/" + std::string(env);
  const Need need{"secrets:rollback", std::string(project), std::string(env), "", false};
  // Planned on a snapshot, outside the lock; a plan that could not be made
  // there is made again under it, where its failure is the operation's.
  std::optional<RollbackPlan> planned;
  if (actor.can(need))
    (void)store_.read(
        [&](db::Executor& q) -> Result<void> {
          auto key = keys_.readProjectKey(q, project);
          if (!key) return {};
          if (auto c = checkEnv(q, key->first, env); !c) return {};
          if (auto plan = planRollback(q, key->first, key->second, env, time)) planned = std::move(*plan);
          return {};
        },
        core::Readers::Length::Long);
  int64_t changed = 0;
  auto r = envelope_.run(actor, resource, need, [&](core::Tx& tx) -> Result<std::string> {
    auto key = keys_.projectKey(tx, project);
    if (!key) return fail(key.error());
    const auto& [projectID, projectKey] = *key;
    if (auto c = checkEnv(tx, projectID, env); !c) return fail(c.error());
    if (auto c = requireNoPolicy(tx, projectID, env, ""); !c) return fail(c.error());
    if (time > tx.last()) return fail(ErrorKind::InvalidRequest, "rollback time is in the future");
    // The plan holds as long as nothing was written to the environment
    // since its snapshot (earlier members of this batch included).
    auto written = lastWritten(tx, projectID, env);
    if (!written) return fail(written.error());
    if (!planned || planned->written != *written) {
      auto plan = planRollback(tx, projectID, projectKey, env, time);
      if (!plan) return fail(plan.error());
      planned = std::move(*plan);
    }
    for (const RollbackPlan::Change& change : planned->changes) {
      const Ref ref{std::string(project), std::string(env), change.path, change.name};
      const std::optional<std::string_view> value =
          change.value ? std::optional<std::string_view>(asView(*change.value)) : std::nullopt;
      if (auto w = insertVersion(tx, projectID, projectKey, value, ref, actor.name, change.version); !w)
        return fail(w.error());
    }
    changed = static_cast<int64_t>(planned->changes.size());
    return fmt::format("to={} changed={}", formatRFC3339Nano(unixNanos(time)), changed);
  });
  if (!r) return fail(r.error());
  return changed;
}

}  // namespace cv::vault
