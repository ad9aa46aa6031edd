/*
 * Performs one round: takes the session lock, runs the rotations, the syncs and the expired leases
 * in turn, and folds the pair of counts from each step into one summary and one metric. Failures
 * counted by one step do not keep the later ones from running.
 */
#include "vault/syncs/sweep.h"

#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "metrics/metrics.h"
#include "vault/core/store.h"
#include "vault/syncs/syncs.h"

namespace cv::vault {
namespace {

constexpr int64_t kSweepLockKey = 1668677634;  // the bytes "cv", 0, 2

}  // namespace

std::pair<std::string, bool> Sweeper::Sweep(std::stop_token stop) {
  // Not bound to the sweep's stop: the lock is released during shutdown too.
  auto held = store_.trySessionLock(kSweepLockKey);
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
  // An empty function counts as (0, 0), which the lambda above leaves out of the summary, so a
  // missing step is not reported at all.
  const auto run = [&](const Step& s) { return s ? s(stop) : std::pair<int64_t, int64_t>{}; };
  step("rotations", "done", run(steps_.rotations));
  step("syncs", "pushed", syncs_.RunSyncs(stop));
  step("expired leases", "revoked", run(steps_.leases));
  held->release();
  metrics::registry().sweeps.inc({failures ? "failures" : "ok"});
  return {fmt::format("{}", fmt::join(parts, "; ")), true};
}

}  // namespace cv::vault
