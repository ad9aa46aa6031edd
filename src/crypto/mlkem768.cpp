// ML-KEM-768 (FIPS 203), parameters k = 3, eta1 = eta2 = 2, du = 10, dv = 4.
//
// Coefficients are int16_t and are kept in (-q, q) between steps. Products
// are reduced by Montgomery reduction with R = 2^16 (so a product carries a
// factor R^-1 that the code cancels where noted), sums by Barrett reduction.
// Nothing that depends on a secret value selects a branch or a table entry;
// Compress divides by q through a multiplication by a fixed reciprocal.

#include "crypto/mlkem768.h"

#include <array>
#include <cstring>

#include "common/bytes.h"
#include "crypto/keccak.h"
#include "crypto/mlkem768_ct.h"
#include "crypto/random.h"

namespace cv::crypto::mlkem768 {
namespace {

constexpr int kN = 256;
constexpr int kK = 3;
constexpr int32_t kQ = 3329;
constexpr int kDu = 10;
constexpr int kDv = 4;
constexpr int kEta = 2;  // eta1 = eta2 for ML-KEM-768

constexpr std::size_t kPolyBytes = 384;             // ByteEncode12 of one polynomial
constexpr std::size_t kVecBytes = kK * kPolyBytes;  // 1152
constexpr std::size_t kUBytes = kK * 32 * kDu;      // c1, 960
constexpr std::size_t kVBytes = 32 * kDv;           // c2, 128
constexpr std::size_t kPrfBytes = 64 * kEta;        // 128
static_assert(kEncapsulationKeySize == kVecBytes + 32);
static_assert(kDecapsulationKeySize == 2 * kVecBytes + 96);
static_assert(kCiphertextSize == kUBytes + kVBytes);

// dk = dkPKE || ek || H(ek) || z
constexpr std::size_t kDkEk = kVecBytes;
constexpr std::size_t kDkHash = kDkEk + kEncapsulationKeySize;
constexpr std::size_t kDkZ = kDkHash + 32;

// ---------------------------------------------------------------------------
// Arithmetic modulo q

// q^-1 mod 2^16.
constexpr uint32_t kQInv = [] {
  uint32_t x = 1;
  while ((kQ * x) % 65536 != 1) ++x;
  return x;
}();

// a * 2^-16 mod q, in (-q, q), for |a| < q * 2^15.
constexpr int16_t montgomeryReduce(int32_t a) {
  const auto t = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(a) * kQInv));
  return static_cast<int16_t>((a - static_cast<int32_t>(t) * kQ) >> 16);
}

// The high half of the 32-bit product a * b.
constexpr int16_t mulHigh(int16_t a, int16_t b) {
  return static_cast<int16_t>((static_cast<int32_t>(a) * b) >> 16);
}

// A precomputed constant operand of montgomeryMul: b and b * q^-1 mod 2^16.
struct Constant {
  int16_t value;
  int16_t timesQInv;
};

constexpr Constant constant(int16_t b) {
  return {b, static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(b) * kQInv))};
}

// montgomeryReduce(a * b) worked out in 16-bit halves, which vectorise well:
// t = a * b * q^-1 mod 2^16, and a * b - t * q is a multiple of 2^16, so its
// high half is the difference of the high halves.
constexpr int16_t montgomeryMul(int16_t a, Constant b) {
  const auto t = static_cast<int16_t>(
      static_cast<uint16_t>(static_cast<uint32_t>(a) * static_cast<uint16_t>(b.timesQInv)));
  return static_cast<int16_t>(mulHigh(a, b.value) - mulHigh(t, static_cast<int16_t>(kQ)));
}

// The representative of a mod q in [-(q-1)/2, (q-1)/2].
constexpr int16_t barrettReduce(int16_t a) {
  constexpr int32_t v = ((1 << 26) + kQ / 2) / kQ;
  const int32_t t = (v * a + (1 << 25)) >> 26;
  return static_cast<int16_t>(a - t * kQ);
}

// a in (-q, q) to [0, q).
constexpr int16_t toCanonical(int16_t a) {
  return static_cast<int16_t>(a + ((a >> 15) & kQ));
}

