// "cindervale help --openapi": the API's description, as a server serves it
// at GET /v1/openapi.json, for the package and for client generators. The
// routes are registered only by a Server over an open vault, so one is made
// in a scratch folder for the moment it takes and removed after.
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "api/server.h"
#include "cli/help.h"
#include "vault/vault.h"

namespace cv::cli {

namespace {

// Removes the folder when it goes out of scope.
struct Scratch {
  std::string dir;
  ~Scratch() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

}  // namespace

Result<std::string> openAPIDescription() {
  std::error_code ec;
  const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) return fail(Error::internal("no folder for temporary files: " + ec.message()));
  std::string pattern = (base / "cindervale-openapi-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return fail(Error::internal("cannot make a scratch folder in " + pattern));
  Scratch scratch{pattern};
  const std::string location = (std::filesystem::path(scratch.dir) / "vault.db").string();
  Result<vault::Bootstrap> boot = vault::Vault::Init(location);
  if (!boot) return fail(boot.error());
  Result<std::unique_ptr<vault::Vault>> opened = vault::Vault::Open(location, boot->unsealKey);
  if (!opened) return fail(opened.error());
  api::Server server(**opened, {});
  (void)server.Handlers();
  return server.Description() + "\n";
}

}  // namespace cv::cli
