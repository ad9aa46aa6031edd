// The background sweep: due rotations, syncs and expired leases, one
// process at a time per database.
//
// With PostgreSQL several servers may share the vault; a session advisory
// lock taken on the vault's writing connection lets only one of them sweep,
// and dies with that connection if its process does. With SQLite there is
// one server, and the lock is always had. The lock is taken outside any
// transaction and held across the steps, each of which takes the vault lock
// only for its own store work.
//
// The steps run in order: the rotations, the syncs, the expired leases. The
// rotation and lease steps are given to the sweep as functions, so that it
// knows nothing of the features behind them; a missing one is skipped.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <utility>

namespace cv::vault {

namespace core {
class Store;
}  // namespace core

class Syncs;

class Sweeper {
 public:
  // One step of the sweep until `stop`, returning (done, failed).
  using Step = std::function<std::pair<int64_t, int64_t>(std::stop_token)>;
  struct Steps {
    Step rotations;
    Step leases;
  };

  Sweeper(core::Store& store, Syncs& syncs, Steps steps)
      : store_(store), syncs_(syncs), steps_(std::move(steps)) {}
  Sweeper(const Sweeper&) = delete;
  Sweeper& operator=(const Sweeper&) = delete;

  // One round of housekeeping under the sweep lock. Returns (summary, ran):
  // the summary names the steps that did or failed anything, as in
  // "syncs: 1 pushed, 0 failed", joined by "; "; ran is false when another
  // process holds the lock. Never call it concurrently with itself.
  std::pair<std::string, bool> Sweep(std::stop_token stop);

 private:
  core::Store& store_;
  Syncs& syncs_;
  const Steps steps_;
};

}  // namespace cv::vault