// a in [0, 2q) to [0, q).
constexpr int16_t subtractQOnce(int16_t a) {
  return toCanonical(static_cast<int16_t>(a - kQ));
}

constexpr bool barrettReduceIsCorrect() {
  for (int32_t a = -32768; a <= 32767; ++a) {
    const int32_t r = barrettReduce(static_cast<int16_t>(a));
    if ((a - r) % kQ != 0 || r < -(kQ - 1) / 2 || r > (kQ - 1) / 2) return false;
  }
  return true;
}
static_assert(barrettReduceIsCorrect());

constexpr int32_t powMod(int32_t base, unsigned e) {
  int64_t r = 1, b = base % kQ;
  for (; e != 0; e >>= 1) {
    if (e & 1) r = r * b % kQ;
    b = b * b % kQ;
  }
  return static_cast<int32_t>(r);
}

constexpr unsigned bitRev7(unsigned i) {
  unsigned r = 0;
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
  return r;
}

constexpr int32_t kMont = (1 << 16) % kQ;  // R mod q

// x * R mod q, centred: a constant in Montgomery form.
constexpr int16_t toMontgomery(int32_t x) {
  int32_t r = static_cast<int32_t>(static_cast<int64_t>(x) * kMont % kQ);
  if (r > kQ / 2) r -= kQ;
  return static_cast<int16_t>(r);
}

// zeta^BitRev7(i) (NTT, NTT^-1) and zeta^(2 BitRev7(i) + 1) (MultiplyNTTs),
// zeta = 17, in Montgomery form.
struct Tables {
  std::array<Constant, 128> zetas{};
  std::array<int16_t, 128> gammas{};
};
constexpr Tables kTables = [] {
  Tables t;
  for (unsigned i = 0; i < 128; ++i) {
    t.zetas[i] = constant(toMontgomery(powMod(17, bitRev7(i))));
    t.gammas[i] = toMontgomery(powMod(17, 2 * bitRev7(i) + 1));
  }
  return t;
}();

constexpr bool montgomeryMulMatchesReduce() {
  for (const int16_t b : {kTables.zetas[1].value, kTables.zetas[127].value, int16_t{-1664}, int16_t{1664}})
    for (int32_t a = -32768; a <= 32767; ++a)
      if (montgomeryMul(static_cast<int16_t>(a), constant(b)) != montgomeryReduce(a * b)) return false;
  return true;
}
static_assert(montgomeryMulMatchesReduce());
// Spot checks against the tables printed in FIPS 203 Appendix A.
static_assert(powMod(17, bitRev7(1)) == 1729 && powMod(17, bitRev7(127)) == 2154);
static_assert(powMod(17, 2 * bitRev7(0) + 1) == 17 && powMod(17, 2 * bitRev7(127) + 1) == kQ - 2154);

// Multiplies the output of NTT^-1 by 128^-1 * R^2, and the Montgomery
// multiplication removes one R: the result is 128^-1 * R times the input,
// which cancels the R^-1 that a product in the NTT domain carries.
constexpr Constant kInvNttScale = constant(toMontgomery(static_cast<int32_t>(
    static_cast<int64_t>(powMod(128, kQ - 2)) * kMont % kQ)));
static_assert(powMod(128, kQ - 2) == 3303);
// R^2 mod q: a Montgomery multiplication by it turns x * R^-1 into x.
constexpr Constant kMontSquared = constant(toMontgomery(kMont));

// ---------------------------------------------------------------------------
// Polynomials

struct Poly {
  alignas(32) int16_t c[kN];
};
using PolyVec = std::array<Poly, kK>;

template <class T>
void wipeObject(T& x) {
  wipe(&x, sizeof x);
}

// Algorithm 9. Input coefficients in (-q, q); output Barrett-reduced.
void ntt(Poly& f) {
  unsigned i = 1;
  for (int len = 128; len >= 2; len /= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      const Constant zeta = kTables.zetas[i++];
      for (int j = start; j < start + len; ++j) {
        const int16_t t = montgomeryMul(f.c[j + len], zeta);
        f.c[j + len] = static_cast<int16_t>(f.c[j] - t);
        f.c[j] = static_cast<int16_t>(f.c[j] + t);
      }
    }
  }
  // Each of the 7 layers adds less than q: |f| < 8q here.
  for (auto& x : f.c) x = barrettReduce(x);
}

