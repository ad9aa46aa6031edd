#include "vault/vault.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>

#include <fmt/format.h>

#include <sodium.h>

#include "common/duration.h"
#include "common/log.h"
#include "common/text.h"
#include "crypto/crypto.h"
#include "crypto/keccak.h"
#include "db/database.h"
#include "vault/email.h"
#include "metrics/metrics.h"

namespace cv::vault {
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
};

// How far the local clock may be behind the newest stored time before it
// is counted and logged.
constexpr int64_t kClockSkewAllowed = 1'000'000'000;

int64_t systemNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string base64url(ByteView bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// Unpadded base64url; the error names the first byte that is not part of it.
Result<SecretBytes> unbase64url(std::string_view text) {
  SecretBytes out(text.size() * 3 / 4 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
      end != text.data() + text.size()) {
    const std::size_t at = end ? static_cast<std::size_t>(end - text.data()) : 0;
    return fail(Error::internal(fmt::format("illegal base64 data at input byte {}", at)));
  }
  out.resize(len);
  return out;
}

struct BuiltinRole {
  std::string_view name;
  Rule rule;
};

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
  if (auto r = tx.exec("CREATE TABLE IF NOT EXISTS meta (k TEXT PRIMARY KEY, v BLOB NOT NULL)"); !r)
    return fail(r.error());
  auto row = tx.queryRow("SELECT v FROM meta WHERE k='schema'");
  if (!row) return fail(row.error());
  int64_t stored = 0;
  if (*row) {
    const std::string text = (*row)->text(0);
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    stored = (!text.empty() && end && *end == '\0') ? v : 0;
  }
  if (stored > kSchemaVersion)
    return fail(Error::internal(
        fmt::format("database schema {} is newer than this binary understands ({})", stored, kSchemaVersion)));
  // No version below 0 was ever written: such a database is damaged or was
  // not made by this program, and is left as it is.
  if (stored < 0)
    return fail(Error::internal(fmt::format(
        "database schema {} is not a valid version (this binary understands 0 to {}); nothing was changed", stored,
        kSchemaVersion)));
  for (int64_t m = stored; m < kSchemaVersion; ++m)
    if (auto r = tx.execScript(kMigrations[m]); !r) return fail(r.error());
  const std::string version = std::to_string(kSchemaVersion);
  if (auto r = tx.exec("INSERT INTO meta VALUES ('schema', ?) ON CONFLICT(k) DO UPDATE SET v=excluded.v",
                       {Bytes(version.begin(), version.end())});
      !r)
    return fail(r.error());
  return {};
}

}  // namespace

std::string newID(std::string_view prefix) {
  const Bytes raw = crypto::RandomBytes(12);
  return std::string(prefix) + "_" + toHex(raw);
}

std::string newBearer(std::string_view prefix) {
  const SecretBytes raw = [] {
    SecretBytes b(32);
    const Bytes r = crypto::RandomBytes(32);
    std::copy(r.begin(), r.end(), b.begin());
    return b;
  }();
  return std::string(prefix) + base64url(raw);
}

std::string encodeUnseal(ByteView seed) { return std::string(kUnsealPrefix) + base64url(seed); }

Result<SecretBytes> decodeUnseal(std::string_view text) {
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  if (!text.starts_with(kUnsealPrefix)) return fail(ErrorKind::InvalidRequest, "not an unseal key");
  return unbase64url(text.substr(kUnsealPrefix.size()));
}

Result<std::pair<std::string, Bytes>> NewUnsealKey() {
  auto r = crypto::GenerateRecipient();
  if (!r) return fail(r.error());
  return std::pair{encodeUnseal(r->seed), std::move(r->publicKey)};
}

std::string publicError(const Error& err) {
  return kindText(err.kind).empty() ? std::string("internal error") : err.message;
}

