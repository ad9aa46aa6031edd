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
//   syncs()      syncs of folders to outside platforms (syncs/syncs.h)
//   sweep()      the background sweep (syncs/sweep.h)
//   targets()         outside databases and the storage guard (external/targets.h)
//   rotations()       scheduled rotation (external/rotation.h)
//   dynamicSecrets()  recipes of short-lived database users (external/dynamic.h)
//   leases()          the users made from them (external/leases.h)
//   issuers()    the OpenID Connect issuers and their cache (identity/issuers.h)
//   trusts()     workload trusts and the OIDC token login (identity/trusts.h)
//   sso()        single sign-on (identity/sso.h)
//   scim()       SCIM provisioning (identity/scim.h)
//   recovery()   recovering administration (identity/recovery.h)
//   store()      the store's health and limit (core/store.h)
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

namespace cv::db {
class Executor;
}  // namespace cv::db

namespace cv::vault {

class AuditLog;
class Approvals;
class Secrets;
class Sweeper;
class Syncs;
class Targets;
class Rotations;
class DynamicSecrets;
class Leases;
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
  Syncs& syncs() { return *syncs_; }
  Sweeper& sweep() { return *sweep_; }
  Targets& targets() { return *targets_; }
  Rotations& rotations() { return *rotations_; }
  DynamicSecrets& dynamicSecrets() { return *dynamicSecrets_; }
  Leases& leases() { return *leases_; }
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

 private:
  Vault() = default;


  Options options_;
  std::unique_ptr<core::Core> core_;
  std::unique_ptr<Access> access_;
  std::unique_ptr<AuditLog> audit_;
  std::unique_ptr<Secrets> secrets_;
  std::unique_ptr<Approvals> approvals_;
  std::unique_ptr<Syncs> syncs_;
  std::unique_ptr<Sweeper> sweep_;
  std::unique_ptr<Targets> targets_;
  std::unique_ptr<Rotations> rotations_;
  std::unique_ptr<DynamicSecrets> dynamicSecrets_;
  std::unique_ptr<Leases> leases_;
  std::unique_ptr<Issuers> issuers_;
  std::unique_ptr<WorkloadTrusts> trusts_;
  std::unique_ptr<SingleSignOn> sso_;
  std::unique_ptr<Provisioning> scim_;
  std::unique_ptr<Recovery> recovery_;
};

}  // namespace cv::vault
