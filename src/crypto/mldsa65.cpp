// ML-DSA-65 (FIPS 204, parameters k = 6, l = 5, eta = 4, tau = 49,
// gamma1 = 2^19, gamma2 = (q-1)/32, omega = 55).
//
// Products with the matrix A go through the NTT with Montgomery reduction
// (FIPS 204 appendix A) in unsigned lazy-reduced form, which the compiler
// can vectorise: twiddles are kept in Montgomery form, a pointwise product
// leaves a factor 2^-32, and the inverse NTT's final scaling removes it.
// In signing, products with the challenge c (c s1, c s2, c t0) are exact
// sums of rotated copies, since c has only tau nonzero coefficients, all +-1.
// Verification takes c t1 2^d in T_q beside A z, from NTT(t1 2^d) computed
// once per public key with A^ (PreparedPublicKey).
//
// The secret key's vectors, the mask y, K and rnd never reach a branch or a
// table index; the signing loop branches only on whether a candidate is
// rejected, and the challenge c (a hash output) chooses addresses.
#include "crypto/mldsa65.h"

#include <array>
#include <cstring>
#include <memory>

#include "common/bytes.h"
#include "crypto/keccak.h"
#include "crypto/mldsa65_ct.h"
#include "crypto/mldsa65_rounding.h"

