/*
 * Turns audit rows into entries and computes the bytes that chain and sign them. Each digest takes
 * in the previous one, and a checkpoint's message joins a sequence number to its digest. Appending
 * hashes through entryHash while the chain walk gives stored columns to hashFields, so both must
 * pass the same fields in the same order.
 */
#include "vault/core/entry.h"

#include <algorithm>
#include <cstring>

#include "common/text.h"
#include "crypto/keccak.h"
#include "db/database.h"

namespace cv::vault {

Entry entryOf(const db::Row& row) {
  return Entry{.seq = row.integer(0),
               .time = row.integer(1),
               .actor = row.text(2),
               .action = row.text(3),
               .resource = row.text(4),
               .ip = row.text(5),
               .outcome = row.text(6),
               .detail = row.text(7),
               .hash = toHex(row.blob(8))};
}

std::string publicError(const Error& err) {
  return kindText(err.kind).empty() ? std::string("internal error") : err.message;
}

// The hash input laid out in one buffer and absorbed at once: the sponge
// takes whole lanes far faster than the many short pieces.
std::array<uint8_t, 32> hashFields(ByteView previous, int64_t seq, int64_t time,
                                   std::initializer_list<std::string_view> fields) {
  constexpr std::string_view label = "cindervale/audit/v1";
  // Must equal what the puts below write, as they check no bounds: with no previous hash and six
  // empty fields, 19 + 8 + 0 + 16 + 6 * 8 = 91 bytes.
  std::size_t size = label.size() + 8 + previous.size() + 16;
  for (std::string_view field : fields) size += 8 + field.size();
  // One buffer per thread, since the chain walk's workers hash concurrently; its capacity is
  // reused between calls.
  thread_local Bytes input;
  input.resize(size);
  uint8_t* out = input.data();
  auto put = [&out](const void* data, std::size_t n) {
    if (n != 0) std::memcpy(out, data, n);
    out += n;
  };
  auto put64 = [&out](uint64_t v) {
    for (int i = 0; i < 8; ++i) out[7 - i] = static_cast<uint8_t>(v >> (8 * i));
    out += 8;
  };
  put(label.data(), label.size());
  put64(previous.size());
  put(previous.data(), previous.size());
  put64(static_cast<uint64_t>(seq));
  put64(static_cast<uint64_t>(time));
  for (std::string_view field : fields) {
    // The length fixes where a field ends: "ab","c" and "a","bc" hash differently.
    put64(field.size());
    put(field.data(), field.size());
  }
  std::array<uint8_t, 32> digest{};
  crypto::sha3_256(input, digest);
  return digest;
}

std::array<uint8_t, 32> entryHash(ByteView previous, const Entry& e) {
  return hashFields(previous, e.seq, e.time, {e.actor, e.action, e.resource, e.ip, e.outcome, e.detail});
}

std::array<uint8_t, 40> checkpointMessage(int64_t seq, ByteView hash) {
  std::array<uint8_t, 40> m{};
  // Sequence number 258 gives m[6] = 1 and m[7] = 2.
  for (int i = 0; i < 8; ++i) m[7 - i] = static_cast<uint8_t>(static_cast<uint64_t>(seq) >> (8 * i));
  std::copy_n(hash.begin(), std::min<std::size_t>(hash.size(), 32), m.begin() + 8);
  return m;
}

}  // namespace cv::vault
