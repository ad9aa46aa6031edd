// The vault: one open, unsealed store of secrets, identities and the audit
// log, over SQLite or PostgreSQL. Every operation runs through the envelope
// `do_`: the vault lock, the permission check, one transaction with the
// operation and its audit entry, commit. Operations receive the open
// transaction and never commit themselves.
#pragma once

#include <atomic>
#include <concepts>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "db/deadline.h"
#include "json/json.h"
#include "vault/access.h"
#include "vault/approvals.h"
#include "vault/dynamic.h"
#include "vault/rotation.h"
#include "vault/oidc.h"
#include "vault/readers.h"
#include "vault/secrets.h"
#include "vault/sso.h"
#include "vault/syncs.h"

namespace cv::db {
class Database;
class Executor;
class Transaction;
}  // namespace cv::db

namespace cv::net {
class Outbound;
}  // namespace cv::net

namespace cv::vault {

// SCIM provisioning records (vault/scim.h).
struct SCIMUser;
struct SCIMGroup;
struct SCIMUserChange;
struct SCIMGroupChange;
template <class T>
struct SCIMPage;

inline constexpr int kSchemaVersion = 11;
inline constexpr std::string_view kUnsealPrefix = "cindervale-unseal-v1:";
inline constexpr std::string_view kRootLabel = "cindervale/root/v1";
inline constexpr std::string_view kSignerLabel = "cindervale/audit-signer/v1";
inline constexpr std::string_view kCheckpointContext = "audit-checkpoint";

struct Bootstrap {
  std::string unsealKey;
  std::string clientID;
  std::string clientSecret;
};

struct Entry {
  int64_t seq = 0;
  int64_t time = 0;
  std::string actor;
  std::string action;
  std::string resource;
  std::string ip;
  std::string outcome;
  std::string detail;
  std::string hash;  // lowercase hex

  static constexpr auto jsonFields = std::make_tuple(
      json::field("seq", &Entry::seq), json::field("time_unix_nano", &Entry::time),
      json::field("actor", &Entry::actor), json::field("action", &Entry::action),
      json::field("resource", &Entry::resource), json::field("ip", &Entry::ip),
      json::field("outcome", &Entry::outcome), json::field("detail", &Entry::detail, json::omitEmpty),
      json::field("hash", &Entry::hash));
};

struct AuditReport {
  bool ok = false;
  int64_t entries = 0;
  int64_t checkpoints = 0;
  int64_t covered = 0;
  int64_t chainOnly = 0;
  int64_t headSeq = 0;
  std::string headHash;
  std::string problem;

  static constexpr auto jsonFields = std::make_tuple(
      json::field("ok", &AuditReport::ok), json::field("entries", &AuditReport::entries),
      json::field("checkpoints", &AuditReport::checkpoints),
      json::field("covered_through_seq", &AuditReport::covered),
      json::field("chain_only_entries", &AuditReport::chainOnly), json::field("head_seq", &AuditReport::headSeq),
      json::field("head_hash", &AuditReport::headHash),
      json::field("problem", &AuditReport::problem, json::omitEmpty));
};

// The full text for the six kinds, "internal error" for anything else.
std::string publicError(const Error& err);

// prefix + "_" + 24 lowercase hex digits of 12 random bytes.
std::string newID(std::string_view prefix);
std::string encodeUnseal(ByteView seed);
Result<SecretBytes> decodeUnseal(std::string_view text);
// A fresh unseal key text and its 1,216-byte public key.
Result<std::pair<std::string, Bytes>> NewUnsealKey();
// "cvs_"/"cvt_"/... followed by 32 random bytes in unpadded base64url.
std::string newBearer(std::string_view prefix);

class Vault {
 public:
  // Creates a vault at a location that holds none yet.
  static Result<Bootstrap> Init(const std::string& location);
  // Opens and unseals a vault, upgrading its schema first. `storeLimit` is
  // the longest any store operation may take (db/deadline.h): past it the
  // caller gets ErrorKind::Unavailable, "storage is not answering".
  static Result<std::unique_ptr<Vault>> Open(const std::string& location, std::string_view unsealKey,
                                             std::chrono::milliseconds storeLimit = db::kDefaultStoreLimit);

