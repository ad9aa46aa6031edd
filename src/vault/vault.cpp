#include "vault/vault.h"

#include "db/database.h"
#include "vault/core/audit_log.h"
#include "vault/core/core.h"
#include "vault/email.h"
#include "vault/secrets/approvals.h"
#include "vault/secrets/secrets.h"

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
  v->secrets_ = std::make_unique<Secrets>(core.envelope(), core.keys(), core.store());
  v->approvals_ = std::make_unique<Approvals>(core.envelope(), core.keys(), core.store());
  v->GuardStorage(location);
  // The sweep's rotation and lease steps, unless the options give others.
  if (!v->options_.sweepRotations)
    v->options_.sweepRotations = [raw = v.get()](std::stop_token stop) {
      const RunCounts c = raw->RunDueRotations(Context{stop});
      return std::pair<int64_t, int64_t>{c.succeeded, c.failed};
    };
  if (!v->options_.sweepLeases)
    v->options_.sweepLeases = [raw = v.get()](std::stop_token stop) {
      const RunCounts c = raw->RevokeExpiredLeases(Context{stop});
      return std::pair<int64_t, int64_t>{c.succeeded, c.failed};
    };
  return v;
}

Vault::~Vault() { (void)Close(); }

Result<void> Vault::Close() {
  unguardStorage();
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

// ---- transitional ------------------------------------------------------------------

Result<void> Vault::do_(const Actor& actor, std::string_view resource, const Need& need,
                        FunctionRef<Result<std::string>(core::Tx&)> op) {
  return core_->envelope().run(actor, resource, need, op);
}

core::Envelope& Vault::envelope() { return core_->envelope(); }

core::Keys& Vault::keys() { return core_->keys(); }

Result<std::pair<std::string, SecretBytes>> Vault::projectKey(core::Tx& tx, std::string_view name) {
  return core_->keys().projectKey(tx, name);
}

Result<void> Vault::readOnly(const core::Readers::Read& read, core::Readers::Length length) {
  return core_->store().read(read, length);
}

int64_t Vault::nowNanos() const { return unixNanos(core_->store().clock().now()); }

Result<std::string> Vault::secretValue(db::Executor& tx, std::string_view projectID, ByteView key,
                                       std::string_view env, std::string_view path, std::string_view name) {
  return newestValue(tx, projectID, key, Ref{{}, std::string(env), std::string(path), std::string(name)});
}

}  // namespace cv::vault
