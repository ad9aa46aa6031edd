/*
 * Makes record ids and bearer secrets from random bytes and converts bytes to and from unpadded
 * base64url. Both directions use the same libsodium variant, so what the encoder writes the
 * decoder reads back.
 */
#include "vault/core/ids.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <sodium.h>

#include "crypto/crypto.h"

namespace cv::vault {

std::string newID(std::string_view prefix) {
  const Bytes raw = crypto::RandomBytes(12);
  return std::string(prefix) + "_" + toHex(raw);
}

std::string newBearer(std::string_view prefix) {
  const SecretBytes raw = [] {
    SecretBytes b(32);
    const Bytes r = crypto::RandomBytes(32);
    std::copy(r.begin(), r.end(), b.begin());
    return b;
  }();
  return std::string(prefix) + base64url(raw);
}

std::string base64url(ByteView bytes) {
  // The macro's length includes the terminating NUL: 32 bytes need 44, and the resize below leaves
  // 43 characters.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(std::strlen(out.c_str()));
  return out;
}

Result<SecretBytes> unbase64url(std::string_view text) {
  SecretBytes out(text.size() * 3 / 4 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium stops at a foreign character and still reports success, so the
  // end must also be compared with the end of the text.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
      end != text.data() + text.size()) {
    const std::size_t at = end ? static_cast<std::size_t>(end - text.data()) : 0;
    return fail(Error::internal(fmt::format("illegal base64 data at input byte {}", at)));
  }
  out.resize(len);
  return out;
}

}  // namespace cv::vault
