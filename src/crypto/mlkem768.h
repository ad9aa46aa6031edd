// ML-KEM-768 (FIPS 203). Raw operations on fixed-size byte arrays; every
// function that touches secret data runs in constant time (no branch, table
// index or division depending on a secret).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace cv::crypto::mlkem768 {

inline constexpr std::size_t kEncapsulationKeySize = 1184;
inline constexpr std::size_t kDecapsulationKeySize = 2400;
inline constexpr std::size_t kCiphertextSize = 1088;
inline constexpr std::size_t kSharedSecretSize = 32;

using EncapsulationKey = std::span<const uint8_t, kEncapsulationKeySize>;
using DecapsulationKey = std::span<const uint8_t, kDecapsulationKeySize>;
using Ciphertext = std::span<const uint8_t, kCiphertextSize>;

// ML-KEM.KeyGen_internal(d, z): the encapsulation key and the expanded
// decapsulation key.
void keyGenInternal(std::span<const uint8_t, 32> d, std::span<const uint8_t, 32> z,
                    std::span<uint8_t, kEncapsulationKeySize> ek,
                    std::span<uint8_t, kDecapsulationKeySize> dk);

// The encapsulation key check of FIPS 203 section 7.2 (type and modulus).
bool encapsulationKeyValid(EncapsulationKey ek);
// The decapsulation key check of FIPS 203 section 7.3 (the hash of ek).
bool decapsulationKeyValid(DecapsulationKey dk);

// ML-KEM.Encaps_internal(ek, m). The caller has checked ek.
void encapsInternal(EncapsulationKey ek, std::span<const uint8_t, 32> m,
                    std::span<uint8_t, kSharedSecretSize> sharedSecret,
                    std::span<uint8_t, kCiphertextSize> ciphertext);

// ML-KEM.Encaps with fresh randomness; false when ek fails the check.
bool encaps(EncapsulationKey ek, std::span<uint8_t, kSharedSecretSize> sharedSecret,
            std::span<uint8_t, kCiphertextSize> ciphertext);

// ML-KEM.Decaps_internal(dk, c), with implicit rejection. Never fails.
void decaps(DecapsulationKey dk, Ciphertext ciphertext,
            std::span<uint8_t, kSharedSecretSize> sharedSecret);

}  // namespace cv::crypto::mlkem768
