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
// The operations themselves are members of Vault (vault.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cv::vault {

inline constexpr std::string_view kSCIMTokenPrefix = "cvp_";
inline constexpr std::size_t kMaxGroupName = 200;  // bytes, after trimming

struct SCIMUser {
  std::string id;  // the identity's id
  std::string userName;  // the e-mail
  std::string name;  // the identity's name
  std::string externalID;
  bool active = true;
  int64_t created = 0;  // Unix nanoseconds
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
  int64_t created = 0;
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

}  // namespace cv::vault
