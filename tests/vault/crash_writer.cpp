// Writes secrets in a loop and prints each write that returned success, so
// a test can kill it at any moment and check that none of those was lost.
//   crash_writer LOCATION UNSEAL_KEY
#include <cstdio>
#include <string>

#include "vault/vault.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  auto v = cv::vault::Vault::Open(argv[1], argv[2]);
  if (!v) {
    std::fprintf(stderr, "open: %s\n", v.error().message.c_str());
    return 1;
  }
  const cv::vault::Actor admin{.id = "id_admin", .name = "admin", .kind = "user", .ip = "",
                               .rules = {cv::vault::Rule{{"*"}, {"*"}, {"*"}, {"*"}}}};
  for (long i = 0;; ++i) {
    const std::string name = "K" + std::to_string(i % 50);
    const std::string value = "value-" + std::to_string(i);
    auto version = (*v)->SetSecret(admin, cv::vault::Ref{"crash", "dev", "/", name}, value);
    if (!version) {
      std::fprintf(stderr, "set: %s\n", version.error().message.c_str());
      return 1;
    }
    std::printf("%s %lld %s\n", name.c_str(), static_cast<long long>(*version), value.c_str());
    std::fflush(stdout);
  }
}
