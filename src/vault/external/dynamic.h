// Dynamic secrets: recipes for short-lived database users, each naming the
// admin secret of an outside PostgreSQL or MySQL server, the grants a new
// user gets, how it is revoked, and how long its leases may live. The
// leases made from them are vault/external/leases.h.
//
// The operations run in the envelope with "project:admin" on the
// environment (and, to set a recipe, "secrets:read" where its admin secret
// lives); they touch nothing outside.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/error.h"
#include "common/time.h"
#include "json/json.h"
#include "vault/core/access.h"

namespace cv::db {
class Executor;
}  // namespace cv::db

namespace cv::vault {

namespace core {
class Envelope;
class Keys;
}  // namespace core

struct DynamicConfig {
  std::string adminSecret;
  std::string adminPath;
  std::vector<std::string> grants;
  std::vector<std::string> revocation;
  std::string defaultTTL;
  std::string maxTTL;

  static constexpr auto jsonFields = std::make_tuple(
      json::field("admin_secret", &DynamicConfig::adminSecret),
      json::field("admin_path", &DynamicConfig::adminPath, json::omitEmpty),
      json::field("grants", &DynamicConfig::grants),
      json::field("revocation", &DynamicConfig::revocation, json::omitEmpty),
      json::field("default_ttl", &DynamicConfig::defaultTTL, json::omitEmpty),
      json::field("max_ttl", &DynamicConfig::maxTTL, json::omitEmpty));
};

struct Dynamic {
  std::string id;
  std::string project;
  std::string env;
  std::string name;
  DynamicConfig config;
  // In the answer to SetDynamic: what is unsafe about the admin URL.
  std::string warning;

  static constexpr auto jsonFields = std::make_tuple(
      json::field("id", &Dynamic::id), json::field("project", &Dynamic::project), json::field("env", &Dynamic::env),
      json::field("name", &Dynamic::name), json::field("config", &Dynamic::config),
      json::field("warning", &Dynamic::warning, json::omitEmpty));
};

// The lifetimes of a recipe's leases: 1 hour by default, 24 at most, unless
// it says otherwise (from 1 minute to 30 days, the default no longer than
// the most).
struct Lifetimes {
  Duration defaultTTL;
  Duration maxTTL;
};
Result<Lifetimes> lifetimes(const DynamicConfig& config);

// "project/env/dynamic/name", the resource of a recipe and its leases.
std::string dynamicResource(std::string_view project, std::string_view env, std::string_view name);
// "/dynamic/name", the path whose "dynamic:lease" permission a lease needs.
std::string dynamicPath(std::string_view name);

// A stored recipe with its id.
struct Recipe {
  std::string id;
  DynamicConfig config;
};

class DynamicSecrets {
 public:
  DynamicSecrets(core::Envelope& envelope, core::Keys& keys) : envelope_(envelope), keys_(keys) {}
  DynamicSecrets(const DynamicSecrets&) = delete;
  DynamicSecrets& operator=(const DynamicSecrets&) = delete;

  // Sets (or changes, keeping its id) the recipe of that name.
  Result<Dynamic> SetDynamic(const Actor& actor, std::string_view project, std::string_view env,
                             std::string_view name, DynamicConfig config);
  Result<std::vector<Dynamic>> ListDynamic(const Actor& actor, std::string_view project);
  // Leases made from the recipe stay, and are revoked as before.
  Result<void> RemoveDynamic(const Actor& actor, std::string_view project, std::string_view env,
                             std::string_view name);

  // The recipe of that name, in the caller's transaction; NotFound "dynamic
  // secret <name>" when there is none.
  Result<Recipe> recipe(db::Executor& tx, std::string_view projectID, std::string_view env,
                        std::string_view name) const;

 private:
  core::Envelope& envelope_;
  core::Keys& keys_;
};

}  // namespace cv::vault
