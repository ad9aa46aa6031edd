/*
 * Wraps OpenSSL and libsodium behind spans of bytes. X25519, Ed25519, SHA-256 and HKDF go through
 * OpenSSL's EVP interface, the two AEAD ciphers through libsodium, which is initialised on first
 * use. Raw 32-byte keys become EVP_PKEY objects inside the calls, and a key that cannot be built
 * travels on as null until a helper turns it into false. Where a function returns bool, its output
 * counts only when that is true.
 */
#include "crypto/classical.h"

#include <memory>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>

namespace cv::crypto {
namespace {

// A stateless deleter, so that unique_ptr frees the key on each return path at no extra size.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Pkey privateKey(int type, Key32 raw) {
  return Pkey(EVP_PKEY_new_raw_private_key(type, nullptr, raw.data(), raw.size()));
}

bool rawPublic(EVP_PKEY* key, std::span<uint8_t, 32> out) {
  // Passed in as the room available and overwritten with the bytes written, hence the comparison
  // afterwards.
  std::size_t len = out.size();
  return key && EVP_PKEY_get_raw_public_key(key, out.data(), &len) == 1 && len == out.size();
}

// HKDF through the provider API; mode selects extract-only or expand-only.
bool hkdf(int mode, ByteView salt, ByteView keyMaterial, ByteView info, std::span<uint8_t> out) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) return false;
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The context holds its own reference to the algorithm, so this one can go at once.
  EVP_KDF_free(kdf);
  if (!ctx) return false;
  char digest[] = "SHA256";
  // Room for digest, mode, key, salt, info and the end marker; one more parameter needs a larger
  // array. The entries point at the caller's bytes and at locals, which must outlive the derive
  // call.
  OSSL_PARAM params[6];
  int n = 0;
  // Length 0 makes OpenSSL measure the string itself.
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  // OpenSSL refuses a zero-length key; HKDF treats it as an empty string anyway.
  static uint8_t empty = 0;
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, keyMaterial.empty() ? &empty : const_cast<uint8_t*>(keyMaterial.data()),
      keyMaterial.size());
  if (!salt.empty())
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                                    const_cast<uint8_t*>(salt.data()), salt.size());
  if (!info.empty())
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                                    const_cast<uint8_t*>(info.data()), info.size());
  params[n] = OSSL_PARAM_construct_end();
  // Extract-only mode wants exactly one digest, 32 bytes; expand-only yields at most 255 digests,
  // 255 * 32 = 8160 bytes, and fails beyond that.
  bool ok = EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
  EVP_KDF_CTX_free(ctx);
  return ok;
}

// libsodium picks its implementations once, before first use.
void sodiumReady() {
  // A local static is initialised once even when several threads arrive together.
  static const int ready = sodium_init();
  (void)ready;
}

}  // namespace

bool x25519Public(Key32 scalar, std::span<uint8_t, 32> publicKey) {
  // The temporary key lives until the whole expression ends, so the bare pointer stays valid
  // inside rawPublic.
  return rawPublic(privateKey(EVP_PKEY_X25519, scalar).get(), publicKey);
}

// Writes the raw curve result; any hashing into a key is left to the caller.
bool x25519(Key32 scalar, Key32 peerPublic, std::span<uint8_t, 32> shared) {
  Pkey mine = privateKey(EVP_PKEY_X25519, scalar);
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublic.data(), peerPublic.size()));
  if (!mine || !peer) return false;
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(mine.get(), nullptr));
  std::size_t len = shared.size();
  // OpenSSL's derive fails when the result is all zeros (a small-order peer).
  return ctx && EVP_PKEY_derive_init(ctx.get()) == 1 &&
         EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) == 1 &&
         EVP_PKEY_derive(ctx.get(), shared.data(), &len) == 1 && len == shared.size();
}

bool ed25519Public(Key32 seed, std::span<uint8_t, 32> publicKey) {
  return rawPublic(privateKey(EVP_PKEY_ED25519, seed).get(), publicKey);
}

namespace {

// Shared by the one-off and the kept-key signers; a null key gives false. Ed25519 does its own
// hashing, so no digest is named and the message goes in whole, in a single call.
bool signWith(EVP_PKEY* key, ByteView message, std::span<uint8_t, 64> signature) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  std::size_t len = signature.size();
  return key && ctx && EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) == 1 &&
         EVP_DigestSign(ctx.get(), signature.data(), &len, message.data(), message.size()) == 1 &&
         len == signature.size();
}

}  // namespace

