// Constant-time check, run under valgrind memcheck: the secret inputs of
// ML-KEM-768 key generation, encapsulation and decapsulation (of a valid and
// of a changed ciphertext) are marked undefined, so memcheck reports every
// branch and every memory index that depends on them. Results are marked
// defined again before they are compared. SHA3-256 over secret input (the
// X-Wing combiner) is covered the same way. Exits non-zero on a wrong result;
// valgrind --error-exitcode turns any report into a failure.
#include <valgrind/memcheck.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "crypto/keccak.h"
#include "crypto/mlkem768.h"

namespace {

using namespace cv::crypto;

template <class T>
void secret(T& x) {
  (void)VALGRIND_MAKE_MEM_UNDEFINED(&x, sizeof x);
}

void publish(const void* p, std::size_t n) { (void)VALGRIND_MAKE_MEM_DEFINED(p, n); }

template <class T>
void publish(const T& x) {
  publish(&x, sizeof x);
}

int failures = 0;

void expect(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "mlkem768_ct: %s\n", what);
    ++failures;
  }
}

}  // namespace

int main() {
  using namespace cv::crypto::mlkem768;
  constexpr std::size_t kSecretKeyPart = 1152;  // ByteEncode12(s) at the start of dk
  constexpr std::size_t kZ = kDecapsulationKeySize - 32;

  for (int round = 0; round < 2; ++round) {
    std::array<uint8_t, 32> d{}, z{}, m{};
    for (std::size_t i = 0; i < 32; ++i) {
      d[i] = static_cast<uint8_t>(i + 1 + round);
      z[i] = static_cast<uint8_t>(0x40 + i);
      m[i] = static_cast<uint8_t>(0x80 + 3 * i + round);
    }
    std::array<uint8_t, kEncapsulationKeySize> ek{};
    std::array<uint8_t, kDecapsulationKeySize> dk{};
    std::array<uint8_t, kCiphertextSize> c{}, bad{};
    std::array<uint8_t, kSharedSecretSize> k{}, k2{}, kBad{};

    // Key generation: d and z secret. The key pair's public parts (ek, and
    // ek and H(ek) inside dk) are published; s and z in dk stay secret.
    secret(d);
    secret(z);
    keyGenInternal(d, z, ek, dk);
    publish(ek);
    publish(dk.data() + kSecretKeyPart, kZ - kSecretKeyPart);
    expect(encapsulationKeyValid(ek), "generated ek fails the check");
    expect(decapsulationKeyValid(dk), "generated dk fails the check");

    // Encapsulation: m secret; the ciphertext is public.
    secret(m);
    encapsInternal(ek, m, k, c);
    publish(c);

    // Decapsulation of the valid ciphertext and of a changed one, with the
    // secret parts of dk still undefined.
    decaps(dk, c, k2);
    bad = c;
    bad[round == 0 ? 7 : kCiphertextSize - 1] ^= 0x10;
    decaps(dk, bad, kBad);

    publish(k);
    publish(k2);
    publish(kBad);
    publish(dk);
    expect(k == k2, "decapsulation differs from encapsulation");

    std::array<uint8_t, 32 + kCiphertextSize> zc{};
    std::memcpy(zc.data(), dk.data() + kZ, 32);
    std::memcpy(zc.data() + 32, bad.data(), kCiphertextSize);
    std::array<uint8_t, 32> kBar{};
    shake256(zc, kBar);
    expect(kBad == kBar, "changed ciphertext does not give J(z || c)");
  }

  // SHA3-256 over secret input: ss_M || ss_X || ct_X || pk_X || label.
  std::array<uint8_t, 32 + 32 + 32 + 32 + 6> combinerInput{};
  for (std::size_t i = 0; i < combinerInput.size(); ++i) combinerInput[i] = static_cast<uint8_t>(i);
  secret(combinerInput);
  std::array<uint8_t, 32> ss{};
  sha3_256(combinerInput, ss);
  publish(ss);
  const std::array<uint8_t, 32> want = {
      0x64, 0x4e, 0x15, 0x22, 0x4f, 0x55, 0x97, 0x35, 0x1a, 0xef, 0x5c, 0x4b, 0xdd, 0x22, 0xb2, 0x7c,
      0xa0, 0xc1, 0x9d, 0xb2, 0x24, 0x44, 0x31, 0x53, 0x4c, 0x2a, 0x4a, 0x0b, 0xeb, 0xfd, 0xf3, 0x9c};
  expect(ss == want, "SHA3-256 of bytes 0..133 is wrong");

  return failures == 0 ? 0 : 1;
}
