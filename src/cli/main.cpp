// Entry point of the cindervale executable: server and client in one.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "version") == 0) {
    std::printf("cindervale v%s\n", CINDERVALE_VERSION);
    return 0;
  }
  std::fprintf(stderr, "usage: cindervale version\n");
  return 2;
}
