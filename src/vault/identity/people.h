// The user identities that provisioning and single sign-on make for the
// people of the organisation's directory.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "common/time.h"

namespace cv::db {
class Executor;
}  // namespace cv::db

namespace cv::vault {

// A user identity with the address (already canonical), named after its
// local part: lower-cased, each run of characters other than a-z, 0-9, "_"
// and "-" made one "-", those two trimmed from both ends, at most 50 bytes
// ("user" when nothing is left), and "-2", "-3"... added until the name is
// free and not reserved. Bound to `role` without expiry, created by
// `creator`, when a role is given. Returns (id, name); runs in the caller's
// transaction.
Result<std::pair<std::string, std::string>> provisionUser(db::Executor& tx, std::string_view email,
                                                          std::string_view role, std::string_view creator,
                                                          Instant now);

}  // namespace cv::vault
