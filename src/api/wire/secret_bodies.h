// The bodies of the API's requests and answers about projects, secrets and
// approvals that are not vault records (see wire/core.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/bytes.h"
#include "json/json.h"
#include "vault/secrets/approvals.h"  // vault::ChangeItem

namespace cv::wire {

// ---- projects ----

// POST /v1/projects; no environments (null or []) for the default ones.
struct ProjectBody {
  std::string name;
  std::optional<std::vector<std::string>> environments;
  static constexpr auto jsonFields = std::make_tuple(json::field("name", &ProjectBody::name),
                                                     json::field("environments", &ProjectBody::environments));
};

// POST /v1/projects/{project}/environments.
struct NameBody {
  std::string name;
  static constexpr auto jsonFields = std::make_tuple(json::field("name", &NameBody::name));
};

// ---- secrets ----

// PUT .../secrets/{name}: the value is required, "" included.
struct SecretBody {
  std::optional<std::string> value;
  static constexpr auto jsonFields = std::make_tuple(json::field("value", &SecretBody::value));
  ~SecretBody() {
    if (value) wipe(value->data(), value->size());
  }
};

// The answer of PUT .../secrets/{name}: the version it wrote.
struct VersionAnswer {
  int64_t version = 0;
  static constexpr auto jsonFields = std::make_tuple(json::field("version", &VersionAnswer::version));
};

// POST .../envs/{env}/rollback: an RFC 3339 time.
struct RollbackBody {
  std::string to;
  static constexpr auto jsonFields = std::make_tuple(json::field("to", &RollbackBody::to));
};

// The answer of a rollback: how many secrets it changed.
struct ChangedAnswer {
  int64_t changed = 0;
  static constexpr auto jsonFields = std::make_tuple(json::field("changed", &ChangedAnswer::changed));
};

// ---- approvals ----

// PUT .../envs/{env}/policy; an empty pattern guards every path.
struct PolicyBody {
  std::string pathPattern;
  int64_t required = 0;
  static constexpr auto jsonFields = std::make_tuple(json::field("path_pattern", &PolicyBody::pathPattern),
                                                     json::field("required_approvals", &PolicyBody::required));
};

// POST .../envs/{env}/changes: the proposed edits, values wiped with the body.
struct ChangeBody {
  std::vector<vault::ChangeItem> items;
  static constexpr auto jsonFields = std::make_tuple(json::field("items", &ChangeBody::items));
  ~ChangeBody() {
    for (auto& item : items) wipe(item.value.data(), item.value.size());
  }
};

}  // namespace cv::wire