namespace {

// The log's first entry: every vault's log starts with its creation, so an
// empty log is one that was deleted, never one of a vault not used yet.
Result<void> recordCreation(db::Executor& tx, int64_t now) {
  Entry entry{.seq = 1, .time = now, .actor = "operator", .action = "vault:init", .resource = "vault",
              .outcome = "ok", .detail = "created"};
  const auto hash = entryHash(ByteView(), entry);
  if (auto r = tx.exec("INSERT INTO audit (seq,ts,actor,action,resource,ip,outcome,detail,hash)"
                       " VALUES (?,?,?,?,?,?,?,?,?)",
                       {entry.seq, entry.time, entry.actor, entry.action, entry.resource, entry.ip, entry.outcome,
                        entry.detail, ByteView(hash)});
      !r)
    return fail(r.error());
  return {};
}

}  // namespace

Result<Bootstrap> Vault::Init(const std::string& location) {
  auto database = db::openDB(location, true);
  if (!database) return fail(database.error());
  auto& dbh = **database;

  const SecretBytes root = crypto::NewKey();
  auto recipient = crypto::GenerateRecipient();
  if (!recipient) return fail(recipient.error());
  auto wrapped = crypto::WrapTo(recipient->publicKey, root, view(kRootLabel));
  if (!wrapped) return fail(wrapped.error());
  auto signer = crypto::GenerateSigner();
  if (!signer) return fail(signer.error());
  auto sealedSigner = crypto::Seal(root, signer->privateKey, view(kSignerLabel));
  if (!sealedSigner) return fail(sealedSigner.error());

  const int64_t now = systemNow();
  const std::string adminID = newID("id");
  const std::string clientID = newID("cred");
  const std::string clientSecret = newBearer("cvs_");
  const auto secretHash = crypto::HashToken(clientSecret);

  auto tx = dbh.begin();
  if (!tx) return fail(tx.error());
  auto run = [&]() -> Result<void> {
    if (auto r = migrate(*tx); !r) return r;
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
    for (const auto& role : builtinRoles())
      if (auto r = tx->exec("INSERT INTO roles VALUES (?,1,?)", {role.name, json::encode(std::vector{role.rule})}); !r)
        return fail(r.error());
    if (auto r = tx->exec("INSERT INTO bindings VALUES (?,?,'admin',0,'init',?)", {newID("bind"), adminID, now}); !r)
      return fail(r.error());
    return recordCreation(*tx, now);
  };
  if (auto r = run(); !r) {
    (void)tx->rollback();
    (void)dbh.close();
    return fail(r.error());
  }
  if (auto r = tx->commit(); !r) {
    (void)dbh.close();
    return fail(r.error());
  }
  (void)dbh.close();
  return Bootstrap{encodeUnseal(recipient->seed), clientID, clientSecret};
}

