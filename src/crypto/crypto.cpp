/*
 * Builds the vault's byte formats and two-part signatures on top of the primitive wrappers, HPKE
 * and ML-DSA-65. Lengths are checked on dynamic views first, because the fixed-extent spans cut
 * from them afterwards have undefined behaviour on a short input. Signing and verifying hash
 * context and message into one 32-byte digest that both algorithms process. The one-shot Sign and
 * Verify build a prepared key object for a single call, so they share their path with SigningKey
 * and SignatureVerifier.
 */
#include "crypto/crypto.h"

#include <openssl/evp.h>

#include "crypto/classical.h"
#include "crypto/hpke.h"
#include "crypto/mldsa65.h"
#include "crypto/random.h"
#include "crypto/xwing.h"

namespace cv::crypto {
namespace {

std::unexpected<Error> malformedKey() { return fail(Error::internal(std::string(kMalformedKey))); }
// Open and Unwrap give this same error for a wrong version byte, a truncated input and a failed
// authentication, so a caller cannot tell these apart.
std::unexpected<Error> decryptionFailed() { return fail(Error::internal(std::string(kDecryptionFailed))); }

// Both halves of a signer private key, expanded.
struct SignerKeys {
  std::array<uint8_t, 32> edPublic{};
  std::array<uint8_t, mldsa65::kPublicKeySize> dsaPublic{};
  SecretArray<mldsa65::kSecretKeySize> dsaSecret;

