// The JOSE piece on its own: base64url, compact JWS parsing, key sets and
// verification with keys made here by OpenSSL.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/rsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <boost/json.hpp>

#include "jose/jose.h"

namespace cv::jose {
namespace {

namespace bj = boost::json;

std::string b64(std::string_view s) { return base64urlEncode(s); }

// Decoding accepts one spelling for each byte string. "Zg" is 011001 100000: eight bits give 'f'
// and the four left over are zero. "Zh" ends in 100001, so its leftover bits are 0001 and it is
// refused instead of reading as a second spelling of 'f'. Padding, spaces and the '+' and '/' of
// the ordinary alphabet are refused too.
TEST(Base64url, StrictUnpadded) {
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"", ""},           {"Zg", "f"},          {"Zm8", "fo"},      {"Zm9v", "foo"},
      {"-_8", "\xfb\xff"}, {"Zg==", std::nullopt}, {"Z", std::nullopt}, {"Zh", std::nullopt},  // trailing bits
      {"Zm 9v", std::nullopt}, {"Zm+v", std::nullopt}, {"Zm/v", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(base64urlDecode(text), want);
    // Text that decodes must also encode back to itself, which ties the two directions together.
    if (want) {
      EXPECT_EQ(b64(*want), text);
    }
  }
}

TEST(ParseCompact, AllowListAndForm) {
  const std::string payload = b64(R"({"iss":"https://i.example"})");
  const std::string sig = b64("signature");
  // The header is passed as raw text, not as a JSON object, so that cases can also supply a header
  // that is an array or no JSON at all.
  auto token = [&](std::string_view header) { return b64(header) + "." + payload + "." + sig; };
  for (const std::string_view alg : {"RS256", "ES256", "EdDSA"}) {
    auto jws = parseCompact(token(std::string(R"({"alg":")") + std::string(alg) + R"(","kid":"k1","typ":"JWT"})"));
    ASSERT_TRUE(jws) << alg;
    EXPECT_EQ(algName(jws->alg), alg);
    EXPECT_EQ(jws->kid, "k1");
    EXPECT_EQ(jws->payload, R"({"iss":"https://i.example"})");
    EXPECT_EQ(jws->signature, "signature");
  }
  // The refusals fall into groups: algorithms outside the three accepted (names are
  // case-sensitive), a missing or wrongly typed "alg" or "kid", a "crit" header, headers that are
  // not objects, and then wrong framing: two parts, four parts, an empty signature, a padded
  // header, the JSON serialization and empty text.
  const std::string refused[] = {
      token(R"({"alg":"none"})"),
      token(R"({"alg":"HS256"})"),
      token(R"({"alg":"rs256"})"),
      token(R"({"alg":"PS256"})"),
      token(R"({"kid":"k"})"),
      token(R"({"alg":["RS256"]})"),
      token(R"({"alg":"RS256","kid":7})"),
      token(R"({"alg":"RS256","crit":["b64"],"b64":false})"),
      token(R"(["RS256"])"),
      token("not json"),
      b64(R"({"alg":"RS256"})") + "." + payload,
      b64(R"({"alg":"RS256"})") + "." + payload + "." + sig + "." + sig,
      b64(R"({"alg":"RS256"})") + "." + payload + ".",
      b64(R"({"alg":"RS256"})") + "==." + payload + "." + sig,
      R"({"payload":"e30","signatures":[{"protected":"x","signature":"y"}]})",
      "",
  };
  for (const std::string& t : refused) EXPECT_FALSE(parseCompact(t)) << t;
}

// A private key for signing, with its public half as the JWK that goes into a key set. Copies
// share the one EVP_PKEY, which is freed with the last of them.
struct Pair {
  std::shared_ptr<EVP_PKEY> priv;
  bj::object jwk;
};

// Gives the number as unsigned big-endian bytes. Width 0 means the shortest form, so 65537 becomes
// 01 00 01; any other width pads with zeros on the left, and the number must fit in it.
std::string bnBytes(const BIGNUM* bn, int width = 0) {
  std::string out(width ? width : BN_num_bytes(bn), '\0');
  BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(out.size()));
  return out;
}

Pair rsaPair(int bits) {
  EVP_PKEY* p = EVP_RSA_gen(bits);
  // The pointers must start out null: EVP_PKEY_get_bn_param then allocates the numbers, and they
  // belong to this function, separately from the key.
  BIGNUM *n = nullptr, *e = nullptr;
  EVP_PKEY_get_bn_param(p, OSSL_PKEY_PARAM_RSA_N, &n);
  EVP_PKEY_get_bn_param(p, OSSL_PKEY_PARAM_RSA_E, &e);
  Pair out{std::shared_ptr<EVP_PKEY>(p, EVP_PKEY_free),
           {{"kty", "RSA"}, {"kid", "rsa"}, {"n", b64(bnBytes(n))}, {"e", b64(bnBytes(e))}}};
  BN_free(n);
  BN_free(e);
  return out;
}

Pair edPair() {
  EVP_PKEY* p = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  std::string raw(32, '\0');
  // The length goes in as the buffer's size and comes back as the bytes written; an Ed25519 public
  // key is exactly 32 bytes.
  size_t len = 32;
  EVP_PKEY_get_raw_public_key(p, reinterpret_cast<unsigned char*>(raw.data()), &len);
  return {std::shared_ptr<EVP_PKEY>(p, EVP_PKEY_free), {{"kty", "OKP"}, {"crv", "Ed25519"}, {"kid", "ed"}, {"x", b64(raw)}}};
}

// P-256 coordinates are written at their full 32 bytes. About one in 256 begins with a zero byte,
// and the shortest form would drop it, making the test fail now and then.
Pair ecPair() {
  EVP_PKEY* p = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  BIGNUM *x = nullptr, *y = nullptr;
  EVP_PKEY_get_bn_param(p, OSSL_PKEY_PARAM_EC_PUB_X, &x);
  EVP_PKEY_get_bn_param(p, OSSL_PKEY_PARAM_EC_PUB_Y, &y);
  Pair out{std::shared_ptr<EVP_PKEY>(p, EVP_PKEY_free),
           {{"kty", "EC"}, {"crv", "P-256"}, {"kid", "ec"}, {"x", b64(bnBytes(x, 32))}, {"y", b64(bnBytes(y, 32))}}};
  BN_free(x);
  BN_free(y);
  return out;
}

// A compact JWS over `claims` signed with the private key.
std::string sign(const Pair& key, std::string_view alg, std::string_view kid) {
  // The signature covers the two encoded parts joined by the dot, not the JSON text, so this exact
  // string is both signed and sent.
  const std::string input = b64(std::string(R"({"alg":")") + std::string(alg) + R"(","kid":")" + std::string(kid) +
                                "\"}") +
                            "." + b64(R"({"sub":"x"})");
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 does its own hashing and takes no digest here; naming one makes the init call fail.
  const EVP_MD* md = alg == "EdDSA" ? nullptr : EVP_sha256();
  EVP_DigestSignInit(ctx, nullptr, md, nullptr, key.priv.get());
  size_t len = 0;
  // The first call only asks for the largest possible size. The second signs and sets the real
  // length, which for a DER-encoded ECDSA signature is often shorter, hence the resize afterwards.
  EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size());
  std::string sig(len, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(input.data()), input.size());
  sig.resize(len);
  EVP_MD_CTX_free(ctx);
  if (alg == "ES256") {  // DER to the raw r||s of JWS
    // d2i_ECDSA_SIG moves the pointer it is given past the bytes it read, so it gets a variable of
    // its own.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(sig.data());
    ECDSA_SIG* s = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
    // The numbers r and s still belong to the ECDSA_SIG, so their bytes are copied out before it
    // is freed. Each is padded to 32 bytes, giving the fixed 64 that ES256 needs.
    sig = bnBytes(ECDSA_SIG_get0_r(s), 32) + bnBytes(ECDSA_SIG_get0_s(s), 32);
    ECDSA_SIG_free(s);
  }
  return input + "." + b64(sig);
}

TEST(KeySets, VerifyWithEachKeyType) {
  const Pair rsa = rsaPair(2048), ec = ecPair(), ed = edPair();
  // The order matters: the parsed keys are picked out by position further down.
  bj::array keys{rsa.jwk, ec.jwk, ed.jwk};
  // Kinds this piece does not verify with are skipped.
  keys.push_back(bj::object{{"kty", "oct"}, {"k", "c2VjcmV0"}});
  // "AA" is no usable coordinate, so this entry also shows that the curve is looked at first: an
  // unsupported curve is passed over, while bad coordinates on P-256 refuse the whole set in
  // UnreadableSets.
  keys.push_back(bj::object{{"kty", "EC"}, {"crv", "P-384"}, {"x", "AA"}, {"y", "AA"}});
  // The same RSA key again, readable in every way, so that only its "use" can be the reason for
  // leaving it out.
  bj::object enc = rsa.jwk;
  enc["use"] = "enc";
  keys.push_back(enc);
  std::string why;
  auto set = parseKeySet(bj::serialize(bj::object{{"keys", keys}}), &why);
  ASSERT_TRUE(set) << why;
  // Six entries go in; the "oct", P-384 and encryption keys drop out without failing the set.
  ASSERT_EQ(set->keys.size(), 3u);
  const Key& rsaKey = set->keys[0];
  const Key& ecKey = set->keys[1];
  const Key& edKey = set->keys[2];

  const auto rs = parseCompact(sign(rsa, "RS256", "rsa"));
  const auto es = parseCompact(sign(ec, "ES256", "ec"));
  const auto eddsa = parseCompact(sign(ed, "EdDSA", "ed"));
  ASSERT_TRUE(rs && es && eddsa);
  EXPECT_TRUE(verify(*rs, rsaKey));
  EXPECT_TRUE(verify(*es, ecKey));
  EXPECT_TRUE(verify(*eddsa, edKey));
  // A key that does not fit the algorithm never verifies.
  EXPECT_FALSE(verify(*rs, ecKey));
  EXPECT_FALSE(verify(*es, edKey));
  EXPECT_FALSE(verify(*eddsa, rsaKey));
  // Nor one whose own "alg" names another algorithm.
  Key pinned = rsaKey;
  pinned.alg = "PS256";
  EXPECT_FALSE(verify(*rs, pinned));
  // A changed signing input does not verify.
  JWS changed = *eddsa;
  // Flipping the lowest bit of the last character leaves the signature and the length of the input
  // as they were.
  changed.signingInput.back() ^= 1;
  EXPECT_FALSE(verify(changed, edKey));
  // An ES256 signature of the wrong length is refused.
  JWS shortSig = *es;
  shortSig.signature.pop_back();
  EXPECT_FALSE(verify(shortSig, ecKey));

  // RSA below 2048 bits is not used.
  const Pair weak = rsaPair(1024);
  // A short RSA key does not make the set unreadable. It is parsed and kept, and the refusal comes
  // from verify, even though the signature was made with the matching key.
  auto weakSet = parseKeySet(bj::serialize(bj::object{{"keys", bj::array{weak.jwk}}}));
  ASSERT_TRUE(weakSet);
  EXPECT_FALSE(verify(*parseCompact(sign(weak, "RS256", "rsa")), weakSet->keys[0]));
}

// A key of a supported kind that cannot be read refuses the whole set with a reason, unlike the
// unsupported kinds above, which are skipped.
TEST(KeySets, UnreadableSets) {
  const Pair ec = ecPair();
  bj::object offCurve = ec.jwk;
  // Thirty-two bytes is the right length, so this case gets past a length check and depends on the
  // point being tested against the curve.
  offCurve["y"] = b64(std::string(32, '\x01'));
  bj::object shortX = ec.jwk;
  shortX["x"] = b64("short");
  const std::string cases[] = {
      "[]",
      "{}",
      R"({"keys":{}})",
      R"({"keys":[7]})",
      R"({"keys":[{"kty":"RSA","n":"AQAB"}]})",
      R"({"keys":[{"kty":"RSA","n":"AQAB","e":"AQAB=="}]})",
      R"({"keys":[{"kty":"OKP","crv":"Ed25519","x":"AAAA"}]})",
      R"({"keys":[{"kty":7}]})",
      bj::serialize(bj::object{{"keys", bj::array{offCurve}}}),
      bj::serialize(bj::object{{"keys", bj::array{shortX}}}),
      "not json",
  };
  for (const std::string& text : cases) {
    // Declared anew for each case, so a reason left by an earlier one cannot satisfy the check
    // below.
    std::string why;
    EXPECT_FALSE(parseKeySet(text, &why)) << text;
    EXPECT_FALSE(why.empty()) << text;
  }
  // An empty list is a readable set with no keys, whereas "{}" with no list at all is refused
  // above.
  auto empty = parseKeySet(R"({"keys":[]})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->keys.empty());
}

}  // namespace
}  // namespace cv::jose
