// disableCoreDumps in a child of the test, so the test process keeps its
// own settings.
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cli/cli.h"

namespace cv::cli {
namespace {

TEST(DisableCoreDumps, NoCoreSizeAndNotDumpable) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (!disableCoreDumps()) ::_exit(1);
    rlimit core{};
    if (::getrlimit(RLIMIT_CORE, &core) != 0 || core.rlim_cur != 0 || core.rlim_max != 0) ::_exit(2);
    if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) ::_exit(3);
    // The hard limit cannot be raised again.
    const rlimit more{1 << 20, 1 << 20};
    if (::geteuid() != 0 && ::setrlimit(RLIMIT_CORE, &more) == 0) ::_exit(4);
    ::_exit(0);
  }
  int raw = 0;
  ASSERT_EQ(::waitpid(pid, &raw, 0), pid);
  ASSERT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 0) << "1: failed, 2: core limit, 3: still dumpable, 4: limit raised again";
}

}  // namespace
}  // namespace cv::cli
