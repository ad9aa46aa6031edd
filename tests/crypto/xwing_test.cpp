// X-Wing against the draft's vectors: key derivation from the seed,
// derandomised encapsulation and decapsulation.
#include <gtest/gtest.h>

#include "crypto/xwing.h"
#include "support/testdata.h"

namespace cv::crypto::xwing {
namespace {

using test::hex;
using test::hexField;

// Key derivation feeds encapsulation here: the public key computed from the seed, not the one in
// the vector, is passed on, so a derivation error also shows up in the ciphertext check.
TEST(XWing, DraftVectors) {
  CV_LOAD_SHARED_OR_SKIP(doc, "testdata/crypto/xwing/test-vectors.json");
  std::size_t count = 0;
  for (const auto& v : doc.as_array()) {
    const auto& o = v.as_object();
    const Bytes seed = hexField(o, "seed"), eseed = hexField(o, "eseed"), ct = hexField(o, "ct");
    // These checks must stop the test: building a fixed-extent span below from a buffer of another
    // length is undefined behaviour.
    ASSERT_EQ(seed.size(), kSeedSize);
    ASSERT_EQ(eseed.size(), 64u);
    ASSERT_EQ(ct.size(), kCiphertextSize);

    std::array<uint8_t, kPublicKeySize> pk{};
    publicKey(std::span<const uint8_t, 32>(seed), pk);
    EXPECT_EQ(hex(pk), test::str(o, "pk"));

    std::array<uint8_t, 32> ss{};
    std::array<uint8_t, kCiphertextSize> gotCt{};
    ASSERT_TRUE(encapsulateDerand(pk, std::span<const uint8_t, 64>(eseed), ss, gotCt));
    EXPECT_EQ(hex(gotCt), test::str(o, "ct"));
    EXPECT_EQ(hex(ss), test::str(o, "ss"));

    std::array<uint8_t, 32> back{};
    ASSERT_TRUE(decapsulate(std::span<const uint8_t, 32>(seed), std::span<const uint8_t, kCiphertextSize>(ct), back));
    EXPECT_EQ(hex(back), test::str(o, "ss"));

    // A damaged ML-KEM ciphertext still decapsulates, to a different secret.
    Bytes bad = ct;
    // Byte 5 lies in the leading ML-KEM part, which rejects implicitly, so the call still returns
    // true. The buffer back holds the right secret from before, so a call that left it unwritten
    // would fail the comparison.
    bad[5] ^= 1;
    ASSERT_TRUE(decapsulate(std::span<const uint8_t, 32>(seed), std::span<const uint8_t, kCiphertextSize>(bad), back));
    EXPECT_NE(hex(back), test::str(o, "ss"));
    ++count;
  }
  test::reportVectors("xwing/test-vectors.json", count);
}

TEST(XWing, RefusesBadPublicKeys) {
  std::array<uint8_t, 32> seed{};
  std::array<uint8_t, kPublicKeySize> pk{};
  publicKey(seed, pk);
  std::array<uint8_t, 32> ss{};
  std::array<uint8_t, kCiphertextSize> ct{};
  // The unchanged key is accepted first, so the refusals below come from the altered bytes.
  ASSERT_TRUE(encapsulate(pk, ss, ct));

  auto modulus = pk;  // first coefficient 4095 >= q
  // Coefficients are packed as 12 bits, low byte first: 0xff plus the low nibble 0x0f gives 0xfff
  // = 4095, while q is 3329. The OR keeps the high nibble, which belongs to the second
  // coefficient.
  modulus[0] = 0xff;
  modulus[1] |= 0x0f;
  EXPECT_FALSE(encapsulate(modulus, ss, ct));

  auto lowOrder = pk;  // X25519 point of order 1: all-zero secret
  std::fill(lowOrder.end() - 32, lowOrder.end(), 0);
  EXPECT_FALSE(encapsulate(lowOrder, ss, ct));
}

}  // namespace
}  // namespace cv::crypto::xwing
