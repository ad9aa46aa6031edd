// The sponge against OpenSSL's one-shot digests: every message length across
// several block boundaries, absorbed and squeezed in uneven pieces.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>

#include "crypto/keccak.h"
#include "support/testdata.h"

namespace cv::crypto {
namespace {

// outLen sets the digest length for the XOFs alone; a fixed digest writes its own size, so outLen
// must be at least that.
Bytes openssl(const char* name, ByteView in, std::size_t outLen) {
  Bytes out(outLen);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const EVP_MD* md = EVP_get_digestbyname(name);
  EXPECT_TRUE(md && EVP_DigestInit_ex(ctx, md, nullptr) && EVP_DigestUpdate(ctx, in.data(), in.size()));
  if (EVP_MD_flags(md) & EVP_MD_FLAG_XOF)
    EVP_DigestFinalXOF(ctx, out.data(), outLen);
  else
    EVP_DigestFinal_ex(ctx, out.data(), nullptr);
  EVP_MD_CTX_free(ctx);
  return out;
}

struct Variant {
  const char* name;
  Keccak (*make)();
  std::size_t outLen;
};

// 500 bytes of output take three SHAKE128 blocks of 168 bytes and four SHAKE256 blocks of 136, so
// squeezing has to permute again.
const Variant kVariants[] = {
    {"SHA3-256", Keccak::sha3_256, 32},
    {"SHA3-512", Keccak::sha3_512, 64},
    {"SHAKE128", Keccak::shake128, 500},
    {"SHAKE256", Keccak::shake256, 500},
};

TEST(Keccak, MatchesOpenSSLForEveryLengthAndSplit) {
  // A fixed seed makes a failure repeatable.
  std::mt19937 rng(7);
  Bytes msg(700);
  for (auto& b : msg) b = static_cast<uint8_t>(rng());
  for (const auto& v : kVariants) {
    // Covers the empty message and exact multiples of the rate, where the padding needs a block of
    // its own.
    for (std::size_t len = 0; len <= msg.size(); ++len) {
      ByteView in(msg.data(), len);
      const Bytes want = openssl(v.name, in, v.outLen);

      Keccak k = v.make();
      std::size_t at = 0;
      while (at < len) {  // uneven absorb pieces
        // Pieces run from 0 to 199 bytes, so empty absorbs are tested too.
        std::size_t n = std::min<std::size_t>(len - at, rng() % 200);
        k.absorb(in.subspan(at, n));
        at += n;
      }
      Bytes got(v.outLen);
      for (std::size_t o = 0; o < got.size();) {  // uneven squeeze pieces
        // Pieces run from 1 to 170 bytes; the added 1 ensures progress, and 170 can span a whole
        // SHAKE128 block.
        std::size_t n = std::min<std::size_t>(got.size() - o, 1 + rng() % 170);
        k.squeeze(std::span(got).subspan(o, n));
        o += n;
      }
      ASSERT_EQ(test::hex(got), test::hex(want)) << v.name << " length " << len;
    }
  }
}

TEST(Keccak, BlockSqueezeContinuesTheStream) {
  const Bytes seed = test::unhex("000102030405");
  for (auto make : {Keccak::shake128, Keccak::shake256}) {
    Keccak a = make(), b = make();
    a.absorb(seed);
    b.absorb(seed);
    const std::size_t rate = a.rate();
    Bytes blocks(rate * 3), bytes(rate * 3);
    // One block, then two: the second call must go on where the first stopped. Both lengths are
    // whole multiples of the rate.
    a.squeezeBlocks(std::span(blocks).first(rate));
    a.squeezeBlocks(std::span(blocks).subspan(rate));
    b.squeeze(bytes);
    EXPECT_EQ(blocks, bytes);
  }
}

TEST(Keccak, KnownDigests) {
  // FIPS 202 example values for the empty message.
  std::array<uint8_t, 32> d{};
  sha3_256({}, d);
  EXPECT_EQ(test::hex(d), "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
  Bytes s(32);
  // The buffer sets the length, so this is the first 32 bytes of an endless stream.
  shake128({}, s);
  EXPECT_EQ(test::hex(s), "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26");
}

}  // namespace
}  // namespace cv::crypto
