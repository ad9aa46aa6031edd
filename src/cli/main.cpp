// Entry point of the cindervale executable: server and client in one.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "common/allocator.h"

int main(int argc, char** argv) {
  // Before anything holds a secret. Lowering the limit and clearing the flag
  // do not fail on Linux; if they ever do, say so and go on.
  if (auto r = cv::cli::disableCoreDumps(); !r)
    std::fprintf(stderr, "cindervale: warning: core dumps stay enabled: %s\n", r.error().message.c_str());
  cv::tuneAllocator();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const int status = cv::cli::run(args);
  std::fflush(nullptr);
  return status;
}
