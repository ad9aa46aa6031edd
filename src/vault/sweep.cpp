// The background sweep: due rotations, syncs and expired leases, one
// process at a time per database.
//
// With PostgreSQL several servers may share the vault; a session advisory
// lock taken on the vault's one connection lets only one of them sweep, and
// dies with that connection if its process does. With SQLite there is one
// server, and no lock.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "db/database.h"
#include "metrics/metrics.h"
#include "vault/vault.h"

namespace cv::vault {
namespace {

constexpr int64_t kSweepLockKey = 1668677634;  // the bytes "cv", 0, 2

}  // namespace

std::pair<std::function<void()>, bool> Vault::sweepLock() {
  if (!postgres_) return {[] {}, true};
  {
    std::lock_guard lock(mu_);
    if (!db_) return {nullptr, false};
    auto row = db_->queryRow(fmt::format("SELECT pg_try_advisory_lock({})", kSweepLockKey));
    if (!row || !*row || (**row).integer(0) == 0) return {nullptr, false};
  }
  // Not bound to the sweep's stop: the unlock runs during shutdown too, on
  // the same connection (the only one the vault has).
  return {[this] {
            std::lock_guard lock(mu_);
            if (db_) (void)db_->queryRow(fmt::format("SELECT pg_advisory_unlock({})", kSweepLockKey));
          },
          true};
}

std::pair<std::string, bool> Vault::Sweep(std::stop_token stop) {
  auto [release, acquired] = sweepLock();
  if (!acquired) {
    metrics::registry().sweeps.inc({"skipped"});  // another server sweeps this round
    return {"", false};
  }
  std::vector<std::string> parts;
  bool failures = false;
  auto step = [&](std::string_view label, std::string_view done, std::pair<int64_t, int64_t> counts) {
    if (counts.first + counts.second > 0)
      parts.push_back(fmt::format("{}: {} {}, {} failed", label, counts.first, done, counts.second));
    failures = failures || counts.second > 0;
  };
  step("rotations", "done", SweepRotations ? SweepRotations(stop) : std::pair<int64_t, int64_t>{});
  step("syncs", "pushed", RunSyncs(stop));
  step("expired leases", "revoked", SweepLeases ? SweepLeases(stop) : std::pair<int64_t, int64_t>{});
  release();
  metrics::registry().sweeps.inc({failures ? "failures" : "ok"});
  return {fmt::format("{}", fmt::join(parts, "; ")), true};
}

}  // namespace cv::vault
