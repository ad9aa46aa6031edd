// The router on its own: matching, specificity, HEAD, 405 with Allow, the
// canonical-path redirect, escapes, and refused route tables.
#include <gtest/gtest.h>

#include <stdexcept>

#include "api/fixture.h"
#include "api/router.h"

namespace cv::api {
namespace {

using test::makeRequest;

// Each route answers its name and its route values.
Route named(std::string name) {
  // The name is captured by copy because the returned route outlives this call. With the sample
  // table, GET /v1/projects/app/envs/dev answers "env project=app env=dev", so a body shows both
  // which route ran and what its wildcards took.
  return [name](const Call& call) {
    http::Response res = responseFor(call);
    std::string text = name;
    for (const auto& [key, value] : call.values) text += " " + key + "=" + value;
    writePlain(res, Status::ok, text);
    return res;
  };
}

// The table overlaps on purpose: "special" and "prod" are literals beside a wildcard, and GET /
// catches the GET paths that no other route takes. The items route has no GET, so a GET there
// lands on "root" and a 405 there still lists GET and HEAD.
Router sampleRouter() {
  Router r;
  r.add("GET", "/", named("root"));
  r.add("GET", "/v1/projects", named("list"));
  r.add("POST", "/v1/projects", named("create"));
  r.add("GET", "/v1/projects/{project}", named("project"));
  r.add("GET", "/v1/projects/special", named("special"));
  r.add("GET", "/v1/projects/{project}/envs/{env}", named("env"));
  r.add("GET", "/v1/projects/{project}/envs/prod", named("prod"));
  r.add("DELETE", "/v1/items/{id}", named("delete"));
  return r;
}

TEST(Router, MatchesRedirectsAndRefuses) {
  struct Case {
    std::string method, target;
    unsigned status;
    std::string body;  // for 200; else the Allow or Location header
  };
  // The order of checks shows in the rows. POST /v1/projects// is redirected although no POST
  // route takes the result, so the path is made canonical before a route is looked up. The
  // redirect keeps the query as it was sent, "%2F" included. Allow is sorted and gains HEAD
  // wherever GET is present: PUT /v1/items/7 gets DELETE from its own route, and GET and HEAD from
  // "/".
  const Case cases[] = {
      {"GET", "/v1/projects", 200, "list"},
      {"POST", "/v1/projects", 200, "create"},
      {"GET", "/v1/projects/special", 200, "special"},  // a literal beats a wildcard
      {"GET", "/v1/projects/other", 200, "project project=other"},
      {"GET", "/v1/projects/a%2Fb", 200, "project project=a/b"},  // one decoded segment
      {"GET", "/v1/projects/caf%C3%A9+x", 200, "project project=caf\xc3\xa9+x"},
      {"GET", "/v1/projects/%70rojects", 200, "project project=projects"},
      {"GET", "/v1/%70rojects", 200, "list"},  // literals match decoded segments
      {"GET", "/v1/projects/app/envs/dev", 200, "env project=app env=dev"},
      {"GET", "/v1/projects/app/envs/prod", 200, "prod project=app"},
      {"GET", "/v1/projects?path=/x", 200, "list"},
      {"GET", "/v1/unknown", 200, "root"},  // GET / takes every other path
      {"GET", "/v1/projects/", 200, "root"},
      {"GET", "/v1/items/7", 200, "root"},
      {"GET", "/a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q/r", 200, "root"},  // longer than any route
      {"GET", "http://example.com/v1/projects", 200, "list"},
      {"DELETE", "/v1/items/7", 200, "delete id=7"},
      {"PATCH", "/v1/projects", 405, "GET, HEAD, POST"},
      {"PUT", "/v1/items/7", 405, "DELETE, GET, HEAD"},
      {"POST", "/anything", 405, "GET, HEAD"},
      {"BREW", "/v1/projects", 405, "GET, HEAD, POST"},
      {"GET", "/v1//projects?x=1&y=%2F", 301, "/v1/projects?x=1&y=%2F"},
      {"GET", "/v1/./projects", 301, "/v1/projects"},
      {"GET", "/v1/x/../projects", 301, "/v1/projects"},
      {"GET", "/v1/x/%2e%2E/projects", 301, "/v1/projects"},
      {"GET", "/v1/projects/.", 301, "/v1/projects"},
      {"GET", "/v1/projects/./", 301, "/v1/projects/"},
      {"GET", "/..", 301, "/"},
      {"GET", "//", 301, "/"},
      {"POST", "/v1/projects//", 301, "/v1/projects/"},
      {"GET", "/v1/projects/%zz", 400, ""},
      {"GET", "/v1/projects/50%", 400, ""},
      {"GET", "/v1/projects/%4", 400, ""},
      {"GET", "v1/projects", 400, ""},
      {"OPTIONS", "*", 400, ""},
  };
  const Router router = sampleRouter();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const http::Response res = router.serve(makeRequest(c.method, c.target), test::localPeer());
    EXPECT_EQ(res.result_int(), c.status);
    // The status decides what the body field is compared with. The 400 rows fall to the default
    // and have just their status checked.
    switch (c.status) {
      case 200: EXPECT_EQ(res.body(), c.body); break;
      case 405: EXPECT_EQ(test::header(res, "Allow"), c.body); break;
      case 301: EXPECT_EQ(test::header(res, "Location"), c.body); break;
      default: break;
    }
  }
}

// HEAD gets the whole GET answer; the transport sends only its header.
TEST(Router, HeadAnswersLikeGet) {
  const Router router = sampleRouter();
  // One target for each way to an answer: a literal route, a wildcard, the fallback and a
  // redirect. The Location comparison matters for the last of them.
  for (const std::string target : {"/v1/projects", "/v1/projects/x", "/v1/unknown", "/v1//projects"}) {
    SCOPED_TRACE(target);
    const http::Response get = router.serve(makeRequest("GET", target), test::localPeer());
    const http::Response head = router.serve(makeRequest("HEAD", target), test::localPeer());
    EXPECT_EQ(head.result_int(), get.result_int());
    EXPECT_EQ(head.body(), get.body());
    EXPECT_EQ(test::header(head, "Location"), test::header(get, "Location"));
  }
  // Without any GET route for the path HEAD is refused like other methods.
  Router only;
  only.add("POST", "/x", named("x"));
  const http::Response res = only.serve(makeRequest("HEAD", "/x"), test::localPeer());
  EXPECT_EQ(res.result_int(), 405u);
  // HEAD is listed only where a GET route can answer it, and this router has none.
  EXPECT_EQ(test::header(res, "Allow"), "POST");
  // No route of any method takes /y, so the answer is 404; a 405 needs at least one method that
  // would work.
  EXPECT_EQ(only.serve(makeRequest("GET", "/y"), test::localPeer()).result_int(), 404u);
}

// serveInline answers what inline routes and the router itself answer,
// like serve, and declines the rest without running their routes.
TEST(Router, ServeInlineRunsOnlyInlineRoutes) {
  // Counts the runs of the routes that are not inline. Both routers below share it through the
  // reference captured in counted, so it has to outlive them.
  int ran = 0;
  auto counted = [&ran](std::string name) {
    return [&ran, route = named(std::move(name))](const Call& call) {
      ++ran;
      return route(call);
    };
  };
  Router router;
  router.addInline("GET", "/", named("root"));
  router.addInline("GET", "/v1/health", named("health"));
  router.add("GET", "/v1/projects", counted("list"));
  router.add("POST", "/v1/projects", counted("create"));
  router.add("GET", "/v1/projects/{project}", counted("project"));
  // Without a GET / here an unknown path can reach 404, which the other router's fallback would
  // hide.
  Router noFallback;
  noFallback.add("POST", "/v1/projects", counted("create"));

  struct Case {
    const Router* router;
    std::string method, target;
    unsigned status;  // 0: declined
  };
  // The statuses other than 0 and 200 come from the router itself, with no route run. The rows
  // with 0 matched a route that was added with add, not addInline; HEAD /v1/projects is among them
  // because it uses the GET route.
  const Case cases[] = {
      {&router, "GET", "/v1/health", 200},     {&router, "HEAD", "/v1/health", 200},
      {&router, "GET", "/app.js", 200},        {&router, "GET", "/v1/projects/", 200},
      {&router, "PATCH", "/v1/projects", 405}, {&router, "DELETE", "/v1/nothing", 405},
      {&router, "GET", "/v1//health", 301},    {&router, "GET", "/v1/projects/%zz", 400},
      {&noFallback, "GET", "/nothing", 404},   {&router, "GET", "/v1/projects", 0},
      {&router, "HEAD", "/v1/projects", 0},    {&router, "POST", "/v1/projects", 0},
      {&router, "GET", "/v1/projects/a", 0},   {&noFallback, "POST", "/v1/projects", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const http::Request request = makeRequest(c.method, c.target);
    std::string inlinePattern = "none", pattern = "none";
    const std::optional<http::Response> res = c.router->serveInline(request, test::localPeer(), &inlinePattern);
    // Holds for declined requests as well: serveInline may find a counted route but must not start
    // it. The check relies on the reset to 0 at the end of each declined case.
    EXPECT_EQ(ran, 0);
    if (c.status == 0) {
      EXPECT_FALSE(res);
      // Declining leaves the caller's pattern as it was, so the preset "none" is still there.
      EXPECT_EQ(inlinePattern, "none");
      // Where serveInline declines, dispatch gives the route it found, which
      // runs later as serve would run it.
      auto found = c.router->dispatch(request, test::localPeer());
      ASSERT_TRUE(std::holds_alternative<Router::Pending>(found));
      // dispatch has only chosen the route; nothing runs before run() is called on the pending
      // result.
      EXPECT_EQ(ran, 0);
      auto& pending = std::get<Router::Pending>(found);
      // run() is called on an rvalue, yet pending.pattern() is read a few lines on, so the pattern
      // has to stay readable after the run.
      const http::Response later = std::move(pending).run(request, test::localPeer());
      EXPECT_EQ(ran, 1);
      // Runs the counted route a second time to get the answer to compare with. That brings ran to
      // 2, hence the reset before the next case.
      const http::Response served = c.router->serve(request, test::localPeer(), &pattern);
      EXPECT_EQ(later.body(), served.body());
      EXPECT_EQ(pending.pattern(), pattern);
      ran = 0;
      continue;
    }
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), c.status);
    // What was answered inline must match serve in body, headers and reported pattern, or a
    // request's answer would depend on which entry point took it.
    const http::Response served = c.router->serve(request, test::localPeer(), &pattern);
    EXPECT_EQ(res->body(), served.body());
    EXPECT_EQ(test::header(*res, "Allow"), test::header(served, "Allow"));
    EXPECT_EQ(test::header(*res, "Location"), test::header(served, "Location"));
    EXPECT_EQ(inlinePattern, pattern);
  }
}

