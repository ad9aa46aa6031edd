// Entry point of the cindervale executable: server and client in one.
#include <malloc.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli/cli.h"

int main(int argc, char** argv) {
  // Secret values run up to 1 MiB; keep buffers of that size on the heap
  // rather than mapping (or trimming and growing) fresh pages for each one.
  mallopt(M_MMAP_THRESHOLD, 8 << 20);
  mallopt(M_TRIM_THRESHOLD, 32 << 20);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const int status = cv::cli::run(args);
  std::fflush(nullptr);
  return status;
}
