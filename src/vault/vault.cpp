#include "vault/vault.h"

#include "db/database.h"
#include "vault/core/audit_log.h"
#include "vault/core/core.h"
#include "vault/external/dynamic.h"
#include "vault/external/leases.h"
#include "vault/external/rotation.h"
#include "vault/external/targets.h"
#include "vault/identity/email.h"
#include "vault/identity/issuers.h"
#include "vault/identity/recovery.h"
#include "vault/identity/scim.h"
#include "vault/identity/sso.h"
#include "vault/identity/trusts.h"
#include "vault/secrets/approvals.h"
#include "vault/secrets/secrets.h"
#include "vault/syncs/sweep.h"
#include "vault/syncs/syncs.h"

namespace cv::vault {

Result<Bootstrap> Vault::Init(const std::string& location) { return core::Store::Init(location); }

Result<std::unique_ptr<Vault>> Vault::Open(const std::string& location, std::string_view unsealKey,
                                           Options options) {
  core::CoreOptions coreOptions{.storeLimit = options.storeLimit,
                                .now = options.now,
                                .checkpointEvery = options.checkpointEvery,
                                // Addresses stored before e-mail addresses were folded.
                                .upgrades = {foldStoredEmails}};
  auto opened = core::Core::Open(location, unsealKey, std::move(coreOptions));
  if (!opened) return fail(opened.error());

  std::unique_ptr<Vault> v(new Vault());
  v->options_ = std::move(options);
  v->core_ = std::move(*opened);
  core::Core& core = *v->core_;
  v->access_ = std::make_unique<Access>(core.envelope(), core.store());
  v->audit_ = std::make_unique<AuditLog>(core);
  v->secrets_ = std::make_unique<Secrets>(core.envelope(), core.keys());
  v->approvals_ = std::make_unique<Approvals>(core.envelope(), core.keys(), core.store());
  v->targets_ = std::make_unique<Targets>(location, v->options_.sqlExec, OutboundTrust{v->options_.outboundCACert});
  v->rotations_ = std::make_unique<Rotations>(core.envelope(), core.keys(), core.store(), *v->targets_);
  v->dynamicSecrets_ = std::make_unique<DynamicSecrets>(core.envelope(), core.keys());
  v->leases_ = std::make_unique<Leases>(core.envelope(), core.keys(), core.store(), *v->targets_, *v->dynamicSecrets_);
  v->syncs_ = std::make_unique<Syncs>(core.envelope(), core.keys(), core.store(),
                                      SyncOptions{.githubAPI = v->options_.githubAPI,
                                                  .flyAPI = v->options_.flyAPI,
                                                  .client = v->options_.httpClient,
                                                  .caFile = v->options_.outboundCACert,
                                                  .requestTimeout = v->options_.syncRequestTimeout});
  v->issuers_ = std::make_unique<Issuers>(IssuerSettings{.allowInsecure = v->options_.allowInsecureIssuers,
                                                         .wait = v->options_.issuerWait,
                                                         .waiters = v->options_.issuerWaiters,
                                                         .client = v->options_.httpClient,
                                                         .caFile = v->options_.outboundCACert},
                                          core.store().clock());
  v->trusts_ = std::make_unique<WorkloadTrusts>(core.envelope(), core.store(), *v->issuers_);
  v->sso_ = std::make_unique<SingleSignOn>(core.envelope(), core.keys(), core.store(), *v->issuers_);
  v->scim_ = std::make_unique<Provisioning>(core.envelope(), core.store());
  v->recovery_ = std::make_unique<Recovery>(core.envelope(), core.store());
  // The sweep's rotation and lease steps, unless the options give others.
  Sweeper::Steps steps{.rotations = v->options_.sweepRotations, .leases = v->options_.sweepLeases};
  if (!steps.rotations)
    steps.rotations = [raw = v.get()](std::stop_token stop) {
      const RunCounts c = raw->rotations().RunDueRotations(Context{stop});
      return std::pair<int64_t, int64_t>{c.succeeded, c.failed};
    };
  if (!steps.leases)
    steps.leases = [raw = v.get()](std::stop_token stop) {
      const RunCounts c = raw->leases().RevokeExpiredLeases(Context{stop});
      return std::pair<int64_t, int64_t>{c.succeeded, c.failed};
    };
  v->sweep_ = std::make_unique<Sweeper>(core.store(), *v->syncs_, std::move(steps));
  return v;
}

Vault::~Vault() { (void)Close(); }

Result<void> Vault::Close() {
  // Issuer fetches in flight use this vault's client settings: they end first.
  if (issuers_) issuers_->stop();
  if (!core_) return {};
  return core_->Close();
}

core::Store& Vault::store() { return core_->store(); }

Bytes Vault::AuditPublicKey() const { return core_->AuditPublicKey(); }

Result<void> Vault::AddUnsealRecipient(std::string_view label, ByteView publicKey) {
  return core_->AddUnsealRecipient(label, publicKey);
}

}  // namespace cv::vault
