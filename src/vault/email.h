// E-mail addresses that link a person's identity to the organisation's
// directory (provisioning and single sign-on). An address is kept trimmed
// and lower-cased, and must be one bare RFC 5322 address (local part, "@",
// domain): no display name, no angle brackets, no comment, no list or group.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace cv::vault {

// The trimmed, lower-cased text when it is one bare address whose address
// part is the whole text; nullopt otherwise (the empty text included).
std::optional<std::string> canonicalEmail(std::string_view text);

// canonicalEmail, or "invalid request: userName must be an email address".
Result<std::string> normalEmail(std::string_view text);

}  // namespace cv::vault
