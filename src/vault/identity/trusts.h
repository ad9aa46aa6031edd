// Workload trusts: an issuer, an audience and claim patterns that may sign
// in as an identity with an OIDC ID token, and that login.
//
// The trust administration runs in the envelope with "identity:admin".
// LoginOIDC is system work of the envelope that audits its own entry
// ("auth:oidc"): it reads the token (its form and the issuer it names),
// finds the identity's trusts of that issuer on the read pool, verifies the
// signature with the issuer's keys (Issuers, without any vault lock), checks
// the time claims and picks the first trust whose audience and claim
// patterns the token meets, and only then, under the lock in one
// transaction, records the token against replay, reads the trust once more
// and makes the session. Every refusal is audited with its precise reason
// and answered with the bare "unauthenticated".
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/error.h"
#include "common/time.h"
#include "json/json.h"
#include "vault/core/access.h"

namespace cv::vault {

class Issuers;

namespace core {
class Envelope;
class Store;
}  // namespace core

struct Trust {
  std::string id;
  std::string identity;
  std::string issuer;
  std::string audience;
  std::map<std::string, std::string> claims;
  std::string tokenTTL;  // duration text: 15m0s, 1h0m0s

  static constexpr auto jsonFields = std::make_tuple(
      json::field("id", &Trust::id), json::field("identity", &Trust::identity), json::field("issuer", &Trust::issuer),
      json::field("audience", &Trust::audience), json::field("claims", &Trust::claims),
      json::field("token_ttl", &Trust::tokenTTL));
};

class WorkloadTrusts {
 public:
  WorkloadTrusts(core::Envelope& envelope, core::Store& store, Issuers& issuers)
      : envelope_(envelope), store_(store), issuers_(issuers) {}
  WorkloadTrusts(const WorkloadTrusts&) = delete;
  WorkloadTrusts& operator=(const WorkloadTrusts&) = delete;

  // A trust whose sessions last `tokenTTL` (zero: 15 minutes), between a
  // minute and an hour; at least one claim pattern, each more specific than *.
  Result<Trust> AddTrust(const Actor& actor, std::string_view identity, std::string_view issuer,
                         std::string_view audience, const std::map<std::string, std::string>& claims,
                         Duration tokenTTL);
  // Every trust, by identity name in byte order, then oldest first.
  Result<std::vector<Trust>> ListTrusts(const Actor& actor);
  // Removes the trust and ends the sessions it granted.
  Result<void> RemoveTrust(const Actor& actor, std::string_view id);

  Result<Session> LoginOIDC(std::string_view identity, std::string_view token, std::string_view address);

 private:
  core::Envelope& envelope_;
  core::Store& store_;
  Issuers& issuers_;
};

}  // namespace cv::vault
