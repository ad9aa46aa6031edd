// HPKE (RFC 9180) with KDF HKDF-SHA256 and AEAD ChaCha20-Poly1305: the key
// schedule and encryption context for any KEM id, and base-mode setup for
// the X-Wing KEM (0x647a).
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "common/bytes.h"
#include "crypto/xwing.h"

namespace cv::crypto::hpke {

inline constexpr uint16_t kKemXWing = 0x647a;
inline constexpr uint16_t kKdfHkdfSha256 = 0x0001;
inline constexpr uint16_t kAeadChaCha20Poly1305 = 0x0003;

enum class Mode : uint8_t { Base = 0, Psk = 1, Auth = 2, AuthPsk = 3 };

class Context {
 public:
  // KeySchedule of RFC 9180 section 5.1 for the suite (kemId, HKDF-SHA256,
  // ChaCha20-Poly1305).
  static Context keySchedule(uint16_t kemId, Mode mode, ByteView sharedSecret, ByteView info,
                             ByteView psk = {}, ByteView pskId = {});

  // Seal and Open advance the sequence number; nullopt when it would wrap or,
  // for Open, when authentication fails.
  std::optional<Bytes> seal(ByteView aad, ByteView plaintext);
  std::optional<SecretBytes> open(ByteView aad, ByteView ciphertext);
  SecretBytes exportSecret(ByteView exporterContext, std::size_t length) const;

  std::span<const uint8_t, 32> key() const { return key_; }
  std::span<const uint8_t, 12> baseNonce() const { return baseNonce_; }
  std::span<const uint8_t, 32> exporterSecret() const { return exporter_; }

 private:
  Context() = default;
  std::array<uint8_t, 12> nonce() const;

  std::array<uint8_t, 10> suiteId_{};
  SecretArray<32> key_;
  std::array<uint8_t, 12> baseNonce_{};
  SecretArray<32> exporter_;
  uint64_t seq_ = 0;
  bool exhausted_ = false;
};

// Base-mode sender setup to an X-Wing public key: writes the encapsulated
// key. nullopt when the KEM refuses the public key.
std::optional<Context> setupBaseS(xwing::PublicKey pk, ByteView info,
                                  std::span<uint8_t, xwing::kCiphertextSize> enc);
// The same with the KEM's 64 bytes of randomness given (for known answers).
std::optional<Context> setupBaseSDerand(xwing::PublicKey pk, ByteView info,
                                        std::span<const uint8_t, 64> eseed,
                                        std::span<uint8_t, xwing::kCiphertextSize> enc);
// Base-mode receiver setup from the X-Wing seed.
std::optional<Context> setupBaseR(xwing::Ciphertext enc, xwing::Seed seed, ByteView info);

// LabeledExtract and LabeledExpand with an explicit suite id (RFC 9180 4.0).
void labeledExtract(ByteView suiteId, ByteView salt, std::string_view label, ByteView ikm,
                    std::span<uint8_t, 32> prk);
bool labeledExpand(ByteView suiteId, ByteView prk, std::string_view label, ByteView info,
                   std::span<uint8_t> out);

}  // namespace cv::crypto::hpke
