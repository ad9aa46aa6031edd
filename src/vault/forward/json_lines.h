// Audit entries as JSON lines: one object a line, the entry's record as the
// API answers it (sequence number, time, the fields, hash), appended to a
// file or written to standard output (for journald, which takes each line
// of a service's output as one record).
//
// A file is opened for each delivery, so that a log rotation that renames
// it is followed at the next batch, and created with mode 0640 when it is
// missing; the batch is written and synced before the delivery succeeds,
// and a write that fails midway cuts the file back to its size before the
// batch, so that no line is torn or left twice. Standard output is written
// as it is; a reader that stops reading holds the delivery up to its limit.
#pragma once

#include <span>
#include <string>

#include "common/error.h"
#include "vault/forward/destination.h"

namespace cv::vault::forward {

// The line of one entry, its line feed included.
std::string jsonLine(const Entry& entry);

class JSONLines final : public Destination {
 public:
  // Lines appended to the file at `path`, or written to standard output
  // when `path` is empty.
  explicit JSONLines(std::string path) : path_(std::move(path)) {}
  Result<void> deliver(std::span<const Entry> entries, Limit& limit) override;

 private:
  Result<void> append(const std::string& lines, Limit& limit);
  const std::string path_;
};

}  // namespace cv::vault::forward
