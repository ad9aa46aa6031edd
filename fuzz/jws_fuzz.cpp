// Compact JWS parsing on arbitrary text: no crash, and every accepted token
// has an allowed algorithm and a signing input that is a prefix of it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "jose/jose.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto jws = cv::jose::parseCompact(text);
  if (jws) {
    if (cv::jose::algFromName(cv::jose::algName(jws->alg)) != jws->alg) std::abort();
    if (!text.starts_with(jws->signingInput) || text[jws->signingInput.size()] != '.') std::abort();
  }
  if (const auto decoded = cv::jose::base64urlDecode(text)) {
    if (cv::jose::base64urlEncode(*decoded) != text) std::abort();  // one text per value
  }
  return 0;
}