Result<std::unique_ptr<Vault>> Vault::Open(const std::string& location, std::string_view unsealKey,
                                           std::chrono::milliseconds storeLimit) {
  auto seed = decodeUnseal(unsealKey);
  if (!seed) return fail(seed.error());
  auto health = std::make_shared<db::StoreHealth>(storeLimit);
  auto database = db::openDB(location, false, health);
  if (!database) return fail(database.error());

  std::unique_ptr<Vault> v(new Vault());
  v->mu_.setLimit(storeLimit);
  v->health_ = std::move(health);
  v->db_ = std::move(*database);
  v->postgres_ = db::isPostgresLocation(location);
  v->Now = systemNow;
  v->CheckpointEvery = 50;
  v->GuardStorage(location);
  // The sweep's rotation and lease steps.
  v->SweepRotations = [raw = v.get()](std::stop_token stop) {
    const RunCounts c = raw->RunDueRotations(Context{stop});
    return std::pair<int64_t, int64_t>{c.succeeded, c.failed};
  };
  v->SweepLeases = [raw = v.get()](std::stop_token stop) {
    const RunCounts c = raw->RevokeExpiredLeases(Context{stop});
    return std::pair<int64_t, int64_t>{c.succeeded, c.failed};
  };
  auto failWith = [&](Error e) -> std::unexpected<Error> {
    (void)v->db_->close();
    return fail(std::move(e));
  };

  {
    auto tx = v->db_->begin();
    if (!tx) return failWith(tx.error().wrap("upgrading the database"));
    if (auto r = migrate(*tx); !r) {
      (void)tx->rollback();
      return failWith(r.error().wrap("upgrading the database"));
    }
    if (auto r = foldStoredEmails(*tx); !r) {
      (void)tx->rollback();
      return failWith(r.error().wrap("upgrading the database"));
    }
    if (auto r = tx->commit(); !r) return failWith(r.error().wrap("upgrading the database"));
  }

  auto rows = v->db_->query("SELECT wrapped_root FROM unseal_recipients");
  if (rows) {
    for (const auto& row : *rows) {
      auto root = crypto::Unwrap(*seed, row.blob(0), view(kRootLabel));
      if (root) {
        v->root_ = std::move(*root);
        break;
      }
    }
  }
  if (v->root_.empty()) return failWith(Error::internal("unseal key does not open this vault"));

  auto sealed = v->db_->queryRow("SELECT v FROM meta WHERE k='audit_signer'");
  if (!sealed) return failWith(sealed.error());
  if (!*sealed) return failWith(Error::internal("the vault has no audit signer"));
  auto priv = crypto::Open(v->root_, (*sealed)->blob(0), view(kSignerLabel));
  if (!priv) return failWith(priv.error());
  v->signPriv_ = std::move(*priv);
  auto pub = crypto::SignerPublic(v->signPriv_);
  if (!pub) return failWith(pub.error());
  v->signPub_ = std::move(*pub);

  int64_t last = 0;
  for (std::string_view sql : {"SELECT MAX(ts) FROM audit", "SELECT MAX(created_at) FROM secrets"})
    if (auto r = v->db_->queryRow(sql); r && *r) last = std::max(last, (*r)->integer(0));
  v->raiseFloor(last);
  v->lastTick_ = v->lastTS_;
  v->storageCheck_ = v->db_->storageCheck();
  // A read connection that cannot be opened is an internal failure of the
  // read, whatever the kind of the cause (a file gone is not a missing row).
  auto openReader = [location, health = v->health_]() -> Result<std::unique_ptr<db::Database>> {
    auto reader = db::openReader(location, health);
    if (!reader) return fail(Error::internal("opening a read connection: " + reader.error().message));
    return reader;
  };
  v->readers_ = std::make_unique<Readers>(openReader, Readers::defaultSize());
  v->prober_ = std::jthread([raw = v.get()](std::stop_token stop) {
    // Signals are for the threads of the program that embeds the vault.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::mutex mu;
    std::condition_variable_any wake;
    while (!stop.stop_requested()) {
      std::unique_lock lock(mu);
      if (wake.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; }) || stop.stop_requested()) return;
      lock.unlock();
      if (raw->health_->needsProbe()) raw->probeStore();
    }
  });
  return v;
}

Vault::~Vault() { (void)Close(); }

Result<void> Vault::Close() {
  unguardStorage();
  closed_ = true;
  // Issuer fetches in flight use this vault's client settings: they end first.
  if (issuers_) issuers_->stop();
  if (prober_.joinable()) {
    prober_.request_stop();
    prober_.join();
  }
  // The reads in flight end before the keys they may use are wiped.
  if (readers_) readers_->close();
  std::lock_guard lock(mu_);
  wipe(root_.data(), root_.size());
  wipe(signPriv_.data(), signPriv_.size());
  root_.clear();
  signPriv_.clear();
  projectKeys_.clear();
  if (!db_) return {};
  auto r = db_->close();
  db_.reset();
  if (!r) return fail(r.error());
  return {};
}

