// The vault: one open, unsealed store of secrets, identities and the audit
// log, over SQLite or PostgreSQL. Vault is the composition root: it opens
// the core (core/core.h: the store, the keys, the envelope) with the options
// given to Open, builds every service over it, and hands them out. Each
// service states its own contract in its header; this one only says what
// exists and who owns it: the Vault owns the core and the services, which
// borrow the core's parts and never one another's internals.
//
//   access()     identities, credentials, tokens, roles, bindings (core/access.h)
//   audit()      reading and verifying the audit log (core/audit_log.h)
//   secrets()    projects, environments, secrets (secrets/secrets.h)
//   approvals()  approval policies and change requests (secrets/approvals.h)
//   issuers()    the OpenID Connect issuers and their cache (identity/issuers.h)
//   trusts()     workload trusts and the OIDC token login (identity/trusts.h)
//   sso()        single sign-on (identity/sso.h)
//   scim()       SCIM provisioning (identity/scim.h)
//   recovery()   recovering administration (identity/recovery.h)
//   store()      the store's health and limit (core/store.h)
//
// The features below the transitional line (syncs and the sweep, outside
// databases, rotation and leases) are still members of Vault until they
// become services of their own (see MOVING.md); they reach the core through
// the private transitional helpers only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "common/function_ref.h"
#include "common/time.h"
#include "vault/core/access.h"
#include "vault/core/store.h"
#include "vault/options.h"
#include "vault/secrets/versions.h"
// Transitional: the records of the features that are still members.
#include "vault/dynamic.h"
#include "vault/rotation.h"
#include "vault/syncs.h"

namespace cv::db {
class Executor;
}  // namespace cv::db

namespace cv::vault {

class AuditLog;
class Approvals;
class Secrets;
class Issuers;
class WorkloadTrusts;
class SingleSignOn;
class Provisioning;
class Recovery;

namespace core {
class Core;
class Envelope;
class Keys;
class Tx;
}  // namespace core

class Vault {
 public:
  // Creates a vault at a location that holds none yet.
  static Result<Bootstrap> Init(const std::string& location);
  // Opens and unseals a vault, upgrading its schema first.
  static Result<std::unique_ptr<Vault>> Open(const std::string& location, std::string_view unsealKey,
                                             Options options = {});

  ~Vault();
  Vault(const Vault&) = delete;
  Vault& operator=(const Vault&) = delete;

  // Ends the outside work and the reads, wipes the keys and closes the
  // database. Idempotent.
  Result<void> Close();

  Access& access() { return *access_; }
  AuditLog& audit() { return *audit_; }
  Secrets& secrets() { return *secrets_; }
  Approvals& approvals() { return *approvals_; }
  Issuers& issuers() { return *issuers_; }
  WorkloadTrusts& trusts() { return *trusts_; }
  SingleSignOn& sso() { return *sso_; }
  Provisioning& scim() { return *scim_; }
  Recovery& recovery() { return *recovery_; }
  core::Store& store();
  // The core the services are built from (for services, and for tests of
  // the envelope and the keys).
  core::Core& core() { return *core_; }
  const Options& options() const { return options_; }

  // A copy of the audit signer's public key.
  Bytes AuditPublicKey() const;
  // Wraps the root key to one more unseal recipient, audited as "operator".
  Result<void> AddUnsealRecipient(std::string_view label, ByteView publicKey);

  // ======== transitional: the features that are still members ========

  // ---- syncs and the background sweep ----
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
  // One run of a sync with its own audit entry by `by`.
  Result<SyncResult> runSync(std::stop_token stop, std::string_view id, std::string_view by);

  // ---- outside databases, rotation and dynamic credentials ----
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
  // The warning of unverifiedServerWarning for a stored admin secret; empty
  // when the secret is not stored (yet) or its URL verifies the server.
  std::string adminURLWarning(db::Executor& tx, std::string_view projectID, ByteView key, std::string_view env,
                              std::string_view path, std::string_view name);

 private:
  Vault() = default;

  // ---- transitional: what the features that are still members reach of
  // the core, and nothing else. Removed as they move out (MOVING.md). ----
  // An actor's operation (core::Envelope::run).
  Result<void> do_(const Actor& actor, std::string_view resource, const Need& need,
                   FunctionRef<Result<std::string>(core::Tx&)> op);
  core::Envelope& envelope();
  // The project key of an operation (core::Keys::projectKey).
  Result<std::pair<std::string, SecretBytes>> projectKey(core::Tx& tx, std::string_view name);
  // A read on the read pool (core::Store::read).
  Result<void> readOnly(const core::Readers::Read& read,
                        core::Readers::Length length = core::Readers::Length::Short);
  // The newest value of a secret (secrets/versions.h newestValue).
  Result<std::string> secretValue(db::Executor& tx, std::string_view projectID, ByteView key, std::string_view env,
                                  std::string_view path, std::string_view name);
  void unguardStorage();

  Options options_;
  std::unique_ptr<core::Core> core_;
  std::unique_ptr<Access> access_;
  std::unique_ptr<AuditLog> audit_;
  std::unique_ptr<Secrets> secrets_;
  std::unique_ptr<Approvals> approvals_;
  std::unique_ptr<Issuers> issuers_;
  std::unique_ptr<WorkloadTrusts> trusts_;
  std::unique_ptr<SingleSignOn> sso_;
  std::unique_ptr<Provisioning> scim_;
  std::unique_ptr<Recovery> recovery_;
};

}  // namespace cv::vault
