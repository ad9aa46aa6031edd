// The vault's primitives: formats, sizes, labels and the three error texts.
#include <gtest/gtest.h>

#include "crypto/classical.h"
#include "crypto/crypto.h"
#include "support/testdata.h"

namespace cv::crypto {
namespace {

// Success becomes "ok", so a call that should have failed shows up as an ordinary text mismatch
// and error() is not touched on a good result.
std::string errorText(const auto& result) { return result ? "ok" : result.error().message; }

const std::string kDecrypt(kDecryptionFailed);
const std::string kKey(kMalformedKey);

TEST(Seal, FormatAndRoundTrip) {
  const SecretBytes key = NewKey();
  auto empty = Seal(key, {}, view("label"));
  ASSERT_TRUE(empty);
  // Sealing adds a fixed 41 bytes, the first being the version. An empty value therefore gives 41
  // bytes and the 6-byte "secret" below gives 47.
  EXPECT_EQ(empty->size(), 41u);
  EXPECT_EQ((*empty)[0], 1);
  auto opened = Open(key, *empty, view("label"));
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());

  auto a = Seal(key, view("secret"), view("label"));
  auto b = Seal(key, view("secret"), view("label"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 6u + 41u);
  EXPECT_NE(*a, *b);  // fresh nonce each time
  for (const auto& s : {*a, *b}) {
    auto p = Open(key, s, view("label"));
    ASSERT_TRUE(p);
    EXPECT_EQ(std::string(p->begin(), p->end()), "secret");
  }
}

TEST(Seal, FailuresHaveFixedTexts) {
  const SecretBytes key = NewKey();
  const Bytes sealed = *Seal(key, view("value"), view("label"));
  const Bytes shortKey(31);

  struct Case {
    const char* name;
    // Plain Bytes, so that a case can hold a key of the wrong length.
    Bytes key;
    Bytes sealed;
    std::string label;
    std::string want;
  };
  Bytes version2 = sealed;
  version2[0] = 2;
  // The 40-byte case is one byte below the smallest sealed value. Only the malformed key has its
  // own text; label, version, length and key mismatches share one, so the caller can't tell them
  // apart.
  std::vector<Case> cases = {
      {"other label", Bytes(key.begin(), key.end()), sealed, "labex", kDecrypt},
      {"version 2", Bytes(key.begin(), key.end()), version2, "label", kDecrypt},
      {"40 bytes", Bytes(key.begin(), key.end()), Bytes(sealed.begin(), sealed.begin() + 40), "label", kDecrypt},
      {"31-byte key", shortKey, sealed, "label", kKey},
      {"other key", Bytes(32, 7), sealed, "label", kDecrypt},
  };
  // The value is 5 + 41 = 46 bytes, or 368 bits. A step of 7 is shorter than a byte, so each byte
  // is hit at least once, and the position within the byte shifts by one each time. That makes 53
  // cases.
  for (std::size_t bit = 0; bit < sealed.size() * 8; bit += 7) {  // a flipped bit anywhere
    Bytes flipped = sealed;
    // For example, bit 14 is byte 1 with mask 0x40.
    flipped[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
    cases.push_back({"flipped bit", Bytes(key.begin(), key.end()), flipped, "label", kDecrypt});
  }
  for (const auto& c : cases) EXPECT_EQ(errorText(Open(c.key, c.sealed, view(c.label))), c.want) << c.name;
  // Keys one byte either side of the required 32.
  EXPECT_EQ(errorText(Seal(shortKey, view("x"), view("label"))), kKey);
  EXPECT_EQ(errorText(Seal(Bytes(33), view("x"), view("label"))), kKey);
}

TEST(Wrap, FormatRoundTripAndFailures) {
  auto r = GenerateRecipient();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->seed.size(), 32u);
  EXPECT_EQ(r->publicKey.size(), 1216u);
  // The public key can be recomputed from the seed, so the seed alone is enough to restore a
  // recipient.
  EXPECT_EQ(*RecipientPublic(r->seed), r->publicKey);

  const SecretBytes rootKey = NewKey();
  auto wrapped = WrapTo(r->publicKey, rootKey, view("cindervale/root/v1"));
  ASSERT_TRUE(wrapped);
  // The "no ciphertext" case below cuts at 1,121 bytes, which is the version byte plus 1,120 bytes
  // of encapsulation. The other 48 hold the encrypted 32-byte root key.
  EXPECT_EQ(wrapped->size(), 1169u);
  EXPECT_EQ((*wrapped)[0], 1);
  auto back = Unwrap(r->seed, *wrapped, view("cindervale/root/v1"));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, rootKey);

