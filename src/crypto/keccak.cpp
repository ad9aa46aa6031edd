#include "crypto/keccak.h"

#include <bit>
#include <cassert>
#include <cstring>

#include "common/bytes.h"

namespace cv::crypto {
namespace {

constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

inline uint64_t rotl(uint64_t v, int n) { return std::rotl(v, n); }

static_assert(std::endian::native == std::endian::little, "lanes are read in little-endian order");

}  // namespace

void keccakF1600(uint64_t a[25]) {
  for (int round = 0; round < 24; ++round) {
    // theta
    const uint64_t c0 = a[0] ^ a[5] ^ a[10] ^ a[15] ^ a[20];
    const uint64_t c1 = a[1] ^ a[6] ^ a[11] ^ a[16] ^ a[21];
    const uint64_t c2 = a[2] ^ a[7] ^ a[12] ^ a[17] ^ a[22];
    const uint64_t c3 = a[3] ^ a[8] ^ a[13] ^ a[18] ^ a[23];
    const uint64_t c4 = a[4] ^ a[9] ^ a[14] ^ a[19] ^ a[24];
    const uint64_t d0 = c4 ^ rotl(c1, 1);
    const uint64_t d1 = c0 ^ rotl(c2, 1);
    const uint64_t d2 = c1 ^ rotl(c3, 1);
    const uint64_t d3 = c2 ^ rotl(c4, 1);
    const uint64_t d4 = c3 ^ rotl(c0, 1);
    // rho and pi into b, then chi back into a
    const uint64_t b00 = (a[0]^d0);
    const uint64_t b10 = rotl(a[6]^d1, 44);
    const uint64_t b20 = rotl(a[12]^d2, 43);
    const uint64_t b30 = rotl(a[18]^d3, 21);
    const uint64_t b40 = rotl(a[24]^d4, 14);
    const uint64_t b01 = rotl(a[3]^d3, 28);
    const uint64_t b11 = rotl(a[9]^d4, 20);
    const uint64_t b21 = rotl(a[10]^d0, 3);
    const uint64_t b31 = rotl(a[16]^d1, 45);
    const uint64_t b41 = rotl(a[22]^d2, 61);
    const uint64_t b02 = rotl(a[1]^d1, 1);
    const uint64_t b12 = rotl(a[7]^d2, 6);
    const uint64_t b22 = rotl(a[13]^d3, 25);
    const uint64_t b32 = rotl(a[19]^d4, 8);
    const uint64_t b42 = rotl(a[20]^d0, 18);
    const uint64_t b03 = rotl(a[4]^d4, 27);
    const uint64_t b13 = rotl(a[5]^d0, 36);
    const uint64_t b23 = rotl(a[11]^d1, 10);
    const uint64_t b33 = rotl(a[17]^d2, 15);
    const uint64_t b43 = rotl(a[23]^d3, 56);
    const uint64_t b04 = rotl(a[2]^d2, 62);
    const uint64_t b14 = rotl(a[8]^d3, 55);
    const uint64_t b24 = rotl(a[14]^d4, 39);
    const uint64_t b34 = rotl(a[15]^d0, 41);
    const uint64_t b44 = rotl(a[21]^d1, 2);
    a[0] = b00 ^ (~b10 & b20);
    a[1] = b10 ^ (~b20 & b30);
    a[2] = b20 ^ (~b30 & b40);
    a[3] = b30 ^ (~b40 & b00);
    a[4] = b40 ^ (~b00 & b10);
    a[5] = b01 ^ (~b11 & b21);
    a[6] = b11 ^ (~b21 & b31);
    a[7] = b21 ^ (~b31 & b41);
    a[8] = b31 ^ (~b41 & b01);
    a[9] = b41 ^ (~b01 & b11);
    a[10] = b02 ^ (~b12 & b22);
    a[11] = b12 ^ (~b22 & b32);
    a[12] = b22 ^ (~b32 & b42);
    a[13] = b32 ^ (~b42 & b02);
    a[14] = b42 ^ (~b02 & b12);
    a[15] = b03 ^ (~b13 & b23);
    a[16] = b13 ^ (~b23 & b33);
    a[17] = b23 ^ (~b33 & b43);
    a[18] = b33 ^ (~b43 & b03);
    a[19] = b43 ^ (~b03 & b13);
    a[20] = b04 ^ (~b14 & b24);
    a[21] = b14 ^ (~b24 & b34);
    a[22] = b24 ^ (~b34 & b44);
    a[23] = b34 ^ (~b44 & b04);
    a[24] = b44 ^ (~b04 & b14);
    // iota
    a[0] ^= kRoundConstants[round];
  }
}

Keccak::~Keccak() { wipe(s_, sizeof s_); }

void Keccak::absorb(std::span<const uint8_t> in) {
  assert(!squeezing_);
  auto* bytes = reinterpret_cast<uint8_t*>(s_);
  std::size_t i = 0;
  // Fill a partial block first, then whole lanes, then the tail.
  while (i < in.size() && pos_ != 0) {
    bytes[pos_++] ^= in[i++];
    if (pos_ == rate_) {
      keccakF1600(s_);
      pos_ = 0;
    }
  }
  while (in.size() - i >= rate_) {
    for (std::size_t lane = 0; lane < rate_ / 8; ++lane) {
      uint64_t v;
      std::memcpy(&v, in.data() + i + 8 * lane, 8);
      s_[lane] ^= v;
    }
    keccakF1600(s_);
    i += rate_;
  }
  for (; i < in.size(); ++i) bytes[pos_++] ^= in[i];
}

void Keccak::finish() {
  auto* bytes = reinterpret_cast<uint8_t*>(s_);
  bytes[pos_] ^= ds_;
  bytes[rate_ - 1] ^= 0x80;
  keccakF1600(s_);
  pos_ = 0;
  squeezing_ = true;
}

void Keccak::squeeze(std::span<uint8_t> out) {
  if (!squeezing_) finish();
  const auto* bytes = reinterpret_cast<const uint8_t*>(s_);
  std::size_t i = 0;
  while (i < out.size()) {
    if (pos_ == rate_) {
      keccakF1600(s_);
      pos_ = 0;
    }
    std::size_t n = std::min(rate_ - pos_, out.size() - i);
    std::memcpy(out.data() + i, bytes + pos_, n);
    pos_ += n;
    i += n;
  }
}

void Keccak::squeezeBlocks(std::span<uint8_t> out) {
  assert(out.size() % rate_ == 0);
  if (!squeezing_) finish();
  if (pos_ != 0 && pos_ != rate_) {
    squeeze(out);  // not block-aligned: fall back to the byte stream
    return;
  }
  for (std::size_t i = 0; i < out.size(); i += rate_) {
    if (pos_ == rate_) keccakF1600(s_);
    std::memcpy(out.data() + i, s_, rate_);
    pos_ = rate_;
  }
}

void sha3_256(std::span<const uint8_t> in, std::span<uint8_t, 32> out) {
  Keccak k = Keccak::sha3_256();
  k.absorb(in);
  k.squeeze(out);
}

void sha3_512(std::span<const uint8_t> in, std::span<uint8_t, 64> out) {
  Keccak k = Keccak::sha3_512();
  k.absorb(in);
  k.squeeze(out);
}

void shake128(std::span<const uint8_t> in, std::span<uint8_t> out) {
  Keccak k = Keccak::shake128();
  k.absorb(in);
  k.squeeze(out);
}

void shake256(std::span<const uint8_t> in, std::span<uint8_t> out) {
  Keccak k = Keccak::shake256();
  k.absorb(in);
  k.squeeze(out);
}

}  // namespace cv::crypto
