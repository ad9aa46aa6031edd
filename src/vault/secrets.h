// Secret addresses and records: projects with their environments, the Ref
// that names one secret, and the versions read back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "json/json.h"
#include "vault/access.h"

namespace cv::vault {

inline constexpr std::size_t kMaxValueSize = 1 << 20;  // 1 MiB, inclusive

struct Project {
  std::string name;
  std::optional<std::vector<std::string>> environments;  // null when the project has none

  static constexpr auto jsonFields = std::make_tuple(json::field("name", &Project::name),
                                                     json::field("environments", &Project::environments));
};

struct Ref {
  std::string project;
  std::string env;
  std::string path;
  std::string name;

  // Cleans the path in place; with `withName` also checks the name.
  Result<void> clean(bool withName);
  // project/env/path[/name], without a doubled "/".
  std::string resource() const;
  Need need(std::string action) const { return Need{std::move(action), project, env, path, false}; }
};

struct Secret {
  std::string path;
  std::string name;
  int64_t version = 0;
  std::string value;
  bool deleted = false;
  int64_t createdAt = 0;  // Unix nanoseconds
  std::string createdBy;

  static constexpr auto jsonFields = std::make_tuple(
      json::field("path", &Secret::path), json::field("name", &Secret::name),
      json::field("version", &Secret::version), json::field("value", &Secret::value, json::omitEmpty),
      json::field("deleted", &Secret::deleted, json::omitEmpty), json::field("created_at", &Secret::createdAt, json::asTime),
      json::field("created_by", &Secret::createdBy, json::omitEmpty));
};

// A folder of an environment: a path that holds live secrets, and how many.
struct Folder {
  std::string path;
  int64_t count = 0;

  static constexpr auto jsonFields =
      std::make_tuple(json::field("path", &Folder::path), json::field("count", &Folder::count));
};

// One version of a secret as stored, with its sealed value (none for a
// tombstone).
struct SecretRow {
  std::string path;
  std::string name;
  int64_t version = 0;
  std::optional<Bytes> ciphertext;
  bool deleted = false;
  int64_t createdAt = 0;
  std::string createdBy;
};

// "/" for empty; "/seg/seg" otherwise, without a trailing "/".
Result<std::string> cleanPath(std::string_view path);
// The associated data that binds a sealed value to its row.
Bytes secretAAD(std::string_view projectID, std::string_view env, std::string_view path, std::string_view name,
                int64_t version);

}  // namespace cv::vault
