// The body of the API's request that adds a sync (see wire/core.h); syncs
// and their runs come back as vault records.
#pragma once

#include <string>
#include <tuple>

#include "json/json.h"
#include "vault/syncs/syncs.h"  // vault::SyncConfig

namespace cv::wire {

// POST .../envs/{env}/syncs: "github" or "fly" and where to.
struct SyncBody {
  std::string kind;
  vault::SyncConfig config;
  static constexpr auto jsonFields =
      std::make_tuple(json::field("kind", &SyncBody::kind), json::field("config", &SyncBody::config));
};

}  // namespace cv::wire
