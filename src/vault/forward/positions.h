// Where each forwarding destination stands: the sequence number of the last
// audit entry it accepted, kept in the vault's own store (the table
// audit_forward_positions, keyed by the destination as written), so that a
// restarted server resumes where the last one stopped, a restored backup
// brings back the positions of its own log, and with several servers on one
// PostgreSQL vault whichever forwards a destination next goes on from the
// same place.
//
// A save is system work of the envelope: one short transaction under the
// vault lock that writes one row and no audit entry (the position is the
// bookkeeping of a copy of the log, not an event of its own; auditing it
// would forward without end). A load reads on the read pool.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.h"

namespace cv::db {
class Executor;
}  // namespace cv::db

namespace cv::vault::core {
class Envelope;
class Store;
}  // namespace cv::vault::core

namespace cv::vault::forward {

class Positions {
 public:
  Positions(core::Envelope& envelope, core::Store& store) : envelope_(envelope), store_(store) {}

  // Makes the table where it is missing; run with the schema's migrations
  // each time a vault opens.
  static Result<void> createTable(db::Executor& tx);

  // The last sequence number `destination` accepted; 0 when it has none.
  Result<int64_t> load(std::string_view destination);
  Result<void> save(std::string_view destination, int64_t seq);

 private:
  core::Envelope& envelope_;
  core::Store& store_;
};

}  // namespace cv::vault::forward
