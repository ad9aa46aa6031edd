// The routes of approval policies and change requests: path values and
// strict bodies in, one vault operation, its record (or ok) out.
#include <vector>

#include "api/server.h"
#include "api/wire/secrets.h"
#include "vault/secrets/approvals.h"
#include "common/bytes.h"

namespace cv::api {

namespace {

using vault::Actor;

}  // namespace

void Server::addApprovalRoutes(Router& router) {
  auto add = [&](std::string_view method, std::string_view pattern, Operation op) {
    router.add(method, pattern, authenticated(std::move(op)));
  };

  add("GET", "/v1/projects/{project}/policies", [this](const Actor& actor, const Call& call) {
    return answerList(approvals_.ListPolicies(actor, call.value("project")));
  });

  add("PUT", "/v1/projects/{project}/envs/{env}/policy", [this](const Actor& actor, const Call& call) -> Result<std::string> {
    const Result<wire::PolicyBody> body = decode<wire::PolicyBody>(call);
    if (!body) return fail(body.error());
    return answer(
        approvals_.SetPolicy(actor, call.value("project"), call.value("env"), body->pathPattern, body->required));
  });

  add("DELETE", "/v1/policies/{id}", [this](const Actor& actor, const Call& call) {
    return answerOK(approvals_.DeletePolicy(actor, call.value("id")));
  });

  add("GET", "/v1/projects/{project}/envs/{env}/changes", [this](const Actor& actor, const Call& call) {
    return answerList(
        approvals_.ListChanges(actor, call.value("project"), call.value("env"), call.queryValue("status")));
  });

  add("POST", "/v1/projects/{project}/envs/{env}/changes", [this](const Actor& actor, const Call& call) -> Result<std::string> {
    Result<wire::ChangeBody> body = decode<wire::ChangeBody>(call);
    if (!body) return fail(body.error());
    // The vault takes its own copy of the values and wipes it; this body
    // wipes the one it decoded.
    return answer(approvals_.OpenChange(actor, call.value("project"), call.value("env"), body->items));
  });

  add("GET", "/v1/changes/{id}",
      [this](const Actor& actor, const Call& call) { return answer(approvals_.GetChange(actor, call.value("id"))); });

  add("POST", "/v1/changes/{id}/approve", [this](const Actor& actor, const Call& call) {
    return answer(approvals_.ApproveChange(actor, call.value("id")));
  });

  add("POST", "/v1/changes/{id}/reject", [this](const Actor& actor, const Call& call) {
    return answerOK(approvals_.RejectChange(actor, call.value("id")));
  });
}

}  // namespace cv::api
