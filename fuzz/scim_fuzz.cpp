// The SCIM service's request bodies and PATCH operations on any text, sent
// to the real routes of the API server over a real vault (api_harness.h):
// the first byte picks one of the six routes that read a body, for a user
// and a group made beforehand (GET and filter routes are not fed).
// - every answer is a SCIM document of the service (application/scim+json,
//   JSON unless it is an empty 204), never a server error: whatever a
//   provider sends is either applied or refused as a client's fault;
// - the user and the group made beforehand stay readable.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api_harness.h"

namespace {

using cv::fuzz::check;

struct Provisioning {
  std::string auth, user, group;
};

const Provisioning& provisioning() {
  static const Provisioning p = [] {
    auto& api = cv::fuzz::Api::get();
    const auto made = api.send("POST", "/v1/scim/token", "", {{"Authorization", "Bearer " + api.admin()}});
    check(made.result_int() == 200);
    Provisioning out;
    out.auth = "Bearer " + std::string(boost::json::parse(made.body()).at("token").as_string());
    const auto user = api.send("POST", "/scim/v2/Users", R"({"userName":"seed@example.com"})",
                               {{"Authorization", out.auth}});
    check(user.result_int() == 201);
    out.user = std::string(boost::json::parse(user.body()).at("id").as_string());
    const auto group = api.send("POST", "/scim/v2/Groups", R"({"displayName":"seeds"})", {{"Authorization", out.auth}});
    check(group.result_int() == 201);
    out.group = std::string(boost::json::parse(group.body()).at("id").as_string());
    return out;
  }();
  return p;
}

}  // namespace

// Whole allocation stacks: GMime and GLib keep no frame pointers, and the
// suppression of GMime's own leak (fuzz/lsan.supp) needs its frames.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Provisioning& p = provisioning();
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  struct Route {
    const char* method;
    std::string target;
  };
  const Route routes[] = {
      {"POST", "/scim/v2/Users"},           {"PUT", "/scim/v2/Users/" + p.user},
      {"PATCH", "/scim/v2/Users/" + p.user}, {"POST", "/scim/v2/Groups"},
      {"PUT", "/scim/v2/Groups/" + p.group}, {"PATCH", "/scim/v2/Groups/" + p.group},
  };
  const Route& route = routes[data[0] % std::size(routes)];
  auto& api = cv::fuzz::Api::get();
  const cv::http::Response res = api.send(route.method, route.target, body, {{"Authorization", p.auth}});
  const unsigned status = res.result_int();
  check(status == 200 || status == 201 || status == 204 || status == 400 || status == 404 || status == 409);
  check(res[boost::beast::http::field::content_type] == "application/scim+json");
  if (status != 204) {
    boost::system::error_code ec;
    (void)boost::json::parse(res.body(), ec);
    check(!ec);
  }
  for (const std::string& target : {"/scim/v2/Users/" + p.user, "/scim/v2/Groups/" + p.group})
    check(api.send("GET", target, "", {{"Authorization", p.auth}}).result_int() == 200);
  return 0;
}