TEST(Router, RefusesAmbiguousOrMalformedTables) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> routes;
    bool valid;
  };
  // Two routes of one method may overlap only if one takes a strict subset of the other's paths.
  // "/a/{x}/{z}", "/a/b/{z}" and "/a/b/c" narrow step by step, so the table is valid and /a/b/c
  // goes to the last.
  const Case cases[] = {
      {{{"GET", "/a/{x}"}, {"GET", "/{y}/b"}}, false},  // /a/b: neither is more specific
      {{{"GET", "/a/{x}"}, {"GET", "/a/{y}"}}, false},  // the same paths twice
      {{{"GET", "/a"}, {"GET", "/a"}}, false},
      {{{"GET", "/"}, {"GET", "/"}}, false},
      {{{"GET", "/a/{x}"}, {"POST", "/{y}/b"}}, true},  // other methods never compete
      {{{"GET", "/a/{x}"}, {"GET", "/a/{x}/c"}}, true},
      {{{"GET", "/a/{x}/{z}"}, {"GET", "/a/b/{z}"}, {"GET", "/a/b/c"}}, true},
      {{{"GET", "a"}}, false},
      {{{"GET", "/a/"}}, false},
      {{{"GET", "/a//b"}}, false},
      {{{"GET", "/a/{x"}}, false},
      {{{"GET", "/a/{}"}}, false},
      {{{"GET", "/{x}/{x}"}}, false},
  };
  for (const Case& c : cases) {
    Router router;
    // Building is wrapped in a lambda because the exception comes from some add call within the
    // loop, and the macros below need the whole loop as one statement.
    auto build = [&] {
      for (const auto& [method, pattern] : c.routes) router.add(method, pattern, named(pattern));
    };
    SCOPED_TRACE(c.routes.back().second);
    if (c.valid) {
      EXPECT_NO_THROW(build());
    } else {
      EXPECT_THROW(build(), std::logic_error);
    }
  }
}

