// Dynamic credentials: recipes for short-lived database users, and the
// leases made from them. A lease creates a PostgreSQL role or MySQL user
// with a random password, runs the recipe's grants, and hands the name and
// password out once; at expiry or on request the user is locked out and
// dropped, retried with a growing delay until the drop succeeds. A lease
// keeps its own revocation statements and admin secret location, so it can
// be revoked after its recipe changed or was removed.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "json/json.h"

namespace cv::vault {

inline constexpr int kMaxLiveLeases = 100;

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

struct Lease {
  std::string id;
  std::string username;
  std::string password;  // only in the answer that creates the lease
  int64_t expiresAt = 0;
  std::string identity;
  std::string name;
  std::string error;
  int64_t revokedAt = 0;  // 0 while not revoked

  static constexpr auto jsonFields = std::make_tuple(
      json::field("id", &Lease::id), json::field("username", &Lease::username),
      json::field("password", &Lease::password, json::omitEmpty),
      json::field("expires_at", &Lease::expiresAt, json::asTime),
      json::field("identity", &Lease::identity, json::omitEmpty), json::field("name", &Lease::name, json::omitEmpty),
      json::field("last_error", &Lease::error, json::omitEmpty),
      json::field("revoked_at", &Lease::revokedAt, json::omitEmpty | json::asTime));
};

// The wait before the next automatic revocation after `failures` failed
// attempts: 1 minute, doubled each time, at most 1 hour (nanoseconds).
int64_t revokeDelay(int64_t failures);
// "cv_" + the name ("-" as "_") + "_" + 12 hex digits, cut to 63 bytes
// (32 for MySQL) by keeping its head and its last 13 bytes.
std::string leaseUsername(std::string_view dynamicName, std::string_view hex12, bool mysql);

}  // namespace cv::vault
