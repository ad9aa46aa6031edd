// Identifiers and bearer secrets of the vault's records.
#pragma once

#include <string>
#include <string_view>

#include "common/bytes.h"
#include "common/error.h"

namespace cv::vault {

// prefix + "_" + 24 lowercase hex digits of 12 random bytes.
std::string newID(std::string_view prefix);
// "cvs_"/"cvt_"/... followed by 32 random bytes in unpadded base64url.
std::string newBearer(std::string_view prefix);

// Unpadded base64url, the form of bearer secrets and unseal keys; the
// decoder's error names the first byte that is not part of it.
std::string base64url(ByteView bytes);
Result<SecretBytes> unbase64url(std::string_view text);

}  // namespace cv::vault
