// The scim command: the provisioning token that the organisation's identity
// provider presents to /scim/v2.
#include <cstdio>

#include "api/wire/identity.h"
#include "cli/client.h"
#include "cli/flags.h"

namespace cv::cli {
namespace {

// Makes or disables the token an identity provider uses for SCIM provisioning: cmdSCIM takes no
// positional arguments, sends one request to the server, and writes the notice to stderr and the
// token to stdout.
void writeTo(std::FILE* to, std::string_view text) { std::fwrite(text.data(), 1, text.size(), to); }

}  // namespace

Result<void> cmdSCIM(std::string_view sub, std::span<const std::string> args) {
  FlagSet flags("scim " + std::string(sub));
  if (!parseInterleavedOrExit(flags, args).empty())
    return fail(Error::internal("usage: cindervale scim token | cindervale scim disable"));
  Result<Client> client = newClient();
  if (!client) return fail(client.error());
  if (sub == "disable") return client->call("DELETE", "/v1/scim/token", nullptr, nullptr);

  Result<wire::SCIMToken> answer = client->json<wire::SCIMToken>("POST", "/v1/scim/token", std::nullopt);
  if (!answer) return fail(answer.error());
  // Kept off stdout so that a redirected or piped token does not have this notice mixed in.
  writeTo(stderr, "Provisioning token, shown once. Give it to your identity provider with the base URL " +
                      client->addr() + "/scim/v2. Any earlier token no longer works.\n");
  // Has to come before the token is written.
  protectSecretOutput();
  writeTo(stdout, answer->token + "\n");
  return {};
}

}  // namespace cv::cli
