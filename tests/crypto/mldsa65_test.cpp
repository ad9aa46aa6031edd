// ML-DSA-65 against the NIST ACVP, Wycheproof and CCTV vectors. The rounding
// functions are checked exhaustively over Z_q, and a few hashes written in
// here check key generation and signing when the shared folder is absent.
#include <gtest/gtest.h>

#include <array>
#include <charconv>
#include <optional>
#include <stdexcept>
#include <string>

#include "crypto/keccak.h"
#include "crypto/mldsa65.h"
#include "crypto/mldsa65_rounding.h"
#include "support/testdata.h"
#include "support/cases.h"

namespace cv::crypto::mldsa65 {
namespace {

using test::hex;
using test::hexField;
using test::str;
using test::unhex;

using PkArray = std::array<uint8_t, kPublicKeySize>;
using SkArray = std::array<uint8_t, kSecretKeySize>;
using SigArray = std::array<uint8_t, kSignatureSize>;
constexpr std::array<uint8_t, 32> kZeroRnd{};

template <std::size_t N>
std::span<const uint8_t, N> fixed(ByteView b) {
  if (b.size() != N) throw std::invalid_argument("wrong length");
  return std::span<const uint8_t, N>(b.data(), N);
}

struct KeyPair {
  PkArray pk{};
  SkArray sk{};
};

KeyPair keyGen(ByteView seed) {
  KeyPair kp;
  keyGenInternal(fixed<kSeedSize>(seed), kp.pk, kp.sk);
  return kp;
}

std::string sha3(ByteView b) {
  std::array<uint8_t, 32> d{};
  sha3_256(b, d);
  return hex(d);
}

bool flag(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_bool() && it->value().as_bool();
}

// What a caller holding variable-length input does at the boundary: check
// lengths before calling the fixed-size API. nullopt is a refusal.
std::optional<SigArray> signChecked(ByteView sk, const std::optional<Bytes>& msg, ByteView ctx,
                                    ByteView mu, ByteView rnd) {
  if (sk.size() != kSecretKeySize || rnd.size() != 32) return std::nullopt;
  SigArray sig{};
  if (msg) {
    if (!sign(fixed<kSecretKeySize>(sk), *msg, ctx, fixed<32>(rnd), sig)) return std::nullopt;
  } else {
    signMu(fixed<kSecretKeySize>(sk), fixed<64>(mu), fixed<32>(rnd), sig);
  }
  return sig;
}

bool verifyChecked(ByteView pk, ByteView msg, ByteView ctx, ByteView sig) {
  if (pk.size() != kPublicKeySize || sig.size() != kSignatureSize) return false;
  return verify(fixed<kPublicKeySize>(pk), msg, ctx, fixed<kSignatureSize>(sig));
}

// ------------------------------------------------------------------ rounding

// CCTV's exhaustive field-operation vector: for every r in Z_q, twelve
// decimal lines (mod+-, |.|, Power2Round, then HighBits, UseHint(1, .),
// LowBits, |LowBits| for gamma2 = (q-1)/88 and for (q-1)/32), hashed with
// SHAKE128. The (q-1)/88 lines have no production counterpart and are
// computed here from the definitions; the (q-1)/32 lines come from the code.
TEST(MlDsa65Rounding, ExhaustiveFieldOperations) {
  using namespace detail;
  constexpr int32_t q = kQ;
  Keccak out = Keccak::shake128();
  std::string text;
  text.reserve(1 << 16);
  auto line = [&](int64_t v) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    text.append(buf, end);
    text += '\n';
  };
  auto centredMod = [](int64_t a, int64_t m) {  // a mod+- m, in (-m/2, m/2]
    int64_t r = ((a % m) + m) % m;
    return r > m / 2 ? r - m : r;
  };
  constexpr int32_t g88 = (q - 1) / 88;
  for (int32_t r = 0; r < q; ++r) {
    const int64_t c = centredMod(r, q);
    line(c);
    line(c < 0 ? -c : c);
    const Split p2 = power2Round(r);
    line(p2.r1);
    line(p2.r0 < 0 ? p2.r0 + q : p2.r0);

    int64_t r0 = centredMod(r, 2 * g88), r1 = (r - r0) / (2 * g88);
    if (r - r0 == q - 1) r1 = 0, r0 -= 1;
    line(r1);
    line(r0 > 0 ? (r1 + 1) % 44 : (r1 + 43) % 44);
    line(r0);
    line(r0 < 0 ? -r0 : r0);

    line(highBits(r));
    line(useHint(1, r));
    line(lowBits(r));
    line(lowBits(r) < 0 ? -lowBits(r) : lowBits(r));
    EXPECT_EQ(useHint(0, r), highBits(r));
    if (text.size() > (1 << 16) - 256) {
      out.absorb(view(text));
      text.clear();
    }
  }
  out.absorb(view(text));
  std::array<uint8_t, 32> digest{};
  out.squeeze(digest);
  EXPECT_EQ(hex(digest), "f930663417278156ab05d940294a77210a809c924d8ab63ec72f4526247602c7");
}

// ------------------------------------------------------------------ built-in vectors

// From ACVP ML-DSA-65-keyGen tcId 26: SHA3-256 of the expected pk and sk.
TEST(MlDsa65, BuiltInKeyGen) {
  const KeyPair kp = keyGen(unhex("A991FD42B071D49C48AE3E75C647459E0DAAD1E1BA356A04801912D3294BCFF8"));
  EXPECT_EQ(sha3(kp.pk), "0083e4d4f562780dd5ef685c88db5afcdac44d1b4be5e4253d0de771100316f3");
  EXPECT_EQ(sha3(kp.sk), "9a6fe5796bc8b61c6eb274cc5905b3d3ce21693c9e7fd32db79b1cff49e93717");
}

// From ACVP ML-DSA-65-sigGen-tr1-seed: SHA3-256 of the expected signature of
// pure ML-DSA.Sign with a context, hedged (tcId 434) and deterministic (66).
TEST(MlDsa65, BuiltInSign) {
  struct Case {
    const char *seed, *msg, *ctx, *rnd, *sigSha3;
  };
  const Case cases[] = {
      {"8DCA7A3D7B4A86E63533F4E639682B85F9FFCB78FB08F2588D0EF2156771477C", "51",
       "2CBAA1F40C1493EDEF525BF868FECC8B383EC39F4F8B083444C9FECBD9A801983E29EA536991BB1B369A1F684B"
       "406F931FEAB13D14201A170D0A85C730C9880FBAA738D891EC76E9",
       "9350BDEA38EBB8AE3D45C0EC86DE597C58974B935F16FCA5945411083B7BE1F1",
       "aeec92e0003cacb2f202281447a1b1c459c324f984da6892ed32784fc5c0cc86"},
      {"F27AEAFE891190EDC1DD6DBD9A823A02961C5A083EEE72C8B920A7B7145B945B", "9B",
       "467E25753C65EC46C054EC03B7916A21DB038BD322AFE7F2EDB91B4927BEE5BC3BEB5A34DAB646E2420399507A"
       "85A533524CB69AE11FDDA1B3FF2B82482F495AA567895DC4BC6D919D6DF300509AF2183C647971188B23C4481F"
       "F14747E3503603EAEB6C9EE198CCBDCE2505E426C0A447726599664D4490D3273F5D882B60C273D726113E3A8B"
       "A1FDDFBE5D1BF7EB887C7A72A7A5C30E2AFC2AA6298395AC7C2C41FCCFAE3D1EBA1A0B5D747740BB7A50C2F235"
       "A78C0370A7D54F5DF5A5AD5A54369ED6713C4A6FAF1A33A934B6FF4B879BCF31F000B2CA186E0CF9ADCDD54DB5"
       "912A768C421620F3E33559561BDEB4CEFC2BCAF362",
       "", "983b2b52e0b563d3127abe082995d6281e1647f921221cefc0fa65dc6e55de42"},
  };
  for (const Case& c : cases) {
    const KeyPair kp = keyGen(unhex(c.seed));
    const Bytes msg = unhex(c.msg), ctx = unhex(c.ctx), rnd = *c.rnd ? unhex(c.rnd) : Bytes(32, 0);
    SigArray sig{};
    ASSERT_TRUE(sign(kp.sk, msg, ctx, fixed<32>(rnd), sig));
    EXPECT_EQ(sha3(sig), c.sigSha3) << c.seed;
    EXPECT_TRUE(verify(kp.pk, msg, ctx, sig));
  }
}

// Refusals (long context, out-of-range key), the M' framing and the checks
// on the hint encoding, on a signature made here.
TEST(MlDsa65, ContextAndEncodingChecks) {
  const KeyPair kp = keyGen(Bytes(32, 7));
  const Bytes msg = unhex("0102030405");
  const Bytes ctx(255, 0xcc), longCtx(256, 0xcc);
  SigArray sig{};
  ASSERT_TRUE(sign(kp.sk, msg, ctx, kZeroRnd, sig));
  EXPECT_TRUE(verify(kp.pk, msg, ctx, sig));
  EXPECT_FALSE(verify(kp.pk, msg, Bytes(255, 0xcd), sig));
  EXPECT_FALSE(verify(kp.pk, msg, {}, sig));
  EXPECT_FALSE(verify(kp.pk, msg, longCtx, sig));
  EXPECT_FALSE(sign(kp.sk, msg, longCtx, kZeroRnd, sig));
  SkArray badKey = kp.sk;
  badKey[32 + 32 + 64] = 0x09;  // the first s1 coefficient becomes 4 - 9 = -5
  EXPECT_FALSE(sign(badKey, msg, ctx, kZeroRnd, sig));

  // Pure signing is Sign_internal over 0 || |ctx| || ctx || M.
  ASSERT_TRUE(sign(kp.sk, msg, ctx, kZeroRnd, sig));
  Bytes framed{0, 255};
  append(framed, ctx);
  append(framed, msg);
  EXPECT_TRUE(verifyInternal(kp.pk, framed, sig));
  SigArray internal{};
  signInternal(kp.sk, framed, kZeroRnd, internal);
  EXPECT_EQ(internal, sig);

  // The hint section is the last omega + k = 61 bytes: 55 indices, then 6 limits.
  const std::size_t hints = kSignatureSize - 61;
  const unsigned used = sig[kSignatureSize - 1];
  ASSERT_LT(used, 55u);
  auto mutated = [&](auto change) {
    SigArray s = sig;
    change(s);
    return verify(kp.pk, msg, ctx, s);
  };
  EXPECT_FALSE(mutated([&](SigArray& s) { s[hints + 54] = 1; }));       // nonzero padding
  EXPECT_FALSE(mutated([&](SigArray& s) { s[kSignatureSize - 1] = 56; }));  // limit past omega
  EXPECT_FALSE(mutated([&](SigArray& s) { s[0] ^= 1; }));                // c~
  EXPECT_FALSE(mutated([&](SigArray& s) { s[1000] ^= 0x10; }));          // z
}

// CCTV accumulated test: seeds from one SHAKE128, each public key and the
// deterministic signature of an empty message written to another.
std::string accumulated(int iterations) {
  Keccak seeds = Keccak::shake128(), acc = Keccak::shake128();
  for (int i = 0; i < iterations; ++i) {
    std::array<uint8_t, 32> seed{};
    seeds.squeeze(seed);
    const KeyPair kp = keyGen(seed);
    acc.absorb(kp.pk);
    SigArray sig{};
    EXPECT_TRUE(sign(kp.sk, {}, {}, kZeroRnd, sig));
    acc.absorb(sig);
    EXPECT_TRUE(verify(kp.pk, {}, {}, sig)) << "iteration " << i;
  }
  std::array<uint8_t, 32> out{};
  acc.squeeze(out);
  return hex(out);
}

TEST(MlDsa65, Accumulated100) {
  EXPECT_EQ(accumulated(100), "8358a1843220194417cadbc2651295cd8fc65125b5a5c1a239a16dc8b57ca199");
}

// About ten seconds; run with --gtest_also_run_disabled_tests.
TEST(MlDsa65, DISABLED_Accumulated10000) {
  EXPECT_EQ(accumulated(10000), "5ff5e196f0b830c3b10a9eb5358e7c98a3a20136cb677f3ae3b90175c3ace329");
}

// ------------------------------------------------------------------ ACVP

TEST(MlDsa65Acvp, KeyGen) {
  CV_LOAD_SHARED_OR_SKIP(doc, "testdata/crypto/acvp/ML-DSA-65-keyGen.json");
  test::forEachVector(doc, "cases", "acvp/ML-DSA-65-keyGen.json", [](const boost::json::object& c) {
    const KeyPair kp = keyGen(hexField(c, "seed"));
    EXPECT_EQ(hex(kp.pk), hex(hexField(c, "pk")));
    EXPECT_EQ(hex(kp.sk), hex(hexField(c, "sk")));
  });
}

// One sigGen case: the external (pure, with context), internal (M') or
// external-mu interface, deterministic or hedged.
SigArray acvpSign(const boost::json::object& c, ByteView sk) {
  const Bytes rnd = flag(c, "deterministic") ? Bytes(32, 0) : hexField(c, "rnd");
  SigArray sig{};
  if (str(c, "signatureInterface") == "external") {
    EXPECT_TRUE(sign(fixed<kSecretKeySize>(sk), hexField(c, "message"), hexField(c, "context"),
                     fixed<32>(rnd), sig));
  } else if (flag(c, "externalMu")) {
    signMu(fixed<kSecretKeySize>(sk), fixed<64>(hexField(c, "mu")), fixed<32>(rnd), sig);
  } else {
    signInternal(fixed<kSecretKeySize>(sk), hexField(c, "message"), fixed<32>(rnd), sig);
  }
  return sig;
}

TEST(MlDsa65Acvp, SigGen) {
  for (const char* file : {"acvp/ML-DSA-65-sigGen.json", "acvp/ML-DSA-65-sigGen-tr1-seed.json"}) {
    CV_LOAD_SHARED_OR_SKIP(doc, std::string("testdata/crypto/") + file);
    test::forEachVector(doc, "cases", file, [](const boost::json::object& c) {
      const Bytes sk = c.contains("seed") ? [&] { const KeyPair kp = keyGen(hexField(c, "seed")); return Bytes(kp.sk.begin(), kp.sk.end()); }()
                                          : hexField(c, "sk");
      EXPECT_EQ(hex(acvpSign(c, sk)), hex(hexField(c, "signature")));
    });
  }
}

TEST(MlDsa65Acvp, SigVer) {
  CV_LOAD_SHARED_OR_SKIP(doc, "testdata/crypto/acvp/ML-DSA-65-sigVer.json");
  test::forEachVector(doc, "cases", "acvp/ML-DSA-65-sigVer.json", [](const boost::json::object& c) {
    const Bytes pk = hexField(c, "pk"), sig = hexField(c, "signature");
    // Each interface, one-shot and through a prepared key.
    bool ok = false, preparedOk = false;
    if (pk.size() == kPublicKeySize && sig.size() == kSignatureSize) {
      const auto pkv = fixed<kPublicKeySize>(pk);
      const auto sigv = fixed<kSignatureSize>(sig);
      const PreparedPublicKey prepared(pkv);
      if (str(c, "signatureInterface") == "external") {
        ok = verify(pkv, hexField(c, "message"), hexField(c, "context"), sigv);
        preparedOk = prepared.verify(hexField(c, "message"), hexField(c, "context"), sigv);
      } else if (flag(c, "externalMu")) {
        ok = verifyMu(pkv, fixed<64>(hexField(c, "mu")), sigv);
        preparedOk = prepared.verifyMu(fixed<64>(hexField(c, "mu")), sigv);
      } else {
        ok = verifyInternal(pkv, hexField(c, "message"), sigv);
        preparedOk = prepared.verifyInternal(hexField(c, "message"), sigv);
      }
    }
    EXPECT_EQ(ok, flag(c, "testPassed")) << str(c, "reason");
    EXPECT_EQ(preparedOk, flag(c, "testPassed")) << "prepared, " << str(c, "reason");
  });
}

// ------------------------------------------------------------------ Wycheproof

std::optional<Bytes> optionalHex(const boost::json::object& t, std::string_view key) {
  if (!t.contains(key)) return std::nullopt;
  return hexField(t, key);
}

// Both signing files: the seed file derives the key (and checks the public
// key), the other gives the expanded key. Invalid cases must be refused.
TEST(MlDsa65Wycheproof, Sign) {
  for (const char* file : {"mldsa_65_sign_seed_test.json", "mldsa_65_sign_noseed_test.json"}) {
    CV_LOAD_SHARED_OR_SKIP(doc, std::string("testdata/crypto/wycheproof/") + file);
    std::size_t n = 0;
    for (const auto& gv : doc.at("testGroups").as_array()) {
      const auto& g = gv.as_object();
      Bytes sk;
      if (g.contains("privateSeed")) {
        const Bytes seed = hexField(g, "privateSeed");
        if (seed.size() == kSeedSize) {
          const KeyPair kp = keyGen(seed);
          EXPECT_EQ(hex(kp.pk), str(g, "publicKey")) << file;
          sk.assign(kp.sk.begin(), kp.sk.end());
        }
      } else {
        sk = hexField(g, "privateKey");
      }
      for (const auto& tv : g.at("tests").as_array()) {
        const auto& t = tv.as_object();
        const Bytes rnd = optionalHex(t, "rnd").value_or(Bytes(32, 0));
        const auto sig = signChecked(sk, optionalHex(t, "msg"), hexField(t, "ctx"), hexField(t, "mu"), rnd);
        if (str(t, "result") == "valid") {
          ASSERT_TRUE(sig) << file << " tcId " << t.at("tcId");
          EXPECT_EQ(hex(*sig), str(t, "sig")) << file << " tcId " << t.at("tcId");
        } else {
          EXPECT_FALSE(sig) << file << " tcId " << t.at("tcId") << " " << str(t, "comment");
        }
        ++n;
      }
    }
    test::reportVectors(file, n);
  }
}

TEST(MlDsa65Wycheproof, Verify) {
  CV_LOAD_SHARED_OR_SKIP(doc, "testdata/crypto/wycheproof/mldsa_65_verify_test.json");
  std::size_t n = 0;
  for (const auto& gv : doc.at("testGroups").as_array()) {
    const auto& g = gv.as_object();
    const Bytes pk = hexField(g, "publicKey");
    // One prepared key for the whole group, reused for each of its signatures.
    std::optional<PreparedPublicKey> prepared;
    if (pk.size() == kPublicKeySize) prepared.emplace(fixed<kPublicKeySize>(pk));
    for (const auto& tv : g.at("tests").as_array()) {
      const auto& t = tv.as_object();
      const Bytes msg = hexField(t, "msg"), ctx = hexField(t, "ctx"), sig = hexField(t, "sig");
      const bool want = str(t, "result") == "valid";
      EXPECT_EQ(verifyChecked(pk, msg, ctx, sig), want) << "tcId " << t.at("tcId") << " " << str(t, "comment");
      const bool preparedOk = prepared && sig.size() == kSignatureSize && prepared->verify(msg, ctx, fixed<kSignatureSize>(sig));
      EXPECT_EQ(preparedOk, want) << "prepared, tcId " << t.at("tcId") << " " << str(t, "comment");
      ++n;
    }
  }
  test::reportVectors("mldsa_65_verify_test.json", n);
}

}  // namespace
}  // namespace cv::crypto::mldsa65
