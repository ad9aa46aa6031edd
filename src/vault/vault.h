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
//   store()      the store's health and limit (core/store.h)
//
// The features below the transitional line (workload trusts, single
// sign-on, SCIM, recovery) are still members of Vault until they become
// services of their own (see MOVING.md); they reach the core through the
// private transitional helpers only.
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
#include "vault/oidc.h"
#include "vault/sso.h"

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

namespace core {
class Core;
class Envelope;
class Keys;
class Tx;
}  // namespace core

// SCIM provisioning records (vault/scim.h).
struct SCIMUser;
struct SCIMGroup;
struct SCIMUserChange;
struct SCIMGroupChange;
template <class T>
struct SCIMPage;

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

  // ---- workload trust and OIDC token login ----
  Result<Trust> AddTrust(const Actor& actor, std::string_view identity, std::string_view issuer,
                         std::string_view audience, const std::map<std::string, std::string>& claims,
                         int64_t tokenTTL);
  Result<std::vector<Trust>> ListTrusts(const Actor& actor);
  Result<void> RemoveTrust(const Actor& actor, std::string_view id);
  // Outside the envelope; audits its own entry ("auth:oidc"). Every refusal
  // is the bare ErrUnauthenticated.
  Result<Session> LoginOIDC(std::string_view identity, std::string_view token, std::string_view address);
  // The issuer operations, shared with single sign-on. The issuer cache has
  // its own lock and fetch threads; its lock is never held with the vault
  // lock nor across a request.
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

  // ---- SCIM provisioning (records in vault/scim.h) ----
  // The token administration runs in the envelope with "identity:admin";
  // the provisioning changes take the client address first and run as
  // system work of the envelope; the reads are not audited.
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

  // ---- recovery ----
  // For an operator who holds an unseal key when no administrator can sign
  // in: makes sure the identity (created as a user when absent) is enabled
  // and permanently bound to "admin", and gives it a new credential. Audited
  // as "operator"; needs no server.
  Result<Credential> RecoverAdmin(std::string_view identity);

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
  // The settings, or none (inside the caller's transaction).
  Result<std::optional<SSOConfig>> loadSSO(db::Executor& tx);
  Result<Session> newSSOSession(db::Executor& tx, const SSOConfig& config, std::string_view identityID,
                                std::string_view name, int64_t now);
  // A user identity named after the address's local part (made unique),
  // bound to `role` when one is given; returns (id, name).
  Result<std::pair<std::string, std::string>> provisionUser(db::Executor& tx, std::string_view email,
                                                            std::string_view role, std::string_view creator,
                                                            int64_t now);

 private:
  Vault() = default;

  // ---- transitional: what the features that are still members reach of
  // the core, and nothing else. Removed as they move out (MOVING.md). ----
  // An actor's operation (core::Envelope::run).
  Result<void> do_(const Actor& actor, std::string_view resource, const Need& need,
                   FunctionRef<Result<std::string>(core::Tx&)> op);
  core::Envelope& envelope();
  core::Keys& keys();
  // The project key of an operation (core::Keys::projectKey).
  Result<std::pair<std::string, SecretBytes>> projectKey(core::Tx& tx, std::string_view name);
  // A read on the read pool (core::Store::read).
  Result<void> readOnly(const core::Readers::Read& read,
                        core::Readers::Length length = core::Readers::Length::Short);
  // The clock's time as Unix nanoseconds (the form the features still
  // compute in).
  int64_t nowNanos() const;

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
  // The issuer cache, made when first used (oidc.cpp).
  std::once_flag issuersOnce_;
  std::shared_ptr<IssuerCache> issuers_;
};

}  // namespace cv::vault