// Algorithm 10, with the final scaling by kInvNttScale (see there). Input
// coefficients in (-q, q); output in (-q, q).
void invNtt(Poly& f) {
  unsigned i = 127;
  int layer = 1;
  for (int len = 2; len <= 128; len *= 2, ++layer) {
    // A sum can double the bound of its inputs. Reducing the sums on layers
    // 3 and 6 keeps the inputs of every layer below 4q, so sums and
    // differences stay below 8q < 2^15.
    const bool reduce = layer % 3 == 0;
    for (int start = 0; start < kN; start += 2 * len) {
      const Constant zeta = kTables.zetas[i--];
      for (int j = start; j < start + len; ++j) {
        const int16_t t = f.c[j];
        const auto sum = static_cast<int16_t>(t + f.c[j + len]);
        f.c[j] = reduce ? barrettReduce(sum) : sum;
        f.c[j + len] = montgomeryMul(static_cast<int16_t>(f.c[j + len] - t), zeta);
      }
    }
  }
  for (auto& x : f.c) x = montgomeryMul(x, kInvNttScale);
}

// r = sum_k a[k] x b[k] in T_q (Algorithms 11 and 12, accumulated over the
// vector before reduction), times R^-1. Inputs in (-q, q); output in (-q, q).
void multiplyAccumulate(Poly& r, const PolyVec& a, const PolyVec& b) {
  for (int i = 0; i < kN / 2; ++i) {
    const int16_t gamma = kTables.gammas[i];
    int32_t c0 = 0, c1 = 0;
    for (int k = 0; k < kK; ++k) {
      const int32_t a0 = a[k].c[2 * i], a1 = a[k].c[2 * i + 1];
      const int32_t b0 = b[k].c[2 * i], b1 = b[k].c[2 * i + 1];
      c0 += a0 * b0 + montgomeryReduce(a1 * b1) * gamma;
      c1 += a0 * b1 + a1 * b0;
    }
    // |c0|, |c1| < 3 * 2 * q^2 < q * 2^15.
    r.c[2 * i] = montgomeryReduce(c0);
    r.c[2 * i + 1] = montgomeryReduce(c1);
  }
}

void addReduce(Poly& r, const Poly& a) {
  for (int j = 0; j < kN; ++j) r.c[j] = barrettReduce(static_cast<int16_t>(r.c[j] + a.c[j]));
}

// ---------------------------------------------------------------------------
// Compress, Decompress, ByteEncode, ByteDecode (section 4.2.1)

// Compress_d(x) = round(2^d x / q) mod 2^d for x in [0, q), computed as
// floor((2^d x + (q-1)/2) / q) with the division done by a multiplication by
// ceil(2^40 / q) and a shift (exact for these numerators, checked below).
// There are no ties to round: q is odd.
template <int D>
constexpr uint32_t compress(int16_t x) {
  constexpr uint64_t kReciprocal = ((uint64_t{1} << 40) + kQ - 1) / kQ;
  const uint64_t n = (static_cast<uint64_t>(static_cast<uint16_t>(x)) << D) + (kQ - 1) / 2;
  return static_cast<uint32_t>((n * kReciprocal) >> 40) & ((1u << D) - 1);
}

// Decompress_d(y) = round(q y / 2^d).
template <int D>
constexpr int16_t decompress(uint32_t y) {
  return static_cast<int16_t>((y * kQ + (1u << (D - 1))) >> D);
}

template <int D>
constexpr bool compressIsExact() {
  for (int32_t x = 0; x < kQ; ++x) {
    const int32_t exact = (((x << D) + (kQ - 1) / 2) / kQ) % (1 << D);
    if (compress<D>(static_cast<int16_t>(x)) != static_cast<uint32_t>(exact)) return false;
  }
  for (uint32_t y = 0; y < (1u << D); ++y)
    if (compress<D>(decompress<D>(y)) != y) return false;
  return true;
}
static_assert(compressIsExact<1>() && compressIsExact<kDv>() && compressIsExact<kDu>());

