/*
 * Encodes a whole batch into one string, then sends it through a single poll-and-write loop,
 * either straight to standard output or to a file opened for that batch. The delivery's Limit is
 * asked before each wait, so an output that stays full ends in an error. Only a regular file is
 * synced, and only there can a failed batch be taken back.
 */
#include "vault/forward/json_lines.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "json/json.h"

namespace cv::vault::forward {
namespace {

// A pipe that polls writable takes this much without blocking.
constexpr std::size_t kPipeChunk = 4096;
// In milliseconds, the longest single wait in poll, so that a change in the remaining time is
// noticed soon.
constexpr int kPollSlice = 100;

Error systemError(std::string_view what, int error) {
  return Error::internal(std::string(what) + ": " + std::generic_category().message(error));
}

// Writes all of `bytes` to `fd`, waiting while it is full (a pipe).
Result<void> writeAll(int fd, std::string_view bytes, Limit& limit, std::string_view what) {
  while (!bytes.empty()) {
    pollfd p{fd, POLLOUT, 0};
    const int left = limit.remainingMillis();
    if (left == 0) return fail(Error::internal(std::string(what) + ": not written in time"));
    const int ready = ::poll(&p, 1, std::min(left, kPollSlice));
    if (ready < 0 && errno != EINTR) return fail(systemError(what, errno));
    // A timeout or an interrupted poll wrote nothing, so the loop goes back to the limit check.
    if (ready <= 0) continue;
    // A write may take less than it was offered, so only the n bytes taken are dropped. With full
    // writes, 10,000 bytes go out as 4096, 4096 and 1808.
    const ssize_t n = ::write(fd, bytes.data(), std::min(bytes.size(), kPipeChunk));
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      return fail(systemError(what, errno));
    }
  }
  return {};
}

}  // namespace

std::string jsonLine(const Entry& entry) { return json::encode(entry) + "\n"; }

Result<void> JSONLines::deliver(std::span<const Entry> entries, Limit& limit) {
  std::string lines;
  for (const Entry& e : entries) lines += jsonLine(e);
  if (path_.empty()) return writeAll(STDOUT_FILENO, lines, limit, "writing to standard output");
  return append(lines, limit);
}

Result<void> JSONLines::append(const std::string& lines, Limit& limit) {
  const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return fail(systemError("opening " + path_, errno));
  struct stat before {};
  // A pipe can be neither synced nor cut back, so both steps depend on this.
  const bool regular = ::fstat(fd, &before) == 0 && S_ISREG(before.st_mode);
  auto written = writeAll(fd, lines, limit, "writing " + path_);
  if (written && regular && ::fdatasync(fd) != 0) written = fail(systemError("syncing " + path_, errno));
  // A failed sync counts as a failed batch too: its lines are cut off here, as the same entries
  // will be delivered again.
  if (!written && regular) (void)!::ftruncate(fd, before.st_size);
  ::close(fd);
  return written;
}

}  // namespace cv::vault::forward
