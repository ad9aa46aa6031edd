// Audit entries: the record of one row of the log, its hash in the chain,
// the message a checkpoint signs, and the public text of an error (the only
// text of a failure that reaches the log or a client).
//
// An entry's hash is SHA3-256 over "cindervale/audit/v1", the previous
// entry's hash (with its length), the sequence number and time, and each of
// actor, action, resource, address, outcome and detail with its length.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <tuple>

#include "common/bytes.h"
#include "common/error.h"
#include "json/json.h"

namespace cv::db {
class Row;
}  // namespace cv::db

namespace cv::vault {

inline constexpr std::string_view kCheckpointContext = "audit-checkpoint";

struct Entry {
  int64_t seq = 0;
  int64_t time = 0;  // Unix nanoseconds, as stored
  std::string actor;
  std::string action;
  std::string resource;
  std::string ip;
  std::string outcome;
  std::string detail;
  std::string hash;  // lowercase hex

  static constexpr auto jsonFields = std::make_tuple(
      json::field("seq", &Entry::seq), json::field("time_unix_nano", &Entry::time),
      json::field("actor", &Entry::actor), json::field("action", &Entry::action),
      json::field("resource", &Entry::resource), json::field("ip", &Entry::ip),
      json::field("outcome", &Entry::outcome), json::field("detail", &Entry::detail, json::omitEmpty),
      json::field("hash", &Entry::hash));
};

// The audit table's columns, in the order entryOf reads them.
inline constexpr std::string_view kEntryColumns = "seq,ts,actor,action,resource,ip,outcome,detail,hash";
// An entry from a row of kEntryColumns.
Entry entryOf(const db::Row& row);

// The full text for the six kinds, "internal error" for anything else.
std::string publicError(const Error& err);

// SHA3-256 over the domain label, the previous hash and the entry's fields.
std::array<uint8_t, 32> entryHash(ByteView previous, const Entry& entry);
// The same over the fields as stored (actor, action, resource, ip,
// outcome, detail, in this order), without making an Entry of them.
std::array<uint8_t, 32> hashFields(ByteView previous, int64_t seq, int64_t time,
                                   std::initializer_list<std::string_view> fields);
// The sequence number, big-endian, followed by the entry's 32-byte hash.
std::array<uint8_t, 40> checkpointMessage(int64_t seq, ByteView hash);

}  // namespace cv::vault
