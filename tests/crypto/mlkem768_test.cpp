// ML-KEM-768 against the NIST ACVP, Wycheproof and CCTV vectors and the
// accumulated final-FIPS-203 test; a few vectors written in here check the
// core when the shared folder is absent.
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>

#include "crypto/keccak.h"
#include "crypto/mlkem768.h"
#include "support/testdata.h"
#include "support/cases.h"

namespace cv::crypto::mlkem768 {
namespace {

using test::hex;
using test::hexField;
using test::str;

using EkArray = std::array<uint8_t, kEncapsulationKeySize>;
using DkArray = std::array<uint8_t, kDecapsulationKeySize>;
using CtArray = std::array<uint8_t, kCiphertextSize>;
using KeyArray = std::array<uint8_t, kSharedSecretSize>;

// Turns a run-time length into a compile-time one, throwing on a mismatch, where building the span
// directly would be undefined behaviour. The span only views the caller's memory, so a temporary
// passed in must outlive the call that uses the result.
template <std::size_t N>
std::span<const uint8_t, N> fixed(ByteView b) {
  if (b.size() != N) throw std::invalid_argument("wrong length");
  return std::span<const uint8_t, N>(b.data(), N);
}

struct KeyPair {
  EkArray ek{};
  DkArray dk{};
};

// Takes both random inputs from the caller, which makes the key pair reproducible. A d or z that
// isn't 32 bytes throws.
KeyPair keyGen(ByteView d, ByteView z) {
  KeyPair kp;
  keyGenInternal(fixed<32>(d), fixed<32>(z), kp.ek, kp.dk);
  return kp;
}

// The seed is d || z. It must hold at least 64 bytes, since first() and subspan() don't check
// that.
KeyPair keyGenFromSeed(ByteView seed) { return keyGen(seed.first(32), seed.subspan(32, 32)); }

// Wrong lengths throw, but a damaged ciphertext of the right length still returns a key, the
// implicit-rejection one. No validity check is made on dk here.
KeyArray decapsulate(ByteView dk, ByteView c) {
  KeyArray k{};
  decaps(fixed<kDecapsulationKeySize>(dk), fixed<kCiphertextSize>(c), k);
  return k;
}

// What a caller holding variable-length input does at the boundary: check
// lengths (and the FIPS 203 input checks) before calling, and refuse
// otherwise. nullopt is a rejection.
std::optional<KeyArray> decapsSeedChecked(ByteView seed, ByteView c) {
  if (seed.size() != 64 || c.size() != kCiphertextSize) return std::nullopt;
  // The key is expanded here from the seed, so it needs no validity check, unlike the one handed
  // to decapsChecked.
  const KeyPair kp = keyGenFromSeed(seed);
  return decapsulate(kp.dk, c);
}

std::optional<KeyArray> decapsChecked(ByteView dk, ByteView c) {
  if (dk.size() != kDecapsulationKeySize || c.size() != kCiphertextSize) return std::nullopt;
  // Lengths come first because fixed() would throw on a bad one, and a rejection has to be
  // nullopt.
  if (!decapsulationKeyValid(fixed<kDecapsulationKeySize>(dk))) return std::nullopt;
  return decapsulate(dk, c);
}

struct Encapsulation {
  CtArray c{};
  KeyArray k{};
};

// Uses encapsInternal with a given m, so that c and K can be compared with the vectors; encaps()
// draws its own randomness.
std::optional<Encapsulation> encapsChecked(ByteView ek, ByteView m) {
  if (ek.size() != kEncapsulationKeySize || m.size() != 32) return std::nullopt;
  if (!encapsulationKeyValid(fixed<kEncapsulationKeySize>(ek))) return std::nullopt;
  Encapsulation e;
  // The shared secret is passed before the ciphertext, the reverse of their order in the struct.
  encapsInternal(fixed<kEncapsulationKeySize>(ek), fixed<32>(m), e.k, e.c);
  return e;
}

// Lower-case hex of a field, so upper-case ACVP hex compares with hex().
std::string hexOf(const boost::json::object& o, std::string_view key) { return hex(hexField(o, key)); }

std::string sha3Hex(ByteView b) {
  std::array<uint8_t, 32> h{};
  sha3_256(b, h);
  return hex(h);
}

// ---------------------------------------------------------------------------
// Written-in vectors: Wycheproof keygen_seed tcId 1 and encaps tcId 14 (the
// "round 3 seeds 0" key), with ek, dk and c given by their SHA3-256.

TEST(MlKem768, WrittenInVector) {
  // The first line is d and the second is z.
  const Bytes seed = test::unhex(
      "7c9935a0b07694aa0c6d10e4db6b1add2fd81a25ccb148032dcd739936737f2d"
      "8626ed79d451140800e03b59b956f8210e556067407d13dc90fa9e8b872bfb8f");
  const Bytes m = test::unhex("147c03f7a5bebba406c8fae1874d7f13c80efe79a3a9a874cc09fe76f6997615");
  const std::string k = "e7184a0975ee3470878d2d159ec83129c8aec253d4ee17b4810311d198cd0368";

  const KeyPair kp = keyGenFromSeed(seed);
  EXPECT_EQ(sha3Hex(kp.ek), "f57262661358cde8d3ebf990e5fd1d5b896c992ccfaadb5256b68bbf5943b132");
  EXPECT_EQ(sha3Hex(kp.dk), "7deef44965b03d76de543ad6ef9e74a2772fa5a9fa0e761120dac767cf0152ef");
  EXPECT_TRUE(encapsulationKeyValid(kp.ek));
  EXPECT_TRUE(decapsulationKeyValid(kp.dk));

  const auto e = encapsChecked(kp.ek, m);
  ASSERT_TRUE(e);
  EXPECT_EQ(sha3Hex(e->c), "6e777e2cf8054659136a971d9e70252f301226930c19c470ee0688163a63c15b");
  EXPECT_EQ(hex(e->k), k);
  EXPECT_EQ(hex(decapsulate(kp.dk, e->c)), k);

  // A changed bit in c1 or in c2 gives the implicit-rejection key J(z || c).
  for (std::size_t at : {std::size_t{100}, kCiphertextSize - 1}) {
    // Byte 100 lies in c1 (bytes 0 to 959) and byte 1087 is the last of c2 (960 to 1087), so both
    // parts of the re-encryption comparison are exercised.
    CtArray bad = e->c;
    bad[at] ^= 0x80;
    // z is the second half of the seed. J is SHAKE256 over z || c, and the size of kBar sets its
    // output to 32 bytes.
    Bytes zc(seed.begin() + 32, seed.end());
    append(zc, bad);
    KeyArray kBar{};
    shake256(zc, kBar);
    EXPECT_EQ(hex(decapsulate(kp.dk, bad)), hex(kBar)) << "changed byte " << at;
  }
}

TEST(MlKem768, FreshRandomnessRoundTrip) {
  std::array<uint8_t, 32> d{}, z{};
  d[0] = 1;
  z[0] = 2;
  // The key pair is fixed; the randomness that changes on each pass is what encaps() draws.
  const KeyPair kp = keyGen(d, z);
  for (int i = 0; i < 3; ++i) {
    CtArray c{};
    KeyArray k{};
    ASSERT_TRUE(encaps(kp.ek, k, c));
    EXPECT_EQ(hex(decapsulate(kp.dk, c)), hex(k));
  }
}

TEST(MlKem768, KeyChecksAtTheEdges) {
  std::array<uint8_t, 32> d{}, z{};
  const KeyPair kp = keyGen(d, z);

  // A 12-bit coefficient of value v at the first or last position of t.
  struct Case {
    // Index over the three polynomials of t, 3 * 256 = 768 coefficients, so 767 is the last. The
    // modulus is 3329, which makes 3328 the largest valid value.
    std::size_t coefficient;
    unsigned value;
    bool valid;
  };
  const Case cases[] = {{0, 3328, true}, {0, 3329, false}, {0, 4095, false},
                        {767, 3328, true}, {767, 3329, false}, {766, 3329, false}};
  for (const auto& c : cases) {
    EkArray ek = kp.ek;
    // Two coefficients share three bytes. Coefficients 766 and 767 both start at 383 * 3 = 1149,
    // the last group of the 1,152 bytes of t.
    const std::size_t byte = c.coefficient / 2 * 3;
    if (c.coefficient % 2 == 0) {
      // An even coefficient has its low 8 bits in the first byte and its high 4 in the low half of
      // the second: 3329 = 0xd01 is stored as 0x01, then 0xd. The masks leave the neighbouring
      // coefficient alone, so only the value under test can fail the check.
      ek[byte] = static_cast<uint8_t>(c.value);
      ek[byte + 1] = static_cast<uint8_t>((ek[byte + 1] & 0xf0) | (c.value >> 8));
    } else {
      // An odd coefficient starts in the high half of the second byte: 3329 puts 0x1 there and
      // 0xd0 in the third.
      ek[byte + 1] = static_cast<uint8_t>((ek[byte + 1] & 0x0f) | ((c.value & 0x0f) << 4));
      ek[byte + 2] = static_cast<uint8_t>(c.value >> 4);
    }
    EXPECT_EQ(encapsulationKeyValid(ek), c.valid) << c.coefficient << " = " << c.value;
    CtArray ct{};
    KeyArray k{};
    // encaps() must make the same check itself and return false, so a caller who skips
    // encapsulationKeyValid is still refused.
    EXPECT_EQ(encaps(ek, k, ct), c.valid) << c.coefficient << " = " << c.value;
  }

  // The hash check covers the embedded ek and the stored hash, not s or z.
  for (std::size_t at : {std::size_t{1152}, std::size_t{2335}, std::size_t{2336}, std::size_t{2367}}) {
    // The decapsulation key is s (bytes 0 to 1151), ek (1152 to 2335), the hash of ek (2336 to
    // 2367) and z (2368 to 2399). The four offsets are the first and last bytes of the two middle
    // parts.
    DkArray dk = kp.dk;
    dk[at] ^= 1;
    EXPECT_FALSE(decapsulationKeyValid(dk)) << "changed byte " << at;
  }
  for (std::size_t at : {std::size_t{0}, std::size_t{2368}}) {
    DkArray dk = kp.dk;
    dk[at] ^= 1;
    EXPECT_TRUE(decapsulationKeyValid(dk)) << "changed byte " << at;
  }
}

// ---------------------------------------------------------------------------
// NIST ACVP

TEST(MlKem768, AcvpKeyGen) {
  CV_LOAD_SHARED_OR_SKIP(doc, "testdata/crypto/acvp/ML-KEM-768-keyGen.json");
  test::forEachVector(doc, "cases", "acvp/ML-KEM-768-keyGen.json", [](const boost::json::object& v) {
    // Both sides go through hex(), so the letter case used in the file doesn't matter.
    const KeyPair kp = keyGen(hexField(v, "d"), hexField(v, "z"));
    EXPECT_EQ(hex(kp.ek), hexOf(v, "ek"));
    EXPECT_EQ(hex(kp.dk), hexOf(v, "dk"));
  });
}

TEST(MlKem768, AcvpEncapDecap) {
  CV_LOAD_SHARED_OR_SKIP(doc, "testdata/crypto/acvp/ML-KEM-768-encapDecap.json");
  test::forEachVector(doc, "cases", "acvp/ML-KEM-768-encapDecap.json", [](const boost::json::object& v) {
    const std::string function = str(v, "function");
    // Adds the function name to failure messages, as the vectors for all four functions share this
    // lambda.
    SCOPED_TRACE(function);
    if (function == "encapsulation") {
      const auto e = encapsChecked(hexField(v, "ek"), hexField(v, "m"));
      // ASSERT returns from the lambda only, so a failure ends this vector and not the whole run.
      ASSERT_TRUE(e);
      EXPECT_EQ(hex(e->c), hexOf(v, "c"));
      EXPECT_EQ(hex(e->k), hexOf(v, "k"));
    } else if (function == "decapsulation") {
      // Goes to decaps without the key check, which has vectors of its own below.
      EXPECT_EQ(hex(decapsulate(hexField(v, "dk"), hexField(v, "c"))), hexOf(v, "k"));
    } else if (function == "decapsulationKeyCheck") {
      // The decoded bytes are a temporary that lives to the end of this full expression. Storing
      // the span from fixed() in a variable first would leave it dangling.
      EXPECT_EQ(decapsulationKeyValid(fixed<kDecapsulationKeySize>(hexField(v, "dk"))),
                v.at("testPassed").as_bool());
    } else if (function == "encapsulationKeyCheck") {
      EXPECT_EQ(encapsulationKeyValid(fixed<kEncapsulationKeySize>(hexField(v, "ek"))),
                v.at("testPassed").as_bool());
    } else {
      // A vector of an unexpected kind must fail, or it would be counted without having been
      // tested.
      ADD_FAILURE() << "unknown function";
    }
  });
}

TEST(MlKem768, AcvpDecapsFromSeed) {
  CV_LOAD_SHARED_OR_SKIP(doc, "testdata/crypto/acvp/ML-KEM-768-encapDecap-tr1-seed.json");
  test::forEachVector(doc, "cases", "acvp/ML-KEM-768-encapDecap-tr1-seed.json", [](const boost::json::object& v) {
    // The private key is derived from d and z, so this covers key generation and decapsulation
    // together.
    const KeyPair kp = keyGen(hexField(v, "d"), hexField(v, "z"));
    EXPECT_EQ(hex(decapsulate(kp.dk, hexField(v, "c"))), hexOf(v, "k"));
  });
}

// ---------------------------------------------------------------------------
// Wycheproof. Every file has the same frame; the check per test differs.

using WycheproofCheck = void (*)(const boost::json::object& t, bool valid);

struct WycheproofFile {
  // Names the file to load, and also supplies the test's name suffix and its printed form.
  const char* name;
  WycheproofCheck check;
};

void checkSeedDecaps(const boost::json::object& t, bool valid) {
  const Bytes seed = hexField(t, "seed");
  const auto k = decapsSeedChecked(seed, hexField(t, "c"));
  // Refusing an invalid case is the whole check: there is then no key to look at, hence the return
  // before *k is read.
  ASSERT_EQ(k.has_value(), valid);
  if (!valid) return;
  // Compared as text without normalising, so this relies on the file using lower-case hex. The
  // same holds for the three checks that follow.
  EXPECT_EQ(hex(keyGenFromSeed(seed).ek), str(t, "ek"));
  EXPECT_EQ(hex(*k), str(t, "K"));
}

void checkEncaps(const boost::json::object& t, bool valid) {
  const auto e = encapsChecked(hexField(t, "ek"), hexField(t, "m"));
  ASSERT_EQ(e.has_value(), valid);
  if (!valid) return;
  EXPECT_EQ(hex(e->c), str(t, "c"));
  EXPECT_EQ(hex(e->k), str(t, "K"));
}

void checkKeyGenSeed(const boost::json::object& t, bool valid) {
  // Key generation has no way to refuse a seed, so a case marked invalid couldn't be judged here
  // and fails the test.
  ASSERT_TRUE(valid);
  const KeyPair kp = keyGenFromSeed(hexField(t, "seed"));
  EXPECT_EQ(hex(kp.ek), str(t, "ek"));
  EXPECT_EQ(hex(kp.dk), str(t, "dk"));
}

void checkExpandedDecaps(const boost::json::object& t, bool valid) {
  // An invalid case may be refused for a wrong length or for a key that fails its hash check.
  const auto k = decapsChecked(hexField(t, "dk"), hexField(t, "c"));
  ASSERT_EQ(k.has_value(), valid);
  if (!valid) return;
  EXPECT_EQ(hex(*k), str(t, "K"));
}

const WycheproofFile kWycheproof[] = {
    {"mlkem_768_test.json", checkSeedDecaps},
    {"mlkem_768_encaps_test.json", checkEncaps},
    {"mlkem_768_keygen_seed_test.json", checkKeyGenSeed},
    {"mlkem_768_semi_expanded_decaps_test.json", checkExpandedDecaps},
};

// GoogleTest finds this through the argument's namespace. Without it the parameter would be
// printed as raw bytes, including pointer values that can change from run to run.
void PrintTo(const WycheproofFile& f, std::ostream* os) { *os << f.name; }

class MlKem768Wycheproof : public ::testing::TestWithParam<WycheproofFile> {};

TEST_P(MlKem768Wycheproof, File) {
  const WycheproofFile& file = GetParam();
  CV_LOAD_SHARED_OR_SKIP(doc, std::string("testdata/crypto/wycheproof/") + file.name);
  test::forEachWycheproofTest(doc, std::string("wycheproof/") + file.name,
                              [&](const boost::json::object&, const boost::json::object& t) {
                                const std::string result = str(t, "result");
                                // These files may hold only the two plain results. An "acceptable"
                                // case would otherwise be treated as invalid by the comparison
                                // below.
                                ASSERT_TRUE(result == "valid" || result == "invalid") << result;
                                file.check(t, result == "valid");
                              });
}

INSTANTIATE_TEST_SUITE_P(Files, MlKem768Wycheproof, ::testing::ValuesIn(kWycheproof),
                         [](const auto& info) {  // mlkem_768_encaps_test.json -> Mlkem768EncapsTest
                           // GoogleTest wants unique parameter names, so underscores are dropped
                           // and the next character is capitalised, stopping at the dot. toupper
                           // leaves a digit as it is, so in "_768" the 7 uses up the capital.
                           std::string out;
                           bool upper = true;
                           for (const char* p = info.param.name; *p && *p != '.'; ++p) {
                             if (*p == '_') {
                               upper = true;
                               continue;
                             }
                             out += upper ? static_cast<char>(std::toupper(*p)) : *p;
                             upper = false;
                           }
                           return out;
                         });

// ---------------------------------------------------------------------------
// CCTV. These files were made for the ipd key generation, so only their
// Encaps and Decaps halves apply: Encaps(ek, m) = (K, c) where the file has
// ek and m, and Decaps(dk, c) = K.

std::map<std::string, Bytes> parseNameValueLines(const std::string& text) {
  std::map<std::string, Bytes> fields;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find(" = ");
    // Lines without the separator are passed over. The value starts three characters after the
    // match, past " = ".
    if (eq == std::string::npos) continue;
    const std::string name = line.substr(0, eq), value = line.substr(eq + 3);
    // The name is tested before decoding, so values of other fields, which needn't be hex, never
    // reach unhex.
    if (name == "ek" || name == "dk" || name == "m" || name == "c" || name == "K")
      fields.emplace(name, test::unhex(value));  // the first occurrence wins
  }
  return fields;
}

TEST(MlKem768, CctvEncapsDecaps) {
  const char* files[] = {"strcmp-ML-KEM-768.txt", "unluckysample-ML-KEM-768.txt", "intermediate-ML-KEM-768.txt"};
  for (const char* name : files) {
    SCOPED_TRACE(name);
    const auto text = test::readShared(std::string("testdata/crypto/cctv/ML-KEM/") + name);
    if (!text) {
      // The skip returns from the test, so the first absent file also ends the loop for those
      // after it.
      GTEST_SKIP() << "shared test data absent: ../shared/testdata/crypto/cctv/ML-KEM/" << name;
    }
    auto f = parseNameValueLines(*text);
    // Checked with count() because operator[] would insert an empty value for a missing field. ek
    // and m are optional, and without them only decapsulation is tested.
    ASSERT_TRUE(f.count("dk") && f.count("c") && f.count("K"));
    if (f.count("ek") && f.count("m")) {
      const auto e = encapsChecked(f["ek"], f["m"]);
      ASSERT_TRUE(e);
      EXPECT_EQ(hex(e->c), hex(f["c"]));
      EXPECT_EQ(hex(e->k), hex(f["K"]));
    }
    EXPECT_EQ(hex(decapsulate(f["dk"], f["c"])), hex(f["K"]));
    test::reportVectors(std::string("cctv/ML-KEM/") + name, 1);
  }
}

TEST(MlKem768, CctvModulusKeysAreRejected) {
  const auto dir = test::sharedDir();
  const auto path = dir ? *dir / "testdata/crypto/cctv/ML-KEM/modulus-ML-KEM-768.txt.gz" : std::filesystem::path();
  if (!dir || !std::filesystem::exists(path))
    GTEST_SKIP() << "shared test data absent: ../shared/testdata/crypto/cctv/ML-KEM/modulus-ML-KEM-768.txt.gz";
  const std::string command = "gzip -dc '" + path.string() + "'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string text;
  char buf[65536];
  // Reads until end of file before closing; closing the pipe early could stop gzip in the middle
  // of its output.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) text.append(buf, n);
  // pclose returns the command's exit status, so a missing gzip or a corrupt archive fails here
  // and not as a short list of keys.
  ASSERT_EQ(pclose(pipe), 0);

  std::size_t count = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    const Bytes ek = test::unhex(line);
    // The number shown counts non-empty lines, since blank ones are skipped without being counted.
    ASSERT_EQ(ek.size(), kEncapsulationKeySize) << "line " << count + 1;
    EXPECT_FALSE(encapsulationKeyValid(fixed<kEncapsulationKeySize>(ek))) << "line " << count + 1;
    ++count;
  }
  // Guards against a cut-off or empty file, with which the loop above would pass having checked
  // little or nothing.
  EXPECT_EQ(count, 780u);
  test::reportVectors("cctv/ML-KEM/modulus-ML-KEM-768.txt.gz", count);
}

