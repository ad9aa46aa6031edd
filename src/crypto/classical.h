// Thin wrappers over OpenSSL and libsodium for the classical primitives:
// X25519, Ed25519, SHA-256, HKDF-SHA256 and the two ChaCha20-Poly1305 AEADs.
// Each returns false (or nullopt) on failure; callers map that to their own
// error texts.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "common/bytes.h"

struct evp_pkey_st;

namespace cv::crypto {

using Key32 = std::span<const uint8_t, 32>;

// X25519 (RFC 7748). `x25519` fails on an all-zero shared secret.
bool x25519Public(Key32 scalar, std::span<uint8_t, 32> publicKey);
bool x25519(Key32 scalar, Key32 peerPublic, std::span<uint8_t, 32> shared);

// Ed25519 (RFC 8032, pure).
bool ed25519Public(Key32 seed, std::span<uint8_t, 32> publicKey);
bool ed25519Sign(Key32 seed, ByteView message, std::span<uint8_t, 64> signature);
bool ed25519Verify(Key32 publicKey, ByteView message, ByteView signature);

// An Ed25519 private key made once for many signatures: OpenSSL's key
// object, which clears the secret when it is freed. Each signature has a
// digest context of its own, so several threads may sign with one key at
// once. A key OpenSSL refused signs nothing.
class Ed25519Key {
 public:
  explicit Ed25519Key(Key32 seed);
  ~Ed25519Key();
  Ed25519Key(const Ed25519Key&) = delete;
  Ed25519Key& operator=(const Ed25519Key&) = delete;

  bool sign(ByteView message, std::span<uint8_t, 64> signature) const;

 private:
  evp_pkey_st* key_;
};

std::array<uint8_t, 32> sha256(ByteView data);

// HKDF-SHA256 (RFC 5869), the two stages apart as HPKE needs them.
void hkdfExtract(ByteView salt, ByteView ikm, std::span<uint8_t, 32> prk);
// L at most 255 * 32.
bool hkdfExpand(ByteView prk, ByteView info, std::span<uint8_t> out);

// ChaCha20-Poly1305 (RFC 8439): out = ciphertext || 16-byte tag.
bool chachaSeal(Key32 key, std::span<const uint8_t, 12> nonce, ByteView aad, ByteView plaintext,
                Bytes& out);
bool chachaOpen(Key32 key, std::span<const uint8_t, 12> nonce, ByteView aad, ByteView sealed,
                SecretBytes& out);

// XChaCha20-Poly1305 (libsodium, IETF variant): out = ciphertext || tag.
void xchachaSeal(Key32 key, std::span<const uint8_t, 24> nonce, ByteView aad, ByteView plaintext,
                 uint8_t* out);
bool xchachaOpen(Key32 key, std::span<const uint8_t, 24> nonce, ByteView aad, ByteView sealed,
                 uint8_t* out);

}  // namespace cv::crypto
