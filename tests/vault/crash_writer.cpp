// Writes secrets in a loop and prints each write that returned success, so
// a test can kill it at any moment and check that none of those was lost.
//   crash_writer LOCATION UNSEAL_KEY [THREADS]
// With several threads the writes run concurrently on one vault (and so are
// committed in shared batches); each line is printed whole.
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vault/vault.h"
#include "vault/secrets/secrets.h"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) return 2;
  const int threads = argc == 4 ? std::atoi(argv[3]) : 1;
  if (threads < 1) return 2;
  auto v = cv::vault::Vault::Open(argv[1], argv[2]);
  if (!v) {
    std::fprintf(stderr, "open: %s\n", v.error().message.c_str());
    return 1;
  }
  const cv::vault::Actor admin{.id = "id_admin", .name = "admin", .kind = "user", .ip = "",
                               .rules = {cv::vault::Rule{{"*"}, {"*"}, {"*"}, {"*"}}}};
  std::mutex out;
  auto write = [&](int t) {
    for (long i = 0;; ++i) {
      const std::string name = "K" + std::to_string(i % 50);
      const std::string value = "value-" + std::to_string(t) + "-" + std::to_string(i);
      auto version = (*v)->secrets().SetSecret(admin, cv::vault::Ref{"crash", "dev", "/", name}, value);
      if (!version) {
        std::fprintf(stderr, "set: %s\n", version.error().message.c_str());
        std::_Exit(1);
      }
      std::lock_guard lock(out);
      std::printf("%s %lld %s\n", name.c_str(), static_cast<long long>(*version), value.c_str());
      std::fflush(stdout);
    }
  };
  std::vector<std::thread> workers;
  for (int t = 1; t < threads; ++t) workers.emplace_back(write, t);
  write(0);
}