// ---------------------------------------------------------------------------
// Accumulated test for final FIPS 203: SHAKE128("") as the input stream, a
// second SHAKE128 absorbing ek, c, K and the implicit-rejection key of a
// random ciphertext for each of n key pairs.

std::string accumulated(int n) {
  Keccak source = Keccak::shake128();
  Keccak sink = Keccak::shake128();
  for (int i = 0; i < n; ++i) {
    std::array<uint8_t, 64> seed{};
    // Each pass draws 64 bytes of seed, 32 of m and 1,088 of ciphertext, 1,184 in all, from one
    // continuing stream. Changing the order or size of any draw changes the final hash.
    source.squeeze(seed);
    const KeyPair kp = keyGenFromSeed(seed);
    sink.absorb(kp.ek);

    std::array<uint8_t, 32> m{};
    source.squeeze(m);
    Encapsulation e;
    encapsInternal(kp.ek, m, e.k, e.c);
    // The order absorbed is part of the expected value: ek, c, K, then the rejection key.
    sink.absorb(e.c);
    sink.absorb(e.k);
    EXPECT_EQ(hex(decapsulate(kp.dk, e.c)), hex(e.k)) << "iteration " << i;

    CtArray random{};
    // Random bytes are practically never a ciphertext this key would produce, so this
    // decapsulation takes the rejection path, which the round trip above doesn't reach.
    source.squeeze(random);
    sink.absorb(decapsulate(kp.dk, random));
  }
  std::array<uint8_t, 32> out{};
  // Squeezing comes after the loop, as the digest has to cover all n passes.
  sink.squeeze(out);
  return hex(out);
}

TEST(MlKem768, Accumulated100) {
  // A single hash stands for 100 key pairs, so a mismatch doesn't say which pass went wrong unless
  // the round-trip check inside also reports its iteration.
  EXPECT_EQ(accumulated(100), "1114b1b6699ed191734fa339376afa7e285c9e6acf6ff0177d346696ce564415");
}

// About a second in a release build; run with --gtest_also_run_disabled_tests.
TEST(MlKem768, DISABLED_Accumulated10000) {
  EXPECT_EQ(accumulated(10000), "8a518cc63da366322a8e7a818c7a0d63483cb3528d34a4cf42f35d5ad73f22fc");
}

}  // namespace
}  // namespace cv::crypto::mlkem768