// ByteEncode12; coefficients in (-q, q).
void encode12(uint8_t* out, const Poly& p) {
  for (int i = 0; i < kN / 2; ++i) {
    const auto a = static_cast<uint16_t>(toCanonical(p.c[2 * i]));
    const auto b = static_cast<uint16_t>(toCanonical(p.c[2 * i + 1]));
    out[3 * i] = static_cast<uint8_t>(a);
    out[3 * i + 1] = static_cast<uint8_t>((a >> 8) | (b << 4));
    out[3 * i + 2] = static_cast<uint8_t>(b >> 4);
  }
}

// ByteDecode12, including its reduction modulo q.
void decode12(Poly& p, const uint8_t* in) {
  for (int i = 0; i < kN / 2; ++i) {
    const int a = in[3 * i] | ((in[3 * i + 1] & 0x0f) << 8);
    const int b = (in[3 * i + 1] >> 4) | (in[3 * i + 2] << 4);
    p.c[2 * i] = subtractQOnce(static_cast<int16_t>(a));
    p.c[2 * i + 1] = subtractQOnce(static_cast<int16_t>(b));
  }
}

// ByteEncode10(Compress10(p)); coefficients in (-q, q).
void compressEncodeU(uint8_t* out, const Poly& p) {
  for (int i = 0; i < kN / 4; ++i) {
    uint32_t t[4];
    for (int j = 0; j < 4; ++j) t[j] = compress<kDu>(toCanonical(p.c[4 * i + j]));
    out[5 * i] = static_cast<uint8_t>(t[0]);
    out[5 * i + 1] = static_cast<uint8_t>((t[0] >> 8) | (t[1] << 2));
    out[5 * i + 2] = static_cast<uint8_t>((t[1] >> 6) | (t[2] << 4));
    out[5 * i + 3] = static_cast<uint8_t>((t[2] >> 4) | (t[3] << 6));
    out[5 * i + 4] = static_cast<uint8_t>(t[3] >> 2);
  }
}

// Decompress10(ByteDecode10(in)).
void decodeDecompressU(Poly& p, const uint8_t* in) {
  for (int i = 0; i < kN / 4; ++i) {
    const uint8_t* b = in + 5 * i;
    const uint32_t t[4] = {
        b[0] | (uint32_t{b[1]} & 0x03) << 8,
        (uint32_t{b[1]} >> 2) | (uint32_t{b[2]} & 0x0f) << 6,
        (uint32_t{b[2]} >> 4) | (uint32_t{b[3]} & 0x3f) << 4,
        (uint32_t{b[3]} >> 6) | uint32_t{b[4]} << 2,
    };
    for (int j = 0; j < 4; ++j) p.c[4 * i + j] = decompress<kDu>(t[j]);
  }
}

// ByteEncode4(Compress4(p)); coefficients in (-q, q).
void compressEncodeV(uint8_t* out, const Poly& p) {
  for (int i = 0; i < kN / 2; ++i) {
    const uint32_t a = compress<kDv>(toCanonical(p.c[2 * i]));
    const uint32_t b = compress<kDv>(toCanonical(p.c[2 * i + 1]));
    out[i] = static_cast<uint8_t>(a | (b << 4));
  }
}

// Decompress4(ByteDecode4(in)).
void decodeDecompressV(Poly& p, const uint8_t* in) {
  for (int i = 0; i < kN / 2; ++i) {
    p.c[2 * i] = decompress<kDv>(in[i] & 0x0fu);
    p.c[2 * i + 1] = decompress<kDv>(uint32_t{in[i]} >> 4);
  }
}

// ByteEncode1(Compress1(p)); coefficients in (-q, q).
void compressEncodeMessage(uint8_t out[32], const Poly& p) {
  for (int i = 0; i < 32; ++i) {
    uint32_t byte = 0;
    for (int j = 0; j < 8; ++j) byte |= compress<1>(toCanonical(p.c[8 * i + j])) << j;
    out[i] = static_cast<uint8_t>(byte);
  }
}

