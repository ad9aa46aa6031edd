// The contract between the HTTP transport and the request handlers: the
// transport reads a whole request (body capped, see kBodyLimit), offers it
// to the inline handler on the I/O thread that read it, and when that one
// declines (or there is none) runs, on a worker thread, the work the inline
// handler left or else the handler (either may block); then it writes the
// response back. Once the answer is written (or
// dropped, when its connection closes first) its body is overwritten with
// zeros and freed, so a body may carry secrets, provided it never grew with
// them in it (the buffer a string leaves when it grows is not wiped).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <boost/beast/http.hpp>

#include "common/bytes.h"
#include "common/error.h"

namespace cv::http {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

// Bodies larger than this are not handed over: the handler gets the headers
// with an empty body and Connection::bodyTooLarge set, answers as its own
// rules say, and the connection is closed afterwards. For HEAD the handler
// answers as for GET; the transport sends the headers and Content-Length only.
inline constexpr std::size_t kBodyLimit = 2 * 1024 * 1024;

// The body of an answer written a piece at a time, for one too large to
// build whole. Each call appends the next piece to `piece` (empty when
// given) and says whether more follow; the transport calls it on a worker
// thread, one call at a time, the next once the piece before is written,
// and wipes each piece once written. A failure ends the answer short: the
// connection is closed without the body's last chunk, so that no client
// takes what came for the whole answer.
using BodyPieces = std::function<Result<bool>(SecretString& piece)>;

struct Connection {
  std::string peer;        // the peer address as "host:port" ("[v6]:port" for IPv6)
  bool tls = false;        // the server terminated TLS on this connection
  std::string tlsGroup;    // the negotiated key-exchange group name, when tls
  bool bodyTooLarge = false;
  // Where the Handler may leave the body of its answer as pieces: the
  // transport then sends the answer's status and headers with
  // "Transfer-Encoding: chunked" in place of Content-Length, and the pieces
  // as its chunks (the Response's own body is not sent). Null where an
  // answer goes whole: to the inline handler, for HEAD, and over HTTP/1.0.
  BodyPieces* pieces = nullptr;
};

using Handler = std::function<Response(const Request&, const Connection&)>;

// What the inline handler makes of a request: its answer, or none, and
// then a worker answers it: with `work` when given (made from what the
// inline handler found, such as the request's route, so that the worker
// need not find it again), else with the Handler.
struct Dispatch {
  std::optional<Response> answer;
  Handler work;

  Dispatch() = default;
  Dispatch(std::optional<Response> a) : answer(std::move(a)) {}
  Dispatch(Response a) : answer(std::move(a)) {}
  Dispatch(std::nullopt_t) {}
  static Dispatch later(Handler work) {
    Dispatch d;
    d.work = std::move(work);
    return d;
  }
};

// Answers a request on the I/O thread, or declines, and the request goes
// to a worker (see Dispatch) as if there were no inline handler. It runs
// while every other connection of that I/O thread waits, so it must never
// block (no network, no waiting for another thread's long work, no lock
// held across either) and must take no longer than a few microseconds of
// work; anything that might, it declines. Its answer goes out under the
// same rules as the Handler's (keep-alive, HEAD, body limit, order on the
// connection), and a throw is answered 500 like a throw of the Handler.
using InlineHandler = std::function<Dispatch(const Request&, const Connection&)>;

// The two handlers a server serves; `inlineHandler` may be empty.
struct Handlers {
  Handler handler;
  InlineHandler inlineHandler;
};

}  // namespace cv::http
