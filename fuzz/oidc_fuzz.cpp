// An OpenID issuer's documents on any text: the discovery document and the
// key set that the vault fetches for token login and single sign-on, served
// by a local plain-HTTP issuer (the issuers here allow http ones). The
// input is the discovery document, a NUL byte, and the key set; "@ISSUER@"
// in either stands for the issuer's URL, so that documents can point at it.
// - a fetch either yields a document or fails with an error that says why;
// - every key of a document can verify (it has its OpenSSL form).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <boost/beast/http.hpp>

#include "http/server.h"
#include "vault/core/clock.h"
#include "vault/identity/issuers.h"

namespace {

namespace bh = boost::beast::http;

void check(bool ok) {
  if (!ok) std::abort();
}

std::mutex docsMu;
std::string discovery, keys;  // docsMu

cv::http::Response serve(const cv::http::Request& req, const cv::http::Connection&) {
  cv::http::Response res{bh::status::ok, req.version()};
  res.set(bh::field::content_type, "application/json");
  {
    std::lock_guard lock(docsMu);
    res.body() = req.target() == "/.well-known/openid-configuration" ? discovery : keys;
  }
  res.prepare_payload();
  return res;
}

struct Issuer {
  Issuer() : server(serve) {
    check(server.listen("127.0.0.1", 0).has_value());
    url = "http://127.0.0.1:" + std::to_string(server.port());
    thread = std::thread([this] { (void)server.run(); });
  }
  cv::http::Server server;
  std::string url;
  std::thread thread;
  cv::vault::core::Clock clock;
  cv::vault::Issuers issuers{cv::vault::IssuerSettings{.allowInsecure = true}, clock};
};

Issuer& issuer() {
  static Issuer* i = new Issuer();  // serves until the process ends
  return *i;
}

std::string withIssuer(std::string_view text, const std::string& url) {
  std::string out;
  constexpr std::string_view kMark = "@ISSUER@";
  while (true) {
    const std::size_t at = text.find(kMark);
    out.append(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    out += url;
    text.remove_prefix(at + kMark.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  Issuer& at = issuer();
  const std::string& url = at.url;
  {
    std::lock_guard lock(docsMu);
    discovery = withIssuer(input.substr(0, nul), url);
    keys = nul == std::string_view::npos ? std::string() : withIssuer(input.substr(nul + 1), url);
  }
  auto doc = at.issuers.fetch(url);
  if (!doc) {
    check(!doc.error().message.empty());
    return 0;
  }
  for (const cv::jose::Key& key : (*doc)->set.keys) check(key.pkey != nullptr);
  return 0;
}
