#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>

#include "cli/cli.h"

namespace cv::cli {

Result<void> disableCoreDumps() {
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_CORE, &none) != 0) return fail(Error::internal("setrlimit RLIMIT_CORE: " + errnoText(errno)));
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
    return fail(Error::internal("prctl PR_SET_DUMPABLE: " + errnoText(errno)));
  return {};
}

}  // namespace cv::cli