  ~Vault();
  Vault(const Vault&) = delete;
  Vault& operator=(const Vault&) = delete;

  // Wipes the keys and closes the database. Idempotent.
  Result<void> Close();
  Bytes AuditPublicKey() const { return signPub_; }
  Result<void> AddUnsealRecipient(std::string_view label, ByteView publicKey);

  // ---- hooks ----
  std::function<int64_t()> Now;  // Unix nanoseconds; the system clock by default
  int64_t CheckpointEvery = 50;

  // ---- outbound TLS ----
  std::string OutboundCACert;  // PEM path, empty = system roots only

  // ---- projects and secrets ----
  Result<Project> CreateProject(const Actor& actor, std::string_view name, std::vector<std::string> envs);
  Result<void> AddEnvironment(const Actor& actor, std::string_view project, std::string_view env);
  Result<std::vector<Project>> ListProjects(const Actor& actor);
  Result<int64_t> SetSecret(const Actor& actor, Ref ref, std::string_view value);
  Result<void> DeleteSecret(const Actor& actor, Ref ref);
  // An as-of time is a time, the Unix epoch included; nullopt means now. A
  // bare integer does not compile, since 0 once stood for now.
  Result<Secret> GetSecret(const Actor& actor, Ref ref, int64_t version, std::optional<int64_t> asOf);
  Result<std::vector<Secret>> ListSecrets(const Actor& actor, Ref ref, bool withValues, std::optional<int64_t> asOf);
  template <std::integral T>
  Result<Secret> GetSecret(const Actor&, Ref, int64_t, T) = delete;
  template <std::integral T>
  Result<std::vector<Secret>> ListSecrets(const Actor&, Ref, bool, T) = delete;
  Result<std::vector<Secret>> History(const Actor& actor, Ref ref);
  // The paths of the environment that hold live secrets (as of the time),
  // in byte order, kept to those the actor may list.
  Result<std::vector<Folder>> ListPaths(const Actor& actor, std::string_view project, std::string_view env,
                                        std::optional<int64_t> asOf);
  template <std::integral T>
  Result<std::vector<Folder>> ListPaths(const Actor&, std::string_view, std::string_view, T) = delete;
  Result<int64_t> Rollback(const Actor& actor, std::string_view project, std::string_view env, int64_t time);

  // ---- identities, credentials, tokens ----
  Result<Identity> CreateIdentity(const Actor& actor, std::string_view name, std::string_view kind);
  Result<std::vector<Identity>> ListIdentities(const Actor& actor);
  Result<void> SetIdentityDisabled(const Actor& actor, std::string_view name, bool disabled);
  Result<Credential> CreateCredential(const Actor& actor, std::string_view identity,
                                      const CredentialOptions& options);
  Result<void> RevokeCredential(const Actor& actor, std::string_view clientID);
  // The credentials of an identity, oldest first, revoked ones included;
  // never a secret or its hash.
  Result<std::vector<CredentialInfo>> ListCredentials(const Actor& actor, std::string_view identity);
  Result<Session> Login(std::string_view clientID, std::string_view clientSecret, std::string_view address);
  Result<Actor> Authenticate(std::string_view token, std::string_view address);
  Result<void> Logout(std::string_view token) { return LogoutFrom(token, ""); }
  Result<void> LogoutFrom(std::string_view token, std::string_view address);

  // ---- roles and bindings ----
  Result<void> PutRole(const Actor& actor, std::string_view name, const std::vector<Rule>& rules);
  Result<std::vector<Role>> ListRoles(const Actor& actor);
  Result<Binding> Bind(const Actor& actor, std::string_view identity, std::string_view role, int64_t ttl);
  Result<void> Unbind(const Actor& actor, std::string_view id);
  Result<std::vector<Binding>> ListBindings(const Actor& actor);

  // ---- audit ----
  Result<std::vector<Entry>> Audit(const Actor& actor, int64_t after, int limit);
  Result<AuditReport> VerifyAudit(const Actor& actor);

