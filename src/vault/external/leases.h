// Leases: short-lived database users made from the recipes of
// vault/external/dynamic.h. A lease creates a PostgreSQL role or MySQL user
// with a random password, runs the recipe's grants, and hands the name and
// password out once; at expiry or on request the user is locked out and
// dropped, retried with a growing delay until the drop succeeds. A lease
// keeps its own revocation statements and admin secret location, so it can
// be revoked after its recipe changed or was removed.
//
// A lease is recorded in the envelope ("dynamic:lease" on the recipe's
// path) before the outside user exists, so nothing is made outside that the
// vault does not know about; the user is created after that commit,
// without the lock, and on any failure the lease expires at once and is
// revoked. Revocations by request need "project:admin", or "dynamic:lease"
// for the lease's own holder; automatic ones are audited as
// "system:leases", a repeated failure only once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/error.h"
#include "common/time.h"
#include "json/json.h"
#include "vault/core/access.h"
#include "vault/external/context.h"

namespace cv::vault {

namespace core {
class Envelope;
class Keys;
class Store;
}  // namespace core

class DynamicSecrets;
class Targets;

inline constexpr int kMaxLiveLeases = 100;

struct Lease {
  std::string id;
  std::string username;
  std::string password;  // only in the answer that creates the lease
  int64_t expiresAt = 0;  // Unix nanoseconds
  std::string identity;
  std::string name;
  std::string error;
  int64_t revokedAt = 0;  // Unix nanoseconds; 0 while not revoked

  static constexpr auto jsonFields = std::make_tuple(
      json::field("id", &Lease::id), json::field("username", &Lease::username),
      json::field("password", &Lease::password, json::omitEmpty),
      json::field("expires_at", &Lease::expiresAt, json::asTime),
      json::field("identity", &Lease::identity, json::omitEmpty), json::field("name", &Lease::name, json::omitEmpty),
      json::field("last_error", &Lease::error, json::omitEmpty),
      json::field("revoked_at", &Lease::revokedAt, json::omitEmpty | json::asTime));
};

// The wait before the next automatic revocation after `failures` failed
// attempts: 1 minute, doubled each time, at most 1 hour.
Duration revokeDelay(int64_t failures);
// "cv_" + the name ("-" as "_") + "_" + 12 hex digits, cut to 63 bytes
// (32 for MySQL) by keeping its head and its last 13 bytes.
std::string leaseUsername(std::string_view dynamicName, std::string_view hex12, bool mysql);

class Leases {
 public:
  Leases(core::Envelope& envelope, core::Keys& keys, core::Store& store, const Targets& targets,
         const DynamicSecrets& recipes)
      : envelope_(envelope), keys_(keys), store_(store), targets_(targets), recipes_(recipes) {}
  Leases(const Leases&) = delete;
  Leases& operator=(const Leases&) = delete;

  // A new database user from the recipe `name` for `ttl` (zero: the
  // recipe's default lifetime).
  Result<Lease> NewLease(const Actor& actor, const Context& ctx, std::string_view project, std::string_view env,
                         Duration ttl, std::string_view name);
  // The leases not revoked yet and those whose creation failed in the last
  // day (with that failure as their last error); with `all`, every lease.
  Result<std::vector<Lease>> ListLeases(const Actor& actor, std::string_view project, std::string_view env,
                                        bool all = false);
  Result<void> RevokeLease(const Actor& actor, const Context& ctx, std::string_view id);
  // Revokes up to 50 expired leases that are due, within 60 seconds and the
  // context; audited as "system:leases".
  RunCounts RevokeExpiredLeases(const Context& ctx = {});

 private:
  // One revocation, audited as `by`; an automatic one that fails as the
  // attempt before it did is not audited again.
  Result<void> revoke(const Context& ctx, std::string_view id, std::string_view by, bool automatic);
  // Records that the user of a new lease could not be made: the lease
  // expired at once with that failure, and its audit entry.
  void recordCreationFailure(const Actor& actor, std::string_view resource, std::string_view leaseID,
                             const std::string& text);

  core::Envelope& envelope_;
  core::Keys& keys_;
  core::Store& store_;
  const Targets& targets_;
  const DynamicSecrets& recipes_;
};

}  // namespace cv::vault