  // Precondition: privateKey holds exactly 64 bytes, which SignerPublic checks before constructing
  // this. The first 32 bytes seed Ed25519 and the last 32 seed ML-DSA-65.
  explicit SignerKeys(ByteView privateKey) {
    auto key = std::span<const uint8_t, kSignerPrivateKeySize>(privateKey.first<kSignerPrivateKeySize>());
    ed25519Public(key.first<32>(), edPublic);
    mldsa65::keyGenInternal(key.last<32>(), dsaPublic, dsaSecret);
  }
};

}  // namespace

// The output is 41 bytes longer than the plaintext. For 100 bytes it is 141: the version at offset
// 0, the nonce at 1 to 24, then 100 bytes of ciphertext and the 16-byte tag from offset 25. An
// empty plaintext gives 41 bytes.
Result<Bytes> Seal(ByteView key, ByteView plaintext, ByteView label) {
  if (key.size() != kKeySize) return malformedKey();
  Bytes out(kSealOverhead + plaintext.size());
  out[0] = kFormatVersion;
  auto nonce = std::span<uint8_t, kNonceSize>(out.data() + 1, kNonceSize);
  // The nonce is a view into out, so filling it also stores it for Open; this has to happen before
  // xchachaSeal reads it.
  randomFill(nonce);
  xchachaSeal(key.first<kKeySize>(), nonce, label, plaintext, out.data() + 1 + kNonceSize);
  return out;
}

Result<SecretBytes> Open(ByteView key, ByteView sealed, ByteView label) {
  if (key.size() != kKeySize) return malformedKey();
  // The length test comes first so that sealed[0] exists and the subtraction below cannot wrap.
  // Exactly 41 bytes is accepted and means an empty plaintext.
  if (sealed.size() < kSealOverhead || sealed[0] != kFormatVersion) return decryptionFailed();
  SecretBytes plaintext(sealed.size() - kSealOverhead);
  auto nonce = sealed.subspan(1).first<kNonceSize>();
  if (!xchachaOpen(key.first<kKeySize>(), nonce, label, sealed.subspan(1 + kNonceSize), plaintext.data()))
    return decryptionFailed();
  return plaintext;
}

Result<Recipient> GenerateRecipient() {
  Recipient r;
  r.seed = SecretBytes(kRecipientSeedSize);
  randomFill(r.seed);
  // The fixed-extent span below needs all 1,216 bytes to exist already.
  r.publicKey.resize(kRecipientPublicKeySize);
  xwing::publicKey(std::span<const uint8_t, 32>(r.seed.data(), 32),
                   std::span<uint8_t, kRecipientPublicKeySize>(r.publicKey));
  return r;
}

Result<Bytes> RecipientPublic(ByteView seed) {
  if (seed.size() != kRecipientSeedSize) return malformedKey();
  Bytes pk(kRecipientPublicKeySize);
  xwing::publicKey(seed.first<32>(), std::span<uint8_t, kRecipientPublicKeySize>(pk));
  return pk;
}

Result<Bytes> WrapTo(ByteView publicKey, ByteView plaintext, ByteView label) {
  if (publicKey.size() != kRecipientPublicKeySize) return malformedKey();
  Bytes out(1 + xwing::kCiphertextSize);
  out[0] = kFormatVersion;
  auto enc = std::span<uint8_t, xwing::kCiphertextSize>(out.data() + 1, xwing::kCiphertextSize);
  // Setup writes the encapsulated key straight into out through enc. The append below may
  // reallocate out and leave enc dangling, so enc must not be used after it.
  auto ctx = hpke::setupBaseS(publicKey.first<kRecipientPublicKeySize>(), label, enc);
  if (!ctx) return malformedKey();
  // Each call sets up its own context and seals once with it, so the message goes out under the
  // first sequence number and Unwrap needs no counter.
  auto ciphertext = ctx->seal({}, plaintext);
  if (!ciphertext) return fail(Error::internal("crypto: hpke seal failed"));
  append(out, *ciphertext);
  return out;
}

Result<SecretBytes> Unwrap(ByteView seed, ByteView wrapped, ByteView label) {
  // The order of checks decides the error: an empty, one-byte or wrong-version input reports a
  // decryption failure even when the seed is also the wrong size, while a bad seed is reported
  // ahead of a truncated encapsulated key.
  if (wrapped.size() <= 1 || wrapped[0] != kFormatVersion) return decryptionFailed();
  if (seed.size() != kRecipientSeedSize) return malformedKey();
  if (wrapped.size() < 1 + xwing::kCiphertextSize) return decryptionFailed();
  auto enc = wrapped.subspan(1).first<xwing::kCiphertextSize>();
  auto ctx = hpke::setupBaseR(enc, seed.first<kRecipientSeedSize>(), label);
  if (!ctx) return decryptionFailed();
  auto plaintext = ctx->open({}, wrapped.subspan(1 + xwing::kCiphertextSize));
  if (!plaintext) return decryptionFailed();
  // Moves the secret out of the optional rather than copying it.
  return std::move(*plaintext);
}

Result<Signer> GenerateSigner() {
  Signer s;
  s.privateKey = SecretBytes(kSignerPrivateKeySize);
  randomFill(s.privateKey);
  auto pub = SignerPublic(s.privateKey);
  if (!pub) return fail(pub.error());
  s.publicKey = std::move(*pub);
  return s;
}

Result<Bytes> SignerPublic(ByteView privateKey) {
  if (privateKey.size() != kSignerPrivateKeySize) return malformedKey();
  SignerKeys keys(privateKey);
  // 32 bytes of Ed25519 key followed by 1,952 of ML-DSA-65 make the 1,984 that SignatureVerifier
  // splits at offset 32.
  Bytes out(keys.edPublic.begin(), keys.edPublic.end());
  append(out, keys.dsaPublic);
  return out;
}

// The length prefix fixes where context ends: without it, context "ab" with message "c" and
// context "a" with message "bc" would both hash "abc" after the label.
std::array<uint8_t, 32> signInput(std::string_view context, ByteView message) {
  constexpr std::string_view kLabel = "cindervale/sig/v1";
  std::array<uint8_t, 8> length{};
  // Big-endian: i = 0 stores the low byte in length[7]. A context of 300 bytes (0x012c) gives
  // length[6] = 0x01 and length[7] = 0x2c.
  for (int i = 0; i < 8; ++i) length[7 - i] = static_cast<uint8_t>(uint64_t{context.size()} >> (8 * i));
  std::array<uint8_t, 32> digest{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, kLabel.data(), kLabel.size());
  EVP_DigestUpdate(ctx, length.data(), length.size());
  EVP_DigestUpdate(ctx, context.data(), context.size());
  EVP_DigestUpdate(ctx, message.data(), message.size());
  EVP_DigestFinal_ex(ctx, digest.data(), nullptr);
  EVP_MD_CTX_free(ctx);
  return digest;
}

// The Ed25519 key object and the expanded ML-DSA-65 key of one signer; the
// 4,032-byte ML-DSA-65 secret key is wiped once expanded.
struct SigningKey::Keys {
  Ed25519Key ed;
  mldsa65::PreparedSecretKey dsa;

  explicit Keys(std::span<const uint8_t, kSignerPrivateKeySize> key) : ed(key.first<32>()), dsa(derived(key)) {}

