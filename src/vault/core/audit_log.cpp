#include "vault/core/audit_log.h"

#include <optional>

#include <fmt/format.h>

#include "common/text.h"
#include "db/database.h"
#include "vault/core/core.h"

namespace cv::vault {

Result<std::vector<Entry>> AuditLog::Audit(const Actor& actor, int64_t after, int limit) {
  if (limit < 1 || limit > 1000) limit = 200;
  std::vector<Entry> entries;
  auto r = core_.envelope().run(actor, "audit", Need::unscoped("audit:read"), [&](core::Tx& tx) -> Result<std::string> {
    if (after < 0) {
      auto max = tx.queryRow("SELECT MAX(seq) FROM audit");
      if (!max) return fail(max.error());
      const int64_t newest = *max ? (*max)->integer(0) : 0;
      after = std::max<int64_t>(0, newest - limit);
    }
    auto rows = tx.query(fmt::format("SELECT {} FROM audit WHERE seq>? ORDER BY seq LIMIT ?", kEntryColumns),
                         {after, limit});
    if (!rows) return fail(rows.error());
    entries.clear();
    entries.reserve(rows->size());
    for (const auto& row : *rows) entries.push_back(entryOf(row));
    return fmt::format("after={}", after);
  });
  if (!r) return fail(r.error());
  return entries;
}

Bytes AuditLog::PublicKey() const { return core_.AuditPublicKey(); }

Result<AuditReport> AuditLog::VerifyAudit(const Actor& actor) {
  const Need need = Need::unscoped("audit:read");
  // Only the entry that records the verification goes through the envelope.
  // A caller who may not read the log is refused there, with nothing walked.
  std::optional<Result<AuditReport>> walked;
  if (actor.can(need)) {
    walked = fail(Error::internal("the audit log was not read"));
    core::Store& store = core_.store();
    auto read = store.read(
        [&](db::Executor& q) -> Result<void> {
          walked = verifyChain(q, core_.keys().signerPublic(), core_.envelope().checkpointEvery(), &store.stopping());
          return {};
        },
        core::Readers::Length::Long);
    if (!read) walked = fail(read.error());
  }
  AuditReport report;
  auto r = core_.envelope().run(actor, "audit/verify", need, [&](core::Tx&) -> Result<std::string> {
    if (!walked) return fail(ErrorKind::PermissionDenied);
    if (!*walked) return fail(walked->error());
    report = std::move(**walked);
    if (!report.ok) return std::string("failed");
    return fmt::format("ok head={} covered={}", report.headSeq, report.covered);
  });
  if (!r) return fail(r.error());
  return report;
}

Result<Activity> AuditLog::AuditActivity(const Actor& actor) {
  const Need need = Need::unscoped("audit:read");
  const int64_t now = unixNanos(core_.store().clock().readNow());
  // Counted in one snapshot on a read connection, like the verification
  // walk: only the entry that records the read goes through the envelope,
  // so it is never in its own counts. A caller who may not read the log is
  // refused there, with nothing read.
  std::optional<Result<Activity>> counted;
  if (actor.can(need)) {
    counted = fail(Error::internal("the audit log was not read"));
    auto read = core_.store().read(
        [&](db::Executor& q) -> Result<void> {
          counted = countActivity(q, now);
          return {};
        },
        core::Readers::Length::Long);
    if (!read) counted = fail(read.error());
  }
  Activity activity;
  auto r = core_.envelope().run(actor, "audit/activity", need, [&](core::Tx&) -> Result<std::string> {
    if (!counted) return fail(ErrorKind::PermissionDenied);
    if (!*counted) return fail(counted->error());
    activity = std::move(**counted);
    return fmt::format("since={}", formatRFC3339Nano(activitySince(now)));
  });
  if (!r) return fail(r.error());
  return activity;
}

}  // namespace cv::vault