namespace cv::crypto::mldsa65 {
namespace {

using detail::declassified;
using detail::declassify;
using detail::kD;
using detail::kGamma2;
using detail::kQ;

constexpr int kK = 6;
constexpr int kL = 5;
constexpr int32_t kEta = 4;
constexpr int kTau = 49;
constexpr int32_t kBeta = kTau * kEta;  // 196
constexpr int32_t kGamma1 = 1 << 19;
constexpr std::size_t kOmega = 55;
constexpr std::size_t kCTildeSize = 48;  // lambda / 4

// Packed sizes of one polynomial.
constexpr std::size_t kT1Bytes = 320;   // 10 bits
constexpr std::size_t kEtaBytes = 128;  // 4 bits
constexpr std::size_t kT0Bytes = 416;   // 13 bits
constexpr std::size_t kZBytes = 640;    // 20 bits
constexpr std::size_t kW1Bytes = 128;   // 4 bits

// Key and signature layouts.
constexpr std::size_t kSkS1 = 32 + 32 + 64;
constexpr std::size_t kSkS2 = kSkS1 + kL * kEtaBytes;
constexpr std::size_t kSkT0 = kSkS2 + kK * kEtaBytes;
constexpr std::size_t kSigZ = kCTildeSize;
constexpr std::size_t kSigH = kSigZ + kL * kZBytes;
static_assert(32 + kK * kT1Bytes == kPublicKeySize);
static_assert(kSkT0 + kK * kT0Bytes == kSecretKeySize);
static_assert(kSigH + kOmega + kK == kSignatureSize);

// A polynomial in R_q by its coefficients: small signed values or residues.
struct Poly {
  int32_t c[256];
};
// s1 and s2, and their products with c (at most tau * eta = 196).
struct SmallPoly {
  int16_t c[256];
};
// An element of T_q: residues, lazily reduced (below 18q).
struct NttPoly {
  uint32_t c[256];
};
template <class P, int N>
using Vec = std::array<P, static_cast<std::size_t>(N)>;

// ---------------------------------------------------------------- arithmetic

constexpr uint32_t kQInvNeg = 4236238847u;  // -q^-1 mod 2^32
static_assert(static_cast<uint32_t>(kQ * kQInvNeg) == 0xffffffffu);

// p * 2^-32 mod q, in [0, 2q), for p < 2^32 q (Algorithm 49, unsigned form).
inline uint32_t montgomeryReduce(uint64_t p) {
  const uint32_t m = static_cast<uint32_t>(p) * kQInvNeg;
  return static_cast<uint32_t>((p + static_cast<uint64_t>(m) * kQ) >> 32);
}

// a * z * 2^-32 mod q, in [0, 2q), for z < q, with zq = z * -q^-1 mod 2^32
// precomputed.
inline uint32_t mulTwiddle(uint32_t a, uint32_t z, uint32_t zq) {
  const uint32_t m = a * zq;
  return static_cast<uint32_t>((static_cast<uint64_t>(a) * z + static_cast<uint64_t>(m) * kQ) >> 32);
}

// [0, 2q) to [0, q).
inline uint32_t subQIfAbove(uint32_t a) {
  const uint32_t r = a - kQ;
  return r + (kQ & (0u - (r >> 31)));
}

// (-q, q) to [0, q).
inline int32_t addQIfNegative(int32_t a) { return a + ((a >> 31) & kQ); }

// (-q, 2q) to [0, q).
inline int32_t normalise(int32_t a) { return addQIfNegative(addQIfNegative(a) - kQ); }

// All ones when some coefficient has |x| >= bound, else zero; no early exit.
template <class P, std::size_t N>
int32_t exceeds(const std::array<P, N>& v, int32_t bound) {
  int32_t flag = 0;
  for (const P& p : v) {
    for (int32_t x : p.c) {
      const int32_t sign = x >> 31;
      flag |= (bound - 1 - ((x ^ sign) - sign)) >> 31;
    }
  }
  return flag;
}

constexpr uint64_t powMod(uint64_t base, unsigned exp) {
  uint64_t r = 1;
  for (base %= kQ; exp; exp >>= 1, base = base * base % kQ)
    if (exp & 1) r = r * base % kQ;
  return r;
}

constexpr unsigned bitRev8(unsigned m) {
  unsigned r = 0;
  for (int i = 0; i < 8; ++i) r |= ((m >> i) & 1) << (7 - i);
  return r;
}

constexpr uint64_t kMont = (uint64_t{1} << 32) % kQ;  // 2^32 mod q

// zetas[k] = zeta^BitRev8(k) mod q (zeta = 1753) in Montgomery form, the
// negated zetas for the inverse, and both times -q^-1 mod 2^32.
struct Twiddles {
  std::array<uint32_t, 256> z, zq, neg, negq;
};
constexpr Twiddles kTwiddles = [] {
  Twiddles t{};
  for (unsigned k = 0; k < 256; ++k) {
    t.z[k] = static_cast<uint32_t>(powMod(1753, bitRev8(k)) * kMont % kQ);
    t.neg[k] = (kQ - t.z[k]) % kQ;
    t.zq[k] = t.z[k] * kQInvNeg;
    t.negq[k] = t.neg[k] * kQInvNeg;
  }
  return t;
}();
static_assert(kTwiddles.z[1] == 4808194 * kMont % kQ);

// 256^-1 * 2^64 mod q: the inverse NTT's scaling, which also cancels the
// 2^-32 left by the pointwise products before it.
constexpr uint32_t kInvNttScale = static_cast<uint32_t>(8347681 * kMont % kQ * kMont % kQ);
constexpr uint32_t kInvNttScaleQ = kInvNttScale * kQInvNeg;

// Algorithm 41. Input below 2q; output below 18q (each layer adds 2q).
void ntt(NttPoly& p) {
  uint32_t* a = p.c;
  unsigned m = 0;
  for (unsigned len = 128; len >= 1; len >>= 1) {
    for (unsigned start = 0; start < 256; start += 2 * len) {
      ++m;
      const uint32_t z = kTwiddles.z[m], zq = kTwiddles.zq[m];
      uint32_t* lo = a + start;
      uint32_t* hi = lo + len;
      for (unsigned j = 0; j < len; ++j) {
        const uint32_t t = mulTwiddle(hi[j], z, zq);
        hi[j] = lo[j] + 2 * kQ - t;
        lo[j] = lo[j] + t;
      }
    }
  }
}

// Algorithm 42 applied to pointwise Montgomery products (input below 2q):
// returns the product itself, in [0, q).
void invNtt(NttPoly& p) {
  uint32_t* a = p.c;
  for (int j = 0; j < 256; ++j) a[j] = subQIfAbove(a[j]);
  unsigned m = 256;
  uint32_t bound = kQ;  // every value is below bound; it doubles per layer
  for (unsigned len = 1; len < 256; len <<= 1, bound <<= 1) {
    for (unsigned start = 0; start < 256; start += 2 * len) {
      --m;
      const uint32_t z = kTwiddles.neg[m], zq = kTwiddles.negq[m];
      uint32_t* lo = a + start;
      uint32_t* hi = lo + len;
      for (unsigned j = 0; j < len; ++j) {
        const uint32_t t = lo[j], b = hi[j];
        lo[j] = t + b;
        hi[j] = mulTwiddle(t + bound - b, z, zq);
      }
    }
  }
  for (int j = 0; j < 256; ++j) a[j] = subQIfAbove(mulTwiddle(a[j], kInvNttScale, kInvNttScaleQ));
}

// NTT of a polynomial with coefficients in (-q, q).
template <class P>
void toNtt(NttPoly& out, const P& in) {
  for (int j = 0; j < 256; ++j) out.c[j] = static_cast<uint32_t>(in.c[j] + kQ);
  ntt(out);
}

// row . v in T_q (times 2^-32), for row entries below q and v below 18q:
// the five products sum below 90 q^2 and are reduced once.
void dot(NttPoly& out, const Vec<NttPoly, kL>& row, const Vec<NttPoly, kL>& v) {
  for (int n = 0; n < 256; ++n) {
    uint64_t acc = 0;
    for (int j = 0; j < kL; ++j) acc += static_cast<uint64_t>(row[j].c[n]) * v[j].c[n];
    out.c[n] = montgomeryReduce(acc);
  }
}

// ---------------------------------------------------------------- challenge

// The challenge c by its tau nonzero coefficients.
struct Challenge {
  uint8_t position[kTau];
  uint8_t negative[kTau];
};

// s prepared for products with challenges: ext[0] = (-s, s) and ext[1] its
// negation, so that coefficient n of +-X^p s is ext[0 or 1][256 + n - p]
// (X^256 = -1 negates what wraps).
template <class T>
struct Extended {
  T ext[2][512];
};

template <class T>
void extend(Extended<T>& x, const T s[256]) {
  for (int i = 0; i < 256; ++i) {
    x.ext[0][i] = static_cast<T>(-s[i]);
    x.ext[0][256 + i] = s[i];
    x.ext[1][i] = s[i];
    x.ext[1][256 + i] = static_cast<T>(-s[i]);
  }
}

// c * s in Z[X]/(X^256 + 1), exactly: each output coefficient sums one entry
// of ext per term of c, 16 coefficients at a time so the sums stay in
// registers. c chooses the addresses; the values of s only pass through
// additions.
template <class T>
void mulChallenge(T out[256], const Challenge& c, const Extended<T>& x) {
  const T* base[kTau];
  for (int k = 0; k < kTau; ++k) base[k] = x.ext[c.negative[k]] + 256 - c.position[k];
  constexpr int kChunk = 16;
  for (int n0 = 0; n0 < 256; n0 += kChunk) {
    T acc[kChunk] = {};
    for (int k = 0; k < kTau; ++k) {
      const T* b = base[k] + n0;
      for (int i = 0; i < kChunk; ++i) acc[i] = static_cast<T>(acc[i] + b[i]);
    }
    for (int i = 0; i < kChunk; ++i) out[n0 + i] = acc[i];
  }
}

// ---------------------------------------------------------------- packing

// Writes 256 values of Bits bits each, little-endian (SimpleBitPack's layout).
template <unsigned Bits, class Value>
void packBits(uint8_t* out, Value value) {
  uint64_t acc = 0;
  unsigned n = 0;
  for (int i = 0; i < 256; ++i) {
    acc |= static_cast<uint64_t>(static_cast<uint32_t>(value(i))) << n;
    for (n += Bits; n >= 8; n -= 8) {
      *out++ = static_cast<uint8_t>(acc);
      acc >>= 8;
    }
  }
}

// Reads 256 values of Bits bits each and hands them to store(i, value).
template <unsigned Bits, class Store>
void unpackBits(const uint8_t* in, Store store) {
  uint64_t acc = 0;
  unsigned n = 0;
  for (int i = 0; i < 256; ++i) {
    for (; n < Bits; n += 8) acc |= static_cast<uint64_t>(*in++) << n;
    store(i, static_cast<int32_t>(acc & ((uint64_t{1} << Bits) - 1)));
    acc >>= Bits;
    n -= Bits;
  }
}

// SimpleBitPack(w, 2^Bits - 1) and BitPack(w, a, b) with Bits = bitlen(a + b),
// and their inverses.
template <unsigned Bits, class P>
void simplePack(uint8_t* out, const P& w) {
  packBits<Bits>(out, [&](int i) { return w.c[i]; });
}
template <unsigned Bits, class P>
void bitPack(uint8_t* out, const P& w, int32_t b) {
  packBits<Bits>(out, [&](int i) { return b - w.c[i]; });
}
template <unsigned Bits>
void simpleUnpack(const uint8_t* in, Poly& w) {
  unpackBits<Bits>(in, [&](int i, int32_t v) { w.c[i] = v; });
}
template <unsigned Bits>
void bitUnpack(const uint8_t* in, Poly& w, int32_t b) {
  unpackBits<Bits>(in, [&](int i, int32_t v) { w.c[i] = b - v; });
}

// Hints as 0/1 per coefficient.
using Hints = std::array<std::array<uint8_t, 256>, kK>;

// Algorithm 20; the caller has checked that there are at most omega hints.
void hintBitPack(uint8_t* y, const Hints& h) {
  std::memset(y, 0, kOmega + kK);
  std::size_t index = 0;
  for (int i = 0; i < kK; ++i) {
    for (int j = 0; j < 256; ++j)
      if (h[i][j]) y[index++] = static_cast<uint8_t>(j);
    y[kOmega + i] = static_cast<uint8_t>(index);
  }
}

// Algorithm 21: false for a malformed encoding (limits that go backwards or
// past omega, indices that do not increase, nonzero padding).
bool hintBitUnpack(Hints& h, const uint8_t* y) {
  for (auto& row : h) row.fill(0);
  std::size_t index = 0;
  for (int i = 0; i < kK; ++i) {
    const std::size_t limit = y[kOmega + i];
    if (limit < index || limit > kOmega) return false;
    const std::size_t first = index;
    for (; index < limit; ++index) {
      if (index > first && y[index - 1] >= y[index]) return false;
      h[i][y[index]] = 1;
    }
  }
  for (; index < kOmega; ++index)
    if (y[index] != 0) return false;
  return true;
}

// ---------------------------------------------------------------- sampling

// Algorithm 30: a uniform element of T_q from SHAKE128(rho || s || r).
void rejNttPoly(NttPoly& a, const uint8_t rho[32], int s, int r) {
  uint8_t seed[34];
  std::memcpy(seed, rho, 32);
  seed[32] = static_cast<uint8_t>(s);
  seed[33] = static_cast<uint8_t>(r);
  Keccak g = Keccak::shake128();
  g.absorb(seed);
  uint8_t buf[5 * 168];  // 280 candidates; 256 are accepted almost always
  g.squeezeBlocks(buf);
  std::size_t pos = 0, end = sizeof buf;
  for (int j = 0; j < 256;) {
    if (pos == end) {
      g.squeezeBlocks({buf, 168});
      pos = 0;
      end = 168;
    }
    const uint32_t z = buf[pos] | buf[pos + 1] << 8 | (buf[pos + 2] & 0x7fu) << 16;
    pos += 3;
    a.c[j] = z;
    j += z < static_cast<uint32_t>(kQ);
  }
}

void expandA(Vec<Vec<NttPoly, kL>, kK>& a, const uint8_t rho[32]) {
  for (int r = 0; r < kK; ++r)
    for (int s = 0; s < kL; ++s) rejNttPoly(a[r][s], rho, s, r);
}

// Algorithm 31 for eta = 4: coefficients in [-4, 4] from SHAKE256(rho' || r).
// Every nibble is written and then kept or overwritten, so the values never
// choose a branch; only how many were kept decides when to stop.
void rejBoundedPoly(SmallPoly& a, const uint8_t rho[64], int r) {
  uint8_t seed[66];
  std::memcpy(seed, rho, 64);
  seed[64] = static_cast<uint8_t>(r);
  seed[65] = static_cast<uint8_t>(r >> 8);
  Keccak h = Keccak::shake256();
  h.absorb(seed);
  uint8_t buf[2 * 136];  // about 228 bytes are needed on average
  h.squeezeBlocks(buf);
  int16_t out[256 + 2];
  std::size_t pos = 0, end = sizeof buf;
  uint32_t j = 0;
  while (j < 256) {
    if (pos == end) {
      h.squeezeBlocks({buf, 136});
      pos = 0;
      end = 136;
    }
    const uint32_t lo = buf[pos] & 15u, hi = buf[pos] >> 4;
    ++pos;
    // j counts the kept nibbles, which says nothing about their values
    out[j] = static_cast<int16_t>(kEta - static_cast<int32_t>(lo));
    j = declassified(j + ((lo - 9) >> 31));  // lo < 9
    out[j] = static_cast<int16_t>(kEta - static_cast<int32_t>(hi));
    j = declassified(j + ((hi - 9) >> 31));
  }
  std::memcpy(a.c, out, sizeof a.c);
  wipe(out, sizeof out);
  wipe(buf, sizeof buf);
  wipe(seed, sizeof seed);
}

// Algorithm 34: y[r] from SHAKE256(rho'' || kappa + r), coefficients in
// [-gamma1 + 1, gamma1].
void expandMask(Vec<Poly, kL>& y, const uint8_t rho[64], uint32_t kappa) {
  uint8_t seed[66];
  std::memcpy(seed, rho, 64);
  uint8_t buf[5 * 136];  // 640 bytes are used
  for (int r = 0; r < kL; ++r) {
    const uint32_t n = kappa + static_cast<uint32_t>(r);
    seed[64] = static_cast<uint8_t>(n);
    seed[65] = static_cast<uint8_t>(n >> 8);
    Keccak h = Keccak::shake256();
    h.absorb(seed);
    h.squeezeBlocks(buf);
    bitUnpack<20>(buf, y[r], kGamma1);
  }
  wipe(buf, sizeof buf);
  wipe(seed, sizeof seed);
}

// Algorithm 29: c with tau coefficients +-1, from SHAKE256(c~), returned as
// its nonzero positions in increasing order.
void sampleInBall(Challenge& ch, const uint8_t* cTilde) {
  Keccak h = Keccak::shake256();
  h.absorb({cTilde, kCTildeSize});
  uint8_t buf[136];
  h.squeezeBlocks(buf);
  uint64_t signs = 0;
  for (int i = 0; i < 8; ++i) signs |= static_cast<uint64_t>(buf[i]) << (8 * i);
  std::size_t pos = 8;
  int8_t c[256] = {};
  for (int i = 256 - kTau; i < 256; ++i) {
    int j;
    do {
      if (pos == sizeof buf) {
        h.squeezeBlocks(buf);
        pos = 0;
      }
      j = buf[pos++];
    } while (j > i);
    c[i] = c[j];
    c[j] = static_cast<int8_t>(1 - 2 * static_cast<int>(signs & 1));
    signs >>= 1;
  }
  int k = 0;
  for (int i = 0; i < 256; ++i) {
    if (c[i] != 0) {
      ch.position[k] = static_cast<uint8_t>(i);
      ch.negative[k] = c[i] < 0;
      ++k;
    }
  }
}

// ---------------------------------------------------------------- hashing

void hashMu(uint8_t mu[64], const uint8_t tr[64], std::span<const uint8_t> prefix,
            std::span<const uint8_t> message) {
  Keccak h = Keccak::shake256();
  h.absorb({tr, 64});
  h.absorb(prefix);
  h.absorb(message);
  h.squeeze({mu, 64});
}

// c~ = H(mu || w1Encode(w1)).
void commitmentHash(uint8_t* cTilde, const uint8_t mu[64], const Vec<Poly, kK>& w1) {
  uint8_t encoded[kK * kW1Bytes];
  for (int i = 0; i < kK; ++i) simplePack<4>(encoded + i * kW1Bytes, w1[i]);
  Keccak h = Keccak::shake256();
  h.absorb({mu, 64});
  h.absorb(encoded);
  h.squeeze({cTilde, kCTildeSize});
  wipe(encoded, sizeof encoded);  // a rejected candidate's w1 stays private
}

// ---------------------------------------------------------------- state

// Heap working space, wiped before it is released.
template <class T>
class Scratch {
 public:
  Scratch() : p_(new T) {}
  ~Scratch() { wipe(p_.get(), sizeof(T)); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  T* operator->() { return p_.get(); }
  T& operator*() { return *p_; }

 private:
  std::unique_ptr<T> p_;
};

// The matrix A^ in NTT form (public, but wiped with the secret parts it is
// kept beside).
using Matrix = Vec<Vec<NttPoly, kL>, kK>;

// The parts of a secret key that signing uses, decoded and expanded: s1, s2
// and t0 ready for products with challenges, A^ from rho, K and tr.
struct SecretParts {
  Vec<Extended<int16_t>, kL> s1;
  Vec<Extended<int16_t>, kK> s2;
  Vec<Extended<int32_t>, kK> t0;
  Matrix a;
  uint8_t key[32];  // K
  uint8_t tr[64];
};

// The working values of one signature.
struct SignState {
  Vec<Poly, kL> y;
  Vec<NttPoly, kL> yHat;
  Vec<NttPoly, kK> w;   // A y in [0, q), then w - c s2
  Vec<Poly, kK> w1;
  Vec<SmallPoly, kL> cs1;
  Vec<SmallPoly, kK> cs2;
  Vec<Poly, kL> z;
  Vec<Poly, kK> r0;
  Vec<Poly, kK> ct0;
  Challenge c;
  Hints h;
  uint8_t seed[128];  // K || rnd || mu
  uint8_t rhoPrime2[64];
};

// skDecode into `x`, and A^ from rho. False for a key whose s1 or s2 lies
// outside [-eta, eta] (every s1 and s2 nibble must be at most 2 eta).
bool expandSecret(SecretKey sk, SecretParts& x) {
  struct Decoding {
    SmallPoly small;
    Poly t0;
  };
  Scratch<Decoding> d;
  int32_t malformed = 0;
  auto decodeEta = [&](const uint8_t* in, Extended<int16_t>& out) {
    unpackBits<4>(in, [&](int i, int32_t v) {
      malformed |= (2 * kEta - v) >> 31;
      d->small.c[i] = static_cast<int16_t>(kEta - v);
    });
    extend(out, d->small.c);
  };
  for (int i = 0; i < kL; ++i) decodeEta(sk.data() + kSkS1 + i * kEtaBytes, x.s1[i]);
  for (int i = 0; i < kK; ++i) decodeEta(sk.data() + kSkS2 + i * kEtaBytes, x.s2[i]);
  for (int i = 0; i < kK; ++i) {
    bitUnpack<13>(sk.data() + kSkT0 + i * kT0Bytes, d->t0, 1 << (kD - 1));
    extend(x.t0[i], d->t0.c);
  }
  if (declassified(malformed)) return false;
  expandA(x.a, sk.data());
  std::memcpy(x.key, sk.data() + 32, 32);
  std::memcpy(x.tr, sk.data() + 64, 64);
  return true;
}

// Algorithm 7 from line 5, with mu given and the key expanded.
void signExpanded(const SecretParts& x, const uint8_t mu[64], Randomness rnd, uint8_t* sig) {
  Scratch<SignState> st;

  // rho'' = H(K || rnd || mu, 64)
  std::memcpy(st->seed, x.key, 32);
  std::memcpy(st->seed + 32, rnd.data(), 32);
  std::memcpy(st->seed + 64, mu, 64);
  shake256({st->seed, 128}, st->rhoPrime2);

  for (uint32_t kappa = 0;; kappa += kL) {
    expandMask(st->y, st->rhoPrime2, kappa);
    for (int j = 0; j < kL; ++j) toNtt(st->yHat[j], st->y[j]);

    // w = A y, w1 = HighBits(w), c~ = H(mu || w1Encode(w1))
    for (int i = 0; i < kK; ++i) {
      NttPoly& w = st->w[i];
      dot(w, x.a[i], st->yHat);
      invNtt(w);
      for (int n = 0; n < 256; ++n) st->w1[i].c[n] = detail::highBits(static_cast<int32_t>(w.c[n]));
    }
    uint8_t* cTilde = sig;
    commitmentHash(cTilde, mu, st->w1);
    declassify(cTilde, kCTildeSize);
    sampleInBall(st->c, cTilde);

    // z = y + c s1
    for (int i = 0; i < kL; ++i) {
      mulChallenge(st->cs1[i].c, st->c, x.s1[i]);
      for (int n = 0; n < 256; ++n) st->z[i].c[n] = st->y[i].c[n] + st->cs1[i].c[n];
    }
    if (declassified(exceeds(st->z, kGamma1 - kBeta))) continue;

    // r0 = LowBits(w - c s2); w now holds w - c s2 in [0, q)
    for (int i = 0; i < kK; ++i) {
      mulChallenge(st->cs2[i].c, st->c, x.s2[i]);
      for (int n = 0; n < 256; ++n) {
        const int32_t r = normalise(static_cast<int32_t>(st->w[i].c[n]) - st->cs2[i].c[n]);
        st->w[i].c[n] = static_cast<uint32_t>(r);
        st->r0[i].c[n] = detail::lowBits(r);
      }
    }
    if (declassified(exceeds(st->r0, kGamma2 - kBeta))) continue;

    // h = MakeHint(-c t0, w - c s2 + c t0)
    for (int i = 0; i < kK; ++i) mulChallenge(st->ct0[i].c, st->c, x.t0[i]);
    if (declassified(exceeds(st->ct0, kGamma2))) continue;
    std::size_t hints = 0;
    for (int i = 0; i < kK; ++i) {
      for (int n = 0; n < 256; ++n) {
        const int32_t ct0 = st->ct0[i].c[n];
        const int32_t r = normalise(static_cast<int32_t>(st->w[i].c[n]) + ct0);
        st->h[i][n] = static_cast<uint8_t>(detail::makeHint(addQIfNegative(-ct0), r));
      }
    }
    declassify(&st->h, sizeof st->h);
    for (const auto& row : st->h)
      for (uint8_t bit : row) hints += bit;
    if (hints > kOmega) continue;

    // sigEncode(c~, z, h); c~ is already in place
    for (int i = 0; i < kL; ++i) bitPack<20>(sig + kSigZ + i * kZBytes, st->z[i], kGamma1);
    hintBitPack(sig + kSigH, st->h);
    return;
  }
}

// Algorithm 7 from line 1, with mu given. False (and a zeroed signature) for
// a key whose s1 or s2 lies outside [-eta, eta].
bool signCore(SecretKey sk, const uint8_t mu[64], Randomness rnd, uint8_t* sig) {
  Scratch<SecretParts> x;
  if (!expandSecret(sk, *x)) {
    std::memset(sig, 0, kSignatureSize);
    return false;
  }
  signExpanded(*x, mu, rnd, sig);
  return true;
}

void hashPublicKey(uint8_t tr[64], PublicKey pk) { shake256(pk, {tr, 64}); }

}  // namespace

// What verification needs from a public key, computed once: A^, the negated
// NTT of t1 2^d in [0, q), and tr = H(pk).
struct PreparedPublicKey::Expanded {
  Matrix a;
  Vec<NttPoly, kK> negT1Hat;
  uint8_t tr[64];
};

PreparedPublicKey::PreparedPublicKey(PublicKey pk) {
  auto e = std::make_unique<Expanded>();
  expandA(e->a, pk.data());
  Poly t1;
  for (int i = 0; i < kK; ++i) {
    simpleUnpack<10>(pk.data() + 32 + i * kT1Bytes, t1);
    for (int32_t& x : t1.c) x <<= kD;  // below 2^23 < q
    NttPoly& t = e->negT1Hat[i];
    for (int n = 0; n < 256; ++n) t.c[n] = static_cast<uint32_t>(t1.c[n]);
    ntt(t);
    for (uint32_t& x : t.c) x = (kQ - x % kQ) % kQ;
  }
  hashPublicKey(e->tr, pk);
  expanded_ = std::move(e);
}

PreparedPublicKey::~PreparedPublicKey() = default;
PreparedPublicKey::PreparedPublicKey(PreparedPublicKey&&) noexcept = default;
PreparedPublicKey& PreparedPublicKey::operator=(PreparedPublicKey&&) noexcept = default;

// Algorithm 8 from line 5, with mu given. The products A z and c t1 2^d are
// summed in T_q and leave the NTT together, one row at a time.
bool PreparedPublicKey::verifyMu(std::span<const uint8_t, 64> mu, Signature sig) const {
  if (!expanded_) return false;
  const Expanded& key = *expanded_;
  struct State {
    Vec<Poly, kL> z;
    Vec<NttPoly, kL> zHat;
    Vec<Poly, kK> w1;
    NttPoly cHat, w;
    Challenge c;
    Hints h;
  };
  const std::unique_ptr<State> st(new State);

  const uint8_t* cTilde = sig.data();
  for (int i = 0; i < kL; ++i) bitUnpack<20>(sig.data() + kSigZ + i * kZBytes, st->z[i], kGamma1);
  if (exceeds(st->z, kGamma1 - kBeta)) return false;
  if (!hintBitUnpack(st->h, sig.data() + kSigH)) return false;

  sampleInBall(st->c, cTilde);
  for (uint32_t& x : st->cHat.c) x = kQ;  // c + q, below 2q
  for (int k = 0; k < kTau; ++k) st->cHat.c[st->c.position[k]] = st->c.negative[k] ? kQ - 1 : kQ + 1;
  ntt(st->cHat);
  for (int j = 0; j < kL; ++j) toNtt(st->zHat[j], st->z[j]);

  // w'_approx = A z - c t1 2^d, w1' = UseHint(h, w'_approx). Each row sums
  // six products of a value below q and one below 18q: under 108 q^2, as
  // Montgomery reduction needs (below 2^32 q), and the result is below 2q.
  for (int i = 0; i < kK; ++i) {
    NttPoly& w = st->w;
    const Vec<NttPoly, kL>& row = key.a[i];
    const NttPoly& negT1 = key.negT1Hat[i];
    for (int n = 0; n < 256; ++n) {
      uint64_t acc = static_cast<uint64_t>(negT1.c[n]) * st->cHat.c[n];
      for (int j = 0; j < kL; ++j) acc += static_cast<uint64_t>(row[j].c[n]) * st->zHat[j].c[n];
      w.c[n] = montgomeryReduce(acc);
    }
    invNtt(w);
    for (int n = 0; n < 256; ++n) st->w1[i].c[n] = detail::useHint(st->h[i][n], static_cast<int32_t>(w.c[n]));
  }

  uint8_t expected[kCTildeSize];
  commitmentHash(expected, mu.data(), st->w1);
  return std::memcmp(expected, cTilde, kCTildeSize) == 0;
}

namespace {

// The bytes 0 || |ctx| || ctx that M' puts before M.
struct ContextPrefix {
  uint8_t bytes[2 + kMaxContextSize];
  std::size_t size;
  explicit ContextPrefix(std::span<const uint8_t> ctx) : size(2 + ctx.size()) {
    bytes[0] = 0;
    bytes[1] = static_cast<uint8_t>(ctx.size());
    if (!ctx.empty()) std::memcpy(bytes + 2, ctx.data(), ctx.size());
  }
  std::span<const uint8_t> view() const { return {bytes, size}; }
};

}  // namespace

void keyGenInternal(std::span<const uint8_t, kSeedSize> xi, std::span<uint8_t, kPublicKeySize> pk,
                    std::span<uint8_t, kSecretKeySize> sk) {
  struct State {
    uint8_t input[34];
    uint8_t seeds[128];  // rho || rho' || K
    Vec<SmallPoly, kL> s1;
    Vec<SmallPoly, kK> s2;
    Vec<NttPoly, kL> s1Hat;
    Vec<NttPoly, kL> row;
    NttPoly t;
    Poly t0, t1;
  };
  Scratch<State> st;

  std::memcpy(st->input, xi.data(), 32);
  st->input[32] = kK;
  st->input[33] = kL;
  shake256(st->input, st->seeds);
  const uint8_t* rho = st->seeds;
  declassify(rho, 32);
  const uint8_t* rhoPrime = st->seeds + 32;
  const uint8_t* key = st->seeds + 96;

  for (int r = 0; r < kL; ++r) rejBoundedPoly(st->s1[r], rhoPrime, r);
  for (int r = 0; r < kK; ++r) rejBoundedPoly(st->s2[r], rhoPrime, r + kL);
  for (int j = 0; j < kL; ++j) toNtt(st->s1Hat[j], st->s1[j]);

  std::memcpy(pk.data(), rho, 32);
  std::memcpy(sk.data(), rho, 32);
  std::memcpy(sk.data() + 32, key, 32);
  for (int i = 0; i < kK; ++i) {
    // t = A s1 + s2, then (t1, t0) = Power2Round(t)
    for (int j = 0; j < kL; ++j) rejNttPoly(st->row[j], rho, j, i);
    dot(st->t, st->row, st->s1Hat);
    invNtt(st->t);
    for (int n = 0; n < 256; ++n) {
      const int32_t v = normalise(static_cast<int32_t>(st->t.c[n]) + st->s2[i].c[n]);
      const detail::Split s = detail::power2Round(v);
      st->t1.c[n] = s.r1;
      st->t0.c[n] = s.r0;
    }
    simplePack<10>(pk.data() + 32 + i * kT1Bytes, st->t1);
    bitPack<13>(sk.data() + kSkT0 + i * kT0Bytes, st->t0, 1 << (kD - 1));
  }
  for (int i = 0; i < kL; ++i) bitPack<4>(sk.data() + kSkS1 + i * kEtaBytes, st->s1[i], kEta);
  for (int i = 0; i < kK; ++i) bitPack<4>(sk.data() + kSkS2 + i * kEtaBytes, st->s2[i], kEta);
  hashPublicKey(sk.data() + 64, PublicKey(pk));
}

void signInternal(SecretKey sk, std::span<const uint8_t> messagePrime, Randomness rnd,
                  std::span<uint8_t, kSignatureSize> sig) {
  uint8_t mu[64];
  hashMu(mu, sk.data() + 64, {}, messagePrime);
  signCore(sk, mu, rnd, sig.data());
}

void signMu(SecretKey sk, std::span<const uint8_t, 64> mu, Randomness rnd,
            std::span<uint8_t, kSignatureSize> sig) {
  signCore(sk, mu.data(), rnd, sig.data());
}

bool sign(SecretKey sk, std::span<const uint8_t> message, std::span<const uint8_t> context,
          Randomness rnd, std::span<uint8_t, kSignatureSize> sig) {
  if (context.size() > kMaxContextSize) {
    std::memset(sig.data(), 0, sig.size());
    return false;
  }
  const ContextPrefix prefix(context);
  uint8_t mu[64];
  hashMu(mu, sk.data() + 64, prefix.view(), message);
  return signCore(sk, mu, rnd, sig.data());
}

struct PreparedSecretKey::Expanded : SecretParts {};

PreparedSecretKey::PreparedSecretKey(SecretKey sk) {
  auto e = std::make_unique<Expanded>();
  if (expandSecret(sk, *e)) {
    expanded_ = std::move(e);
  } else {
    wipe(e.get(), sizeof(Expanded));
  }
}

PreparedSecretKey::~PreparedSecretKey() { clear(); }

PreparedSecretKey::PreparedSecretKey(PreparedSecretKey&& other) noexcept : expanded_(std::move(other.expanded_)) {}

PreparedSecretKey& PreparedSecretKey::operator=(PreparedSecretKey&& other) noexcept {
  if (this != &other) {
    clear();
    expanded_ = std::move(other.expanded_);
  }
  return *this;
}

void PreparedSecretKey::clear() {
  if (expanded_) wipe(expanded_.get(), sizeof(Expanded));
  expanded_.reset();
}

bool PreparedSecretKey::signMu(std::span<const uint8_t, 64> mu, Randomness rnd,
                               std::span<uint8_t, kSignatureSize> sig) const {
  if (!expanded_) {
    std::memset(sig.data(), 0, sig.size());
    return false;
  }
  signExpanded(*expanded_, mu.data(), rnd, sig.data());
  return true;
}

bool PreparedSecretKey::sign(std::span<const uint8_t> message, std::span<const uint8_t> context, Randomness rnd,
                             std::span<uint8_t, kSignatureSize> sig) const {
  if (!expanded_ || context.size() > kMaxContextSize) {
    std::memset(sig.data(), 0, sig.size());
    return false;
  }
  const ContextPrefix prefix(context);
  uint8_t mu[64];
  hashMu(mu, expanded_->tr, prefix.view(), message);
  signExpanded(*expanded_, mu, rnd, sig.data());
  return true;
}

bool PreparedPublicKey::verifyInternal(std::span<const uint8_t> messagePrime, Signature sig) const {
  if (!expanded_) return false;
  uint8_t mu[64];
  hashMu(mu, expanded_->tr, {}, messagePrime);
  return verifyMu(mu, sig);
}

bool PreparedPublicKey::verify(std::span<const uint8_t> message, std::span<const uint8_t> context,
                               Signature sig) const {
  if (!expanded_ || context.size() > kMaxContextSize) return false;
  const ContextPrefix prefix(context);
  uint8_t mu[64];
  hashMu(mu, expanded_->tr, prefix.view(), message);
  return verifyMu(mu, sig);
}

bool verifyInternal(PublicKey pk, std::span<const uint8_t> messagePrime, Signature sig) {
  return PreparedPublicKey(pk).verifyInternal(messagePrime, sig);
}

bool verifyMu(PublicKey pk, std::span<const uint8_t, 64> mu, Signature sig) {
  return PreparedPublicKey(pk).verifyMu(mu, sig);
}

bool verify(PublicKey pk, std::span<const uint8_t> message, std::span<const uint8_t> context,
            Signature sig) {
  if (context.size() > kMaxContextSize) return false;
  return PreparedPublicKey(pk).verify(message, context, sig);
}

}  // namespace cv::crypto::mldsa65
