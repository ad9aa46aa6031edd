// The contract between the HTTP transport and the request handler: the
// transport reads a whole request (body capped, see kBodyLimit), calls the
// handler on a worker thread (it may block), and writes the response back.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include <boost/beast/http.hpp>

namespace cv::http {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

// Bodies larger than this are not handed over: the handler gets the headers
// with an empty body and Connection::bodyTooLarge set, answers as its own
// rules say, and the connection is closed afterwards. For HEAD the handler
// answers as for GET; the transport sends the headers and Content-Length only.
inline constexpr std::size_t kBodyLimit = 2 * 1024 * 1024;

struct Connection {
  std::string peer;        // the peer address as "host:port" ("[v6]:port" for IPv6)
  bool tls = false;        // the server terminated TLS on this connection
  std::string tlsGroup;    // the negotiated key-exchange group name, when tls
  bool bodyTooLarge = false;
};

using Handler = std::function<Response(const Request&, const Connection&)>;

}  // namespace cv::http
