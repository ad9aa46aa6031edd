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
  DocumentedRouter routes{router, docs_};
  routes.add("POST", "/v1/auth/oidc",
             {.summary = "Signs a workload in with a token of a trusted issuer",
              .body = &schemaFn<wire::OIDCLoginBody>,
              .replies = {ok<vault::Session>("the new session"),
                          tooManyLogins()},
              .guard = Guard::none,
              .outside = true},
             [this](const Call& call) {
               return throttledLogin(
                   call,
                   [&](const std::string& address) -> Result<vault::Session> {
                     const Result<wire::OIDCLoginBody> body = decode<wire::OIDCLoginBody>(call);
                     if (!body) return fail(body.error());
                     return trusts_.LoginOIDC(body->identity, body->token, address);
                   },
                   [](http::Response& res, const vault::Session& session) { writeJSON(res, Status::ok, session); });
             });

  auto add = [&](std::string_view method, std::string_view pattern, Doc doc, Operation op) {
    routes.add(method, pattern, std::move(doc), authenticated(std::move(op)));
  };

  add("GET", "/v1/trusts", {.summary = "Every workload trust", .replies = {okList<vault::Trust>()}},
      [this](const Actor& actor, const Call&) -> Result<std::string> {
        Result<std::vector<vault::Trust>> list = trusts_.ListTrusts(actor);
        if (!list) return fail(list.error());
        return listJSON(*list);
      });

  add("POST", "/v1/identities/{name}/trusts",
      {.summary = "Trusts an issuer's tokens for an identity",
       .body = &schemaFn<wire::TrustBody>,
       .replies = {ok<vault::Trust>("the new trust")}},
      [this](const Actor& actor, const Call& call) -> Result<std::string> {
        const Result<wire::TrustBody> body = decode<wire::TrustBody>(call);
        if (!body) return fail(body.error());
        const Result<int64_t> ttl = parseDuration(body->tokenTTL);
        if (!ttl) return fail(ttl.error());
        Result<vault::Trust> trust =
            trusts_.AddTrust(actor, call.value("name"), body->issuer, body->audience, body->claims, Duration(*ttl));
        if (!trust) return fail(trust.error());
        return json::encode(*trust);
      });

  add("DELETE", "/v1/trusts/{id}", {.summary = "Removes a workload trust", .replies = {okDone()}},
      [this](const Actor& actor, const Call& call) -> Result<std::string> {
        if (Result<void> r = trusts_.RemoveTrust(actor, call.value("id")); !r) return fail(r.error());
        return std::string(kOK);
      });
}

}  // namespace cv::api
