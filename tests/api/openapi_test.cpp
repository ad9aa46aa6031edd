// GET /v1/openapi.json: the description made from the route table, served
// as the browser files are, and refused to be made for a route without one.
#include "api/openapi.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <stdexcept>

#include "api/fixture.h"

namespace cv::api {
namespace {

using test::ApiTest;
using test::header;
using test::parseBody;

class OpenAPITest : public ApiTest {};

TEST_F(OpenAPITest, ServedWithoutSignInAndCachedAsTheFilesAre) {
  const http::Response res = send("GET", "/v1/openapi.json");
  ASSERT_EQ(res.result_int(), 200u);
  EXPECT_EQ(header(res, "Content-Type"), "application/json");
  EXPECT_EQ(header(res, "Cache-Control"), "no-cache");
  // Whole strings are compared, so the served text may differ from Description() by nothing but
  // the one line feed added at the end.
  EXPECT_EQ(res.body(), server_->Description() + "\n");
  const boost::json::value doc = parseBody(res);
  EXPECT_EQ(doc.at("openapi"), "3.1.0");
  const std::string etag = header(res, "ETag");
  ASSERT_FALSE(etag.empty());

  // The no-cache header lets a client keep its copy but makes it ask again before each use.
  // Sending the tag back must give 304 with no body, which works only while an unchanged
  // description keeps the same tag.
  const http::Response again = send("GET", "/v1/openapi.json", {}, {{"If-None-Match", etag}});
  EXPECT_EQ(again.result_int(), 304u);
  EXPECT_TRUE(again.body().empty());

  const http::Response gzip = send("GET", "/v1/openapi.json", {}, {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(gzip.result_int(), 200u);
  EXPECT_EQ(header(gzip, "Content-Encoding"), "gzip");
  // The compressed form needs a tag of its own. With a shared one, a cache could take the plain
  // bytes and the gzip bytes for the same content.
  EXPECT_NE(header(gzip, "ETag"), etag);
}

TEST_F(OpenAPITest, EveryRouteOfTheTableIsDescribed) {
  const boost::json::value doc = parseBody(send("GET", "/v1/openapi.json"));
  const boost::json::object& paths = doc.at("paths").as_object();
  // A sample of each kind of route: the REST routes, logins, SCIM, health.
  const std::pair<std::string_view, std::string_view> routes[] = {
      {"/v1/projects/{project}/envs/{env}/secrets/{name}", "put"},
      {"/v1/auth/login", "post"},
      {"/scim/v2/Users/{id}", "patch"},
      {"/v1/health", "get"},
      {"/v1/openapi.json", "get"},
  };
  for (const auto& [path, method] : routes) {
    // Fatal on a missing path, since at(path) on the next line would throw.
    ASSERT_TRUE(paths.contains(path)) << path;
    EXPECT_TRUE(paths.at(path).as_object().contains(method)) << method << " " << path;
  }
  EXPECT_FALSE(paths.contains("/")) << "the browser files are not part of the API";
  EXPECT_FALSE(paths.contains("/metrics")) << "not served on this address";

  // The route table decides what is described.
  server_->ServeMetrics = true;
  (void)server_->Handlers();
  // Read after the flag is set and Handlers() has run. The result of Handlers() is dropped because
  // the test needs just its effect on the description.
  const boost::json::value withMetrics = boost::json::parse(server_->Description());
  EXPECT_TRUE(withMetrics.at("paths").as_object().contains("/metrics"));
}

TEST_F(OpenAPITest, AuthenticatedRoutesTakeTheTokenOrTheCookieAndAnswerEveryErrorKind) {
  const boost::json::value doc = parseBody(send("GET", "/v1/openapi.json"));
  // In a JSON pointer "~1" stands for a "/" inside a key, so this reads paths, then
  // "/v1/projects", then post.
  const boost::json::value& op = doc.at_pointer("/paths/~1v1~1projects/post");
  // The entries of the list are alternatives, while the schemes within one entry are needed
  // together: the bearer token by itself, or the session cookie along with the request header.
  EXPECT_EQ(op.at("security"), boost::json::parse(R"([{"bearerToken":[]},{"sessionCookie":[],"requestHeader":[]}])"));
  EXPECT_EQ(op.at_pointer("/requestBody/content/application~1json/schema"),
            boost::json::parse(R"({"$ref":"#/components/schemas/ProjectBody"})"));
  EXPECT_EQ(op.at_pointer("/responses/200/content/application~1json/schema"),
            boost::json::parse(R"({"$ref":"#/components/schemas/Project"})"));
  for (const std::string_view status : {"400", "401", "403", "404", "409", "500", "503"})
    EXPECT_TRUE(op.at("responses").as_object().contains(status)) << status;
  // An empty list is a statement of its own in OpenAPI: no sign-in is needed here, whatever
  // default the document may set.
  EXPECT_EQ(doc.at_pointer("/paths/~1v1~1health/get/security"), boost::json::array{});
}

TEST(OpenAPIDescribe, ARouteWithoutADocIsAProgrammingError) {
  Router router;
  RouteDocs docs;
  // Adding through this wrapper fills both the router and the docs, while router.add further down
  // fills the router alone.
  DocumentedRouter routes{router, docs};
  routes.add("GET", "/v1/described", {.summary = "described", .replies = {okDone()}},
             [](const Call& call) { return responseFor(call); });
  // Shows that the table is describable so far, which leaves the route added next as the one cause
  // of the exception.
  EXPECT_NO_THROW(describe(router, docs, "1"));
  router.add("GET", "/v1/undescribed", [](const Call& call) { return responseFor(call); });
  EXPECT_THROW(describe(router, docs, "1"), std::logic_error);
}

}  // namespace
}  // namespace cv::api
