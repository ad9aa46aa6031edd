// Byte buffers. Secret material lives in SecretBytes, SecretString or
// SecretArray, whose memory is overwritten with zeros before it is released.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/crypto.h>

namespace cv {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline void wipe(void* p, std::size_t n) { OPENSSL_cleanse(p, n); }

// Wipes every block it hands back, so a growing vector leaves no copies behind.
// SecretBytes(n) leaves its n bytes unset: fill them before reading.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  // Elements are default-initialised: a buffer made for a key or a plaintext
  // is written in full by its producer, so zeroing it first is wasted work.
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    wipe(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};

using SecretBytes = std::vector<uint8_t, WipingAllocator<uint8_t>>;
// Text that holds secrets (a JSON answer with values in it).
using SecretString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

// Overwrites the whole buffer of a std::string that held a secret, its
// unused capacity too, and frees it. The copies a string left behind when
// it grew are beyond reach: build such text in a SecretString, or reserve
// its size before writing it.
inline void wipe(std::string& text) {
  text.resize(text.capacity());  // the bytes past the end are written '\0'
  wipe(text.data(), text.size());
  std::string().swap(text);
}

// A fixed-size secret on the stack or inside an object; wiped on destruction.
template <std::size_t N>
struct SecretArray : std::array<uint8_t, N> {
  SecretArray() : std::array<uint8_t, N>{} {}
  SecretArray(const SecretArray&) = default;
  SecretArray& operator=(const SecretArray&) = default;
  ~SecretArray() { wipe(this->data(), N); }
};

inline ByteView view(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

inline void append(Bytes& out, ByteView in) { out.insert(out.end(), in.begin(), in.end()); }

// Lowercase hexadecimal, two digits a byte.
inline std::string toHex(ByteView bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace cv
