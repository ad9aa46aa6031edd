// The store: the schema and its migrations, creating a vault, opening the
// store under a Core, its health and its probe, and the session lock.
#include "vault/core/store.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "crypto/crypto.h"
#include "db/database.h"
#include "vault/core/access.h"
#include "vault/core/access_changes.h"
#include "vault/core/core.h"
#include "vault/core/entry.h"
#include "vault/core/ids.h"
#include "vault/core/keys.h"
#include "common/text.h"
#include "crypto/keccak.h"

namespace cv::vault::core {
namespace {

// The schema, one text per migration, in SQLite's dialect; the PostgreSQL
// store rewrites the column types on the way.
constexpr std::string_view kMigrations[kSchemaVersion] = {
    // 1: base
    "CREATE TABLE IF NOT EXISTS meta (k TEXT PRIMARY KEY, v BLOB NOT NULL);"
    "CREATE TABLE unseal_recipients (id TEXT PRIMARY KEY, label TEXT NOT NULL, pub BLOB NOT NULL,"
    " wrapped_root BLOB NOT NULL, created_at INTEGER NOT NULL);"
    "CREATE TABLE identities (id TEXT PRIMARY KEY, name TEXT NOT NULL UNIQUE, kind TEXT NOT NULL,"
    " disabled INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL);"
    "CREATE TABLE credentials (id TEXT PRIMARY KEY, identity_id TEXT NOT NULL REFERENCES identities(id),"
    " secret_hash BLOB NOT NULL, cidrs TEXT NOT NULL DEFAULT '', token_ttl INTEGER NOT NULL,"
    " expires_at INTEGER NOT NULL DEFAULT 0, revoked INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL);"
    "CREATE TABLE tokens (hash BLOB PRIMARY KEY, identity_id TEXT NOT NULL, credential_id TEXT NOT NULL,"
    " cidrs TEXT NOT NULL DEFAULT '', expires_at INTEGER NOT NULL, created_at INTEGER NOT NULL);"
    "CREATE TABLE roles (name TEXT PRIMARY KEY, builtin INTEGER NOT NULL DEFAULT 0, rules TEXT NOT NULL);"
    "CREATE TABLE bindings (id TEXT PRIMARY KEY, identity_id TEXT NOT NULL REFERENCES identities(id),"
    " role TEXT NOT NULL REFERENCES roles(name), expires_at INTEGER NOT NULL DEFAULT 0,"
    " created_by TEXT NOT NULL, created_at INTEGER NOT NULL);"
    "CREATE TABLE projects (id TEXT PRIMARY KEY, name TEXT NOT NULL UNIQUE, wrapped_key BLOB NOT NULL,"
    " created_at INTEGER NOT NULL);"
    "CREATE TABLE environments (project_id TEXT NOT NULL REFERENCES projects(id), name TEXT NOT NULL,"
    " PRIMARY KEY (project_id, name));"
    "CREATE TABLE secrets (project_id TEXT NOT NULL, env TEXT NOT NULL, path TEXT NOT NULL, name TEXT NOT NULL,"
    " version INTEGER NOT NULL, ciphertext BLOB, deleted INTEGER NOT NULL DEFAULT 0,"
    " created_at INTEGER NOT NULL, created_by TEXT NOT NULL, PRIMARY KEY (project_id, env, path, name, version),"
    " FOREIGN KEY (project_id, env) REFERENCES environments(project_id, name));"
    "CREATE INDEX secrets_asof ON secrets (project_id, env, created_at);"
    "CREATE TABLE audit (seq INTEGER PRIMARY KEY, ts INTEGER NOT NULL, actor TEXT NOT NULL, action TEXT NOT NULL,"
    " resource TEXT NOT NULL, ip TEXT NOT NULL, outcome TEXT NOT NULL, detail TEXT NOT NULL, hash BLOB NOT NULL);"
    "CREATE TABLE audit_checkpoints (seq INTEGER PRIMARY KEY, hash BLOB NOT NULL, sig BLOB NOT NULL,"
    " created_at INTEGER NOT NULL)",
    // 2: approvals
    "CREATE TABLE approval_policies (id TEXT PRIMARY KEY, project_id TEXT NOT NULL REFERENCES projects(id),"
    " env TEXT NOT NULL, path_pattern TEXT NOT NULL, required INTEGER NOT NULL, created_at INTEGER NOT NULL,"
    " UNIQUE (project_id, env, path_pattern));"
    "CREATE TABLE change_requests (id TEXT PRIMARY KEY, project_id TEXT NOT NULL REFERENCES projects(id),"
    " env TEXT NOT NULL, author TEXT NOT NULL, status TEXT NOT NULL, created_at INTEGER NOT NULL,"
    " resolved_at INTEGER NOT NULL DEFAULT 0, resolved_by TEXT NOT NULL DEFAULT '');"
    "CREATE TABLE change_items (request_id TEXT NOT NULL REFERENCES change_requests(id), idx INTEGER NOT NULL,"
    " path TEXT NOT NULL, name TEXT NOT NULL, del INTEGER NOT NULL, ciphertext BLOB,"
    " base_version INTEGER NOT NULL, PRIMARY KEY (request_id, idx));"
    "CREATE TABLE change_approvals (request_id TEXT NOT NULL REFERENCES change_requests(id),"
    " identity TEXT NOT NULL, created_at INTEGER NOT NULL, PRIMARY KEY (request_id, identity))",
    // 3: federated login
    "CREATE TABLE oidc_trusts (id TEXT PRIMARY KEY, identity_id TEXT NOT NULL REFERENCES identities(id),"
    " issuer TEXT NOT NULL, audience TEXT NOT NULL, claims TEXT NOT NULL, token_ttl INTEGER NOT NULL,"
    " created_at INTEGER NOT NULL);"
    "CREATE TABLE oidc_seen (jti TEXT PRIMARY KEY, expires_at INTEGER NOT NULL)",
    // 4: rotation
    "CREATE TABLE rotations (id TEXT PRIMARY KEY, project_id TEXT NOT NULL REFERENCES projects(id),"
    " env TEXT NOT NULL, path TEXT NOT NULL, name TEXT NOT NULL, kind TEXT NOT NULL, config TEXT NOT NULL,"
    " interval_s INTEGER NOT NULL, next_at INTEGER NOT NULL, last_at INTEGER NOT NULL DEFAULT 0,"
    " last_error TEXT NOT NULL DEFAULT '', pending BLOB, created_by TEXT NOT NULL, created_at INTEGER NOT NULL,"
    " UNIQUE (project_id, env, path, name))",
    // 5: dynamic credentials
    "CREATE TABLE dynamic_configs (id TEXT PRIMARY KEY, project_id TEXT NOT NULL REFERENCES projects(id),"
    " env TEXT NOT NULL, name TEXT NOT NULL, config TEXT NOT NULL, created_by TEXT NOT NULL,"
    " created_at INTEGER NOT NULL, UNIQUE (project_id, env, name));"
    "CREATE TABLE leases (id TEXT PRIMARY KEY, config_id TEXT NOT NULL, project_id TEXT NOT NULL,"
    " env TEXT NOT NULL, config_name TEXT NOT NULL, username TEXT NOT NULL, identity TEXT NOT NULL,"
    " expires_at INTEGER NOT NULL, revoked_at INTEGER NOT NULL DEFAULT 0, last_error TEXT NOT NULL DEFAULT '',"
    " revocation TEXT NOT NULL, admin_secret TEXT NOT NULL, admin_path TEXT NOT NULL, created_at INTEGER NOT NULL);"
    "CREATE INDEX leases_due ON leases (revoked_at, expires_at)",
    // 6: syncs
    "CREATE TABLE syncs (id TEXT PRIMARY KEY, project_id TEXT NOT NULL REFERENCES projects(id),"
    " env TEXT NOT NULL, path TEXT NOT NULL, kind TEXT NOT NULL, config TEXT NOT NULL,"
    " last_at INTEGER NOT NULL DEFAULT 0, last_error TEXT NOT NULL DEFAULT '', created_by TEXT NOT NULL,"
    " created_at INTEGER NOT NULL);"
    "CREATE TABLE sync_state (sync_id TEXT NOT NULL, name TEXT NOT NULL, version INTEGER NOT NULL,"
    " PRIMARY KEY (sync_id, name))",
    // 7: single sign-on
    "ALTER TABLE identities ADD COLUMN email TEXT NOT NULL DEFAULT '';"
    "CREATE UNIQUE INDEX identities_email ON identities (email) WHERE email != '';"
    "CREATE TABLE sso_states (state BLOB PRIMARY KEY, nonce TEXT NOT NULL, verifier TEXT NOT NULL,"
    " cli_redirect TEXT NOT NULL DEFAULT '', cli_challenge TEXT NOT NULL DEFAULT '', expires_at INTEGER NOT NULL);"
    "CREATE TABLE sso_codes (code BLOB PRIMARY KEY, sealed_session BLOB NOT NULL, challenge TEXT NOT NULL,"
    " expires_at INTEGER NOT NULL)",
    // 8: SCIM
    "ALTER TABLE identities ADD COLUMN external_id TEXT NOT NULL DEFAULT '';"
    "CREATE TABLE scim_groups (id TEXT PRIMARY KEY, display_name TEXT NOT NULL UNIQUE,"
    " external_id TEXT NOT NULL DEFAULT '', created_at INTEGER NOT NULL);"
    "CREATE TABLE scim_members (group_id TEXT NOT NULL REFERENCES scim_groups(id),"
    " identity_id TEXT NOT NULL REFERENCES identities(id), PRIMARY KEY (group_id, identity_id))",
    // 9: SCIM and SSO refinements
    "ALTER TABLE identities ADD COLUMN scim_managed INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE identities ADD COLUMN sso_subject TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE sso_states ADD COLUMN browser_hash TEXT NOT NULL DEFAULT '';"
    "CREATE TABLE sso_confirms (confirm BLOB PRIMARY KEY, browser_hash TEXT NOT NULL, identity_id TEXT NOT NULL,"
    " cli_redirect TEXT NOT NULL, cli_challenge TEXT NOT NULL, expires_at INTEGER NOT NULL)",
    // 10: lease revocation retries
    "ALTER TABLE leases ADD COLUMN attempts INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE leases ADD COLUMN next_attempt INTEGER NOT NULL DEFAULT 0",
    // 11: when each credential last logged in (0: never, or before this was kept)
    "ALTER TABLE credentials ADD COLUMN last_used_at INTEGER NOT NULL DEFAULT 0",
    // 12: the newest version of every secret whose newest version is not a
    // tombstone, with the size of its sealed value and when and by whom it
    // was written, kept beside the versions by the transaction that writes
    // one (secrets/versions.h), filled here from the versions already stored
    "CREATE TABLE live_secrets (project_id TEXT NOT NULL, env TEXT NOT NULL, path TEXT NOT NULL,"
    " name TEXT NOT NULL, version INTEGER NOT NULL, sealed_size INTEGER NOT NULL, created_at INTEGER NOT NULL,"
    " created_by TEXT NOT NULL, PRIMARY KEY (project_id, env, path, name));"
    "INSERT INTO live_secrets (project_id, env, path, name, version, sealed_size, created_at, created_by)"
    " SELECT s.project_id, s.env, s.path, s.name, s.version, COALESCE(length(s.ciphertext), 0), s.created_at,"
    " s.created_by FROM secrets s JOIN"
    " (SELECT project_id, env, path, name, MAX(version) AS newest FROM secrets"
    " GROUP BY project_id, env, path, name) n ON n.project_id=s.project_id AND n.env=s.env AND n.path=s.path"
    " AND n.name=s.name AND n.newest=s.version WHERE s.deleted=0",
};
// What a migration adds on PostgreSQL alone, after its text above.
// PostgreSQL orders text by the server's collation; the live secrets are
// read in byte order, as SQLite's primary key holds them, through an index
// that compares their names as bytes.
constexpr std::pair<int64_t, std::string_view> kPostgresMigrations[] = {
    {12, "CREATE INDEX live_secrets_bytes ON live_secrets (project_id, env, path COLLATE \"C\", name COLLATE \"C\")"},
};
// A role that Init stores as a row. The name points at a string literal, so the view stays valid
// for as long as the program runs.
struct BuiltinRole {
  std::string_view name;
  Rule rule;
};

// The roles a new vault starts with, in the glob patterns of rules.h. "secrets:*" covers
// secrets:read and secrets:list but not dynamic:lease or project:admin, so a developer needs a
// further role to take a lease. A viewer may list secrets and see their history but has no
// secrets:read. Init writes these as rows and migrate does not touch those rows, so a change here
// alone reaches new vaults and not the ones already made.
std::vector<BuiltinRole> builtinRoles() {
  return {
      {"admin", Rule{{"*"}, {"*"}, {"*"}, {"*"}}},
      {"developer", Rule{{"secrets:*", "project:read"}, {"*"}, {"*"}, {"*"}}},
      {"viewer", Rule{{"secrets:list", "secrets:history", "project:read"}, {"*"}, {"*"}, {"*"}}},
      {"auditor", Rule{{"audit:read"}, {}, {}, {}}},
  };
}

// Applies the migrations after the stored schema version, inside `tx`.
Result<void> migrate(db::Executor& tx) {
  // A fresh database has no meta table yet, and the query below would fail on it. The statement is
  // harmless on a database that already has one.
  if (auto r = tx.exec("CREATE TABLE IF NOT EXISTS meta (k TEXT PRIMARY KEY, v BLOB NOT NULL)"); !r)
    return fail(r.error());
  // The schema version is kept as decimal text under the key 'schema'. No row means that no
  // migration has run, and stored then stays at 0.
  auto row = tx.queryRow("SELECT v FROM meta WHERE k='schema'");
  if (!row) return fail(row.error());
  int64_t stored = 0;
  if (*row) {
    // The copy gives strtoll the terminated string it needs. The end pointer shows whether the
    // whole text was a number: "11" gives 11, while an empty text or one such as "11x" counts as
    // 0.
    const std::string text = (*row)->text(0);
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    stored = (!text.empty() && end && *end == '\0') ? v : 0;
  }
  // A newer program may have changed tables in ways these statements do not know, so the database
  // is refused before anything is run on it.
  if (stored > kSchemaVersion)
    return fail(Error::internal(
        fmt::format("database schema {} is newer than this binary understands ({})", stored, kSchemaVersion)));
  // No version below 0 was ever written: such a database is damaged or was
  // not made by this program, and is left as it is.
  if (stored < 0)
    return fail(Error::internal(fmt::format(
        "database schema {} is not a valid version (this binary understands 0 to {}); nothing was changed", stored,
        kSchemaVersion)));
  // The array counts from 0 and the migrations from 1, so kMigrations[m] is migration m + 1. With
  // 9 stored, the first text to run is kMigrations[9], which is migration 10. Existing entries
  // must keep their place and their text, because databases past them do not run them again; a
  // schema change is a new entry at the end.
  for (int64_t m = stored; m < kSchemaVersion; ++m) {
    if (auto r = tx.execScript(kMigrations[m]); !r) return fail(r.error());
    for (const auto& [number, text] : kPostgresMigrations)
      if (tx.isPostgres() && number == m + 1)
        if (auto r = tx.execScript(text); !r) return fail(r.error());
  }
  // The column v is a BLOB, so the digits are bound as bytes rather than as text or as an integer.
  const std::string version = std::to_string(kSchemaVersion);
  // Written in the transaction that ran the migrations, so the stored number and the tables change
  // together or not at all. It runs also when there was nothing to migrate and then writes the
  // same number again.
  if (auto r = tx.exec("INSERT INTO meta VALUES ('schema', ?) ON CONFLICT(k) DO UPDATE SET v=excluded.v",
                       {Bytes(version.begin(), version.end())});
      !r)
    return fail(r.error());
  return {};
}


// One wording for the store's calls that find it closing or not started, so that callers see the
// same message from a read, a pin and a storage check.
Error vaultClosed() { return Error::internal("the vault is closed"); }

// The log's first entry: every vault's log starts with its creation, so an
// empty log is one that was deleted, never one of a vault not used yet.
Result<void> recordCreation(db::Executor& tx, int64_t now) {
  // Written straight to the table because Init has no Core and therefore no envelope to append
  // through. It takes sequence number 1, which the caller must make sure is still free; seq is the
  // primary key, so a second creation entry would fail.
  Entry entry{.seq = 1, .time = now, .actor = "operator", .action = "vault:init", .resource = "vault",
              .outcome = "ok", .detail = "created"};
  // The first entry has no predecessor, so an empty view stands where a later entry has the hash
  // before it.
  const auto hash = entryHash(ByteView(), entry);
  if (auto r = tx.exec("INSERT INTO audit (seq,ts,actor,action,resource,ip,outcome,detail,hash)"
                       " VALUES (?,?,?,?,?,?,?,?,?)",
                       {entry.seq, entry.time, entry.actor, entry.action, entry.resource, entry.ip, entry.outcome,
                        entry.detail, ByteView(hash)});
      !r)
    return fail(r.error());
  return {};
}

// The statement of the sweep's session lock, and of its release.
std::string sessionLockStatement(std::string_view verb, int64_t key) {
  // The key is an integer and the verb is one of this file's own function names, so neither needs
  // quoting or binding.
  return fmt::format("SELECT {}({})", verb, key);
}

}  // namespace

// ---- creating a vault ------------------------------------------------------------

Result<Bootstrap> Store::Init(const std::string& location) {
  // Everything Init needs is made before the transaction begins, so a failure to generate or wrap
  // a key ends here with no table created by it. The rows then go in as one transaction.
  auto database = db::openDB(location, true);
  if (!database) return fail(database.error());
  auto& dbh = **database;

  // The root key is not stored as it is. The database gets it wrapped to the recipient's public
  // key, and the signer's private key sealed under it. Whoever holds the recipient's seed can
  // unwrap the root and through it open the signer.
  const SecretBytes root = crypto::NewKey();
  auto recipient = crypto::GenerateRecipient();
  if (!recipient) return fail(recipient.error());
  auto wrapped = crypto::WrapTo(recipient->publicKey, root, view(kRootLabel));
  if (!wrapped) return fail(wrapped.error());
  auto signer = crypto::GenerateSigner();
  if (!signer) return fail(signer.error());
  auto sealedSigner = crypto::Seal(root, signer->privateKey, view(kSignerLabel));
  if (!sealedSigner) return fail(sealedSigner.error());

  const int64_t now = unixNanos(systemNow());
  const std::string adminID = newID("id");
  const std::string clientID = newID("cred");
  const std::string clientSecret = newBearer("cvs_");
  // The credentials row gets this hash and not the secret, so the secret cannot be read back from
  // the database later.
  const auto secretHash = crypto::HashToken(clientSecret);

  // The lambda gives the transaction a scope of its own: it is over, committed or not, before the
  // connection is closed below.
  auto created = [&]() -> Result<void> {
    auto tx = dbh.begin();
    if (!tx) return fail(tx.error());
    if (auto r = migrate(*tx); !r) return r;
    // The order follows the foreign keys: the identity comes before its credential. The plain
    // INSERTs into meta also guard an existing vault: k is its primary key, so a database that
    // already has an 'audit_signer' row makes the first statement fail, and nothing is committed.
    const std::vector<std::pair<std::string_view, std::vector<db::Value>>> statements = {
        {"INSERT INTO meta VALUES ('audit_signer', ?)", {*sealedSigner}},
        {"INSERT INTO meta VALUES ('audit_public', ?)", {signer->publicKey}},
        {"INSERT INTO unseal_recipients VALUES (?,?,?,?,?)",
         {newID("unseal"), "initial", recipient->publicKey, *wrapped, now}},
        {"INSERT INTO identities (id, name, kind, disabled, created_at) VALUES (?,?,?,0,?)",
         {adminID, "admin", "user", now}},
        {"INSERT INTO credentials (id, identity_id, secret_hash, cidrs, token_ttl, expires_at, revoked, created_at)"
         " VALUES (?,?,?,'',900,0,0,?)",
         {clientID, adminID, ByteView(secretHash), now}},
    };
    for (const auto& [sql, args] : statements)
      if (auto r = tx->exec(sql, args); !r) return fail(r.error());
    // The 1 marks the role as built in. The rules column holds a JSON list, so the single rule is
    // wrapped in a vector before it is encoded.
    for (const auto& role : builtinRoles())
      if (auto r = tx->exec("INSERT INTO roles VALUES (?,1,?)", {role.name, json::encode(std::vector{role.rule})}); !r)
        return fail(r.error());
    // This must follow both the identity and the roles, because a binding references the two.
    // Without it the first administrator could log in but would hold no role.
    if (auto r = tx->exec("INSERT INTO bindings VALUES (?,?,'admin',0,'init',?)", {newID("bind"), adminID, now}); !r)
      return fail(r.error());
    // The last write before the commit, so a vault whose rows exist also has its first log entry.
    if (auto r = recordCreation(*tx, now); !r) return r;
    return tx->commit();
  }();
  (void)dbh.close();
  if (!created) return fail(created.error());
  // The seed and the client secret exist nowhere else once this returns: the statements above
  // stored the recipient's public key and the secret's hash. A caller that loses this value cannot
  // get it again from the store.
  return Bootstrap{encodeUnseal(recipient->seed), clientID, clientSecret};
}

// ---- an open store ---------------------------------------------------------------

Store::Store(Clock::Source now) : clock_(std::move(now)) {}

// Covers a store dropped without a Core closing it, such as when opening fails. There are no keys
// to wipe here, hence the empty function; after an earlier close it finds no connection and does
// nothing more to it.
Store::~Store() { (void)close([] {}); }

Result<void> Store::CheckStorage() {
  // storageCheck_ is empty until start() has set it, and calling an empty std::function would
  // throw.
  if (closed_ || !storageCheck_) return fail(vaultClosed());
  return storageCheck_();
}

Result<void> Store::CheckHealth() {
  // The storage comes first: when the file itself is gone, that is the error to report, rather
  // than the failing writes that may follow from it.
  if (auto r = CheckStorage(); !r) return r;
  if (auto trouble = health_->trouble()) return fail(Error::internal(*trouble));
  return {};
}

uint64_t Store::roundTrips() const {
  std::lock_guard lock(mu_);
  // The connection is gone after close(), and a measurement taken then reads 0 instead of failing.
  return db_ ? db_->roundTrips() : 0;
}

Result<void> Store::read(const Readers::Read& read, Readers::Length length) {
  if (!readers_) return fail(vaultClosed());
  // A short read has the store limit as a whole; a long one (a walk of the
  // whole audit log) has it for each of its statements.
  const db::Clock::time_point until = db::Clock::now() + limit();
  std::optional<db::Deadline> deadline;
  if (length == Readers::Length::Short) deadline.emplace(until);
  // The optional deadline lives until this function returns and so spans the whole run. A long
  // read leaves it empty, and the time point still goes to the pool with it.
  return readers_->run(read, length, until);
}

Result<Readers::Pin> Store::pin() {
  if (!readers_) return fail(vaultClosed());
  return readers_->pin();
}

const std::atomic<bool>& Store::stopping() const {
  // The function returns a reference, so the flag used before the read pool exists must outlive
  // the call. Nothing sets it, which is right for a store that has not started.
  static const std::atomic<bool> never{false};
  return readers_ ? readers_->stopping() : never;
}

// Called by the prober thread. Errors are dropped on purpose: while the store stays in trouble,
// the thread comes back a second later and tries again. The check of closed_ under the lock keeps
// a late probe from starting a write on a store that is closing.
void Store::probe() {
  std::lock_guard lock(mu_);
  if (!db_ || closed_) return;
  auto tx = db_->begin();
  if (!tx) return;
  // A write that changes nothing, so that it must reach the storage (and a
  // synchronous standby) like any other; its commit clears the trouble.
  if (auto r = tx->exec("UPDATE meta SET v=v WHERE k='schema'"); !r) return;
  (void)tx->commit();
}

// Called once by Core::Open, before another thread knows the store, which is why db_ can be used
// here without the vault lock. The check is fetched now so that CheckStorage can run later without
// touching db_.
void Store::start(const std::string& location) {
  storageCheck_ = db_->storageCheck();
  // A read connection that cannot be opened is an internal failure of the
  // read, whatever the kind of the cause (a file gone is not a missing row).
  auto openReader = [location, health = health_]() -> Result<std::unique_ptr<db::Database>> {
    // The lambda holds its own copy of the location and a share of the health, because the pool
    // may open connections long after start() has returned.
    auto reader = db::openReader(location, health);
    if (!reader) return fail(Error::internal("opening a read connection: " + reader.error().message));
    return reader;
  };
  readers_ = std::make_unique<Readers>(openReader, Readers::defaultSize());
  prober_ = std::jthread([this](std::stop_token stop) {
    // Signals are for the threads of the program that embeds the vault.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    // A mutex private to this thread, needed just because a condition variable waits on one. It is
    // not the vault lock, so the thread blocks nobody while it sleeps.
    std::mutex mu;
    std::condition_variable_any wake;
    while (!stop.stop_requested()) {
      std::unique_lock lock(mu);
      // The predicate is always false, so the wait ends after a second or when a stop is
      // requested, and returns false in both cases. The second test is what tells the two apart
      // and lets the thread end without one more probe.
      if (wake.wait_for(lock, stop, seconds(1), [] { return false; }) || stop.stop_requested()) return;
      lock.unlock();
      if (health_->needsProbe()) probe();
    }
  });
}

// The order matters. The flag turns new work away, then the prober and the reads end, and then the
// lock is taken for `lastly` and the connection. A second call finds no thread to join and no
// connection, but runs `lastly` again, so that function must bear being repeated.
Result<void> Store::close(const std::function<void()>& lastly) {
  closed_ = true;
  // Joined before the vault lock is taken: the prober takes that lock in probe(), so joining it
  // while holding the lock could leave both waiting for each other.
  if (prober_.joinable()) {
    prober_.request_stop();
    prober_.join();
  }
  // The reads in flight end before the keys they may use are wiped.
  if (readers_) readers_->close();
  std::lock_guard lock(mu_);
  // Runs under the lock, so no operation that holds it is halfway through using what `lastly`
  // wipes.
  lastly();
  if (!db_) return {};
  auto r = db_->close();
  // Dropped even when closing reported an error. An empty db_ is how probe(), roundTrips() and the
  // session lock recognise a closed store.
  db_.reset();
  if (!r) return fail(r.error());
  return {};
}

// Does not wait: when another session holds the key, the answer is nullopt at once. A failed query
// gives nullopt as well, so the caller cannot tell the two apart and should just try later.
// PostgreSQL grants a session a lock it already holds, so two calls from this process with one key
// both succeed, and each needs its own release.
std::optional<Store::SessionLock> Store::trySessionLock(int64_t key) {
  // A lock without a store counts as held, and its release does nothing.
  if (!postgres_) return SessionLock(nullptr, key);
  std::lock_guard lock(mu_);
  if (!db_) return std::nullopt;
  auto row = db_->queryRow(sessionLockStatement("pg_try_advisory_lock", key));
  if (!row || !*row || (**row).integer(0) == 0) return std::nullopt;
  return SessionLock(this, key);
}

void Store::SessionLock::release() {
  if (!store_) return;
  // Clearing the pointer first makes a second release, such as the destructor's after an explicit
  // one, a no-op. The lock keeps a bare pointer, so it must not outlive the store.
  Store& store = *std::exchange(store_, nullptr);
  // On the same connection (the only one that writes), also while the
  // store is closing.
  std::lock_guard lock(store.mu_);
  // PostgreSQL ties an advisory lock to the session that took it, and another connection could not
  // give it back. When the connection is already closed, the lock went with it.
  if (store.db_) (void)store.db_->queryRow(sessionLockStatement("pg_advisory_unlock", key_));
}

// ---- the core --------------------------------------------------------------------

Result<std::unique_ptr<Core>> Core::Open(const std::string& location, std::string_view unsealKey,
                                         CoreOptions options) {
  // The unseal key is decoded first, so a mistyped one is refused before the database is opened or
  // migrated.
  auto seed = decodeUnseal(unsealKey);
  if (!seed) return fail(seed.error());
  auto health = std::make_shared<db::StoreHealth>(options.storeLimit);
  auto database = db::openDB(location, false, health);
  if (!database) return fail(database.error());

  // The constructor is private and open to Core as a friend, which std::make_unique is not; hence
  // the plain new.
  std::unique_ptr<Store> store(new Store(std::move(options.now)));
  store->mu_.setLimit(options.storeLimit);
  store->health_ = std::move(health);
  store->db_ = std::move(*database);
  store->postgres_ = db::isPostgresLocation(location);
  std::unique_ptr<Core> core(new Core(std::move(store), options.checkpointEvery));
  db::Database& db = *core->store_->db_;
  // Used for failures once the connection is open. It closes the connection before the error is
  // returned, and the half-open Core is then destroyed with its store.
  auto failWith = [&](Error e) -> std::unexpected<Error> {
    (void)db.close();
    return fail(std::move(e));
  };

  // Migrations, the callers' upgrades and the change stamp share one transaction. A failure in any
  // of them returns before the commit, so a database is not left with the new tables but without
  // the data changes that belong to them.
  auto upgraded = [&]() -> Result<void> {
    auto tx = db.begin();
    if (!tx) return fail(tx.error());
    if (auto r = migrate(*tx); !r) return r;
    for (const auto& upgrade : options.upgrades)
      if (auto r = upgrade(*tx); !r) return r;
    // What the upgrades changed is read again by the token caches of the
    // servers already running on the store.
    if (auto r = stampAuthenticationChange(*tx); !r) return r;
    return tx->commit();
  }();
  if (!upgraded) return failWith(upgraded.error().wrap("upgrading the database"));

  // Comes after the upgrade, so the keys are read from tables in the current schema.
  if (auto r = core->keys_.unseal(db, *seed); !r) return failWith(r.error());

  Clock& clock = core->store_->clock_;
  // The clock must not hand out a time before what is already stored, even when the system clock
  // was set back while the vault was down. Both the log and the secrets are asked, since either
  // may hold the later instant. A query that fails is passed over and raises nothing.
  for (std::string_view sql : {"SELECT MAX(ts) FROM audit", "SELECT MAX(created_at) FROM secrets"})
    if (auto r = db.queryRow(sql); r && *r) clock.raiseFloor(fromUnixNanos((*r)->integer(0)));
  clock.publish();
  // Last, because from here on the prober and the readers run beside the caller. The fields set
  // above without a lock must be in place by then.
  core->store_->start(location);
  return core;
}

// Runs while the keys are still alive as a member, so the function passed to the store's close can
// wipe them.
Core::~Core() { (void)Close(); }

Result<void> Core::Close() {
  return store_->close([this] { keys_.wipe(); });
}

Result<void> Core::AddUnsealRecipient(std::string_view label, ByteView publicKey) {
  // The root key is wrapped anew for this public key, and nothing already stored is encrypted
  // again. Existing recipients keep their own rows and keep working.
  auto wrapped = keys_.wrapRoot(publicKey);
  if (!wrapped) return fail(wrapped.error());
  std::array<uint8_t, 32> digest{};
  crypto::sha3_256(publicKey, digest);
  const std::string id = newID("unseal");
  // The new row and its log entry are written in one transaction, so a recipient cannot be added
  // without a trace.
  return envelope_.system([&](Tx& tx) -> Result<void> {
    if (auto r = tx.exec("INSERT INTO unseal_recipients VALUES (?,?,?,?,?)",
                         {id, label, publicKey, *wrapped, unixNanos(tx.tick())});
        !r)
      return fail(r.error());
    // The log names the key by its SHA3-256 digest, so an operator can compare it with the key
    // they meant to add. The label is free text and goes in quoted and limited.
    Entry entry{.actor = "operator", .action = "unseal:add-recipient", .resource = "unseal/" + id,
                .outcome = "ok", .detail = "label=" + quoteGoPrefix(label, 64) + " key_sha3_256=" + toHex(digest)};
    return tx.append(entry);
  });
}

}  // namespace cv::vault::core
