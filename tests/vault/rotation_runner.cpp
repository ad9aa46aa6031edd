// Runs one rotation and stops for good right after the outside ALTER has
// taken effect, before the vault writes the new value: it prints "applied"
// and waits to be killed.
//   rotation_runner LOCATION UNSEAL_KEY ROTATION_ID
#include <unistd.h>

#include <cstdio>
#include <string>

#include "vault/external/rotation.h"
#include "vault/external/statements.h"
#include "vault/vault.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  cv::vault::Options options;
  options.sqlExec = [](const cv::vault::Context& ctx, const std::string& url,
                       const std::vector<std::string>& statements) {
    auto failed = cv::vault::externalExec(ctx, url, statements, {});
    if (failed) {
      std::fprintf(stderr, "alter: %s\n", failed->error.message.c_str());
      std::_Exit(1);
    }
    std::printf("applied\n");
    std::fflush(stdout);
    for (;;) ::pause();
    return failed;
  };
  auto v = cv::vault::Vault::Open(argv[1], argv[2], std::move(options));
  if (!v) {
    std::fprintf(stderr, "open: %s\n", v.error().message.c_str());
    return 1;
  }
  const cv::vault::Actor admin{.id = "id_admin", .name = "admin", .kind = "user", .ip = "",
                               .rules = {cv::vault::Rule{{"*"}, {"*"}, {"*"}, {"*"}}}};
  auto r = (*v)->rotations().RotateNow(admin, {}, argv[3]);
  std::fprintf(stderr, "the run ended: %s\n", r ? "ok" : r.error().message.c_str());
  return 1;
}
