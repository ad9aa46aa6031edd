// The audit log's activity counts (vault/activity.h) as a vault operation.
#include <optional>

#include <fmt/format.h>

#include "common/text.h"
#include "vault/activity.h"
#include "vault/vault.h"

namespace cv::vault {

Result<Activity> Vault::AuditActivity(const Actor& actor) {
  const Need need = Need::unscoped("audit:read");
  const int64_t now = readNow();
  // Counted in one snapshot on a read connection, outside the vault lock,
  // like the verification walk: only the entry that records the read goes
  // through the envelope, so it is never in its own counts. A caller who
  // may not read the log is refused there, with nothing read.
  std::optional<Result<Activity>> counted;
  if (actor.can(need)) {
    counted = fail(Error::internal("the audit log was not read"));
    auto read = readOnly(
        [&](db::Executor& q) -> Result<void> {
          counted = countActivity(q, now);
          return {};
        },
        Readers::Length::Long);
    if (!read) counted = fail(read.error());
  }
  Activity activity;
  auto r = do_(actor, "audit/activity", need, [&](db::Executor&) -> Result<std::string> {
    if (!counted) return fail(ErrorKind::PermissionDenied);
    if (!*counted) return fail(counted->error());
    activity = std::move(**counted);
    return fmt::format("since={}", formatRFC3339Nano(activitySince(now)));
  });
  if (!r) return fail(r.error());
  return activity;
}

}  // namespace cv::vault
