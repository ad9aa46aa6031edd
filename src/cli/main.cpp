// Entry point of the cindervale executable: server and client in one.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const int status = cv::cli::run(args);
  std::fflush(nullptr);
  return status;
}