// Decompress1(ByteDecode1(m)): each bit becomes 0 or round(q/2) = 1665.
void decodeDecompressMessage(Poly& p, const uint8_t m[32]) {
  for (int i = 0; i < kN; ++i) {
    const uint32_t bit = (m[i / 8] >> (i % 8)) & 1u;
    p.c[i] = static_cast<int16_t>((0u - bit) & static_cast<uint32_t>(decompress<1>(1)));
  }
}

// ---------------------------------------------------------------------------
// Sampling (section 4.2.2)

constexpr std::size_t kXofBlock = 168;  // SHAKE128 rate

// Algorithm 7 on XOF(rho || x || y). Public data only: rejection is a branch.
void sampleNtt(Poly& a, const uint8_t rho[32], uint8_t x, uint8_t y) {
  uint8_t seed[34];
  std::memcpy(seed, rho, 32);
  seed[32] = x;
  seed[33] = y;
  Keccak xof = Keccak::shake128();
  xof.absorb(seed);

  // Three blocks give 336 candidates (about 273 accepted on average); more
  // blocks follow one at a time when needed.
  uint8_t buf[3 * kXofBlock];
  xof.squeezeBlocks(buf);
  std::size_t available = sizeof buf, pos = 0;
  int j = 0;
  while (j < kN) {
    if (pos == available) {
      xof.squeezeBlocks(std::span(buf, kXofBlock));
      available = kXofBlock;
      pos = 0;
    }
    const int d1 = buf[pos] | ((buf[pos + 1] & 0x0f) << 8);
    const int d2 = (buf[pos + 1] >> 4) | (buf[pos + 2] << 4);
    pos += 3;
    a.c[j] = static_cast<int16_t>(d1);  // kept when accepted, else overwritten
    j += d1 < kQ;
    if (j < kN) {
      a.c[j] = static_cast<int16_t>(d2);
      j += d2 < kQ;
    }
  }
}

// Row i of A-hat, A-hat[i, k] = SampleNTT(rho || k || i), or with transpose
// row i of A-hat^T, A-hat[k, i] = SampleNTT(rho || i || k).
void sampleMatrixRow(PolyVec& row, const uint8_t rho[32], int i, bool transpose) {
  for (int k = 0; k < kK; ++k) {
    const auto bi = static_cast<uint8_t>(i), bk = static_cast<uint8_t>(k);
    if (transpose)
      sampleNtt(row[k], rho, bi, bk);
    else
      sampleNtt(row[k], rho, bk, bi);
  }
}

// Algorithm 8 for eta = 2 on PRF_2(seed, nonce) = SHAKE256(seed || nonce, 128).
// Coefficients in [-2, 2].
void sampleCbd(Poly& f, const uint8_t seed[32], uint8_t nonce) {
  uint8_t in[33];
  std::memcpy(in, seed, 32);
  in[32] = nonce;
  uint8_t b[kPrfBytes];
  shake256(in, b);
  for (int i = 0; i < kN / 8; ++i) {
    const uint32_t w = uint32_t{b[4 * i]} | uint32_t{b[4 * i + 1]} << 8 | uint32_t{b[4 * i + 2]} << 16 |
                       uint32_t{b[4 * i + 3]} << 24;
    // Each 2-bit field of s is the sum of the corresponding two bits of w.
    const uint32_t s = (w & 0x55555555u) + ((w >> 1) & 0x55555555u);
    for (int j = 0; j < 8; ++j) {
      const auto x = static_cast<int16_t>((s >> (4 * j)) & 3);
      const auto y = static_cast<int16_t>((s >> (4 * j + 2)) & 3);
      f.c[8 * i + j] = static_cast<int16_t>(x - y);
    }
  }
  wipe(in, sizeof in);
  wipe(b, sizeof b);
}

// ---------------------------------------------------------------------------
// K-PKE (section 5)

