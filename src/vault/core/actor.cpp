/*
 * Matches an actor's rules against what an operation asks for, and checks rules before they are
 * used in roles or group grants. Action patterns are matched as globs throughout, so one pattern
 * may stand for several actions.
 */
#include "vault/core/actor.h"

#include <algorithm>

#include "common/text.h"
#include "vault/core/rules.h"

namespace cv::vault {

bool Actor::can(std::string_view action, std::string_view project, std::string_view env, std::string_view path,
                bool anyPath) const {
  // Listing projects is filtered per project afterwards, so a need without
  // a project passes any rule that grants the action at all.
  const bool loose = action == "project:read";
  // One rule must cover action, project, env and path together. Reading granted on project a and
  // writing granted on project b do not add up to writing on a.
  return std::any_of(rules.begin(), rules.end(), [&](const Rule& r) {
    return anyGlob(r.actions, action) && covers(r.projects, project, loose) && covers(r.envs, env, loose) &&
           covers(r.paths, path, loose || anyPath);
  });
}

Need Actor::envNeed(std::string_view action, std::string_view project, std::string_view env) const {
  if (can(action, project, "", "", false)) return Need{std::string(action), std::string(project), {}, {}, false};
  return Need{std::string(action), std::string(project), std::string(env), {}, false};
}


Result<void> validateRules(const std::vector<Rule>& rules) {
  if (rules.empty()) return fail(ErrorKind::InvalidRequest, "a role needs at least one rule");
  for (const Rule& rule : rules) {
    if (rule.actions.empty()) return fail(ErrorKind::InvalidRequest, "a rule needs at least one action");
    for (const std::string& pattern : rule.actions) {
      // One matching action is enough. A misspelt "secret:read" is refused here instead of
      // becoming a rule that grants nothing.
      const bool known = std::any_of(kActions.begin(), kActions.end(),
                                     [&](std::string_view action) { return glob(pattern, action); });
      if (!known) return fail(ErrorKind::InvalidRequest, quoteGo(pattern) + " matches no known action");
    }
  }
  return {};
}

bool grantableByGroup(std::string_view rulesJson) {
  auto rules = json::decode<std::vector<Rule>>(rulesJson);
  if (!rules) return false;
  // Patterns are matched, not compared as text, so a wildcard that takes in either admin action
  // refuses the whole role.
  for (const Rule& rule : *rules)
    for (const std::string& pattern : rule.actions)
      if (glob(pattern, "identity:admin") || glob(pattern, "role:admin")) return false;
  return true;
}

}  // namespace cv::vault
