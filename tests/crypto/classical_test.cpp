// The classical wrappers against the Wycheproof files: X25519, Ed25519,
// ChaCha20-Poly1305, XChaCha20-Poly1305 and HKDF-SHA256.
#include <gtest/gtest.h>

#include <algorithm>

#include "crypto/classical.h"
#include "support/testdata.h"
#include "support/cases.h"

namespace cv::crypto {
namespace {

using test::hexField;
using test::str;

// Consulted by the X25519 rule for acceptable cases, and there just when the case was refused.
// at() throws if a test has no "flags" member.
bool hasFlag(const boost::json::object& t, std::string_view flag) {
  const auto& flags = t.at("flags").as_array();
  return std::any_of(flags.begin(), flags.end(), [&](const auto& f) { return f.as_string() == flag; });
}

// Runs `check(group, test)` over every test of a Wycheproof file; the check
// returns whether our primitive accepted the case, and the expected result
// decides whether that was right ("acceptable" cases go to `acceptable`).
template <class Check, class Acceptable>
void forEachCase(const boost::json::value& doc, std::string_view file, Check check, Acceptable acceptable) {
  test::forEachWycheproofTest(doc, file, [&](const boost::json::object& g, const boost::json::object& t) {
    const std::string result = str(t, "result");
    // The check runs before the result is looked at, so whatever it records (X25519's `matched`)
    // is already set when `acceptable` reads it.
    const bool accepted = check(g, t);
    if (result == "valid")
      EXPECT_TRUE(accepted);
    else if (result == "invalid")
      EXPECT_FALSE(accepted);
    else
      EXPECT_TRUE(acceptable(t, accepted));
  });
}

// For files in which each case must be plainly valid or invalid: one with another result fails the
// test instead of slipping through.
auto noAcceptable = [](const boost::json::object&, bool) { return false; };

TEST(Wycheproof, X25519) {
  CV_LOAD_SHARED_OR_SKIP(doc, "testdata/crypto/wycheproof/x25519_test.json");
  bool matched = true;
  // A wrong shared secret counts as not accepted, so a valid case fails on it just as it would on
  // a refusal.
  auto run = [&](const boost::json::object&, const boost::json::object& t) {
    Bytes priv = hexField(t, "private"), pub = hexField(t, "public"), want = hexField(t, "shared");
    // The lengths have to be settled first, because building a 32-byte fixed-extent span from a
    // range of another size is undefined behaviour.
    if (priv.size() != 32 || pub.size() != 32) return false;
    std::array<uint8_t, 32> shared{};
    if (!x25519(std::span<const uint8_t, 32>(priv), std::span<const uint8_t, 32>(pub), shared)) return false;
    matched = test::hex(shared) == test::hex(want);
    return matched;
  };
  // Acceptable: either computed correctly, or refused because the result is
  // all zeros (which is what our wrapper promises to refuse).
  auto acceptable = [&](const boost::json::object& t, bool accepted) {
    return accepted ? matched : hasFlag(t, "ZeroSharedSecret");
  };
  forEachCase(doc, "x25519_test.json", run, acceptable);
}

TEST(Wycheproof, Ed25519Verify) {
  CV_LOAD_SHARED_OR_SKIP(doc, "testdata/crypto/wycheproof/ed25519_test.json");
  // The key belongs to the group, while message and signature belong to the test. The signature is
  // passed at whatever length the file gives, which leaves refusing a wrong length to
  // ed25519Verify.
  forEachCase(doc, "ed25519_test.json", [](const boost::json::object& g, const boost::json::object& t) {
    Bytes pk = hexField(g.at("publicKey").as_object(), "pk");
    if (pk.size() != 32) return false;
    return ed25519Verify(std::span<const uint8_t, 32>(pk), hexField(t, "msg"), hexField(t, "sig"));
  }, noAcceptable);
}

TEST(Ed25519, SignsTheKnownAnswer) {
  // RFC 8032 section 7.1, test 1 (empty message).
  const Bytes seed = test::unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  std::array<uint8_t, 32> pk{};
  std::array<uint8_t, 64> sig{};
  ASSERT_TRUE(ed25519Public(std::span<const uint8_t, 32>(seed), pk));
  ASSERT_TRUE(ed25519Sign(std::span<const uint8_t, 32>(seed), {}, sig));
  EXPECT_EQ(test::hex(pk), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // Ed25519 signing is deterministic, so the whole signature can be compared with the published
  // one.
  EXPECT_EQ(test::hex(sig),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e"
            "39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  EXPECT_TRUE(ed25519Verify(pk, {}, sig));
}

// One AEAD case: sealing must reproduce ct || tag, and opening must give
// back the message; a case is accepted when opening the given ct || tag works.
template <std::size_t NonceSize, class SealFn, class OpenFn>
bool aeadCase(const boost::json::object& t, SealFn sealFn, OpenFn openFn) {
  Bytes key = hexField(t, "key"), iv = hexField(t, "iv"), aad = hexField(t, "aad"), msg = hexField(t, "msg");
  Bytes sealed = hexField(t, "ct");
  append(sealed, hexField(t, "tag"));
  // A wrong size is a refusal. Requiring a 16-byte tag also keeps the subtraction below from
  // wrapping: a 12-byte ct gives 28 sealed bytes and a 12-byte message.
  if (key.size() != 32 || iv.size() != NonceSize || hexField(t, "tag").size() != 16) return false;
  // Both spans point into the local `key` and `iv`, which must stay alive and unresized until the
  // last call below.
  auto k = std::span<const uint8_t, 32>(key);
  auto n = std::span<const uint8_t, NonceSize>(iv);
  Bytes opened(sealed.size() - 16);
  // Opening comes first since it decides an invalid case. Past this point a wrong message or a
  // different resealing also returns false, which fails a valid case.
  if (!openFn(k, n, aad, sealed, opened)) return false;
  Bytes resealed = sealFn(k, n, aad, msg);
  return opened == msg && resealed == sealed;
}

TEST(Wycheproof, ChaCha20Poly1305) {
  CV_LOAD_SHARED_OR_SKIP(doc, "testdata/crypto/wycheproof/chacha20_poly1305_test.json");
  auto sealFn = [](auto k, auto n, ByteView aad, ByteView msg) {
    Bytes out;
    chachaSeal(k, n, aad, msg, out);
    return out;
  };
  // chachaOpen delivers into a SecretBytes, so the plaintext is copied out. assign() replaces the
  // presized contents, and `out` ends up with the length that was really opened.
  auto openFn = [](auto k, auto n, ByteView aad, ByteView sealed, Bytes& out) {
    SecretBytes plain;
    if (!chachaOpen(k, n, aad, sealed, plain)) return false;
    out.assign(plain.begin(), plain.end());
    return true;
  };
  forEachCase(doc, "chacha20_poly1305_test.json", [&](const auto&, const auto& t) {
    return aeadCase<12>(t, sealFn, openFn);
  }, noAcceptable);
}

TEST(Wycheproof, XChaCha20Poly1305) {
  CV_LOAD_SHARED_OR_SKIP(doc, "testdata/crypto/wycheproof/xchacha20_poly1305_test.json");
  auto sealFn = [](auto k, auto n, ByteView aad, ByteView msg) {
    // xchachaSeal gets a bare pointer and no length, so room for message and tag must exist
    // beforehand: 5 bytes of message need 21.
    Bytes out(msg.size() + 16);
    xchachaSeal(k, n, aad, msg, out.data());
    return out;
  };
  auto openFn = [](auto k, auto n, ByteView aad, ByteView sealed, Bytes& out) {
    // This writes straight into the buffer that aeadCase sized to sealed.size() - 16.
    return xchachaOpen(k, n, aad, sealed, out.data());
  };
  forEachCase(doc, "xchacha20_poly1305_test.json", [&](const auto&, const auto& t) {
    return aeadCase<24>(t, sealFn, openFn);
  }, noAcceptable);
}

TEST(Wycheproof, HkdfSha256) {
  CV_LOAD_SHARED_OR_SKIP(doc, "testdata/crypto/wycheproof/hkdf_sha256_test.json");
  forEachCase(doc, "hkdf_sha256_test.json", [](const auto&, const boost::json::object& t) {
    std::array<uint8_t, 32> prk{};
    hkdfExtract(hexField(t, "salt"), hexField(t, "ikm"), prk);
    // The buffer's length is how the requested output size reaches hkdfExpand. RFC 5869 limits it
    // to 255 * 32 = 8160 bytes for SHA-256, and a false return counts as a refusal.
    Bytes okm(static_cast<std::size_t>(t.at("size").as_int64()));
    return hkdfExpand(prk, hexField(t, "info"), okm) && test::hex(okm) == str(t, "okm");
  }, noAcceptable);
}

}  // namespace
}  // namespace cv::crypto
