#include "api/fixture.h"

#include <stdexcept>

namespace cv::api::test {

namespace bh = boost::beast::http;

http::Request makeRequest(std::string_view method, std::string_view target, std::string body,
                          const Headers& headers) {
  http::Request req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(bh::field::host, "localhost:8200");
  for (const auto& [name, value] : headers) {
    if (bh::string_to_field(name) == bh::field::host) {
      req.set(bh::field::host, value);
    } else {
      req.insert(name, value);
    }
  }
  req.body() = std::move(body);
  req.prepare_payload();
  return req;
}

http::Connection localPeer() { return http::Connection{.peer = "127.0.0.1:50000"}; }

boost::json::value parseBody(const http::Response& res) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(res.body(), ec);
  return ec ? boost::json::value(nullptr) : v;
}

std::string str(const boost::json::value& v) { return v.is_string() ? std::string(v.as_string()) : std::string(); }

std::string header(const http::Response& res, std::string_view name) {
  const auto it = res.find(name);
  return it == res.end() ? std::string() : std::string(it->value());
}

std::vector<std::string> cookies(const http::Response& res) {
  std::vector<std::string> out;
  const auto [first, last] = res.equal_range(bh::field::set_cookie);
  for (auto it = first; it != last; ++it) out.emplace_back(it->value());
  return out;
}

void ApiTest::SetUp() {
  location_ = store_.location();
  ASSERT_FALSE(location_.empty());
  auto boot = vault::Vault::Init(location_);
  ASSERT_TRUE(boot) << boot.error().message;
  boot_ = *boot;
  auto opened = vault::Vault::Open(location_, boot_.unsealKey, options_);
  ASSERT_TRUE(opened) << opened.error().message;
  vault_ = std::move(*opened);
  server_ = std::make_unique<Server>(*vault_, clientIPHeader());
  server_->throttle().setClock([this] { return clock_; });
  handler_ = server_->Handler();
}

void ApiTest::TearDown() {
  handler_ = nullptr;
  server_.reset();
  vault_.reset();
  if (direct_) (void)direct_->close();
  direct_.reset();
  store_.drop();
}

db::Database& ApiTest::direct() {
  if (!direct_) {
    auto opened = db::openDB(location_, false);
    if (!opened) throw std::runtime_error("opening the test's own connection: " + opened.error().message);
    direct_ = std::move(*opened);
  }
  return *direct_;
}

http::Response ApiTest::send(std::string_view method, std::string_view target, std::string body,
                             const Headers& headers, const http::Connection& connection) {
  return handler_(makeRequest(method, target, std::move(body), headers), connection);
}

http::Response ApiTest::sendAs(std::string_view token, std::string_view method, std::string_view target,
                               std::string body, Headers headers) {
  headers.emplace_back("Authorization", "Bearer " + std::string(token));
  return send(method, target, std::move(body), headers);
}

const std::string& ApiTest::admin() {
  if (adminToken_.empty()) {
    const std::string body = R"({"client_id":")" + boot_.clientID + R"(","client_secret":")" + boot_.clientSecret + "\"}";
    const http::Response res = send("POST", "/v1/auth/login", body);
    EXPECT_EQ(res.result_int(), 200u) << res.body();
    adminToken_ = std::string(parseBody(res).at("token").as_string());
  }
  return adminToken_;
}

std::string ApiTest::newcomer(std::string_view name) {
  const std::string who(name);
  EXPECT_EQ(sendAs(admin(), "POST", "/v1/identities", R"({"name":")" + who + "\"}").result_int(), 200u);
  const http::Response cred = sendAs(admin(), "POST", "/v1/identities/" + who + "/credentials", "{}");
  EXPECT_EQ(cred.result_int(), 200u) << cred.body();
  const auto c = parseBody(cred);
  const std::string body = R"({"client_id":")" + std::string(c.at("client_id").as_string()) +
                           R"(","client_secret":")" + std::string(c.at("client_secret").as_string()) + "\"}";
  const http::Response login = send("POST", "/v1/auth/login", body);
  EXPECT_EQ(login.result_int(), 200u) << login.body();
  return std::string(parseBody(login).at("token").as_string());
}

}  // namespace cv::api::test
