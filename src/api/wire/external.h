// The bodies of the API's rotation and lease requests (see wire/core.h);
// dynamic credentials travel as vault::DynamicConfig, leases come back as
// vault::Lease.
#pragma once

#include <string>
#include <tuple>

#include "json/json.h"
#include "vault/external/dynamic.h"   // vault::DynamicConfig, vault::Dynamic
#include "vault/external/leases.h"    // vault::Lease
#include "vault/external/rotation.h"  // vault::RotationConfig, vault::Rotation

namespace cv::wire {

// PUT .../secrets/{name}/rotation: "random", "postgres" or "mysql", and how
// often as a duration text.
struct RotationBody {
  std::string kind;
  std::string every;
  vault::RotationConfig config;
  static constexpr auto jsonFields =
      std::make_tuple(json::field("kind", &RotationBody::kind), json::field("every", &RotationBody::every),
                      json::field("config", &RotationBody::config));
};

// POST .../dynamic/{name}/leases; an empty ttl is the dynamic secret's default.
struct LeaseBody {
  std::string ttl;
  static constexpr auto jsonFields = std::make_tuple(json::field("ttl", &LeaseBody::ttl));
};

}  // namespace cv::wire
