// Workload trusts: the login with an OIDC ID token (beside the other login
// routes, sharing their throttle) and the trust administration routes.
#include "api/server.h"
#include "api/wire/identity.h"
#include "vault/identity/trusts.h"

namespace cv::api {

namespace {

namespace bh = boost::beast::http;
using vault::Actor;

}  // namespace

void Server::addOIDCRoutes(Router& router) {
  router.add("POST", "/v1/auth/oidc", [this](const Call& call) {
    return throttledLogin(
        call,
        [&](const std::string& address) -> Result<vault::Session> {
          const Result<wire::OIDCLoginBody> body = decode<wire::OIDCLoginBody>(call);
          if (!body) return fail(body.error());
          return trusts_.LoginOIDC(body->identity, body->token, address);
        },
        [](http::Response& res, const vault::Session& session) { writeJSON(res, Status::ok, session); });
  });

  auto add = [&](std::string_view method, std::string_view pattern, Operation op) {
    router.add(method, pattern, authenticated(std::move(op)));
  };

  add("GET", "/v1/trusts", [this](const Actor& actor, const Call&) -> Result<std::string> {
    Result<std::vector<vault::Trust>> list = trusts_.ListTrusts(actor);
    if (!list) return fail(list.error());
    return listJSON(*list);
  });

  add("POST", "/v1/identities/{name}/trusts", [this](const Actor& actor, const Call& call) -> Result<std::string> {
    const Result<wire::TrustBody> body = decode<wire::TrustBody>(call);
    if (!body) return fail(body.error());
    const Result<int64_t> ttl = parseDuration(body->tokenTTL);
    if (!ttl) return fail(ttl.error());
    Result<vault::Trust> trust =
        trusts_.AddTrust(actor, call.value("name"), body->issuer, body->audience, body->claims, Duration(*ttl));
    if (!trust) return fail(trust.error());
    return json::encode(*trust);
  });

  add("DELETE", "/v1/trusts/{id}", [this](const Actor& actor, const Call& call) -> Result<std::string> {
    if (Result<void> r = trusts_.RemoveTrust(actor, call.value("id")); !r) return fail(r.error());
    return std::string(kOK);
  });
}

}  // namespace cv::api
