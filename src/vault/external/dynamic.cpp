// Dynamic secrets: the recipes of leases, set, listed and removed in the
// envelope.
#include "vault/external/dynamic.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/text.h"
#include "db/database.h"
#include "vault/core/envelope.h"
#include "vault/core/ids.h"
#include "vault/core/keys.h"
#include "vault/external/targets.h"
#include "vault/secrets/names.h"
#include "vault/secrets/versions.h"

namespace cv::vault {
namespace {

// Keeps lease recipes in the dynamic_configs table, one row per project, environment and name,
// with the settings as one JSON text. Setting, listing and removing each run as a body inside
// envelope_.run, which is given the actor, a resource name and the permission needed; the body
// turns the project name into its key first, as rows hold the project's id. Reads go back through
// one decoder, which accepts unknown keys and reports a bad stored text as an internal error,
// since the caller's request is not at fault. recipe() is the way in for code that already has an
// executor and a project id.
Result<DynamicConfig> parseConfig(std::string_view text) {
  auto c = json::decode<DynamicConfig>(text, {.allowUnknownKeys = true});
  if (!c) return fail(Error::internal("stored dynamic config: " + c.error().message));
  return c;
}

}  // namespace

// Starts from 1 hour and 24 hours and replaces each only when its text is set, so the two limits
// are compared after defaults are filled in. A default of 48 hours with an empty maximum is
// therefore refused, because 48 hours exceeds the implied 24.
Result<Lifetimes> lifetimes(const DynamicConfig& c) {
  Lifetimes t{hours(1), hours(24)};
  if (!c.defaultTTL.empty()) {
    auto d = parseDuration(c.defaultTTL);
    if (!d) return fail(ErrorKind::InvalidRequest, "default_ttl");
    t.defaultTTL = Duration(*d);
  }
  if (!c.maxTTL.empty()) {
    auto d = parseDuration(c.maxTTL);
    if (!d) return fail(ErrorKind::InvalidRequest, "max_ttl");
    t.maxTTL = Duration(*d);
  }
  // Two outer bounds are enough: with default no longer than max, a default of at least 1 minute
  // also bounds max from below, and a max of at most 30 days bounds the default from above.
  if (t.defaultTTL < minutes(1) || t.maxTTL > hours(30 * 24) || t.defaultTTL > t.maxTTL)
    return fail(ErrorKind::InvalidRequest, "lease lifetimes must run from 1m to 30 days, default no longer than max");
  return t;
}

std::string dynamicPath(std::string_view name) { return "/dynamic/" + std::string(name); }

// Project "shop", env "prod" and name "db" give "shop/prod/dynamic/db".
std::string dynamicResource(std::string_view project, std::string_view env, std::string_view name) {
  return fmt::format("{}/{}/dynamic/{}", project, env, name);
}

// Creates the recipe or replaces the settings of an existing one. Checks that need no database
// come first, so a malformed request fails before the envelope is entered.
Result<Dynamic> DynamicSecrets::SetDynamic(const Actor& actor, std::string_view project, std::string_view env,
                                           std::string_view name, DynamicConfig config) {
  if (auto r = validName("dynamic secret", name); !r) return fail(r.error());
  if (!validSecretName(config.adminSecret))
    return fail(ErrorKind::InvalidRequest, "admin_secret must name a stored secret");
  auto path = cleanPath(config.adminPath);
  if (!path) return fail(path.error());
  // The cleaned path must be in place before the config is copied and encoded below: the stored
  // text, the permission check and the warning then all use the same path.
  config.adminPath = *path;
  if (config.grants.empty())
    return fail(ErrorKind::InvalidRequest, "at least one grant statement is required, or the new role could do nothing");
  // Only the verdict is used; the lifetimes are stored as the text given, so an empty one stays
  // empty.
  if (auto t = lifetimes(config); !t) return fail(t.error());
  Dynamic d{.id = newID("dyn"), .project = std::string(project), .env = std::string(env), .name = std::string(name),
            .config = config};
  const std::string configJSON = json::encode(config);
  auto r = envelope_.run(
      actor, dynamicResource(project, env, name), actor.envNeed("project:admin", project, env),
      [&](core::Tx& tx) -> Result<std::string> {
        // Being project admin is not enough: the actor must also be able to read the admin
        // secret's path, or a recipe could put to use a credential its author may not see.
        if (!actor.can("secrets:read", project, env, config.adminPath, false)) return fail(ErrorKind::PermissionDenied);
        auto key = keys_.projectKey(tx, project);
        if (!key) return fail(key.error());
        if (auto c = checkEnv(tx, key->first, env); !c) return fail(c.error());
        // A warning does not stop the set. It goes into the answer only, as configJSON was encoded
        // separately and the row has no column for it.
        d.warning = adminURLWarning(tx, key->first, key->second,
                                    Ref{{}, std::string(env), config.adminPath, config.adminSecret});
        // On a repeated name only config changes; the row keeps its first id, created_by and
        // created_at.
        if (auto ins = tx.exec("INSERT INTO dynamic_configs (id, project_id, env, name, config, created_by,"
                               " created_at) VALUES (?,?,?,?,?,?,?) ON CONFLICT (project_id, env, name)"
                               " DO UPDATE SET config=excluded.config",
                               {d.id, key->first, env, name, configJSON, actor.name, tx.tick()});
            !ins)
          return fail(ins.error());
        // After a conflict the id made above was never stored, so the row's own id is read back
        // and returned instead.
        auto back = tx.queryRow("SELECT id FROM dynamic_configs WHERE project_id=? AND env=? AND name=?",
                                {key->first, env, name});
        if (!back) return fail(back.error());
        if (*back) d.id = (**back).text(0);
        return std::string("set");
      });
  if (!r) return fail(r.error());
  return d;
}

Result<std::vector<Dynamic>> DynamicSecrets::ListDynamic(const Actor& actor, std::string_view project) {
  std::vector<Dynamic> list;
  const Need need{"project:read", std::string(project), "", "", false};
  auto r = envelope_.run(actor, "project/" + std::string(project) + "/dynamic", need,
                         [&](core::Tx& tx) -> Result<std::string> {
                           // Starts the list afresh on each run of the body, so entries from an
                           // earlier run could not appear twice.
                           list.clear();
                           auto key = keys_.projectKey(tx, project);
                           if (!key) return fail(key.error());
                           auto rows = tx.query("SELECT id, env, name, config FROM dynamic_configs WHERE project_id=?",
                                                {key->first});
                           if (!rows) return fail(rows.error());
                           for (const auto& row : *rows) {
                             auto config = parseConfig(row.text(3));
                             // One undecodable row fails the whole listing rather than being
                             // silently left out.
                             if (!config) return fail(config.error());
                             list.push_back(Dynamic{row.text(0), std::string(project), row.text(1), row.text(2),
                                                  std::move(*config)});
                           }
                           // The query sets no order, so sorting by env, then name, makes the
                           // answer stable.
                           std::sort(list.begin(), list.end(), [](const Dynamic& a, const Dynamic& b) {
                             return std::tie(a.env, a.name) < std::tie(b.env, b.name);
                           });
                           return std::string("list");
                         });
  if (!r) return fail(r.error());
  return list;
}

Result<void> DynamicSecrets::RemoveDynamic(const Actor& actor, std::string_view project, std::string_view env,
                                           std::string_view name) {
  return envelope_.run(actor, dynamicResource(project, env, name), actor.envNeed("project:admin", project, env),
                       [&](core::Tx& tx) -> Result<std::string> {
                         auto key = keys_.projectKey(tx, project);
                         if (!key) return fail(key.error());
                         auto d = tx.exec("DELETE FROM dynamic_configs WHERE project_id=? AND env=? AND name=?",
                                          {key->first, env, name});
                         if (!d) return fail(d.error());
                         // Deleting nothing is an error, so removing the same recipe twice gives
                         // NotFound the second time.
                         if (*d == 0) return fail(ErrorKind::NotFound, "dynamic secret " + std::string(name));
                         return std::string("remove");
                       });
}

// Takes the project's id, not its name, and reads through the caller's executor. It checks no
// permission itself, so that has to be settled by the caller.
Result<Recipe> DynamicSecrets::recipe(db::Executor& tx, std::string_view projectID, std::string_view env,
                                      std::string_view name) const {
  auto row = tx.queryRow("SELECT id, config FROM dynamic_configs WHERE project_id=? AND env=? AND name=?",
                         {projectID, env, name});
  if (!row) return fail(row.error());
  // The outer result tells whether the query worked, the inner one whether a row was found; both
  // must be tested before the row is read.
  if (!*row) return fail(ErrorKind::NotFound, "dynamic secret " + std::string(name));
  auto config = parseConfig((**row).text(1));
  if (!config) return fail(config.error());
  return Recipe{(**row).text(0), std::move(*config)};
}

}  // namespace cv::vault
