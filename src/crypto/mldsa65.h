// ML-DSA-65 (FIPS 204): key generation from the seed xi, signing (internal,
// external-mu and pure with a context string) and verification, also with a
// secret or public key prepared once for many signatures. Signing keeps the
// secret key's values out of branches and table indices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace cv::crypto::mldsa65 {

inline constexpr std::size_t kSeedSize = 32;
inline constexpr std::size_t kPublicKeySize = 1952;
inline constexpr std::size_t kSecretKeySize = 4032;
inline constexpr std::size_t kSignatureSize = 3309;
inline constexpr std::size_t kMaxContextSize = 255;

using PublicKey = std::span<const uint8_t, kPublicKeySize>;
using SecretKey = std::span<const uint8_t, kSecretKeySize>;
using Signature = std::span<const uint8_t, kSignatureSize>;
using Randomness = std::span<const uint8_t, 32>;

// ML-DSA.KeyGen_internal(xi).
void keyGenInternal(std::span<const uint8_t, kSeedSize> xi, std::span<uint8_t, kPublicKeySize> pk,
                    std::span<uint8_t, kSecretKeySize> sk);

// ML-DSA.Sign_internal(sk, M', rnd): M' is passed through unchanged.
void signInternal(SecretKey sk, std::span<const uint8_t> messagePrime, Randomness rnd,
                  std::span<uint8_t, kSignatureSize> sig);
// Sign_internal with mu given directly (the external-mu interface).
void signMu(SecretKey sk, std::span<const uint8_t, 64> mu, Randomness rnd,
            std::span<uint8_t, kSignatureSize> sig);
// Pure ML-DSA.Sign with a context string; false when the context is longer
// than 255 bytes. rnd is the hedging randomness (32 zero bytes for the
// deterministic variant).
bool sign(SecretKey sk, std::span<const uint8_t> message, std::span<const uint8_t> context,
          Randomness rnd, std::span<uint8_t, kSignatureSize> sig);

// A secret key decoded and expanded once for many signatures: s1, s2 and t0
// ready for products with challenges, A^ from rho, K and tr, about 110 KB,
// wiped when the key is destroyed or assigned over. Each signature then
// skips skDecode and ExpandA; it is the one the free functions give for the
// same key and randomness. Nothing in it changes after construction, so one
// instance may sign on several threads at once. A key whose s1 or s2 lies
// outside [-eta, eta], and a moved-from one, sign nothing: they zero the
// signature and return false, as does a context longer than 255 bytes.
class PreparedSecretKey {
 public:
  explicit PreparedSecretKey(SecretKey sk);
  ~PreparedSecretKey();
  PreparedSecretKey(PreparedSecretKey&&) noexcept;
  PreparedSecretKey& operator=(PreparedSecretKey&&) noexcept;

  bool usable() const { return expanded_ != nullptr; }
  bool signMu(std::span<const uint8_t, 64> mu, Randomness rnd, std::span<uint8_t, kSignatureSize> sig) const;
  bool sign(std::span<const uint8_t> message, std::span<const uint8_t> context, Randomness rnd,
            std::span<uint8_t, kSignatureSize> sig) const;

 private:
  struct Expanded;
  void clear();
  std::unique_ptr<Expanded> expanded_;
};

// A public key expanded once for many verifications: the matrix A^ from rho,
// NTT(t1 2^d) and tr = H(pk), about 37 KB. Construction costs about one
// verification; each verification after that skips it. The expanded key is
// never changed after construction, so one instance may verify on several
// threads at once. A moved-from key rejects every signature.
class PreparedPublicKey {
 public:
  explicit PreparedPublicKey(PublicKey pk);
  ~PreparedPublicKey();
  PreparedPublicKey(PreparedPublicKey&&) noexcept;
  PreparedPublicKey& operator=(PreparedPublicKey&&) noexcept;

  // The same verdicts as the free functions below for this key.
  bool verifyInternal(std::span<const uint8_t> messagePrime, Signature sig) const;
  bool verifyMu(std::span<const uint8_t, 64> mu, Signature sig) const;
  bool verify(std::span<const uint8_t> message, std::span<const uint8_t> context, Signature sig) const;

 private:
  struct Expanded;
  std::unique_ptr<const Expanded> expanded_;
};

// One-shot verification, through a PreparedPublicKey.
bool verifyInternal(PublicKey pk, std::span<const uint8_t> messagePrime, Signature sig);
bool verifyMu(PublicKey pk, std::span<const uint8_t, 64> mu, Signature sig);
// Pure ML-DSA.Verify with a context string; false for a context longer than
// 255 bytes.
bool verify(PublicKey pk, std::span<const uint8_t> message, std::span<const uint8_t> context,
            Signature sig);

}  // namespace cv::crypto::mldsa65
