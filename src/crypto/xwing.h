// X-Wing: the hybrid KEM of ML-KEM-768 and X25519 whose private key is a
// 32-byte seed expanded with SHAKE256 (HPKE KEM 0x647a, MLKEM768-X25519).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/bytes.h"

namespace cv::crypto::xwing {

inline constexpr std::size_t kSeedSize = 32;
inline constexpr std::size_t kPublicKeySize = 1216;   // ML-KEM-768 ek || X25519 public
inline constexpr std::size_t kCiphertextSize = 1120;  // ML-KEM-768 ct || X25519 share
inline constexpr std::size_t kSharedSecretSize = 32;

using Seed = std::span<const uint8_t, kSeedSize>;
using PublicKey = std::span<const uint8_t, kPublicKeySize>;
using Ciphertext = std::span<const uint8_t, kCiphertextSize>;
using SharedSecret = std::span<uint8_t, kSharedSecretSize>;

// The public key of a seed.
void publicKey(Seed seed, std::span<uint8_t, kPublicKeySize> out);

// Encapsulation with the 64-byte randomness given (ML-KEM m, then the X25519
// ephemeral scalar). False when the ML-KEM encapsulation key fails its check
// or X25519 gives an all-zero secret.
bool encapsulateDerand(PublicKey pk, std::span<const uint8_t, 64> eseed, SharedSecret ss,
                       std::span<uint8_t, kCiphertextSize> ct);
bool encapsulate(PublicKey pk, SharedSecret ss, std::span<uint8_t, kCiphertextSize> ct);

// False only when the X25519 share gives an all-zero secret; a wrong ML-KEM
// ciphertext yields the implicit-rejection secret instead.
bool decapsulate(Seed seed, Ciphertext ct, SharedSecret ss);

// The combiner: SHA3-256(ss_M || ss_X || ct_X || pk_X || label).
void combine(std::span<const uint8_t, 32> ssM, std::span<const uint8_t, 32> ssX,
             std::span<const uint8_t, 32> ctX, std::span<const uint8_t, 32> pkX, SharedSecret ss);

}  // namespace cv::crypto::xwing
