// The sync routes: add, list, remove and run now. A run's outside failure
// (GitHub or Fly refusing, say, a bad token) is answered 502 with the
// vault's scrubbed text.
#include "api/server.h"
#include "api/wire/syncs.h"
#include "vault/syncs/syncs.h"

namespace cv::api {

// Each operation makes one vault call with the Actor from the authentication wrapper and returns
// JSON text or an error, leaving the HTTP answer to that wrapper.
void Server::addSyncRoutes(Router& router) {
  auto add = [&](std::string_view method, std::string_view pattern, Operation op) {
    router.add(method, pattern, authenticated(std::move(op)));
  };

  add("GET", "/v1/projects/{project}/syncs",
      [this](const vault::Actor& actor, const Call& call) -> Result<std::string> {
        auto list = syncs_.ListSyncs(actor, call.value("project"));
        if (!list) return fail(list.error());
        // A project without syncs is answered with null, not an empty array.
        return listJSON(*list);
      });

  add("POST", "/v1/projects/{project}/envs/{env}/syncs",
      [this](const vault::Actor& actor, const Call& call) -> Result<std::string> {
        Result<wire::SyncBody> body = decode<wire::SyncBody>(call);
        if (!body) return fail(body.error());
        // Project and environment come from the route, the path from the query string, and only
        // kind and config from the body.
        auto sync = syncs_.AddSync(actor, call.value("project"), call.value("env"), call.queryValue("path"),
                                   body->kind, std::move(body->config));
        if (!sync) return fail(sync.error());
        return json::encode(*sync);
      });

  add("DELETE", "/v1/syncs/{id}", [this](const vault::Actor& actor, const Call& call) -> Result<std::string> {
    if (auto r = syncs_.RemoveSync(actor, call.value("id")); !r) return fail(r.error());
    return std::string(kOK);
  });

  add("POST", "/v1/syncs/{id}/run", [this](const vault::Actor& actor, const Call& call) -> Result<std::string> {
    // The token is taken per request from the server's one stop source, so cancelRequests()
    // reaches runs in progress; runs begun afterwards get a token that is already stopped.
    auto result = syncs_.SyncNow(actor, requestsStop_.get_token(), call.value("id"));
    // Only this route calls an outside system on request, so its error goes through external() to
    // keep the 502.
    if (!result) return fail(external(result.error()));
    return json::encode(*result);
  });
}

}  // namespace cv::api
