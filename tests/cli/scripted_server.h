// A scripted HTTP(S) server on 127.0.0.1 for the client tests, and the
// environment with every client setting removed.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace cv::test {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using Env = std::map<std::string, std::optional<std::string>>;

// Every client setting unset, then `extra`.
inline Env clean(Env extra = {}) {
  Env env;
  // std::nullopt marks a variable as unset, which differs from an empty value. The proxy names are
  // included so that a proxy set on the developer's machine cannot divert requests meant for
  // 127.0.0.1.
  for (const char* name :
       {"CINDERVALE_ADDR", "CINDERVALE_CRED_FILE", "CINDERVALE_CLIENT_ID", "CINDERVALE_CLIENT_SECRET",
        "CINDERVALE_CACERT", "CINDERVALE_TLS_ALLOW_CLASSICAL", "CINDERVALE_IDENTITY", "CINDERVALE_OIDC_TOKEN",
        "CINDERVALE_OIDC_TOKEN_FILE", "CINDERVALE_OIDC_AUDIENCE", "ACTIONS_ID_TOKEN_REQUEST_URL",
        "ACTIONS_ID_TOKEN_REQUEST_TOKEN", "XDG_CONFIG_HOME", "http_proxy", "https_proxy", "HTTPS_PROXY",
        "ALL_PROXY", "all_proxy"})
    env[name] = std::nullopt;
  // Applied last, so a test can put back a setting cleared above.
  for (auto& [k, v] : extra) env[k] = v;
  return env;
}

// ------------------------------------------------------------ a scripted server

struct Seen {
  std::string method, target, authorization, contentType, body;
  bool cindervaleHeader = false, cookie = false;
};

struct Reply {
  unsigned status = 200;
  std::string body = "{\"ok\":true}";
  std::string location;
};

// Answers each request on 127.0.0.1 with the script's reply and closes the
// connection; with a TLS context it speaks TLS first.
class ScriptedServer {
 public:
  using Script = std::function<Reply(const Seen&)>;

  // asio's context takes ownership of `tls`, so the caller must not free it. Port 0 lets the
  // kernel choose, and the choice is read back after bind. The thread starts last, when listening
  // has begun and the members it uses are ready.
  explicit ScriptedServer(Script script, SSL_CTX* tls = nullptr) : script_(std::move(script)) {
    if (tls != nullptr) tls_ = std::make_unique<asio::ssl::context>(tls);
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  // stop_ is set before the connection is made, so that serve() sees it once accept returns and
  // leaves without counting that connection. Without the wake-up, join would wait for a client
  // that may not come.
  ~ScriptedServer() {
    stop_ = true;
    try {  // wake the blocking accept
      asio::io_context io;
      asio::ip::tcp::socket s(io);
      s.connect({asio::ip::make_address("127.0.0.1"), port_});
    } catch (...) {
    }
    thread_.join();
  }

  std::string url(const char* scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  int connections() const { return connections_; }
  int handshakeFailures() const { return handshakeFailures_; }

 private:
  template <class Stream>
  void exchange(Stream& stream) {
    boost::beast::flat_buffer buffer;
    bhttp::request<bhttp::string_body> req;
    boost::system::error_code ec;
    bhttp::read(stream, buffer, req, ec);
    if (ec) return;
    Seen s{std::string(req.method_string()), std::string(req.target()),
           std::string(req[bhttp::field::authorization]), std::string(req[bhttp::field::content_type]), req.body()};
    s.cindervaleHeader = req.find("X-Cindervale-Request") != req.end();
    s.cookie = req.find(bhttp::field::cookie) != req.end();
    {
      // Recorded before the reply goes out, so a client that has its answer can rely on seen()
      // containing the request.
      std::lock_guard lock(mu_);
      seen_.push_back(s);
    }
    // Runs on the server thread with mu_ released, so the script may call seen(). An exception
    // leaving it would end the test program.
    const Reply r = script_(s);
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(r.status), 11};
    res.set(bhttp::field::content_type, "application/json");
    if (!r.location.empty()) res.set(bhttp::field::location, r.location);
    res.body() = r.body;
    res.keep_alive(false);
    // Sets Content-Length from the body, so it has to follow the assignment of res.body().
    res.prepare_payload();
    bhttp::write(stream, res, ec);
  }

  // Serves one connection at a time and one request on each, so a client that connects and sends
  // nothing holds up the next one.
  void serve() {
    while (!stop_) {
      asio::ip::tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stop_) continue;
      ++connections_;
      if (!tls_) {
        exchange(socket);
        socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
        continue;
      }
      asio::ssl::stream<asio::ip::tcp::socket> stream(std::move(socket), *tls_);
      stream.handshake(asio::ssl::stream_base::server, ec);
      if (ec) {
        // A client that rejects the certificate ends up here: it counts as a connection but adds
        // nothing to seen().
        ++handshakeFailures_;
        continue;
      }
      exchange(stream);
      stream.shutdown(ec);
    }
  }

  Script script_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_{io_};
  std::unique_ptr<asio::ssl::context> tls_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0}, handshakeFailures_{0};
  std::mutex mu_;
  std::vector<Seen> seen_;
};

inline Reply ok(const Seen&) { return {}; }

}  // namespace cv::test
