// ML-DSA-65 rounding of field elements (FIPS 204 section 7.4): Power2Round,
// Decompose, HighBits, LowBits, MakeHint and UseHint, for gamma2 = (q-1)/32.
// Inputs are representatives in [0, q). Everything here is branch-free and
// division-free, so it may run on secret values.
#pragma once

#include <cstdint>

namespace cv::crypto::mldsa65::detail {

inline constexpr int32_t kQ = 8380417;
inline constexpr int kD = 13;                         // bits dropped from t
inline constexpr int32_t kGamma2 = (kQ - 1) / 32;     // 261888
inline constexpr int32_t kAlpha = 2 * kGamma2;        // 523776

// (r1, r0) with r = r1 * 2^d + r0 and r0 in (-2^(d-1), 2^(d-1)].
struct Split {
  int32_t r1;
  int32_t r0;
};

constexpr Split power2Round(int32_t r) {
  const int32_t r1 = (r + (1 << (kD - 1)) - 1) >> kD;
  return {r1, r - (r1 << kD)};
}

// Decompose: r = r1 * alpha + r0 with r0 in (-gamma2, gamma2], except that the
// top bucket (r - r0 = q - 1) folds to r1 = 0, r0 - 1.
constexpr Split decompose(int32_t r) {
  // r1 = floor((r + gamma2 - 1) / alpha), in [0, 16]. With alpha = 128 * 4092
  // this is ceil(r / 128) / 4092 rounded to nearest, and 1025 / 2^22 stands in
  // for 1 / 4092: exact for every r in [0, q), in 32-bit arithmetic.
  const int32_t r1 = ((((r + 127) >> 7) * 1025) + (1 << 21)) >> 22;
  const int32_t top = r1 >> 4;  // 1 only in the folded bucket
  return {r1 & 15, r - r1 * kAlpha - top};
}

constexpr int32_t highBits(int32_t r) { return decompose(r).r1; }
constexpr int32_t lowBits(int32_t r) { return decompose(r).r0; }

// MakeHint(z, r) = [HighBits(r) != HighBits(r + z)]; z and r in [0, q).
constexpr int32_t makeHint(int32_t z, int32_t r) {
  int32_t sum = r + z - kQ;
  sum += (sum >> 31) & kQ;
  const int32_t diff = highBits(r) ^ highBits(sum);
  return static_cast<int32_t>((static_cast<uint32_t>(diff) | static_cast<uint32_t>(-diff)) >> 31);
}

// UseHint(h, r): HighBits(r) moved one bucket (mod 16) towards r0's side when h = 1.
constexpr int32_t useHint(int32_t h, int32_t r) {
  const Split s = decompose(r);
  const int32_t up = static_cast<int32_t>(static_cast<uint32_t>(-s.r0) >> 31);  // r0 > 0
  return (s.r1 + h * (2 * up - 1)) & 15;
}

}  // namespace cv::crypto::mldsa65::detail
