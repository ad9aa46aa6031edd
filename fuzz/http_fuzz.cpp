// The HTTP/1.1 framing of the real server on any bytes a client sends: one
// server on 127.0.0.1, one connection per input, the input written whole,
// the sending side shut, and every byte of the answers read until the
// server closes. The handler checks what the transport promises it:
// - only HTTP/1.0 and 1.1 requests reach it, an HTTP/1.1 one with exactly
//   one Host header;
// - a Transfer-Encoding header, when one reaches it, is a lone "chunked" in
//   an HTTP/1.1 request without Content-Length;
// - a body is never longer than kBodyLimit, and an over-long one comes
//   empty with bodyTooLarge set;
// and the client side checks that answers begin with a status line and
// that the server closes the connection soon (no input leaves it hanging).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <boost/beast/core/string.hpp>

#include "http/server.h"

namespace {

namespace bh = boost::beast::http;
using cv::http::Connection;
using cv::http::Request;
using cv::http::Response;

void check(bool ok) {
  if (!ok) std::abort();
}

Response handle(const Request& req, const Connection& conn) {
  check(req.version() == 10 || req.version() == 11);
  if (req.version() == 11) check(req.count(bh::field::host) == 1);
  if (req.count(bh::field::transfer_encoding) > 0) {
    check(req.version() == 11 && req.count(bh::field::transfer_encoding) == 1);
    check(boost::beast::iequals(req[bh::field::transfer_encoding], "chunked"));
    check(req.count(bh::field::content_length) == 0);
  }
  check(req.body().size() <= cv::http::kBodyLimit);
  if (conn.bodyTooLarge) check(req.body().empty());
  Response res{bh::status::ok, req.version()};
  res.set(bh::field::content_type, "text/plain");
  res.body() = std::to_string(req.body().size());
  res.prepare_payload();
  return res;
}

struct Running {
  Running() : server(cv::http::Handlers{.handler = handle, .inlineHandler = inlineHandle}, nullptr, limits()) {
    check(server.listen("127.0.0.1", 0).has_value());
    thread = std::thread([this] { (void)server.run(); });
  }
  // Requests for /inline are answered on the I/O thread.
  static std::optional<Response> inlineHandle(const Request& req, const Connection& conn) {
    if (req.target() != "/inline") return std::nullopt;
    return handle(req, conn);
  }
  static cv::http::Limits limits() {
    cv::http::Limits l;
    l.headerRead = std::chrono::milliseconds(2000);
    l.wholeRequest = std::chrono::milliseconds(2000);
    l.responseWrite = std::chrono::milliseconds(2000);
    l.idle = std::chrono::milliseconds(2000);
    l.workers = 2;
    l.ioThreads = 2;
    l.maxHeaderBytes = 8 * 1024;
    return l;
  }
  cv::http::Server server;
  std::thread thread;
};

Running& running() {
  static Running* r = new Running();  // serves until the process ends
  return *r;
}

// Writes the input, shuts the sending side and reads until the server
// closes; aborts when it has not closed within the limits above.
std::string exchange(std::string_view input) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  check(fd >= 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(running().server.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  check(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
  std::string answer;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  std::size_t sent = 0;
  bool shut = false;
  char buf[16384];
  while (true) {
    check(std::chrono::steady_clock::now() < give_up);
    if (sent == input.size() && !shut) {
      ::shutdown(fd, SHUT_WR);
      shut = true;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (shut ? 0 : POLLOUT)), 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if (p.revents & POLLOUT) {
      const ssize_t n = ::send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<std::size_t>(n);
      if (n < 0) sent = input.size();  // the server closed; read what it said
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      answer.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return answer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string answer = exchange(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!answer.empty()) {
    check(answer.starts_with("HTTP/1.1 ") || answer.starts_with("HTTP/1.0 "));
    check(answer.size() >= 13 && answer[12] == ' ');
  }
  return 0;
}
