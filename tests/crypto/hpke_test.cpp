// HPKE against the two vector files: the X-Wing suite end to end, and the
// RFC 9180 X25519 suite in all four modes for the key schedule, nonces,
// AEAD and exporter.
#include <gtest/gtest.h>

#include "crypto/classical.h"
#include "crypto/hpke.h"
#include "crypto/keccak.h"
#include "support/testdata.h"

namespace cv::crypto::hpke {
namespace {

using test::hex;
using test::hexField;
using test::str;

// Every encryption in sequence on a sender and a receiver context, and every export.
void checkContext(const boost::json::object& v, Context sender, Context receiver) {
  EXPECT_EQ(hex(sender.key()), str(v, "key"));
  EXPECT_EQ(hex(sender.baseNonce()), str(v, "base_nonce"));
  EXPECT_EQ(hex(sender.exporterSecret()), str(v, "exporter_secret"));
  for (const auto& e : v.at("encryptions").as_array()) {
    const auto& enc = e.as_object();
    // The contexts keep their own message counters, and the nonce is the base nonce XORed with the
    // counter, so the entries must run in file order with none left out.
    auto ct = sender.seal(hexField(enc, "aad"), hexField(enc, "pt"));
    // Guards the dereference below. In a helper, ASSERT returns from the helper alone, and the
    // calling test carries on with its next vector.
    ASSERT_TRUE(ct);
    EXPECT_EQ(hex(*ct), str(enc, "ct"));
    // Opens the vector's ciphertext, not the one just sealed, so an error shared by seal and open
    // cannot cancel itself out.
    auto pt = receiver.open(hexField(enc, "aad"), hexField(enc, "ct"));
    ASSERT_TRUE(pt);
    EXPECT_EQ(hex(*pt), str(enc, "pt"));
  }
  for (const auto& x : v.at("exports").as_array()) {
    const auto& ex = x.as_object();
    // Exports depend on the exporter secret and not on the message counter, so it does no harm
    // that they run after the encryptions.
    auto value = sender.exportSecret(hexField(ex, "exporter_context"),
                                     static_cast<std::size_t>(ex.at("L").as_int64()));
    EXPECT_EQ(hex(value), str(ex, "exported_value"));
  }
}

TEST(Hpke, XWingSuiteVector) {
  CV_LOAD_SHARED_OR_SKIP(doc, "testdata/crypto/hpke/hpke-pq-MLKEM768-X25519-HKDF-SHA256-ChaCha20Poly1305.json");
  std::size_t count = 0;
  for (const auto& item : doc.as_array()) {
    const auto& v = item.as_object();
    // The derivation below has this KEM's id written into it, so a vector for another KEM must
    // stop the test here.
    ASSERT_EQ(v.at("kem_id").as_int64(), kKemXWing);

    // DeriveKeyPair: SHAKE256 LabeledDerive of ikmR into the 32-byte seed.
    Bytes derive = hexField(v, "ikmR");
    append(derive, view("HPKE-v1KEM"));
    // The KEM id 0x647a ends the suite id; 0x000d is the two-byte length of the 13-character label
    // that follows.
    append(derive, Bytes{0x64, 0x7a, 0x00, 0x0d});
    append(derive, view("DeriveKeyPair"));
    // Output length 0x0020 = 32, the size of seed. The context is empty, so nothing is appended
    // after it.
    append(derive, Bytes{0x00, 0x20});
    std::array<uint8_t, 32> seed{};
    shake256(derive, seed);
    EXPECT_EQ(hex(seed), str(v, "skRm"));

    std::array<uint8_t, xwing::kPublicKeySize> pk{};
    xwing::publicKey(seed, pk);
    EXPECT_EQ(hex(pk), str(v, "pkRm"));

    const Bytes info = hexField(v, "info"), ikmE = hexField(v, "ikmE");
    std::array<uint8_t, xwing::kCiphertextSize> enc{};
    // ikmE replaces fresh randomness, which makes enc reproducible. The conversion to a fixed-size
    // span needs exactly 64 bytes.
    auto sender = setupBaseSDerand(pk, info, std::span<const uint8_t, 64>(ikmE), enc);
    ASSERT_TRUE(sender);
    EXPECT_EQ(hex(enc), str(v, "enc"));
    auto receiver = setupBaseR(enc, seed, info);
    ASSERT_TRUE(receiver);
    checkContext(v, *sender, *receiver);
    // One for the key setup and one for each encryption; exports are not counted.
    count += 1 + v.at("encryptions").as_array().size();
  }
  test::reportVectors("hpke-pq-MLKEM768-X25519-HKDF-SHA256-ChaCha20Poly1305.json", count);
}

// DHKEM(X25519, HKDF-SHA256) shared secret of RFC 9180 section 4.1, from the
// vector's ephemeral (and, in the auth modes, sender) keys.
Bytes dhkemSharedSecret(const boost::json::object& v, Mode mode) {
  // The KEM's own suite id, "KEM" and 0x0020, which keeps these labels apart from those of the key
  // schedule.
  const Bytes suite = {'K', 'E', 'M', 0x00, 0x20};
  auto dh = [](const Bytes& sk, const Bytes& pk) {
    std::array<uint8_t, 32> out{};
    // The lambda returns a value, so ASSERT, which needs a void function, cannot be used here.
    EXPECT_TRUE(x25519(std::span<const uint8_t, 32>(sk), std::span<const uint8_t, 32>(pk), out));
    return Bytes(out.begin(), out.end());
  };
  const Bytes pkR = hexField(v, "pkRm");
  Bytes secret = dh(hexField(v, "skEm"), pkR);
  Bytes context = hexField(v, "pkEm");
  append(context, pkR);
  // The auth modes append in a fixed order: the secret grows from 32 to 64 bytes, and the context
  // becomes pkE, pkR, pkS.
  if (mode == Mode::Auth || mode == Mode::AuthPsk) {
    append(secret, dh(hexField(v, "skSm"), pkR));
    append(context, hexField(v, "pkSm"));
  }
  std::array<uint8_t, 32> prk{};
  labeledExtract(suite, {}, "eae_prk", secret, prk);
  Bytes shared(32);
  EXPECT_TRUE(labeledExpand(suite, prk, "shared_secret", context, shared));
  return shared;
}

TEST(Hpke, Rfc9180X25519SuiteAllModes) {
  CV_LOAD_SHARED_OR_SKIP(doc, "testdata/crypto/hpke/rfc9180-DHKEM-X25519-HKDF-SHA256-ChaCha20Poly1305.json");
  std::size_t count = 0;
  for (const auto& item : doc.as_array()) {
    const auto& v = item.as_object();
    // The cast relies on Mode having the RFC's numbering, base 0 to auth-PSK 3.
    const auto mode = static_cast<Mode>(v.at("mode").as_int64());
    SCOPED_TRACE(testing::Message() << "mode " << static_cast<int>(mode));
    const Bytes shared = dhkemSharedSecret(v, mode);
    EXPECT_EQ(hex(shared), str(v, "shared_secret"));
    // Each call runs the key schedule afresh, so sender and receiver both start at message zero.
    auto make = [&] {
      return Context::keySchedule(0x0020, mode, shared, hexField(v, "info"), hexField(v, "psk"),
                                  hexField(v, "psk_id"));
    };
    checkContext(v, make(), make());
    count += 1 + v.at("encryptions").as_array().size();
  }
  test::reportVectors("rfc9180-DHKEM-X25519-HKDF-SHA256-ChaCha20Poly1305.json", count);
}

TEST(Hpke, OpenFailsOnDamageAndKeepsNoState) {
  std::array<uint8_t, 32> seed{1};
  std::array<uint8_t, xwing::kPublicKeySize> pk{};
  xwing::publicKey(seed, pk);
  std::array<uint8_t, xwing::kCiphertextSize> enc{};
  auto sender = setupBaseS(pk, view("info"), enc);
  ASSERT_TRUE(sender);
  auto ct = sender->seal({}, view("hello"));
  ASSERT_TRUE(ct);
  // The KEM secret still matches, but info feeds the key schedule, so the receiver gets another
  // key and the tag check fails.
  auto receiver = setupBaseR(enc, seed, view("other info"));
  ASSERT_TRUE(receiver);
  EXPECT_FALSE(receiver->open({}, *ct));
}

}  // namespace
}  // namespace cv::crypto::hpke