 private:
  // Static because it runs in the initializer list, before the object is complete. The public key
  // is a by-product of key generation and is dropped.
  static mldsa65::PreparedSecretKey derived(std::span<const uint8_t, kSignerPrivateKeySize> key) {
    std::array<uint8_t, mldsa65::kPublicKeySize> pk{};
    SecretArray<mldsa65::kSecretKeySize> sk;
    mldsa65::keyGenInternal(key.last<32>(), pk, sk);
    return mldsa65::PreparedSecretKey(sk);
  }
};

// A constructor has no error to return, so a wrong size leaves keys_ null and sign reports it. A
// moved-from key ends in the same state.
SigningKey::SigningKey(ByteView privateKey) {
  if (privateKey.size() == kSignerPrivateKeySize)
    keys_ = std::make_unique<const Keys>(privateKey.first<kSignerPrivateKeySize>());
}

// Defaulted here, not in the header, because unique_ptr can only delete Keys where its type is
// complete.
SigningKey::~SigningKey() = default;
SigningKey::SigningKey(SigningKey&&) noexcept = default;
SigningKey& SigningKey::operator=(SigningKey&&) noexcept = default;

Result<Bytes> SigningKey::sign(std::string_view context, ByteView message) const {
  if (!keys_) return malformedKey();
  const auto digest = signInput(context, message);

  Bytes signature(kSignatureSize);
  auto ed = std::span<uint8_t, 64>(signature.data(), 64);
  if (!keys_->ed.sign(digest, ed)) return fail(Error::internal("crypto: ed25519 sign failed"));

  // Fresh randomness for each signature makes the ML-DSA-65 half differ between calls on the same
  // input, while the Ed25519 half stays the same.
  SecretArray<32> rnd;
  randomFill(rnd);
  auto dsa = std::span<uint8_t, mldsa65::kSignatureSize>(signature.data() + 64, mldsa65::kSignatureSize);
  // The context is bound twice, inside the digest and as ML-DSA's own context string, which is
  // limited to 255 bytes.
  if (!keys_->dsa.sign(digest, view(context), rnd, dsa))
    return fail(Error::internal("crypto: ml-dsa sign: context longer than 255 bytes"));
  return signature;
}

Result<Bytes> Sign(ByteView privateKey, std::string_view context, ByteView message) {
  if (privateKey.size() != kSignerPrivateKeySize) return malformedKey();
  return SigningKey(privateKey).sign(context, message);
}

struct SignatureVerifier::Keys {
  struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  };
  // Null when OpenSSL refused the key; Ed25519 then fails.
  std::unique_ptr<EVP_PKEY, PkeyFree> ed;
  mldsa65::PreparedPublicKey dsa;

  // Reads 1,984 bytes without checking; the SignatureVerifier constructor tests the size first.
  explicit Keys(ByteView publicKey)
      : ed(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), 32)),
        dsa(publicKey.subspan(32).first<mldsa65::kPublicKeySize>()) {}

  // OpenSSL 3 lets threads verify with one key object at once; each call
  // has its own digest context.
  bool edVerify(ByteView digest, ByteView signature) const {
    if (!ed) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // No digest is named because Ed25519 does its own hashing. The calls can return 0 or a
    // negative value on failure, so only 1 counts as success.
    const bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, ed.get()) == 1 &&
                    EVP_DigestVerify(ctx, signature.data(), signature.size(), digest.data(), digest.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
  }
};

SignatureVerifier::SignatureVerifier(ByteView publicKey) {
  if (publicKey.size() == kSignerPublicKeySize) keys_ = std::make_unique<const Keys>(publicKey);
}

SignatureVerifier::~SignatureVerifier() = default;
SignatureVerifier::SignatureVerifier(SignatureVerifier&&) noexcept = default;
SignatureVerifier& SignatureVerifier::operator=(SignatureVerifier&&) noexcept = default;

bool SignatureVerifier::verify(std::string_view context, ByteView message, ByteView signature) const {
  // These tests also guard the fixed-size splits of the signature below: 64 bytes, then 3,309.
  if (!keys_ || signature.size() != kSignatureSize || context.size() >= 256) return false;
  const auto digest = signInput(context, message);
  // Both checks run, so the time taken does not say which half failed.
  const bool ed = keys_->edVerify(digest, signature.first<64>());
  const bool dsa = keys_->dsa.verify(digest, view(context), signature.subspan(64).first<mldsa65::kSignatureSize>());
  return ed && dsa;
}

bool Verify(ByteView publicKey, std::string_view context, ByteView message, ByteView signature) {
  // The cheap refusals come before the key is expanded.
  if (publicKey.size() != kSignerPublicKeySize || signature.size() != kSignatureSize ||
      context.size() >= 256)
    return false;
  return SignatureVerifier(publicKey).verify(context, message, signature);
}

std::array<uint8_t, 32> HashToken(std::string_view text) {
  // The explicit length 20 keeps the trailing zero byte in the label; built from the literal
  // alone, the view would stop at 19 characters and change every token hash.
  constexpr std::string_view kLabel{"cindervale/token/v1\0", 20};
  std::array<uint8_t, 32> digest{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, kLabel.data(), kLabel.size());
  EVP_DigestUpdate(ctx, text.data(), text.size());
  EVP_DigestFinal_ex(ctx, digest.data(), nullptr);
  EVP_MD_CTX_free(ctx);
  return digest;
}

SecretBytes NewKey() {
  SecretBytes key(kKeySize);
  randomFill(key);
  return key;
}

Bytes RandomBytes(std::size_t n) {
  Bytes out(n);
  randomFill(out);
  return out;
}

}  // namespace cv::crypto
