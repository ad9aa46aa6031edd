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

std::pair<std::string, bool> Vault::Sweep(std::stop_token stop) {
  // Not bound to the sweep's stop: the lock is released during shutdown too.
  auto held = store().trySessionLock(kSweepLockKey);
  if (!held) {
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
  step("rotations", "done", options_.sweepRotations ? options_.sweepRotations(stop) : std::pair<int64_t, int64_t>{});
  step("syncs", "pushed", RunSyncs(stop));
  step("expired leases", "revoked", options_.sweepLeases ? options_.sweepLeases(stop) : std::pair<int64_t, int64_t>{});
  held->release();
  metrics::registry().sweeps.inc({failures ? "failures" : "ok"});
  return {fmt::format("{}", fmt::join(parts, "; ")), true};
}

}  // namespace cv::vault
