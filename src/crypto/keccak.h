// Keccak-f[1600] and the SHA-3 family (FIPS 202) with incremental absorb and
// squeeze. OpenSSL 3.0 can squeeze an XOF only once, and ML-KEM and ML-DSA
// sample from a stream, so the sponge is written here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace cv::crypto {

void keccakF1600(uint64_t state[25]);

class Keccak {
 public:
  // rate in bytes; dsByte is the domain separation and first padding bits
  // (0x06 for SHA3, 0x1f for SHAKE).
  Keccak(std::size_t rate, uint8_t dsByte) : rate_(rate), ds_(dsByte) {}
  ~Keccak();
  Keccak(const Keccak&) = default;
  Keccak& operator=(const Keccak&) = default;

  static Keccak shake128() { return Keccak(168, 0x1f); }
  static Keccak shake256() { return Keccak(136, 0x1f); }
  static Keccak sha3_256() { return Keccak(136, 0x06); }
  static Keccak sha3_512() { return Keccak(72, 0x06); }

  // Absorbing after the first squeeze is not allowed.
  void absorb(std::span<const uint8_t> in);
  // The first call pads and switches to squeezing; later calls continue the
  // output stream.
  void squeeze(std::span<uint8_t> out);
  // Squeezes whole blocks of `rate` bytes; out.size() must be a multiple of rate.
  void squeezeBlocks(std::span<uint8_t> out);

  std::size_t rate() const { return rate_; }

 private:
  void finish();

  uint64_t s_[25] = {};
  std::size_t rate_;
  std::size_t pos_ = 0;  // bytes absorbed into, or squeezed from, the current block
  uint8_t ds_;
  bool squeezing_ = false;
};

void sha3_256(std::span<const uint8_t> in, std::span<uint8_t, 32> out);
void sha3_512(std::span<const uint8_t> in, std::span<uint8_t, 64> out);
void shake128(std::span<const uint8_t> in, std::span<uint8_t> out);
void shake256(std::span<const uint8_t> in, std::span<uint8_t> out);

}  // namespace cv::crypto
