// Approval policies and change requests: the records, the checks they
// share, and Approvals, the service of their operations.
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
#include "common/error.h"
#include "json/json.h"
#include "vault/core/access.h"

namespace cv::db {
class Executor;
}  // namespace cv::db

namespace cv::vault {

namespace core {
class Envelope;
class Keys;
class Store;
class Tx;
}  // namespace core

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

// Every operation runs in the envelope with the scope its table names; the
// scope of those that take only an id is read first on the read pool,
// outside the vault lock, and the operation loads the request again in its
// own transaction. Applying a request writes its versions through
// secrets/versions.h, attributed to the request's author.
class Approvals {
 public:
  Approvals(core::Envelope& envelope, core::Keys& keys, core::Store& store)
      : envelope_(envelope), keys_(keys), store_(store) {}
  Approvals(const Approvals&) = delete;
  Approvals& operator=(const Approvals&) = delete;

  // ---- policies ----
  // Sets the required count of a pattern in an environment ("*" when
  // empty); the same pattern again keeps its policy and id.
  Result<Policy> SetPolicy(const Actor& actor, std::string_view project, std::string_view env,
                           std::string_view pathPattern, int64_t required);
  Result<std::vector<Policy>> ListPolicies(const Actor& actor, std::string_view project);
  Result<void> DeletePolicy(const Actor& actor, std::string_view id);

  // ---- change requests ----
  Result<Change> OpenChange(const Actor& actor, std::string_view project, std::string_view env,
                            std::vector<ChangeItem> items);
  Result<Change> GetChange(const Actor& actor, std::string_view id);
  // Newest first, at most 200; an empty status means every status.
  Result<std::vector<Change>> ListChanges(const Actor& actor, std::string_view project, std::string_view env,
                                          std::string_view status);
  // Applies the change in the same transaction when this approval reaches
  // the required count.
  Result<Change> ApproveChange(const Actor& actor, std::string_view id);
  Result<void> RejectChange(const Actor& actor, std::string_view id);

 private:
  // The request with its items and approvals (required left 0), and its
  // project's id; NotFound "change request <id>" when there is none.
  Result<std::pair<Change, std::string>> loadChange(db::Executor& q, std::string_view id);
  // Writes every item of the request as a new version by its author, after
  // checking that no secret moved past the version the item was based on.
  Result<void> applyChange(core::Tx& tx, const Change& change, std::string_view projectID);
  // The scope of a request's permission check, read on the read pool.
  Need changeNeed(std::string action, std::string_view id);

  core::Envelope& envelope_;
  core::Keys& keys_;
  core::Store& store_;
};

}  // namespace cv::vault
