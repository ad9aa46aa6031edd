// Constant-time check, run under valgrind memcheck: the seed of key
// generation, and the secret parts of the expanded key (K, s1, s2, t0) and
// the signing randomness, are marked undefined, for one-shot signing and
// for a key prepared once and then used to sign, so memcheck reports every
// branch and memory index that depends on them beyond what the code
// declassifies. Exits non-zero on a wrong result.
#include <valgrind/memcheck.h>

#include <array>
#include <cstdio>
#include <cstring>

#include "crypto/mldsa65.h"

using namespace cv::crypto::mldsa65;

int main() {
  int failures = 0;
  for (int round = 0; round < 3; ++round) {
    std::array<uint8_t, kSeedSize> xi{};
    xi.fill(static_cast<uint8_t>(0x31 + round));
    std::array<uint8_t, kPublicKeySize> pk{};
    std::array<uint8_t, kSecretKeySize> sk{};
    (void)VALGRIND_MAKE_MEM_UNDEFINED(xi.data(), xi.size());
    keyGenInternal(xi, pk, sk);
    (void)VALGRIND_MAKE_MEM_DEFINED(pk.data(), pk.size());
    (void)VALGRIND_MAKE_MEM_DEFINED(sk.data(), sk.size());

    std::array<uint8_t, 32> rnd{};
    rnd.fill(static_cast<uint8_t>(round));
    const uint8_t msg[] = {1, 2, 3, static_cast<uint8_t>(round)};
    std::array<uint8_t, kSignatureSize> sig{};
    (void)VALGRIND_MAKE_MEM_UNDEFINED(sk.data() + 32, 32);             // K
    (void)VALGRIND_MAKE_MEM_UNDEFINED(sk.data() + 128, sk.size() - 128);  // s1, s2, t0
    (void)VALGRIND_MAKE_MEM_UNDEFINED(rnd.data(), rnd.size());
    const bool ok = sign(sk, msg, {}, rnd, sig);
    (void)VALGRIND_MAKE_MEM_DEFINED(&ok, sizeof ok);
    (void)VALGRIND_MAKE_MEM_DEFINED(sig.data(), sig.size());
    (void)VALGRIND_MAKE_MEM_DEFINED(sk.data(), sk.size());
    if (!ok || !verify(pk, msg, {}, sig)) {
      std::fprintf(stderr, "mldsa65_ct: round %d failed\n", round);
      ++failures;
    }

    // The same key prepared once, then two signatures with it.
    (void)VALGRIND_MAKE_MEM_UNDEFINED(sk.data() + 32, 32);
    (void)VALGRIND_MAKE_MEM_UNDEFINED(sk.data() + 128, sk.size() - 128);
    const PreparedSecretKey prepared(sk);
    (void)VALGRIND_MAKE_MEM_DEFINED(sk.data(), sk.size());
    for (int n = 0; n < 2; ++n) {
      rnd.fill(static_cast<uint8_t>(0x80 + 2 * round + n));
      (void)VALGRIND_MAKE_MEM_UNDEFINED(rnd.data(), rnd.size());
      const bool signedOk = prepared.sign(msg, {}, rnd, sig);
      (void)VALGRIND_MAKE_MEM_DEFINED(&signedOk, sizeof signedOk);
      (void)VALGRIND_MAKE_MEM_DEFINED(sig.data(), sig.size());
      if (!signedOk || !verify(pk, msg, {}, sig)) {
        std::fprintf(stderr, "mldsa65_ct: round %d, prepared signature %d failed\n", round, n);
        ++failures;
      }
    }
  }
  return failures ? 1 : 0;
}
