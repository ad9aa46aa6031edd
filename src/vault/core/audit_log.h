// Reading the audit log: a page of entries, and a verification of the whole
// chain (core/chain.h). Both are operations of an actor holding
// "audit:read", audited like any other; the read is audited after the rows
// were read, and a verification after it walked, so neither is ever part of
// its own result. The walk reads one snapshot on a read connection, outside
// the vault lock, so operations go on meanwhile.
#pragma once

#include <vector>

#include "common/error.h"
#include "vault/core/access.h"
#include "vault/core/activity.h"
#include "vault/core/chain.h"
#include "vault/core/entry.h"

namespace cv::vault {

namespace core {
class Core;
}  // namespace core

class AuditLog {
 public:
  explicit AuditLog(core::Core& core) : core_(core) {}
  AuditLog(const AuditLog&) = delete;
  AuditLog& operator=(const AuditLog&) = delete;

  // The entries after `after` in sequence order, at most `limit` (200 when
  // it is not 1 to 1,000); a negative `after` gives the newest entries.
  Result<std::vector<Entry>> Audit(const Actor& actor, int64_t after, int limit);
  // A report whose `ok` is false is still a successful operation.
  Result<AuditReport> VerifyAudit(const Actor& actor);
  // The last 24 hours by hour and 30 days by day, by outcome, counted in
  // one snapshot outside the vault lock (core/activity.h).
  Result<Activity> AuditActivity(const Actor& actor);
  // The key that verifies the checkpoints' signatures (a copy).
  Bytes PublicKey() const;

 private:
  core::Core& core_;
};

}  // namespace cv::vault
