// Approval policies and change requests: the records that the approval
// operations of Vault return, and the checks they share.
//
// A policy guards the secret paths of one environment that its pattern
// globs; a direct write, deletion or rollback there is refused, and the
// change goes through a change request instead. A request holds up to 500
// edits of one environment, each sealed under the project key when the
// request is opened, bound by changeAAD to its request, position, location
// and the version it was based on. It applies itself in the transaction of
// the approval that brings it to the required count, which is computed
// again from the policies as they stand whenever a request is opened, shown,
// listed or approved (the largest count among the policies that cover any of
// its paths, at least 1).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/bytes.h"
#include "json/json.h"
#include "vault/access.h"

namespace cv::vault {

inline constexpr std::size_t kMaxChangeItems = 500;
inline constexpr std::size_t kMaxPolicyPattern = 255;
inline constexpr int64_t kMaxRequiredApprovals = 10;
inline constexpr int64_t kChangeListLimit = 200;

struct Policy {
  std::string id;
  std::string project;  // the project's name
  std::string env;
  std::string pathPattern;
  int64_t required = 0;

  static constexpr auto jsonFields = std::make_tuple(
      json::field("id", &Policy::id), json::field("project", &Policy::project), json::field("env", &Policy::env),
      json::field("path_pattern", &Policy::pathPattern), json::field("required_approvals", &Policy::required));
};

// One proposed edit. The value comes in with OpenChange and is never given
// back: items read back carry the path, the name and the delete flag only.
struct ChangeItem {
  std::string path;
  std::string name;
  bool del = false;
  std::string value;

  static constexpr auto jsonFields = std::make_tuple(
      json::field("path", &ChangeItem::path), json::field("name", &ChangeItem::name),
      json::field("delete", &ChangeItem::del, json::omitEmpty),
      json::field("value", &ChangeItem::value, json::omitEmpty));
};

struct Change {
  std::string id;
  std::string project;
  std::string env;
  std::string author;
  std::string status;  // "open", "applied" or "rejected"
  std::vector<ChangeItem> items;
  std::vector<std::string> approvals;  // approver names, oldest first; [] when none
  int64_t required = 0;
  int64_t createdAt = 0;  // Unix nanoseconds

  static constexpr auto jsonFields = std::make_tuple(
      json::field("id", &Change::id), json::field("project", &Change::project), json::field("env", &Change::env),
      json::field("author", &Change::author), json::field("status", &Change::status),
      json::field("items", &Change::items), json::field("approvals", &Change::approvals),
      json::field("required_approvals", &Change::required),
      json::field("created_at", &Change::createdAt, json::asTime));
};

// Whether the actor may do `action` at every item's path of the change (in
// its project and environment, an empty path not passing on its own).
bool canAll(const Actor& actor, std::string_view action, const Change& change);

// The associated data of a sealed item: "cindervale/change/v2", then the
// request id, the position, the project id (not its name), the environment,
// the path, the name, "true" or "false" for a deletion and the base
// version, all separated by single zero bytes.
Bytes changeAAD(std::string_view requestID, int64_t idx, std::string_view projectID, std::string_view env,
                std::string_view path, std::string_view name, bool del, int64_t baseVersion);

}  // namespace cv::vault