  // ---- approvals: policies and change requests ----
  Result<Policy> SetPolicy(const Actor& actor, std::string_view project, std::string_view env,
                           std::string_view pathPattern, int64_t required);
  Result<std::vector<Policy>> ListPolicies(const Actor& actor, std::string_view project);
  Result<void> DeletePolicy(const Actor& actor, std::string_view id);
  Result<Change> OpenChange(const Actor& actor, std::string_view project, std::string_view env,
                            std::vector<ChangeItem> items);
  Result<Change> GetChange(const Actor& actor, std::string_view id);
  // Newest first, at most 200; an empty status means every status.
  Result<std::vector<Change>> ListChanges(const Actor& actor, std::string_view project, std::string_view env,
                                          std::string_view status);
  // Applies the change in the same transaction when this approval reaches
  // the required count.
  Result<Change> ApproveChange(const Actor& actor, std::string_view id);
  Result<void> RejectChange(const Actor& actor, std::string_view id);
  // The request with its items and approvals (required left 0), and its
  // project's id; NotFound "change request <id>" when there is none.
  Result<std::pair<Change, std::string>> loadChange(db::Executor& q, std::string_view id);
  // Writes every item of the request as a new version by its author, after
  // checking that no secret moved past the version the item was based on.
  Result<void> applyChange(db::Executor& tx, const Change& change, std::string_view projectID);
  // False once Close has run (callers hold mu_).
  bool isOpen() const { return db_ != nullptr; }
  // ---- workload trust and OIDC token login ----
  // When true, http URLs pass the issuer and endpoint checks too (tests);
  // the server never sets it.
  bool AllowInsecureIssuers = false;
  Result<Trust> AddTrust(const Actor& actor, std::string_view identity, std::string_view issuer,
                         std::string_view audience, const std::map<std::string, std::string>& claims,
                         int64_t tokenTTL);
  Result<std::vector<Trust>> ListTrusts(const Actor& actor);
  Result<void> RemoveTrust(const Actor& actor, std::string_view id);
  // Outside the envelope; audits its own entry ("auth:oidc"). Every refusal
  // is the bare ErrUnauthenticated.
  Result<Session> LoginOIDC(std::string_view identity, std::string_view token, std::string_view address);
  // How long a sign-in waits for its issuer's document to be fetched, and
  // how many may wait at once (the rest are refused at once); read when
  // the issuer cache is first used.
  std::chrono::milliseconds IssuerWait{2'000};
  std::size_t IssuerWaiters = 16;
  // The issuer operations, shared with single sign-on. The issuer cache has
  // its own lock and fetch threads; its lock is never held with mu_ nor
  // across a request.
  Result<void> checkIssuer(std::string_view url) const;
  Result<void> checkEndpoint(std::string_view url) const;
  Result<std::shared_ptr<const IssuerDoc>> issuerKeySet(std::string_view issuer, std::string_view kid);
  std::shared_ptr<const IssuerDoc> issuerCached(std::string_view issuer);
  Result<std::pair<std::string, std::string>> issuerEndpoints(std::string_view issuer);
  // One fetch on the caller's thread, outside the cache.
  Result<std::shared_ptr<const IssuerDoc>> fetchIssuer(std::string_view issuer);
  Result<IssuerDoc> fetchIssuerDoc(std::string_view issuer, std::stop_token stop) const;
  // One GET answered 200 with JSON (at most 1 MiB, 10 s); the value re-serialised.
  Result<std::string> getJSON(std::string_view url, std::stop_token stop) const;
  IssuerCache& issuers();
  std::once_flag issuersOnce_;
  std::shared_ptr<IssuerCache> issuers_;

  // ---- SCIM provisioning (records in vault/scim.h) ----
  // The token administration runs in do_ with "identity:admin"; the
  // provisioning changes take the client address first and run in the
  // provisioning envelope; the reads are not audited.
  Result<std::string> CreateSCIMToken(const Actor& actor);
  Result<void> DisableSCIM(const Actor& actor);
  bool SCIMAuthenticate(std::string_view token);
  // Audits one refused provisioning request; false when provisioning is off.
  Result<bool> SCIMAuthFailed(std::string_view address);
  Result<SCIMUser> SCIMCreateUser(std::string_view address, std::string_view userName, std::string_view externalID,
                                  bool active);
  Result<SCIMUser> SCIMGetUser(std::string_view id);
  Result<SCIMPage<SCIMUser>> SCIMListUsers(std::string_view attribute, std::string_view value, int64_t startIndex,
                                           int64_t count);
  Result<SCIMUser> SCIMUpdateUser(std::string_view address, std::string_view id, const SCIMUserChange& change);
  Result<void> SCIMDeleteUser(std::string_view address, std::string_view id);
  Result<SCIMGroup> SCIMCreateGroup(std::string_view address, std::string_view displayName,
                                    std::string_view externalID, const std::vector<std::string>& members);
  Result<SCIMGroup> SCIMGetGroup(std::string_view id);
  Result<SCIMPage<SCIMGroup>> SCIMListGroups(std::string_view attribute, std::string_view value, int64_t startIndex,
                                             int64_t count);
  Result<SCIMGroup> SCIMUpdateGroup(std::string_view address, std::string_view id, const SCIMGroupChange& change);
  Result<void> SCIMDeleteGroup(std::string_view address, std::string_view id);
  // ---- recovery, storage health and the shared clock ----
  // For an operator who holds an unseal key when no administrator can sign
  // in: makes sure the identity (created as a user when absent) is enabled
  // and permanently bound to "admin", and gives it a new credential. Audited
  // as "operator"; needs no server.
  Result<Credential> RecoverAdmin(std::string_view identity);
  // Whether the store is still the one that was opened: an error once the
  // SQLite file was removed or replaced under the running process. Takes no
  // vault lock and never waits for one: it looks at the files' names only.
  Result<void> CheckStorage();
  // CheckStorage, and whether the store answers and takes writes: an error
  // while a store operation has waited longer than the store limit, and
  // from a wait that gave up or a failing write (a full disk) until a write
  // succeeds again. While it is an error the vault probes the store with a
  // harmless write every second, so that it recovers without traffic.
  // Never waits.
  Result<void> CheckHealth();
  std::chrono::milliseconds storeLimit() const { return mu_.limit(); }
  // Raises the clock's floor to the newest stored audit time, so timestamps
  // keep the order of writes when several processes share the store (caller
  // holds mu_, inside the transaction whose writes will use tick()).
  // Whatever takes the time for an expiry or compares one takes tick()
  // after this (or inside beginClocked's transaction), so that a server
  // whose clock runs behind the others' issues nothing already expired.
  Result<void> raiseClock(db::Executor& tx);
  // A transaction whose first statement raises the clock's floor as
  // raiseClock does, in the same round trip (caller holds mu_).
  Result<db::Transaction> beginClocked();

  // ---- syncs and the background sweep ----
  // Base URLs of the two APIs; the public endpoints when empty.
  std::string GitHubAPI;
  std::string FlyAPI;
  // The client for the sync requests; when unset, one that trusts
  // OutboundCACert beside the system's roots.
  std::shared_ptr<net::Outbound> HTTPClient;
  // The limit of each request to GitHub or Fly.
  std::chrono::milliseconds SyncRequestTimeout{20'000};
  // The sweep's other steps, each returning (done, failed); no-ops until set.
  using SweepStep = std::function<std::pair<int64_t, int64_t>(std::stop_token)>;
  SweepStep SweepRotations;  // due rotations
  SweepStep SweepLeases;     // expired leases

  Result<Sync> AddSync(const Actor& actor, std::string_view project, std::string_view env, std::string_view path,
                       std::string_view kind, SyncConfig config);
  Result<std::vector<Sync>> ListSyncs(const Actor& actor, std::string_view project);
  Result<void> RemoveSync(const Actor& actor, std::string_view id);
  // Runs one sync now, as the caller; outside failures are ExternalFailure.
  Result<SyncResult> SyncNow(const Actor& actor, std::stop_token stop, std::string_view id);
  // Runs every sync that is not backing off after a failure, one after
  // another until `stop`; returns (runs that set or deleted, failed runs).
  std::pair<int64_t, int64_t> RunSyncs(std::stop_token stop);
  // The periodic housekeeping: rotations, syncs, expired leases, under the
  // sweep lock. Returns (summary, ran); ran is false when another process
  // holds the lock. Never call it concurrently with itself.
  std::pair<std::string, bool> Sweep(std::stop_token stop);
  // With PostgreSQL a session advisory lock (1668677634) on the vault's one
  // connection; with SQLite always acquired. Returns (release, acquired);
  // the release runs whatever has been stopped.
  std::pair<std::function<void()>, bool> sweepLock();
  // One run of a sync with its own audit entry by `by`.
  Result<SyncResult> runSync(std::stop_token stop, std::string_view id, std::string_view by);
  // ---- single sign-on ----
  Result<void> SetSSO(const Actor& actor, SSOConfig config);
  Result<SSOConfig> GetSSO(const Actor& actor);  // without the client secret
  Result<void> DisableSSO(const Actor& actor);
  // Links an identity to the person with that address (empty clears it);
  // the provider account link is reset, and sessions end when it changed.
  Result<void> SetIdentityEmail(const Actor& actor, std::string_view name, std::string_view email);
  // The steps of a sign-in, outside the envelope. The callback and the
  // confirmation audit their own "auth:sso" entry; every refusal is the
  // bare ErrUnauthenticated.
  bool SSOEnabled();
  // (the provider's authorization URL, the browser secret for the cookie)
  Result<std::pair<std::string, std::string>> SSOStart(std::string_view cliRedirect, std::string_view cliChallenge);
  Result<SSOResult> SSOCallback(std::string_view state, std::string_view code, std::string_view browserSecret,
                                std::string_view address);
  // The loopback URL, with the one-time code, to send the browser to.
  Result<std::string> SSOConfirmCLI(std::string_view token, std::string_view browserSecret, std::string_view address);
  Result<Session> SSOExchange(std::string_view code, std::string_view verifier);
  // The settings, or none (caller holds mu_).
  Result<std::optional<SSOConfig>> loadSSO(db::Executor& tx);
  Result<Session> newSSOSession(db::Executor& tx, const SSOConfig& config, std::string_view identityID,
                                std::string_view name, int64_t now);
  // A user identity named after the address's local part (made unique),
  // bound to `role` when one is given; returns (id, name).
  Result<std::pair<std::string, std::string>> provisionUser(db::Executor& tx, std::string_view email,
                                                            std::string_view role, std::string_view creator,
                                                            int64_t now);

  // ---- outside databases, rotation and dynamic credentials ----
  // Runs every statement sent to an outside database; externalExec with
  // OutboundCACert when unset.
  SQLRunner SQLExec;
  // Records the vault's own PostgreSQL storage (nothing for other
  // locations), which admin URLs may then not name.
  void GuardStorage(std::string_view location);
  // Validates an admin URL (mysql:// by mysqlConfig, else parsePGURL and the
  // storage guard).
  Result<void> checkAdminDSN(std::string_view url) const;

  Result<Rotation> SetRotation(const Actor& actor, Ref ref, std::string_view kind, RotationConfig config,
                               int64_t every);
  Result<std::vector<Rotation>> ListRotations(const Actor& actor, std::string_view project);
  Result<void> RemoveRotation(const Actor& actor, std::string_view id);
  // Runs one rotation now, after checking the caller may.
  Result<void> RotateNow(const Actor& actor, const Context& ctx, std::string_view id);
  // Runs every rotation that is due, oldest first, one at a time, until the
  // context ends; audited as "system:rotation".
  RunCounts RunDueRotations(const Context& ctx = {});

  Result<Dynamic> SetDynamic(const Actor& actor, std::string_view project, std::string_view env,
                             std::string_view name, DynamicConfig config);
  Result<std::vector<Dynamic>> ListDynamic(const Actor& actor, std::string_view project);
  Result<void> RemoveDynamic(const Actor& actor, std::string_view project, std::string_view env,
                             std::string_view name);
  // A new database user for `ttl` nanoseconds (0: the default lifetime).
  Result<Lease> NewLease(const Actor& actor, const Context& ctx, std::string_view project, std::string_view env,
                         int64_t ttl, std::string_view name);
  // The leases not revoked yet and those whose creation failed in the last
  // day (with that failure as their last error); with `all`, every lease.
  Result<std::vector<Lease>> ListLeases(const Actor& actor, std::string_view project, std::string_view env,
                                        bool all = false);
  Result<void> RevokeLease(const Actor& actor, const Context& ctx, std::string_view id);
  // Revokes up to 50 expired leases that are due, within 60 seconds and the
  // context; audited as "system:leases".
  RunCounts RevokeExpiredLeases(const Context& ctx = {});

  // Steps of the operations above.
  std::optional<SQLError> runSQL(const Context& ctx, const std::string& url, const std::vector<std::string>& statements);
  Result<void> rotate(const Context& ctx, std::string_view id, std::string_view by);
  Result<void> revokeLease(const Context& ctx, std::string_view id, std::string_view by, bool automatic);
  // The newest value of a secret; NotFound "secret <name>" when it has none
  // or was deleted.
  Result<std::string> secretValue(db::Executor& tx, std::string_view projectID, ByteView key, std::string_view env,
                                  std::string_view path, std::string_view name);
  // The warning of unverifiedServerWarning for a stored admin secret; empty
  // when the secret is not stored (yet) or its URL verifies the server.
  std::string adminURLWarning(db::Executor& tx, std::string_view projectID, ByteView key, std::string_view env,
                              std::string_view path, std::string_view name);
  void unguardStorage();

  // ---- for the operations of this library (not a public surface) ----
  using Operation = std::function<Result<std::string>(db::Executor&)>;
  // The envelope: lock, can(need), transaction, operation, audit entry,
  // commit; a failure is audited in a transaction of its own.
  Result<void> do_(const Actor& actor, std::string_view resource, const Need& need, const Operation& op);
  // Appends one entry in a transaction of its own (the caller holds mu_).
  Result<void> auditOnly(Entry entry);
  // A refused sign-in step: audits `entry` as "denied" with the refusal's
  // text (the public text for anything but unauthenticated, whose cause is
  // logged) and answers unauthenticated, or the audit write's failure
  // (the caller holds mu_).
  Error refuseSignIn(Entry entry, const Error& err);
  // The only writer of the audit table; fills seq and time (caller holds mu_).
  Result<void> appendAudit(db::Executor& tx, Entry& entry);
  Result<void> checkpoint(db::Executor& tx, int64_t seq, ByteView hash);
  // Runs `read` on one of the read connections, never under mu_ (see
  // vault/readers.h: a short read's statements each see every commit before
  // them, a long read is one snapshot); "the vault is closed" once Close has
  // begun. What a read may use of the vault: the keys, which stay until
  // every read has ended, and readNow().
  Result<void> readOnly(const Readers::Read& read, Readers::Length length = Readers::Length::Short);
  // The time for a read outside mu_: the clock, or the last tick() when that
  // is later (tick() itself needs mu_).
  int64_t readNow() const;
  // Strictly increasing Unix nanoseconds (caller holds mu_).
  int64_t tick();
  int64_t lastTS() const { return lastTS_; }
  ByteView rootKey() const { return root_; }
  bool postgres() const { return postgres_; }
  db::StoreMutex& mu() { return mu_; }
  db::Database& db() { return *db_; }

  // The rules of an identity's live bindings.
  Result<std::vector<Rule>> liveRules(db::Executor& q, std::string_view identityID, int64_t now);
  // The identity called `name` as an actor with those rules, for work done
  // later on its behalf; none when there is no such identity or it is
  // disabled.
  Result<std::optional<Actor>> enabledActor(db::Executor& q, std::string_view name, int64_t now);

  // Shared steps of the secret operations.
  Result<std::pair<std::string, SecretBytes>> projectKey(db::Executor& tx, std::string_view name);
  Result<void> checkEnv(db::Executor& tx, std::string_view projectID, std::string_view env);
  Result<int64_t> writeVersion(db::Executor& tx, std::string_view projectID, ByteView key,
                               std::optional<std::string_view> value, const Ref& ref, std::string_view author);
  Result<std::vector<SecretRow>> stateAt(db::Executor& tx, std::string_view projectID, std::string_view env, int64_t t);
  Result<int64_t> requiredApprovals(db::Executor& tx, std::string_view projectID, std::string_view env,
                                    std::string_view path);
  Result<void> requireNoPolicy(db::Executor& tx, std::string_view projectID, std::string_view env,
                               std::string_view path);

 private:
  Vault() = default;

  std::unique_ptr<db::Database> db_;
  bool postgres_ = false;
  // The vault lock: its holder's store work has the store limit from the
  // moment it asked for it (db::StoreMutex).
  db::StoreMutex mu_;
  SecretBytes root_;
  SecretBytes signPriv_;
  Bytes signPub_;
  int64_t lastTS_ = 0;
  // Raises lastTS_ to `newest`, the newest time any server stored, and
  // counts (and now and then logs) a local clock that is more than a second
  // behind it (under mu_).
  void raiseFloor(int64_t newest);
  std::optional<std::chrono::steady_clock::time_point> clockWarned_;  // under mu_: the last such log line
  // Opened project keys by project name (under mu_). Projects are never
  // renamed or deleted and their keys never change, so an entry stays valid
  // for the life of the vault; Close wipes them.
  std::map<std::string, std::pair<std::string, SecretBytes>, std::less<>> projectKeys_;

  // ---- group commit of the envelope ----
  // Operations waiting for do_ queue here in arrival order. One caller at a
  // time leads: it takes the queued operations (a batch), runs them under
  // mu_ in one transaction, each in its own savepoint beside its audit
  // entry, commits once and only then answers every member. A caller that
  // finds nobody else waiting leads a batch of one.
  struct Pending;
  struct AuditHead;
  // One operation in its own transaction, and its failure audited in
  // another (the caller holds mu_).
  void runAlone(Pending& p);
  // Operations in `tx`, begun by beginAudited with `head`, each in a
  // savepoint of its own; when `tx` failed to begin, each alone instead
  // (caller holds mu_).
  void runBatch(const std::vector<Pending*>& batch, Result<db::Transaction> tx, AuditHead head);
  // Leads one batch: waits for mu_ until `until`, begins the transaction,
  // then takes the queued operations (answering at once those whose time
  // is up), runs them by the earliest deadline among them, and answers
  // them all.
  void leadBatch(db::Clock::time_point until);
  // Takes `p` out of the queue; false when a batch took it already (the
  // caller holds queueMu_).
  bool leaveQueue(Pending& p);
  // The answer of an operation whose time ran out in the queue.
  Error waitedPastDeadline();
 public:
  // Operations queued in the envelope and not yet taken into a batch (for tests).
  std::size_t queuedOperations();

 private:
  std::mutex queueMu_;
  std::deque<Pending*> queue_;
  bool leading_ = false;  // a caller is running a batch (under queueMu_)

  // ---- the audit head carried through a transaction ----
  // The newest audit row as the envelope's transaction sees it: read with
  // the transaction's begin and advanced by every append to it, so that
  // appendAudit need not read it again (all under mu_). Only appends to
  // `headTx_` use it; every other transaction reads the head itself.
  struct AuditHead {
    int64_t seq = 0;
    Bytes hash;
    int64_t ts = 0;
  };
  const db::Executor* headTx_ = nullptr;
  AuditHead head_;
  // Opens a transaction whose first statement reads the audit head, and
  // raises the clock above it; carryHead then attaches the head to the
  // transaction where it stays (until dropHead).
  Result<db::Transaction> beginAudited(AuditHead& head);
  void carryHead(const db::Executor& tx, AuditHead head);
  void dropHead();

  // ---- the store's health ----
  std::shared_ptr<db::StoreHealth> health_;
  // While the store is in trouble, a write that changes nothing, every
  // second (under mu_, with the store limit).
  void probeStore();
  std::jthread prober_;

  // ---- reads outside the vault lock ----
  std::unique_ptr<Readers> readers_;
  std::function<Result<void>()> storageCheck_;  // the store's own, callable from any thread
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> lastTick_{0};  // what tick() last returned
};

// Verifies the hash chain and the signed checkpoints read through `tx`, a
// page at a time. When `cancel` is given and becomes true, the walk ends
// early with "the vault is closed".
Result<AuditReport> verifyChain(db::Executor& tx, ByteView signerPublic, int64_t every,
                                const std::atomic<bool>* cancel = nullptr);
// SHA3-256 over the domain label, the previous hash and the entry's fields.
std::array<uint8_t, 32> entryHash(ByteView previous, const Entry& entry);
std::array<uint8_t, 40> checkpointMessage(int64_t seq, ByteView hash);

}  // namespace cv::vault
