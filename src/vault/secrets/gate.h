// The approval gate: how many approvals a location needs, and the refusal of
// a direct change where an approval policy applies. Every direct write,
// deletion, rollback and rotation consults it inside its own transaction;
// change requests take their required count from it. It reads the policies
// of one environment and never writes.
//
// A policy's pattern covers a clean path by glob ("*" crosses "/"), and a
// pattern ending in "/*" covers the folder it names as well, so that
// "/payments/*" guards /payments itself and everything under it. The empty
// path stands for the whole environment and is covered by every policy.
// Where several policies cover a path, the most demanding wins.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace cv::db {
class Executor;
}  // namespace cv::db

namespace cv::vault {

// One policy of an environment as the gate sees it.
struct PolicyRow {
  std::string pattern;
  int64_t required = 0;
};

// The policies of the environment (by project id, not name).
Result<std::vector<PolicyRow>> loadPolicies(db::Executor& tx, std::string_view projectID, std::string_view env);
bool policyCovers(std::string_view pattern, std::string_view path);
// The largest count among the policies that cover the path, 0 when none does.
int64_t requiredFor(const std::vector<PolicyRow>& policies, std::string_view path);

// requiredFor over the environment's policies as stored.
Result<int64_t> requiredApprovals(db::Executor& tx, std::string_view projectID, std::string_view env,
                                  std::string_view path);
// ErrorKind::NeedsApproval when any policy covers the path.
Result<void> requireNoPolicy(db::Executor& tx, std::string_view projectID, std::string_view env,
                             std::string_view path);

}  // namespace cv::vault