bool ed25519Sign(Key32 seed, ByteView message, std::span<uint8_t, 64> signature) {
  return signWith(privateKey(EVP_PKEY_ED25519, seed).get(), message, signature);
}

// Keeps the parsed key so that repeated signing skips rebuilding it. release() hands ownership to
// key_, which the destructor frees; if the seed is refused, key_ is null and sign() returns false.
Ed25519Key::Ed25519Key(Key32 seed) : key_(privateKey(EVP_PKEY_ED25519, seed).release()) {}

Ed25519Key::~Ed25519Key() { EVP_PKEY_free(key_); }

bool Ed25519Key::sign(ByteView message, std::span<uint8_t, 64> signature) const {
  return signWith(key_, message, signature);
}

bool ed25519Verify(Key32 publicKey, ByteView message, ByteView signature) {
  // The signature arrives as a view of any length, so its size is checked here. A malformed key
  // and a wrong signature both give false.
  if (signature.size() != 64) return false;
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  return key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

std::array<uint8_t, 32> sha256(ByteView data) {
  std::array<uint8_t, 32> out{};
  EVP_Digest(data.data(), data.size(), out.data(), nullptr, EVP_sha256(), nullptr);
  return out;
}

void hkdfExtract(ByteView salt, ByteView ikm, std::span<uint8_t, 32> prk) {
  // An empty salt means a block of zeros, which is what HMAC pads it to.
  static const uint8_t zeros[32] = {};
  // hkdf() would leave an empty salt out of its parameters, so the zero block is passed
  // explicitly.
  if (salt.empty()) salt = ByteView(zeros, sizeof zeros);
  hkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, salt, ikm, {}, prk);
}

bool hkdfExpand(ByteView prk, ByteView info, std::span<uint8_t> out) {
  // Nothing to derive counts as success, without looking at prk.
  if (out.empty()) return true;
  return hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, {}, prk, info, out);
}

bool chachaSeal(Key32 key, std::span<const uint8_t, 12> nonce, ByteView aad, ByteView plaintext,
                Bytes& out) {
  sodiumReady();
  // Room for the ciphertext and the 16-byte tag after it: 100 bytes of plaintext give 116. The
  // resize may move the buffer, so plaintext and aad must not be views into out. A nonce must not
  // be used twice with one key.
  out.resize(plaintext.size() + crypto_aead_chacha20poly1305_IETF_ABYTES);
  unsigned long long len = 0;
  return crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &len, plaintext.data(), plaintext.size(),
                                                   aad.data(), aad.size(), nullptr, nonce.data(),
                                                   key.data()) == 0;
}

bool chachaOpen(Key32 key, std::span<const uint8_t, 12> nonce, ByteView aad, ByteView sealed,
                SecretBytes& out) {
  sodiumReady();
  // Tested before the subtraction, which is unsigned: 10 - 16 would wrap to a huge size.
  if (sealed.size() < crypto_aead_chacha20poly1305_IETF_ABYTES) return false;
  out.resize(sealed.size() - crypto_aead_chacha20poly1305_IETF_ABYTES);
  unsigned long long len = 0;
  // The tag covers aad as well, so it must match what was sealed. On failure out keeps its new
  // size, so callers must go by the result and not by whether out is empty.
  return crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &len, nullptr, sealed.data(),
                                                   sealed.size(), aad.data(), aad.size(),
                                                   nonce.data(), key.data()) == 0;
}

// Unlike chachaSeal, this writes to the caller's memory, which must hold plaintext.size() + 16
// bytes. The 24-byte nonce is long enough to be picked at random.
void xchachaSeal(Key32 key, std::span<const uint8_t, 24> nonce, ByteView aad, ByteView plaintext,
                 uint8_t* out) {
  sodiumReady();
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out, &len, plaintext.data(), plaintext.size(), aad.data(),
                                             aad.size(), nullptr, nonce.data(), key.data());
}

// The caller provides sealed.size() - 16 bytes at out. Input shorter than the tag is refused by
// libsodium itself, so no length test is needed before the call.
bool xchachaOpen(Key32 key, std::span<const uint8_t, 24> nonce, ByteView aad, ByteView sealed,
                 uint8_t* out) {
  sodiumReady();
  unsigned long long len = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out, &len, nullptr, sealed.data(), sealed.size(),
                                                    aad.data(), aad.size(), nonce.data(),
                                                    key.data()) == 0;
}

}  // namespace cv::crypto