Result<void> Vault::CheckStorage() {
  if (closed_ || !storageCheck_) return fail(Error::internal("the vault is closed"));
  return storageCheck_();
}

Result<void> Vault::CheckHealth() {
  if (auto r = CheckStorage(); !r) return r;
  if (auto trouble = health_->trouble()) return fail(Error::internal(*trouble));
  return {};
}

void Vault::probeStore() {
  std::lock_guard lock(mu_);
  if (!db_ || closed_) return;
  auto tx = db_->begin();
  if (!tx) return;
  // A write that changes nothing, so that it must reach the storage (and a
  // synchronous standby) like any other; its commit clears the trouble.
  if (auto r = tx->exec("UPDATE meta SET v=v WHERE k='schema'"); !r) return;
  (void)tx->commit();
}

void Vault::raiseFloor(int64_t newest) {
  const int64_t now = Now ? Now() : systemNow();
  if (newest - now > kClockSkewAllowed) {
    metrics::registry().clockBehind.inc({});
    const auto steady = std::chrono::steady_clock::now();
    if (!clockWarned_ || steady - *clockWarned_ >= std::chrono::minutes(1)) {
      clockWarned_ = steady;
      const int64_t seconds = (newest - now) / kClockSkewAllowed;
      logTimestamped("cindervale: this server's clock is " + formatDuration(seconds * kClockSkewAllowed) +
                     " behind the newest time in the vault's store, so its timestamps stay just above that time"
                     " and writes a second apart are stamped nanoseconds apart: synchronise the clocks of the"
                     " vault's servers");
    }
  }
  lastTS_ = std::max(lastTS_, newest);
}

int64_t Vault::tick() {
  const int64_t now = Now ? Now() : systemNow();
  lastTS_ = now > lastTS_ ? now : lastTS_ + 1;
  lastTick_.store(lastTS_, std::memory_order_relaxed);
  return lastTS_;
}

int64_t Vault::readNow() const {
  const int64_t now = Now ? Now() : systemNow();
  return std::max(now, lastTick_.load(std::memory_order_relaxed));
}

Result<void> Vault::readOnly(const Readers::Read& read, Readers::Length length) {
  if (!readers_) return fail(Error::internal("the vault is closed"));
  // A short read has the store limit as a whole; a long one (a walk of the
  // whole audit log) has it for each of its statements.
  std::optional<db::Deadline> deadline;
  if (length == Readers::Length::Short) deadline.emplace(db::Clock::now() + storeLimit());
  return readers_->run(read, length);
}

Result<void> Vault::AddUnsealRecipient(std::string_view label, ByteView publicKey) {
  std::unique_lock lock(mu_, std::defer_lock);
  if (root_.empty()) return fail(Error::internal("the vault is closed"));
  auto wrapped = crypto::WrapTo(publicKey, root_, view(kRootLabel));
  if (!wrapped) return fail(wrapped.error());

  lock.lock();
  auto tx = db_->begin();
  if (!tx) return fail(tx.error());
  if (auto r = raiseClock(*tx); !r) return r;
  const std::string id = newID("unseal");
  if (auto r = tx->exec("INSERT INTO unseal_recipients VALUES (?,?,?,?,?)",
                        {id, label, publicKey, *wrapped, tick()});
      !r)
    return fail(r.error());
  std::array<uint8_t, 32> digest{};
  crypto::sha3_256(publicKey, digest);
  const std::string hexDigest = toHex(digest);
  Entry entry{.actor = "operator", .action = "unseal:add-recipient", .resource = "unseal/" + id,
              .outcome = "ok", .detail = "label=" + quoteGoPrefix(label, 64) + " key_sha3_256=" + hexDigest};
  if (auto r = appendAudit(*tx, entry); !r) return r;
  if (auto r = tx->commit(); !r) return fail(r.error());
  return {};
}

}  // namespace cv::vault