// Algorithm 14. ek is 1184 bytes, m and r 32 bytes each.
void pkeEncrypt(const uint8_t* ek, const uint8_t m[32], const uint8_t r[32], uint8_t* c) {
  const uint8_t* rho = ek + kVecBytes;
  PolyVec t;
  for (int i = 0; i < kK; ++i) decode12(t[i], ek + i * kPolyBytes);

  PolyVec y, e1;
  Poly e2;
  uint8_t nonce = 0;
  for (auto& p : y) sampleCbd(p, r, nonce++);
  for (auto& p : e1) sampleCbd(p, r, nonce++);
  sampleCbd(e2, r, nonce);
  for (auto& p : y) ntt(p);

  // u = NTT^-1(A^T o y) + e1
  PolyVec row;
  Poly u;
  for (int i = 0; i < kK; ++i) {
    sampleMatrixRow(row, rho, i, /*transpose=*/true);
    multiplyAccumulate(u, row, y);
    invNtt(u);
    addReduce(u, e1[i]);
    compressEncodeU(c + i * kN * kDu / 8, u);
  }

  // v = NTT^-1(t^T o y) + e2 + mu
  Poly v, mu;
  multiplyAccumulate(v, t, y);
  invNtt(v);
  addReduce(v, e2);
  decodeDecompressMessage(mu, m);
  addReduce(v, mu);
  compressEncodeV(c + kUBytes, v);

  wipeObject(y);
  wipeObject(e1);
  wipeObject(e2);
  wipeObject(u);
  wipeObject(v);
  wipeObject(mu);
}

// Algorithm 15. dkPke is 1152 bytes.
void pkeDecrypt(const uint8_t* dkPke, const uint8_t* c, uint8_t m[32]) {
  PolyVec u, s;
  for (int i = 0; i < kK; ++i) {
    decodeDecompressU(u[i], c + i * kN * kDu / 8);
    ntt(u[i]);
    decode12(s[i], dkPke + i * kPolyBytes);
  }
  Poly w, v;
  multiplyAccumulate(w, s, u);
  invNtt(w);
  decodeDecompressV(v, c + kUBytes);
  for (int j = 0; j < kN; ++j) w.c[j] = barrettReduce(static_cast<int16_t>(v.c[j] - w.c[j]));
  compressEncodeMessage(m, w);
  wipeObject(s);
  wipeObject(w);
}

// Hides a value from the optimiser, so that a mask made from it is used as
// data and not turned back into a branch.
uint8_t valueBarrier(uint8_t x) {
  volatile uint8_t v = x;
  return v;
}

// 0xff when a and b are equal, else 0; time independent of the contents.
uint8_t equalMask(const uint8_t* a, const uint8_t* b, std::size_t n) {
  uint8_t diff = 0;
  for (std::size_t i = 0; i < n; ++i) diff |= a[i] ^ b[i];
  return valueBarrier(static_cast<uint8_t>((uint32_t{diff} - 1) >> 8));
}

}  // namespace

// Algorithm 16 with Algorithm 13.
void keyGenInternal(std::span<const uint8_t, 32> d, std::span<const uint8_t, 32> z,
                    std::span<uint8_t, kEncapsulationKeySize> ek,
                    std::span<uint8_t, kDecapsulationKeySize> dk) {
  // (rho, sigma) = G(d || k)
  uint8_t gIn[33];
  std::memcpy(gIn, d.data(), 32);
  gIn[32] = kK;
  uint8_t rhoSigma[64];
  sha3_512(gIn, rhoSigma);
  const uint8_t* rho = rhoSigma;
  const uint8_t* sigma = rhoSigma + 32;
  // rho becomes part of the public key; matrix sampling may branch on it.
  detail::declassify(rho, 32);

  PolyVec s, e;
  uint8_t nonce = 0;
  for (auto& p : s) sampleCbd(p, sigma, nonce++);
  for (auto& p : e) sampleCbd(p, sigma, nonce++);
  for (auto& p : s) ntt(p);
  for (auto& p : e) ntt(p);

  // t = A o s + e
  PolyVec row;
  Poly t;
  for (int i = 0; i < kK; ++i) {
    sampleMatrixRow(row, rho, i, /*transpose=*/false);
    multiplyAccumulate(t, row, s);
    for (auto& x : t.c) x = montgomeryMul(x, kMontSquared);  // cancel R^-1
    addReduce(t, e[i]);
    encode12(ek.data() + i * kPolyBytes, t);
  }
  std::memcpy(ek.data() + kVecBytes, rho, 32);

  // dk = ByteEncode12(s) || ek || H(ek) || z
  for (int i = 0; i < kK; ++i) encode12(dk.data() + i * kPolyBytes, s[i]);
  std::memcpy(dk.data() + kDkEk, ek.data(), kEncapsulationKeySize);
  sha3_256(ek, dk.subspan<kDkHash, 32>());
  std::memcpy(dk.data() + kDkZ, z.data(), 32);

  wipe(gIn, sizeof gIn);
  wipe(rhoSigma, sizeof rhoSigma);
  wipeObject(s);
  wipeObject(e);
  wipeObject(t);
}

