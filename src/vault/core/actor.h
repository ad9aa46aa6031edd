// Who is asking and what an operation needs of them: the fourteen actions,
// the rules a role grants, an operation's Need and the Actor that
// authentication makes of a token, with the check of the one against the
// other. Patterns match by core/rules.h.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/error.h"
#include "json/json.h"

namespace cv::vault {

inline constexpr std::array<std::string_view, 14> kActions = {
    "secrets:list",  "secrets:read",  "secrets:write",   "secrets:delete", "secrets:history",
    "secrets:rollback", "secrets:approve", "project:create", "project:read", "project:admin",
    "identity:admin", "role:admin",    "audit:read",      "dynamic:lease",
};

struct Rule {
  std::vector<std::string> actions;
  std::vector<std::string> projects;
  std::vector<std::string> envs;
  std::vector<std::string> paths;

  static constexpr auto jsonFields = std::make_tuple(
      json::field("actions", &Rule::actions), json::field("projects", &Rule::projects, json::omitEmpty),
      json::field("envs", &Rule::envs, json::omitEmpty), json::field("paths", &Rule::paths, json::omitEmpty));
  bool operator==(const Rule&) const = default;
};

// What an operation requires of its caller.
struct Need {
  std::string action;
  std::string project;
  std::string env;
  std::string path;
  bool anyPath = false;

  static Need unscoped(std::string action) { return Need{std::move(action), {}, {}, {}, false}; }
};

struct Actor {
  std::string id;
  std::string name;
  std::string kind;  // "user" or "machine"
  std::string ip;
  std::vector<Rule> rules;

  bool can(std::string_view action, std::string_view project, std::string_view env, std::string_view path,
           bool anyPath) const;
  bool can(const Need& n) const { return can(n.action, n.project, n.env, n.path, n.anyPath); }
  // The need for an environment-level action: the project alone when the
  // actor holds the action for every environment of it, else also the env.
  Need envNeed(std::string_view action, std::string_view project, std::string_view env) const;
};

Result<void> validateRules(const std::vector<Rule>& rules);
// False when the text is not a list of rules or an action pattern matches
// "identity:admin" or "role:admin".
bool grantableByGroup(std::string_view rulesJson);

}  // namespace cv::vault
