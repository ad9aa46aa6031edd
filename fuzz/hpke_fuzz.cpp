// The vault's envelopes on any bytes: values wrapped to an unseal key (HPKE
// with X-Wing) and values sealed under a 32-byte key.
// - Bytes the fuzzer made never open: the refusal is "crypto: decryption
//   failed" (a forgery would need the AEAD or the KEM broken);
// - an envelope made here from the input opens to the input, and no longer
//   once one of its bytes is changed, once it is cut short, or under
//   another label.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "crypto/crypto.h"

namespace {

namespace crypto = cv::crypto;

void check(bool ok) {
  if (!ok) std::abort();
}

const cv::Bytes kSeed(crypto::kRecipientSeedSize, 7);
const cv::Bytes kKey(crypto::kKeySize, 9);
const cv::ByteView kLabel = cv::view("unseal");

const cv::Bytes& publicKey() {
  static const cv::Bytes key = [] {
    auto pk = crypto::RecipientPublic(kSeed);
    check(pk.has_value());
    return *pk;
  }();
  return key;
}

bool refused(const cv::Result<cv::SecretBytes>& r) {
  return !r && r.error().message == crypto::kDecryptionFailed;
}

bool same(const cv::SecretBytes& a, cv::ByteView b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// A sealed or wrapped envelope of `plain`, and how to open one.
template <class Open>
void checkEnvelope(const cv::Bytes& envelope, cv::ByteView plain, std::size_t at, Open open) {
  const auto opened = open(envelope, kLabel);
  check(opened.has_value() && same(*opened, plain));
  check(refused(open(envelope, cv::view("another"))));
  cv::Bytes changed = envelope;
  changed[at % changed.size()] ^= static_cast<uint8_t>(1u << (at % 8));
  check(refused(open(changed, kLabel)));
  const cv::Bytes cut(envelope.begin(), envelope.end() - 1);
  check(refused(open(cut, kLabel)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const cv::ByteView input(data, size);
  auto unwrap = [](cv::ByteView wrapped, cv::ByteView label) { return crypto::Unwrap(kSeed, wrapped, label); };
  auto open = [](cv::ByteView sealed, cv::ByteView label) { return crypto::Open(kKey, sealed, label); };
  check(refused(unwrap(input, kLabel)));
  check(refused(open(input, kLabel)));

  std::size_t at = 0;
  for (const uint8_t b : input) at = at * 31 + b;
  const auto wrapped = crypto::WrapTo(publicKey(), input, kLabel);
  check(wrapped.has_value() && wrapped->size() == input.size() + crypto::kWrapOverhead);
  checkEnvelope(*wrapped, input, at, unwrap);
  const auto sealed = crypto::Seal(kKey, input, kLabel);
  check(sealed.has_value() && sealed->size() == input.size() + crypto::kSealOverhead);
  checkEnvelope(*sealed, input, at, open);
  return 0;
}
