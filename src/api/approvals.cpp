// The routes of approval policies and change requests: path values and
// strict bodies in, one vault operation, its record (or ok) out.
#include <vector>

#include "api/server.h"
#include "api/wire/secret_bodies.h"
#include "vault/secrets/approvals.h"
#include "common/bytes.h"

namespace cv::api {

namespace {

using vault::Actor;

}  // namespace

void Server::addApprovalRoutes(Router& router) {
  DocumentedRouter routes{router, docs_};
  auto add = [&](std::string_view method, std::string_view pattern, Doc doc, Operation op) {
    routes.add(method, pattern, std::move(doc), authenticated(std::move(op)));
  };

  add("GET", "/v1/projects/{project}/policies",
      {.summary = "A project's approval policies", .replies = {okList<vault::Policy>()}},
      [this](const Actor& actor, const Call& call) {
        return answerList(approvals_.ListPolicies(actor, call.value("project")));
      });

  add("PUT", "/v1/projects/{project}/envs/{env}/policy",
      {.summary = "Sets the approvals that changes to an environment need",
       .body = &schemaFn<wire::PolicyBody>,
       .replies = {ok<vault::Policy>("the policy")}},
      [this](const Actor& actor, const Call& call) -> Result<std::string> {
        const Result<wire::PolicyBody> body = decode<wire::PolicyBody>(call);
        if (!body) return fail(body.error());
        return answer(
            approvals_.SetPolicy(actor, call.value("project"), call.value("env"), body->pathPattern, body->required));
      });

  add("DELETE", "/v1/policies/{id}", {.summary = "Removes an approval policy", .replies = {okDone()}},
      [this](const Actor& actor, const Call& call) {
        return answerOK(approvals_.DeletePolicy(actor, call.value("id")));
      });

  add("GET", "/v1/projects/{project}/envs/{env}/changes",
      {.summary = "An environment's change requests",
       .query = {{"status", "only changes with this status (open, applied, rejected)"}},
       .replies = {okList<vault::Change>()}},
      [this](const Actor& actor, const Call& call) {
        return answerList(
            approvals_.ListChanges(actor, call.value("project"), call.value("env"), call.queryValue("status")));
      });

  add("POST", "/v1/projects/{project}/envs/{env}/changes",
      {.summary = "Opens a change request",
       .body = &schemaFn<wire::ChangeBody>,
       .replies = {ok<vault::Change>("the new change")}},
      [this](const Actor& actor, const Call& call) -> Result<std::string> {
        Result<wire::ChangeBody> body = decode<wire::ChangeBody>(call);
        if (!body) return fail(body.error());
        // The vault takes its own copy of the values and wipes it; this body
        // wipes the one it decoded.
        return answer(approvals_.OpenChange(actor, call.value("project"), call.value("env"), body->items));
      });

  add("GET", "/v1/changes/{id}", {.summary = "One change request", .replies = {ok<vault::Change>()}},
      [this](const Actor& actor, const Call& call) { return answer(approvals_.GetChange(actor, call.value("id"))); });

  add("POST", "/v1/changes/{id}/approve",
      {.summary = "Approves a change, applying it once it has enough approvals", .replies = {ok<vault::Change>()}},
      [this](const Actor& actor, const Call& call) {
        return answer(approvals_.ApproveChange(actor, call.value("id")));
      });

  add("POST", "/v1/changes/{id}/reject", {.summary = "Rejects a change", .replies = {okDone()}},
      [this](const Actor& actor, const Call& call) {
        return answerOK(approvals_.RejectChange(actor, call.value("id")));
      });
}

}  // namespace cv::api
