// JWK Set decoding on arbitrary text, and verification of a fixed token
// with every key it yields: no crash, no key without its OpenSSL form.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "jose/jose.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto token = cv::jose::parseCompact(
      "eyJhbGciOiJFZERTQSJ9.eyJzdWIiOiJ4In0."
      "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string why;
  const auto set = cv::jose::parseKeySet(text, &why);
  if (!set) {
    if (why.empty()) std::abort();
    return 0;
  }
  for (const cv::jose::Key& key : set->keys) {
    if (!key.pkey) std::abort();
    if (token && cv::jose::verify(*token, key)) std::abort();  // an all-zero signature never verifies
  }
  return 0;
}
