/*
 * Turns an X-Wing shared secret into an encryption context and then seals, opens or exports with
 * it. The setup functions run the KEM and hand its secret to the key schedule, which derives the
 * key, base nonce and exporter secret through the labeled HKDF helpers. Sender and receiver must
 * pass the same info, and must process messages in the same order, because the nonce comes from a
 * counter that is not transmitted.
 */
#include "crypto/hpke.h"

#include "crypto/classical.h"

namespace cv::crypto::hpke {
namespace {

constexpr std::string_view kVersion = "HPKE-v1";

void put16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

}  // namespace

// Prefixes ikm with version, suite id and label, so the same input under another label or suite
// gives an unrelated prk.
void labeledExtract(ByteView suiteId, ByteView salt, std::string_view label, ByteView ikm,
                    std::span<uint8_t, 32> prk) {
  SecretBytes labeled;
  // Reserving the full size keeps the buffer from reallocating while ikm, which may be secret, is
  // copied in.
  labeled.reserve(kVersion.size() + suiteId.size() + label.size() + ikm.size());
  for (ByteView part : {view(kVersion), suiteId, view(label), ikm})
    labeled.insert(labeled.end(), part.begin(), part.end());
  hkdfExtract(salt, labeled, prk);
}

bool labeledExpand(ByteView suiteId, ByteView prk, std::string_view label, ByteView info,
                   std::span<uint8_t> out) {
  // The length is encoded in two bytes, so a larger output could not be represented; 32 becomes 00
  // 20.
  if (out.size() > 0xffff) return false;
  Bytes labeled;
  put16(labeled, static_cast<uint16_t>(out.size()));
  for (ByteView part : {view(kVersion), suiteId, view(label), info}) append(labeled, part);
  return hkdfExpand(prk, labeled, out);
}

Context Context::keySchedule(uint16_t kemId, Mode mode, ByteView sharedSecret, ByteView info,
                             ByteView psk, ByteView pskId) {
  Context c;
  Bytes suite = {'H', 'P', 'K', 'E'};
  put16(suite, kemId);
  put16(suite, kKdfHkdfSha256);
  put16(suite, kAeadChaCha20Poly1305);
  // Four letters plus three 16-bit ids fill the 10 bytes of suiteId_ exactly.
  std::copy(suite.begin(), suite.end(), c.suiteId_.begin());

  std::array<uint8_t, 32> pskIdHash, infoHash;
  labeledExtract(suite, {}, "psk_id_hash", pskId, pskIdHash);
  labeledExtract(suite, {}, "info_hash", info, infoHash);
  Bytes context = {static_cast<uint8_t>(mode)};
  append(context, pskIdHash);
  append(context, infoHash);

  SecretArray<32> secret;
  // The shared secret is the salt and psk the input keying material; in base mode psk is empty.
  labeledExtract(suite, sharedSecret, "secret", psk, secret);
  labeledExpand(suite, secret, "key", context, c.key_);
  labeledExpand(suite, secret, "base_nonce", context, c.baseNonce_);
  labeledExpand(suite, secret, "exp", context, c.exporter_);
  return c;
}

std::array<uint8_t, 12> Context::nonce() const {
  std::array<uint8_t, 12> n = baseNonce_;
  // XORs the counter big-endian into the last eight bytes: seq_ 258 (0x0102) changes n[11] by 02
  // and n[10] by 01.
  for (int i = 0; i < 8; ++i) n[11 - i] ^= static_cast<uint8_t>(seq_ >> (8 * i));
  return n;
}

std::optional<Bytes> Context::seal(ByteView aad, ByteView plaintext) {
  if (exhausted_) return std::nullopt;
  Bytes out;
  if (!chachaSeal(key_, nonce(), aad, plaintext, out)) return std::nullopt;
  // After the last counter value seq_ wraps to 0, which is also its starting value, so a separate
  // flag stops nonce reuse.
  exhausted_ = ++seq_ == 0;
  return out;
}

std::optional<SecretBytes> Context::open(ByteView aad, ByteView ciphertext) {
  if (exhausted_) return std::nullopt;
  SecretBytes out;
  // A failed open returns before the increment, so the next attempt uses the same nonce.
  if (!chachaOpen(key_, nonce(), aad, ciphertext, out)) return std::nullopt;
  exhausted_ = ++seq_ == 0;
  return out;
}

SecretBytes Context::exportSecret(ByteView exporterContext, std::size_t length) const {
  SecretBytes out(length);
  labeledExpand(suiteId_, exporter_, "sec", exporterContext, out);
  return out;
}

std::optional<Context> setupBaseSDerand(xwing::PublicKey pk, ByteView info,
                                        std::span<const uint8_t, 64> eseed,
                                        std::span<uint8_t, xwing::kCiphertextSize> enc) {
  SecretArray<32> shared;
  if (!xwing::encapsulateDerand(pk, eseed, shared, enc)) return std::nullopt;
  return Context::keySchedule(kKemXWing, Mode::Base, shared, info);
}

std::optional<Context> setupBaseS(xwing::PublicKey pk, ByteView info,
                                  std::span<uint8_t, xwing::kCiphertextSize> enc) {
  SecretArray<32> shared;
  if (!xwing::encapsulate(pk, shared, enc)) return std::nullopt;
  return Context::keySchedule(kKemXWing, Mode::Base, shared, info);
}

std::optional<Context> setupBaseR(xwing::Ciphertext enc, xwing::Seed seed, ByteView info) {
  SecretArray<32> shared;
  if (!xwing::decapsulate(seed, enc, shared)) return std::nullopt;
  return Context::keySchedule(kKemXWing, Mode::Base, shared, info);
}

}  // namespace cv::crypto::hpke