  const Bytes w = *wrapped;
  auto other = GenerateRecipient();
  Bytes version2 = w;
  version2[0] = 2;
  Bytes damaged = w;
  // Index 1166, inside the ciphertext that starts at 1121.
  damaged[w.size() - 3] ^= 0x40;
  Bytes damagedKem = w;
  // This lands in the ML-KEM part. Its decapsulation reports no error for a changed ciphertext but
  // yields a different key, so the damage surfaces only when the root key fails to decrypt.
  damagedKem[100] ^= 1;
  struct Case {
    const char* name;
    Bytes seed;
    Bytes wrapped;
    const char* label;
    std::string want;
  };
  const Bytes seed(r->seed.begin(), r->seed.end());
  const Case cases[] = {
      {"other label", seed, w, "cindervale/root/v2", kDecrypt},
      {"other seed", Bytes(other->seed.begin(), other->seed.end()), w, "cindervale/root/v1", kDecrypt},
      {"damaged ciphertext", seed, damaged, "cindervale/root/v1", kDecrypt},
      {"damaged encapsulation", seed, damagedKem, "cindervale/root/v1", kDecrypt},
      {"version 2", seed, version2, "cindervale/root/v1", kDecrypt},
      {"short", seed, Bytes(w.begin(), w.begin() + 500), "cindervale/root/v1", kDecrypt},
      {"no ciphertext", seed, Bytes(w.begin(), w.begin() + 1121), "cindervale/root/v1", kDecrypt},
      {"malformed seed", Bytes(31), w, "cindervale/root/v1", kKey},
      // Length and version are checked before the seed.
      {"one byte, malformed seed", Bytes(5), Bytes{1}, "cindervale/root/v1", kDecrypt},
      {"empty, malformed seed", Bytes(5), Bytes{}, "cindervale/root/v1", kDecrypt},
      {"version 2, malformed seed", Bytes(5), version2, "cindervale/root/v1", kDecrypt},
  };
  for (const auto& c : cases) EXPECT_EQ(errorText(Unwrap(c.seed, c.wrapped, view(c.label))), c.want) << c.name;

  Bytes badKey = r->publicKey;
  // The first coefficient takes 12 bits, so these two bytes make it 0xfff = 4095, above the
  // largest allowed value, 3328.
  badKey[0] = 0xff;
  badKey[1] = 0xff;  // a coefficient >= q
  EXPECT_EQ(errorText(WrapTo(badKey, rootKey, view("x"))), kKey);
  EXPECT_EQ(errorText(WrapTo(Bytes(1215), rootKey, view("x"))), kKey);
}

TEST(Signatures, SizesAndVerifyRules) {
  auto s = GenerateSigner();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->privateKey.size(), 64u);
  // 32 bytes of Ed25519 key followed by 1,952 of ML-DSA-65. The signature is likewise 64 + 3,309 =
  // 3,373 bytes.
  EXPECT_EQ(s->publicKey.size(), 1984u);
  EXPECT_EQ(*SignerPublic(s->privateKey), s->publicKey);

  const Bytes msg(view("seq=50 hash=abc").begin(), view("seq=50 hash=abc").end());
  auto sig = Sign(s->privateKey, "audit-checkpoint", msg);
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->size(), 3373u);
  EXPECT_TRUE(Verify(s->publicKey, "audit-checkpoint", msg, *sig));
  // Ed25519 gives the same bytes for the same input, so the difference comes from the ML-DSA half.
  EXPECT_NE(*Sign(s->privateKey, "audit-checkpoint", msg), *sig);  // hedged

  // Each half is checked over signInput(context, message).
  const auto digest = signInput("audit-checkpoint", msg);
  EXPECT_TRUE(ed25519Verify(std::span<const uint8_t, 32>(s->publicKey.data(), 32), digest,
                            ByteView(sig->data(), 64)));

  Bytes edFlip = *sig, dsaFlip = *sig, longSig = *sig, otherMsg = msg;
  // Byte 10 lies in the Ed25519 half (0 to 63) and byte 1064 in the ML-DSA half. Each change
  // leaves the other half intact, so a false result shows that one good half is not enough.
  edFlip[10] ^= 1;
  dsaFlip[64 + 1000] ^= 1;
  longSig.push_back(0);
  otherMsg.push_back('!');
  const std::string longContext(256, 'c'), maxContext(255, 'c');
  auto sig255 = Sign(s->privateKey, maxContext, msg);
  ASSERT_TRUE(sig255);
  const Bytes shortKey(s->publicKey.begin(), s->publicKey.end() - 1);

  // Verify and a SignatureVerifier made from the same key agree on each.
  struct Case {
    const char* name;
    // A reference, not a copy: the reuse loop below compares its address with that of s->publicKey
    // to pick its cases.
    const Bytes& key;
    std::string context;
    const Bytes& message;
    ByteView signature;
    bool want;
  };
  const Case cases[] = {
      {"valid", s->publicKey, "audit-checkpoint", msg, *sig, true},
      {"255-byte context", s->publicKey, maxContext, msg, *sig255, true},
      {"Ed25519 half altered", s->publicKey, "audit-checkpoint", msg, edFlip, false},
      {"ML-DSA half altered", s->publicKey, "audit-checkpoint", msg, dsaFlip, false},
      {"other context", s->publicKey, "audit-checkpoinT", msg, *sig, false},
      {"other message", s->publicKey, "audit-checkpoint", otherMsg, *sig, false},
      {"3,372-byte signature", s->publicKey, "audit-checkpoint", msg, ByteView(sig->data(), 3372), false},
      {"3,374-byte signature", s->publicKey, "audit-checkpoint", msg, longSig, false},
      {"1,983-byte key", shortKey, "audit-checkpoint", msg, *sig, false},
      {"256-byte context", s->publicKey, longContext, msg, *sig, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Verify(c.key, c.context, c.message, c.signature), c.want) << c.name;
    // A verifier can be built from the 1,983-byte key too; the refusal comes from verify()
    // returning false.
    EXPECT_EQ(SignatureVerifier(c.key).verify(c.context, c.message, c.signature), c.want) << c.name;
  }
  // One verifier for many signatures: no state carries over between them.
  const SignatureVerifier verifier(s->publicKey);
  for (const Case& c : cases) {
    // One verifier holds one key, so the short-key case is left out.
    if (&c.key != &s->publicKey) continue;
    EXPECT_EQ(verifier.verify(c.context, c.message, c.signature), c.want) << c.name << " (reused)";
  }

  // Signing names the over-long context in its error, while Verify just returns false for it.
  // Private keys of 63 or 65 bytes give the malformed-key text.
  EXPECT_EQ(errorText(Sign(s->privateKey, longContext, msg)),
            "crypto: ml-dsa sign: context longer than 255 bytes");
  EXPECT_EQ(errorText(Sign(Bytes(63), "x", msg)), kKey);
  EXPECT_EQ(errorText(SignerPublic(Bytes(65))), kKey);
}

