// Provisioning by the organisation's identity provider (SCIM): the one
// provisioning token, the users and groups it manages, and the rule that
// turns group membership into role bindings.
//
// A provisioned user is an identity of kind "user" with scim_managed set and
// a non-empty e-mail; no other identity is visible to provisioning or can be
// a member of its groups. Every change runs in the provisioning envelope:
// the vault lock, one transaction, the change and its audit entry (actor
// "scim") committed together, a failure rolled back and audited on its own.
// Holding the token is the whole authorisation, so there is no permission
// check. Group membership grants a role by name only: a group named after
// a role, or "cindervale-" and the role's name, grants it unless the role's
// rules could grant "identity:admin" or "role:admin". The bindings that
// provisioning makes (created_by "scim") always equal what the groups grant;
// bindings made by administrators or single sign-on are never touched.
//
// The token administration runs in the envelope with "identity:admin". The
// provisioning changes are system work of the envelope; the reads of users
// and groups are not audited, and run on the writing connection in a
// transaction that writes nothing, so that they see the provider's last
// change as it was made. The token check reads on the read pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/time.h"
#include "vault/core/access.h"

namespace cv::vault {

namespace core {
class Envelope;
class Store;
}  // namespace core

inline constexpr std::string_view kSCIMTokenPrefix = "cvp_";
inline constexpr std::size_t kMaxGroupName = 200;  // bytes, after trimming

struct SCIMUser {
  std::string id;  // the identity's id
  std::string userName;  // the e-mail
  std::string name;  // the identity's name
  std::string externalID;
  bool active = true;
  Instant created{};
};

struct SCIMMember {
  std::string id;
  std::string userName;
};

struct SCIMGroup {
  std::string id;
  std::string displayName;
  std::string externalID;
  std::vector<SCIMMember> members;  // ordered by e-mail
  Instant created{};
};

// Fields left empty are not changed.
struct SCIMUserChange {
  std::optional<std::string> userName;
  std::optional<std::string> externalID;
  std::optional<bool> active;
};

struct SCIMGroupChange {
  std::optional<std::string> displayName;
  bool replaceMembers = false;  // the member list becomes `add`
  std::vector<std::string> add;  // identity ids
  std::vector<std::string> remove;
};

// One page of a listing and the number of all matches.
template <class T>
struct SCIMPage {
  std::vector<T> resources;
  int64_t total = 0;
};

class Provisioning {
 public:
  Provisioning(core::Envelope& envelope, core::Store& store) : envelope_(envelope), store_(store) {}
  Provisioning(const Provisioning&) = delete;
  Provisioning& operator=(const Provisioning&) = delete;

  // ---- the token ----
  // A new token; the earlier one stops working in the same transaction.
  Result<std::string> CreateSCIMToken(const Actor& actor);
  Result<void> DisableSCIM(const Actor& actor);
  bool SCIMAuthenticate(std::string_view token);
  // Audits one refused provisioning request; false when provisioning is off.
  Result<bool> SCIMAuthFailed(std::string_view address);

  // ---- users and groups; the changes take the client address ----
  Result<SCIMUser> SCIMCreateUser(std::string_view address, std::string_view userName, std::string_view externalID,
                                  bool active);
  Result<SCIMUser> SCIMGetUser(std::string_view id);
  // Filtered by userName or externalId (none: every user), from the
  // 1-based startIndex, at most `count`.
  Result<SCIMPage<SCIMUser>> SCIMListUsers(std::string_view attribute, std::string_view value, int64_t startIndex,
                                           int64_t count);
  Result<SCIMUser> SCIMUpdateUser(std::string_view address, std::string_view id, const SCIMUserChange& change);
  // Deprovisions: the identity stays, disabled and unlinked, without
  // sessions, credentials, bindings or groups.
  Result<void> SCIMDeleteUser(std::string_view address, std::string_view id);
  Result<SCIMGroup> SCIMCreateGroup(std::string_view address, std::string_view displayName,
                                    std::string_view externalID, const std::vector<std::string>& members);
  Result<SCIMGroup> SCIMGetGroup(std::string_view id);
  // Filtered by displayName (none: every group).
  Result<SCIMPage<SCIMGroup>> SCIMListGroups(std::string_view attribute, std::string_view value, int64_t startIndex,
                                             int64_t count);
  Result<SCIMGroup> SCIMUpdateGroup(std::string_view address, std::string_view id, const SCIMGroupChange& change);
  Result<void> SCIMDeleteGroup(std::string_view address, std::string_view id);

 private:
  core::Envelope& envelope_;
  core::Store& store_;
};

}  // namespace cv::vault
