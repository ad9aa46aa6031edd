// The vault's primitives: sealing values under a 32-byte key, wrapping a
// value to an unseal key (HPKE with X-Wing), hybrid Ed25519 + ML-DSA-65
// signatures, token hashing and randomness. Every format starts with the
// version byte 1. The only error texts are kMalformedKey, kDecryptionFailed
// and "crypto: ml-dsa sign: " with the cause.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "common/bytes.h"
#include "common/error.h"

namespace cv::crypto {

inline constexpr std::string_view kMalformedKey = "crypto: malformed key";
inline constexpr std::string_view kDecryptionFailed = "crypto: decryption failed";

inline constexpr uint8_t kFormatVersion = 1;
inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 24;
inline constexpr std::size_t kSealOverhead = 1 + kNonceSize + 16;  // 41
inline constexpr std::size_t kRecipientSeedSize = 32;
inline constexpr std::size_t kRecipientPublicKeySize = 1216;
inline constexpr std::size_t kWrapOverhead = 1 + 1120 + 16;  // 1,137
inline constexpr std::size_t kSignerPrivateKeySize = 64;
inline constexpr std::size_t kSignerPublicKeySize = 1984;
inline constexpr std::size_t kSignatureSize = 3373;

// XChaCha20-Poly1305 under `key` with `label` as associated data:
// version || nonce || ciphertext || tag.
Result<Bytes> Seal(ByteView key, ByteView plaintext, ByteView label);
Result<SecretBytes> Open(ByteView key, ByteView sealed, ByteView label);

struct Recipient {
  SecretBytes seed;  // the private key
  Bytes publicKey;   // 1,216 bytes
};
Result<Recipient> GenerateRecipient();
// The public key of a recipient seed.
Result<Bytes> RecipientPublic(ByteView seed);

// HPKE base mode to an X-Wing public key, label as info, empty associated
// data: version || encapsulated key || ciphertext || tag.
Result<Bytes> WrapTo(ByteView publicKey, ByteView plaintext, ByteView label);
Result<SecretBytes> Unwrap(ByteView seed, ByteView wrapped, ByteView label);

struct Signer {
  SecretBytes privateKey;  // Ed25519 seed || ML-DSA-65 seed
  Bytes publicKey;         // Ed25519 public || ML-DSA-65 public
};
Result<Signer> GenerateSigner();
Result<Bytes> SignerPublic(ByteView privateKey);
// Ed25519 and ML-DSA-65 (hedged, context as its context string) over
// signInput(context, message).
Result<Bytes> Sign(ByteView privateKey, std::string_view context, ByteView message);

// Sign for one signer private key, with both halves prepared once (the
// Ed25519 key object, the ML-DSA-65 key derived from its seed and expanded):
// for signing many messages, such as the audit log's checkpoints. sign gives
// what Sign gives. Nothing in it changes after construction, so one instance
// may sign on several threads at once; its secrets are wiped when it is
// destroyed. One made from a key of the wrong size fails every signature
// with kMalformedKey.
class SigningKey {
 public:
  explicit SigningKey(ByteView privateKey);
  ~SigningKey();
  SigningKey(SigningKey&&) noexcept;
  SigningKey& operator=(SigningKey&&) noexcept;

  Result<Bytes> sign(std::string_view context, ByteView message) const;

 private:
  struct Keys;
  std::unique_ptr<const Keys> keys_;
};
// False unless the public key is 1,984 bytes, the signature 3,373 bytes and
// the context shorter than 256 bytes, and both halves verify.
bool Verify(ByteView publicKey, std::string_view context, ByteView message, ByteView signature);

// Verify for one signer public key, with both halves of the key prepared
// once (the expanded ML-DSA-65 key, the Ed25519 key object): for checking
// many signatures by the same signer. verify gives exactly Verify's verdict.
// Nothing in a verifier changes after construction, so one instance may be
// used from several threads at once. A verifier made from a key of the
// wrong size rejects everything, as Verify would, and so does a moved-from
// one.
class SignatureVerifier {
 public:
  explicit SignatureVerifier(ByteView publicKey);
  ~SignatureVerifier();
  SignatureVerifier(SignatureVerifier&&) noexcept;
  SignatureVerifier& operator=(SignatureVerifier&&) noexcept;

  bool verify(std::string_view context, ByteView message, ByteView signature) const;

 private:
  struct Keys;
  std::unique_ptr<const Keys> keys_;
};

// SHA-256("cindervale/sig/v1" || be64(len(context)) || context || message).
std::array<uint8_t, 32> signInput(std::string_view context, ByteView message);

// SHA-256("cindervale/token/v1" || 0x00 || text).
std::array<uint8_t, 32> HashToken(std::string_view text);

SecretBytes NewKey();
Bytes RandomBytes(std::size_t n);

}  // namespace cv::crypto