bool encapsulationKeyValid(EncapsulationKey ek) {
  // ByteEncode12(ByteDecode12(x)) == x exactly when every 12-bit field of x
  // is below q. The key is public, so an early exit is fine.
  for (std::size_t i = 0; i < kVecBytes; i += 3) {
    const int a = ek[i] | ((ek[i + 1] & 0x0f) << 8);
    const int b = (ek[i + 1] >> 4) | (ek[i + 2] << 4);
    if (a >= kQ || b >= kQ) return false;
  }
  return true;
}

bool decapsulationKeyValid(DecapsulationKey dk) {
  uint8_t h[32];
  sha3_256(dk.subspan<kDkEk, kEncapsulationKeySize>(), h);
  return equalMask(h, dk.data() + kDkHash, 32) != 0;
}

// Algorithm 17.
void encapsInternal(EncapsulationKey ek, std::span<const uint8_t, 32> m,
                    std::span<uint8_t, kSharedSecretSize> sharedSecret,
                    std::span<uint8_t, kCiphertextSize> ciphertext) {
  // (K, r) = G(m || H(ek))
  uint8_t gIn[64];
  std::memcpy(gIn, m.data(), 32);
  sha3_256(ek, std::span<uint8_t, 32>(gIn + 32, 32));
  uint8_t kr[64];
  sha3_512(gIn, kr);
  pkeEncrypt(ek.data(), m.data(), kr + 32, ciphertext.data());
  std::memcpy(sharedSecret.data(), kr, 32);
  wipe(gIn, sizeof gIn);
  wipe(kr, sizeof kr);
}

bool encaps(EncapsulationKey ek, std::span<uint8_t, kSharedSecretSize> sharedSecret,
            std::span<uint8_t, kCiphertextSize> ciphertext) {
  if (!encapsulationKeyValid(ek)) return false;
  SecretArray<32> m;
  randomFill(m);
  encapsInternal(ek, m, sharedSecret, ciphertext);
  return true;
}

// Algorithm 18.
void decaps(DecapsulationKey dk, Ciphertext ciphertext,
            std::span<uint8_t, kSharedSecretSize> sharedSecret) {
  const uint8_t* ek = dk.data() + kDkEk;
  const uint8_t* c = ciphertext.data();

  // m' = K-PKE.Decrypt(dkPKE, c); (K', r') = G(m' || h)
  uint8_t gIn[64];
  pkeDecrypt(dk.data(), c, gIn);
  std::memcpy(gIn + 32, dk.data() + kDkHash, 32);
  uint8_t kr[64];
  sha3_512(gIn, kr);

  // K-bar = J(z || c)
  uint8_t kBar[32];
  Keccak j = Keccak::shake256();
  j.absorb(dk.subspan<kDkZ, 32>());
  j.absorb(ciphertext);
  j.squeeze(kBar);

  // c' = K-PKE.Encrypt(ekPKE, m', r'); K' unless c != c', then K-bar.
  uint8_t cPrime[kCiphertextSize];
  pkeEncrypt(ek, gIn, kr + 32, cPrime);
  const uint8_t keep = equalMask(c, cPrime, kCiphertextSize);
  for (std::size_t i = 0; i < kSharedSecretSize; ++i)
    sharedSecret[i] = static_cast<uint8_t>((kr[i] & keep) | (kBar[i] & ~keep));

  wipe(gIn, sizeof gIn);
  wipe(kr, sizeof kr);
  wipe(kBar, sizeof kBar);
  wipe(cPrime, sizeof cPrime);
}

}  // namespace cv::crypto::mlkem768