TEST(Router, CanonicalPath) {
  // In "/a/./b/../c" the "." is dropped and ".." takes away "b", which leaves "/a/c". At the root
  // ".." has nothing to take away. An escaped dot counts as a dot, so "/%2E/a" becomes "/a". A bad
  // escape or a path that does not start with "/" gives no value.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"/", "/"},
      {"/a/b", "/a/b"},
      {"/a/b/", "/a/b/"},
      {"//a///b", "/a/b"},
      {"/a/./b/../c", "/a/c"},
      {"/../../a", "/a"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"/a%2Fb/c", "/a%2Fb/c"},  // an escaped "/" stays inside its segment
      {"/%2E/a", "/a"},
      {"/a/%", std::nullopt},
      {"/a/%g0", std::nullopt},
      {"", std::nullopt},
      {"a/b", std::nullopt},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(canonicalPath(path), want) << path;
}

TEST(Router, QueryValues) {
  // Names are decoded before they are compared, so "p%61th" counts as "path". A name that is
  // absent and one without a value both give an empty string; callers cannot tell them apart.
  const std::pair<std::string, std::string> cases[] = {
      {"path=%2Fapp&path=/second", "/app"},  // the first one
      {"a=1&path=x+y%20z", "x y z"},
      {"path=%zz&path=ok", "ok"},   // a bad escape skips the pair
      {"path;x=1&path=ok", "ok"},   // so does a ";"
      {"path", ""},
      {"paths=1&xpath=2", ""},
      {"p%61th=decoded", "decoded"},
      {"", ""},
  };
  const http::Request req = makeRequest("GET", "/");
  const http::Connection conn = test::localPeer();
  for (const auto& [query, want] : cases) {
    // The query is handed to the Call directly, so the target of the request made above plays no
    // part.
    const Call call{req, conn, "/", query, {}};
    EXPECT_EQ(call.queryValue("path"), want) << query;
  }
}

}  // namespace
}  // namespace cv::api
