// The approval gate: how many approvals a location needs, and the refusal of
// direct changes where an approval policy applies. It only reads policies.
#include <algorithm>

#include "db/database.h"
#include "vault/vault.h"

namespace cv::vault {

// The largest count among the environment's policies whose pattern globs the
// path; an empty path (a whole environment) is matched by every policy.
Result<int64_t> Vault::requiredApprovals(db::Executor& tx, std::string_view projectID, std::string_view env,
                                         std::string_view path) {
  auto rows = tx.query("SELECT path_pattern, required FROM approval_policies WHERE project_id=? AND env=?",
                       {projectID, env});
  if (!rows) return fail(rows.error());
  int64_t required = 0;
  for (const auto& row : *rows)
    if (path.empty() || glob(row[0].bytes(), path)) required = std::max(required, row.integer(1));
  return required;
}

// The gate for direct changes. A count of 1 or more refuses with NeedsApproval, and a failed
// policy read refuses too, with its own error. applyChange does not call it, since the approvals
// have been counted by then.
Result<void> Vault::requireNoPolicy(db::Executor& tx, std::string_view projectID, std::string_view env,
                                    std::string_view path) {
  auto required = requiredApprovals(tx, projectID, env, path);
  if (!required) return fail(required.error());
  if (*required > 0) return fail(ErrorKind::NeedsApproval);
  return {};
}

}  // namespace cv::vault
