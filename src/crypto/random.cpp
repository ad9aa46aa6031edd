/*
 * Fills the buffer from getrandom and ends the process on any error but an interrupted call.
 */
#include "crypto/random.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/random.h>

namespace cv::crypto {

void randomFill(std::span<uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fputs("cindervale: the system random source failed\n", stderr);
      std::abort();
    }
    // One call may return fewer bytes than asked for.
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace cv::crypto
