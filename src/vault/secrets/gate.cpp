/*
 * Reads an environment's approval policies and turns them into one number for a path, or into a
 * refusal. loadPolicies fetches the rows, requiredFor reduces them with policyCovers, and
 * requiredApprovals and requireNoPolicy build on that in the caller's transaction.
 */
#include "vault/secrets/gate.h"

#include <algorithm>

#include "db/database.h"
#include "vault/core/rules.h"

namespace cv::vault {

Result<std::vector<PolicyRow>> loadPolicies(db::Executor& tx, std::string_view projectID, std::string_view env) {
  auto rows = tx.query("SELECT path_pattern, required FROM approval_policies WHERE project_id=? AND env=?",
                       {projectID, env});
  if (!rows) return fail(rows.error());
  std::vector<PolicyRow> policies;
  policies.reserve(rows->size());
  for (const auto& row : *rows) policies.push_back(PolicyRow{row.text(0), row.integer(1)});
  return policies;
}

bool policyCovers(std::string_view pattern, std::string_view path) {
  if (glob(pattern, path)) return true;
  return pattern.size() > 2 && pattern.ends_with("/*") && glob(pattern.substr(0, pattern.size() - 2), path);
}

int64_t requiredFor(const std::vector<PolicyRow>& policies, std::string_view path) {
  int64_t required = 0;
  for (const auto& p : policies)
    if (path.empty() || policyCovers(p.pattern, path)) required = std::max(required, p.required);
  return required;
}

Result<int64_t> requiredApprovals(db::Executor& tx, std::string_view projectID, std::string_view env,
                                  std::string_view path) {
  auto policies = loadPolicies(tx, projectID, env);
  // A failed read must stay an error; taken as 0 it would look like a path with no policy.
  if (!policies) return fail(policies.error());
  return requiredFor(*policies, path);
}

Result<void> requireNoPolicy(db::Executor& tx, std::string_view projectID, std::string_view env,
                             std::string_view path) {
  auto required = requiredApprovals(tx, projectID, env, path);
  if (!required) return fail(required.error());
  // The count decides, so a covering policy that requires 0 does not refuse.
  if (*required > 0) return fail(ErrorKind::NeedsApproval);
  return {};
}

}  // namespace cv::vault
