// Workload trusts and the e-mail that links an identity to single sign-on:
// further words of the administration commands, sharing their option set.
#include <cstdio>

#include "api/wire/identity.h"
#include "cli/client.h"
#include "cli/flags.h"
#include "cli/format.h"
#include "common/text.h"
#include "vault/email.h"

namespace cv::cli {
namespace {

void writeOut(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

std::string claimsText(const std::map<std::string, std::string>& claims) {
  std::string out;
  for (const auto& [name, pattern] : claims) out += (out.empty() ? "" : " ") + name + "=" + pattern;
  return out;
}

}  // namespace

void trustFlags(FlagSet& flags, TrustOptions* options) {
  flags.text("issuer", &options->issuer, "", "OIDC issuer URL");
  flags.text("audience", &options->audience, "", "audience the token must carry");
  flags.custom(
      "claim",
      [options](std::string_view value) -> Result<void> {
        const std::size_t eq = value.find('=');
        if (eq == std::string_view::npos || eq == 0 || eq + 1 == value.size())
          return fail(Error::internal("want NAME=PATTERN"));
        options->claims[std::string(value.substr(0, eq))] = std::string(value.substr(eq + 1));
        return {};
      },
      "NAME=PATTERN the token must match; repeatable");
}

Result<void> cmdTrust(std::string_view command, const std::vector<std::string>& positional,
                      const TrustOptions& options, const std::string& tokenTTL) {
  const std::string cmd(command);
  const std::size_t want = cmd == "identity set-email" ? 2 : cmd == "trust list" ? positional.size() : 1;
  const std::string_view names = cmd == "identity set-email" ? "NAME EMAIL" : cmd == "trust add" ? "IDENTITY" : "TRUST_ID";
  if (positional.size() != want) return fail(Error::internal(cmd + " needs: " + std::string(names)));

  Result<Client> connected = newClient();
  if (!connected) return fail(connected.error());
  Client& client = *connected;

  if (cmd == "trust add") {
    const std::string& identity = positional[0];
    Result<vault::Trust> trust = client.json<vault::Trust>(
        "POST", "/v1/identities/" + pathSegment(identity) + "/trusts",
        wire::TrustBody{options.issuer, options.audience, options.claims, tokenTTL});
    if (!trust) return fail(trust.error());
    writeOut("tokens from " + printable(trust->issuer) + " matching the claims may now log in as " + identity +
             " (trust " + printable(trust->id) + ")\n");
    return {};
  }
  if (cmd == "trust remove") return client.call("DELETE", "/v1/trusts/" + pathSegment(positional[0]), nullptr, nullptr);
  if (cmd == "identity set-email") {
    const std::string body = json::encode(wire::EmailBody{positional[1]});
    const std::string& name = positional[0];
    if (auto r = client.call("PUT", "/v1/identities/" + pathSegment(name) + "/email", &body, nullptr); !r) return r;
    // The address as the server keeps it; an empty one unlinks the identity.
    const std::string email = vault::canonicalEmail(positional[1]).value_or("");
    writeOut(email.empty() ? name + " no longer signs in by single sign-on\n"
                           : name + " now signs in by single sign-on as " + printable(email) + "\n");
    return {};
  }
  // trust list
  return printListing<std::vector<vault::Trust>>(
      client, "/v1/trusts", options.format, "IDENTITY\tISSUER\tAUDIENCE\tCLAIMS\tTRUST",
      [](TableWriter& t, const std::vector<vault::Trust>& list) {
        for (const vault::Trust& trust : list)
          t.row({printable(trust.identity), printable(trust.issuer), printable(trust.audience),
                 printable(claimsText(trust.claims)), printable(trust.id)});
      });
}

}  // namespace cv::cli
