// Workload trusts and the e-mail that links an identity to single sign-on:
// further words of the administration commands, sharing their option set.
#include <cstdio>

#include "api/wire/identity.h"
#include "cli/client.h"
#include "cli/flags.h"
#include "cli/format.h"
#include "common/text.h"
#include "vault/identity/email.h"
#include "vault/identity/trusts.h"

namespace cv::cli {
namespace {

// Adds, lists and removes trusts through the server's HTTP API and sets an identity's e-mail
// address. trustFlags binds the TrustOptions that trustAdd later sends, so the flags must be
// parsed before trustAdd runs. The functions that take positional arguments check their count
// before making a client, and a failure at either step returns before a request is sent. Text from
// the server's answers passes through printable on its way into a message or table.
void writeOut(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// The map iterates in name order, so the text does not depend on the order the claims were given
// in: sub=a* and aud=b come out as "aud=b sub=a*".
std::string claimsText(const std::map<std::string, std::string>& claims) {
  std::string out;
  for (const auto& [name, pattern] : claims) out += (out.empty() ? "" : " ") + name + "=" + pattern;
  return out;
}

}  // namespace

void trustFlags(FlagSet& flags, TrustOptions* options) {
  flags.text("issuer", &options->issuer, "", "OIDC issuer URL");
  flags.text("audience", &options->audience, "", "audience the token must carry");
  // The callback keeps the options pointer and writes through it during parsing, so the object
  // must live at least that long.
  flags.custom(
      "claim",
      [options](std::string_view value) -> Result<void> {
        // Splits at the first '=', so a pattern may hold more of them: sub=a=b yields the name sub
        // and the pattern a=b. A missing '=', an empty name (=x) and an empty pattern (sub=) are
        // refused.
        const std::size_t eq = value.find('=');
        if (eq == std::string_view::npos || eq == 0 || eq + 1 == value.size())
          return fail(Error::internal("want NAME=PATTERN"));
        // A name given twice keeps its last pattern.
        options->claims[std::string(value.substr(0, eq))] = std::string(value.substr(eq + 1));
        return {};
      },
      "NAME=PATTERN the token must match; repeatable");
}

Result<void> trustAdd(const std::vector<std::string>& args, const TrustOptions& options, const std::string& tokenTTL) {
  if (args.size() != 1) return fail(Error::internal("trust add needs: IDENTITY"));
  Result<Client> client = newClient();
  if (!client) return fail(client.error());
  const std::string& identity = args[0];
  Result<vault::Trust> trust =
      client->json<vault::Trust>("POST", "/v1/identities/" + pathSegment(identity) + "/trusts",
                                 wire::TrustBody{options.issuer, options.audience, options.claims, tokenTTL});
  if (!trust) return fail(trust.error());
  writeOut("tokens from " + printable(trust->issuer) + " matching the claims may now log in as " + identity +
           " (trust " + printable(trust->id) + ")\n");
  return {};
}

Result<void> trustList(std::string_view format) {
  Result<Client> client = newClient();
  if (!client) return fail(client.error());
  return printListing<std::vector<vault::Trust>>(
      *client, "/v1/trusts", format, "IDENTITY\tISSUER\tAUDIENCE\tCLAIMS\tTRUST",
      [](TableWriter& t, const std::vector<vault::Trust>& list) {
        for (const vault::Trust& trust : list)
          t.row({printable(trust.identity), printable(trust.issuer), printable(trust.audience),
                 printable(claimsText(trust.claims)), printable(trust.id)});
      });
}

Result<void> trustRemove(const std::vector<std::string>& args) {
  if (args.size() != 1) return fail(Error::internal("trust remove needs: TRUST_ID"));
  Result<Client> client = newClient();
  if (!client) return fail(client.error());
  return client->call("DELETE", "/v1/trusts/" + pathSegment(args[0]), nullptr, nullptr);
}

Result<void> setEmail(const std::vector<std::string>& args) {
  if (args.size() != 2) return fail(Error::internal("identity set-email needs: NAME EMAIL"));
  Result<Client> client = newClient();
  if (!client) return fail(client.error());
  const std::string& name = args[0];
  // The client's call takes the body as a pointer to ready JSON text, so the encoded string is
  // held in a local that outlives the request.
  const std::string body = json::encode(wire::EmailBody{args[1]});
  if (auto r = client->call("PUT", "/v1/identities/" + pathSegment(name) + "/email", &body, nullptr); !r) return r;
  // The address as the server keeps it; an empty one unlinks the identity.
  const std::string email = vault::canonicalEmail(args[1]).value_or("");
  writeOut(email.empty() ? name + " no longer signs in by single sign-on\n"
                         : name + " now signs in by single sign-on as " + printable(email) + "\n");
  return {};
}

}  // namespace cv::cli
