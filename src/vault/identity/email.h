// E-mail addresses that link a person's identity to the organisation's
// directory (provisioning and single sign-on). An address is kept trimmed,
// lower-cased and in Unicode composed form (NFC) over its whole text, so
// that two spellings of one address are one person; and it must be one bare
// RFC 5322 address (local part, "@", domain): no display name, no angle
// brackets, no comment, no list or group.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace cv::db {
class Executor;
}  // namespace cv::db

namespace cv::vault {

// The text trimmed, composed (NFC) and lower-cased, whether or not it is
// an address; nullopt when it is not UTF-8 or holds a NUL.
std::optional<std::string> foldEmail(std::string_view text);

// foldEmail of the text when that is one bare address whose address part
// is the whole text; nullopt otherwise (the empty text included).
std::optional<std::string> canonicalEmail(std::string_view text);

// canonicalEmail, or "invalid request: userName must be an email address".
Result<std::string> normalEmail(std::string_view text);

// Rewrites the stored addresses that were kept lower-cased for ASCII
// letters only into their foldEmail form, which every lookup now uses. An
// address whose folded form another identity already holds stays as it is,
// and the log names both identities.
Result<void> foldStoredEmails(db::Executor& tx);

}  // namespace cv::vault
