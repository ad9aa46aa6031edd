/*
 * Derives both key pairs from one seed and runs the two key agreements side by side, hashing their
 * secrets into one. Encapsulation and decapsulation both end in combine, and they agree only if
 * they feed it the same values in the same order. The caller's ss is written only there, so it
 * stays untouched when a call returns false.
 */
#include "crypto/xwing.h"

#include "crypto/classical.h"
#include "crypto/keccak.h"
#include "crypto/mlkem768.h"
#include "crypto/random.h"

namespace cv::crypto::xwing {
namespace {

constexpr uint8_t kLabel[6] = {0x5c, 0x2e, 0x2f, 0x2f, 0x5e, 0x5c};  // "\.//^\"

// The seed expanded to ML-KEM's (d, z) and the X25519 scalar, and the key
// pairs derived from them.
struct Expanded {
  // Bytes 0 to 31 are d, 32 to 63 are z and 64 to 95 the X25519 scalar; skX() is a view into this
  // array and must not outlive the object.
  SecretArray<96> material;
  SecretArray<mlkem768::kDecapsulationKeySize> dkM;
  std::array<uint8_t, mlkem768::kEncapsulationKeySize> ekM{};
  std::array<uint8_t, 32> pkX{};

  explicit Expanded(Seed seed) {
    shake256(seed, material);
    auto m = std::span<const uint8_t, 96>(material);
    mlkem768::keyGenInternal(m.subspan<0, 32>(), m.subspan<32, 32>(), ekM, dkM);
    x25519Public(skX(), pkX);
  }
  std::span<const uint8_t, 32> skX() const { return std::span<const uint8_t, 96>(material).subspan<64, 32>(); }
};

}  // namespace

void combine(std::span<const uint8_t, 32> ssM, std::span<const uint8_t, 32> ssX,
             std::span<const uint8_t, 32> ctX, std::span<const uint8_t, 32> pkX, SharedSecret ss) {
  Keccak h = Keccak::sha3_256();
  h.absorb(ssM);
  h.absorb(ssX);
  h.absorb(ctX);
  h.absorb(pkX);
  h.absorb(kLabel);
  h.squeeze(ss);
}

void publicKey(Seed seed, std::span<uint8_t, kPublicKeySize> out) {
  Expanded k(seed);
  std::copy(k.ekM.begin(), k.ekM.end(), out.begin());
  std::copy(k.pkX.begin(), k.pkX.end(), out.begin() + mlkem768::kEncapsulationKeySize);
}

bool encapsulateDerand(PublicKey pk, std::span<const uint8_t, 64> eseed, SharedSecret ss,
                       std::span<uint8_t, kCiphertextSize> ct) {
  auto pkM = pk.subspan<0, mlkem768::kEncapsulationKeySize>();
  auto pkX = pk.subspan<mlkem768::kEncapsulationKeySize, 32>();
  if (!mlkem768::encapsulationKeyValid(pkM)) return false;

  auto ctM = ct.subspan<0, mlkem768::kCiphertextSize>();
  auto ctX = ct.subspan<mlkem768::kCiphertextSize, 32>();
  auto ekX = eseed.subspan<32, 32>();
  SecretArray<32> ssM, ssX;
  mlkem768::encapsInternal(pkM, eseed.subspan<0, 32>(), ssM, ctM);
  // ctX has to be filled before combine reads it. ctM is already written by now, so ct can hold
  // bytes even when this returns false.
  if (!x25519Public(ekX, ctX) || !x25519(ekX, pkX, ssX)) return false;
  combine(ssM, ssX, ctX, pkX, ss);
  return true;
}

bool encapsulate(PublicKey pk, SharedSecret ss, std::span<uint8_t, kCiphertextSize> ct) {
  SecretArray<64> eseed;
  randomFill(eseed);
  return encapsulateDerand(pk, eseed, ss, ct);
}

bool decapsulate(Seed seed, Ciphertext ct, SharedSecret ss) {
  Expanded k(seed);
  auto ctX = ct.subspan<mlkem768::kCiphertextSize, 32>();
  SecretArray<32> ssM, ssX;
  mlkem768::decaps(k.dkM, ct.subspan<0, mlkem768::kCiphertextSize>(), ssM);
  if (!x25519(k.skX(), ctX, ssX)) return false;
  // pkX is in neither the ciphertext nor the arguments, so it comes from the expanded seed.
  combine(ssM, ssX, ctX, k.pkX, ss);
  return true;
}

}  // namespace cv::crypto::xwing