// A key prepared once signs as Sign does, many times, and refuses what Sign
// refuses.
TEST(Signatures, PreparedSigningKey) {
  auto s = GenerateSigner();
  ASSERT_TRUE(s);
  SigningKey key(s->privateKey);
  for (int i = 0; i < 3; ++i) {
    // Length and content both change on each pass (40 bytes of 0, 41 of 1, 42 of 2), so anything
    // left over from an earlier signature would break a later one.
    const Bytes msg(static_cast<std::size_t>(40 + i), static_cast<uint8_t>(i));
    auto sig = key.sign("audit-checkpoint", msg);
    ASSERT_TRUE(sig) << sig.error().message;
    EXPECT_EQ(sig->size(), kSignatureSize);
    EXPECT_TRUE(Verify(s->publicKey, "audit-checkpoint", msg, *sig)) << i;
    EXPECT_FALSE(Verify(s->publicKey, "audit-checkpoinT", msg, *sig)) << i;
  }
  EXPECT_EQ(errorText(key.sign(std::string(256, 'c'), view("m"))),
            "crypto: ml-dsa sign: context longer than 255 bytes");
  // The constructor takes a malformed key without complaint, and the error appears at the first
  // sign().
  EXPECT_EQ(errorText(SigningKey(Bytes(63)).sign("x", view("m"))), kKey);
  // The prepared state must survive a move. `key` is not used after this.
  SigningKey moved(std::move(key));
  EXPECT_TRUE(moved.sign("x", view("m")));
}

TEST(Signatures, SignInputLayout) {
  // SHA-256("cindervale/sig/v1" || be64(3) || "ctx" || "msg").
  Bytes input(view("cindervale/sig/v1").begin(), view("cindervale/sig/v1").end());
  // The 8-byte context length fixes where the context ends. Without it, "ctx" with "msg" and
  // "ctxm" with "sg" would hash the same bytes.
  append(input, Bytes{0, 0, 0, 0, 0, 0, 0, 3});
  append(input, view("ctxmsg"));
  EXPECT_EQ(test::hex(signInput("ctx", view("msg"))), test::hex(sha256(input)));
}

TEST(HashToken, DomainSeparatedAndStable) {
  const auto a = HashToken("cvt_abc"), b = HashToken("cvt_abc");
  EXPECT_EQ(a, b);
  // A plain SHA-256 of the token must not match, so a hash made for some other purpose can't stand
  // in for a token hash.
  EXPECT_NE(a, sha256(view("cvt_abc")));
  Bytes input(view("cindervale/token/v1").begin(), view("cindervale/token/v1").end());
  // The zero byte marks the end of the label, ahead of the token.
  input.push_back(0);
  append(input, view("cvt_abc"));
  EXPECT_EQ(a, sha256(input));
  EXPECT_EQ(RandomBytes(17).size(), 17u);
  EXPECT_NE(NewKey(), NewKey());
}

}  // namespace
}  // namespace cv::crypto
