// The routes of rotation, dynamic credentials and leases. Runs that reach
// an outside database answer its failure as 502 with the vault's sanitised
// text (external).
#include "api/server.h"
#include "api/wire/external.h"
#include "vault/external/context.h"
#include "vault/external/dynamic.h"
#include "vault/external/leases.h"
#include "vault/external/rotation.h"

namespace cv::api {

namespace {

using vault::Actor;

}  // namespace

void Server::addExternalRoutes(Router& router) {
  auto add = [&](std::string_view method, std::string_view pattern, Operation op) {
    router.add(method, pattern, authenticated(std::move(op)));
  };

  // ---- rotation ----

  add("GET", "/v1/projects/{project}/rotations", [this](const Actor& actor, const Call& call) {
    return answerList(rotations_.ListRotations(actor, call.value("project")));
  });

  add("PUT", "/v1/projects/{project}/envs/{env}/secrets/{name}/rotation",
      [this](const Actor& actor, const Call& call) -> Result<std::string> {
        Result<wire::RotationBody> body = decode<wire::RotationBody>(call);
        if (!body) return fail(body.error());
        const Result<int64_t> every = parseDuration(body->every);
        if (!every) return fail(every.error());
        return answer(
            rotations_.SetRotation(actor, refOf(call), body->kind, std::move(body->config), Duration(*every)));
      });

  add("DELETE", "/v1/rotations/{id}", [this](const Actor& actor, const Call& call) {
    return answerOK(rotations_.RemoveRotation(actor, call.value("id")));
  });

  add("POST", "/v1/rotations/{id}/run", [this](const Actor& actor, const Call& call) {
    return answerOK(rotations_.RotateNow(actor, vault::Context{}, call.value("id")));
  });

  // ---- dynamic credentials and leases ----

  add("GET", "/v1/projects/{project}/dynamic", [this](const Actor& actor, const Call& call) {
    return answerList(dynamicSecrets_.ListDynamic(actor, call.value("project")));
  });

  add("PUT", "/v1/projects/{project}/envs/{env}/dynamic/{name}",
      [this](const Actor& actor, const Call& call) -> Result<std::string> {
        Result<vault::DynamicConfig> body = decode<vault::DynamicConfig>(call);
        if (!body) return fail(body.error());
        return answer(dynamicSecrets_.SetDynamic(actor, call.value("project"), call.value("env"), call.value("name"),
                                                 std::move(*body)));
      });

  add("DELETE", "/v1/projects/{project}/envs/{env}/dynamic/{name}", [this](const Actor& actor, const Call& call) {
    return answerOK(dynamicSecrets_.RemoveDynamic(actor, call.value("project"), call.value("env"), call.value("name")));
  });

  add("POST", "/v1/projects/{project}/envs/{env}/dynamic/{name}/leases",
      [this](const Actor& actor, const Call& call) -> Result<Answer> {
        const Result<wire::LeaseBody> body = decode<wire::LeaseBody>(call);
        if (!body) return fail(body.error());
        const Result<int64_t> ttl = parseDuration(body->ttl);
        if (!ttl) return fail(ttl.error());
        Result<vault::Lease> lease = leases_.NewLease(actor, vault::Context{}, call.value("project"), call.value("env"),
                                                      Duration(*ttl), call.value("name"));
        Result<Answer> out = secretAnswer(lease);
        if (lease) wipe(lease->password);
        return out;
      });

  add("GET", "/v1/projects/{project}/envs/{env}/leases", [this](const Actor& actor, const Call& call) {
    return answerList(
        leases_.ListLeases(actor, call.value("project"), call.value("env"), call.queryValue("all") == "true"));
  });

  add("DELETE", "/v1/leases/{id}", [this](const Actor& actor, const Call& call) {
    return answerOK(leases_.RevokeLease(actor, vault::Context{}, call.value("id")));
  });
}

}  // namespace cv::api
