// The X25519MLKEM768 TLS 1.3 key-exchange group as an in-process OpenSSL 3
// provider: a KEYMGMT and a KEM of that name, and a "TLS-GROUP" capability
// that declares it as a KEM group at codepoint 0x11EC. libssl drives it as
// follows: the client generates a key pair and sends its encoded public key;
// the server sets the client's share on an empty key and encapsulates to it;
// the client decapsulates the server's share.
//
//   client share  = ML-KEM-768 encapsulation key (1184) || X25519 public (32)
//   server share  = ML-KEM-768 ciphertext (1088)        || X25519 public (32)
//   shared secret = ML-KEM-768 shared secret (32)       || X25519 secret (32)
//
// A client share of the wrong length or whose encapsulation key fails the
// FIPS 203 section 7.2 check is refused when it is set (libssl answers
// illegal_parameter); a server share of the wrong length and an all-zero
// X25519 result fail the KEM operation. Private keys and secrets are wiped
// when the key objects are freed.
//
// Nothing here registers the provider: tls.h's registerHybridGroup does.
#pragma once

#include <cstddef>

#include <openssl/core.h>

namespace cv::tls::provider {

inline constexpr const char* kName = "cindervale-hybrid";
inline constexpr const char* kGroupName = "X25519MLKEM768";
inline constexpr unsigned kGroupId = 0x11EC;
inline constexpr std::size_t kClientShareSize = 1184 + 32;
inline constexpr std::size_t kServerShareSize = 1088 + 32;
inline constexpr std::size_t kSharedSecretSize = 32 + 32;

// The provider's entry point, for OSSL_PROVIDER_add_builtin.
int init(const OSSL_CORE_HANDLE* handle, const OSSL_DISPATCH* in, const OSSL_DISPATCH** out,
         void** provctx);

}  // namespace cv::tls::provider
