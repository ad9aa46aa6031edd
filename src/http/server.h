// Serving Handlers over HTTP/1.1, on plain TCP or on TLS.
//
// Each connection reads one request at a time (pipelined requests wait their
// turn), offers it to the inline handler on the I/O thread, hands it to the
// handler on a worker thread when that one declines, and writes the answer;
// the I/O runs on threads of its own, so a handler that blocks never holds up
// accepting or the traffic of other connections. Since the next request is
// read only once the answer to the one before is written, answers go out in
// the order of the requests, inline or not.
//
// Per connection, for the answers of either handler alike:
// - Keep-alive by the HTTP/1.1 rules: a connection stays open unless the
//   request or the response says "Connection: close", or the request is
//   HTTP/1.0 without "Connection: keep-alive".
// - HEAD: the handler's answer is sent without its body (Content-Length
//   still gives the body's size).
// - A body larger than kBodyLimit (by Content-Length, or once a chunked body
//   passes it) is not read further: the handler gets the request's headers
//   with an empty body and Connection::bodyTooLarge set, and the connection
//   is closed after its answer.
// - A request that does not parse is answered 400 (431 for headers over
//   Limits::maxHeaderBytes) and the connection closed, without calling the
//   handler. Only HTTP/1.0 and HTTP/1.1 parse, and an HTTP/1.1 request needs
//   exactly one Host header.
// - A chunked body's framing (chunk-size lines with their extensions, and
//   trailers) counts with the request's headers against
//   Limits::maxHeaderBytes; past it the request is answered 400 and the
//   connection closed.
// - Transfer-Encoding, when present, must be a lone "chunked" in an
//   HTTP/1.1 request without Content-Length; anything else leaves the
//   body's length in doubt and is answered 400, and the connection closed
//   before the bytes that follow could be taken for a request.
// - "Expect: 100-continue" gets its interim answer before the body is read.
// - Time-outs close the connection without an answer.
// - An answer in pieces (Connection::pieces) goes with chunked transfer
//   encoding: each piece made on a worker thread once the one before is
//   written, each write with Limits::responseWrite; a failed piece closes
//   the connection before the last chunk.
//
// Connection slots. A connection is idle while it waits for a request: the
// first (or its TLS handshake) or the next on keep-alive. At
// Limits::maxConnections open connections a new client takes the place of
// the connection idle the longest, which is closed; when none is idle, the
// server stops accepting and further clients wait in the listen backlog
// until one closes or turns idle. From one client address (an IPv6 address
// counts by its /64 prefix) at most Limits::maxPerAddress connections are
// open: past it the address's own longest-idle connection makes room, and
// when all of them are busy the new connection is closed at once.
//
// Unsent answers. The answers being written take at most
// Limits::maxUnsentBytes in all, and those to one client address (counted
// as for the slots) at most Limits::maxUnsentPerAddress, each answer counted
// whole until it is sent. Past the address's share its connections whose
// writes moved least recently are closed and their answers dropped; past
// the cap in all, the same among every connection. So readers that never
// read cannot pin memory for the length of the write time-out, and those of
// one address cannot take the whole cap from the others. Of an answer in
// pieces, the piece being written counts.
//
// Every answer's body, once written or dropped, is overwritten with zeros
// before its memory is freed: answers may carry secrets.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/types.h>

#include "common/error.h"
#include "http/handler.h"

namespace cv::http {

// One I/O thread per hardware thread, at least two.
std::size_t defaultIOThreads();

struct Limits {
  // From the start of a request to the end of its headers. A request starts
  // when its first byte arrives; the first request of a connection starts
  // when the connection is accepted (so this also bounds the TLS handshake).
  std::chrono::milliseconds headerRead{10'000};
  // From the start of a request to the end of its body.
  std::chrono::milliseconds wholeRequest{30'000};
  // Writing one response.
  std::chrono::milliseconds responseWrite{30'000};
  // Waiting for the next request on a keep-alive connection.
  std::chrono::milliseconds idle{120'000};
  std::size_t maxConnections = 1024;
  std::size_t maxPerAddress = 128;  // 0: no limit per client address
  std::size_t maxUnsentBytes = 64 * 1024 * 1024;
  std::size_t maxUnsentPerAddress = 16 * 1024 * 1024;  // 0: no share per client address
  // Threads that run the handler. Vault work queues inside the vault and is
  // committed in batches that take whoever queued meanwhile, so the count
  // bounds how many requests wait there at once rather than how fast they
  // go: enough to fill a batch while the one before commits, with room left
  // for handlers that wait on outside systems (syncs, database targets,
  // identity providers) for seconds at a time.
  std::size_t workers = 32;
  // Threads that run the sockets, TLS and the inline handler (run() is one
  // of them); each serves the connections given to it, in turn, from their
  // accepting to their end.
  std::size_t ioThreads = defaultIOThreads();
  std::size_t maxHeaderBytes = 64 * 1024;  // request line and header fields
  // How long shutdown() lets requests in flight finish.
  std::chrono::milliseconds shutdownGrace{5'000};
};

// Names the key-exchange group negotiated on a TLS connection.
using TlsGroupName = std::string (*)(SSL*);

class Server {
 public:
  // `tls` null serves plain HTTP; otherwise TLS with that context (the server
  // takes its own reference). `groupName` fills Connection::tlsGroup; null
  // means tls::negotiatedGroup.
  explicit Server(Handlers handlers, SSL_CTX* tls = nullptr, Limits limits = {},
                  TlsGroupName groupName = nullptr);
  // Every request to `handler` on the workers.
  explicit Server(Handler handler, SSL_CTX* tls = nullptr, Limits limits = {},
                  TlsGroupName groupName = nullptr);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens. An empty host is every interface; a name is resolved
  // (IPv4 preferred); port 0 picks a free port, which port() then reports.
  Result<void> listen(std::string_view host, std::uint16_t port);
  std::uint16_t port() const;

  // Serves until shutdown() has finished: every connection closed and no
  // handler still running (a handler is never interrupted; the answer of one
  // that outlives the grace period is dropped). Fails if not listening, or if
  // accepting fails for good.
  Result<void> run();

  // Closes the listener and the connections that wait for a request; the
  // requests in flight get Limits::shutdownGrace to finish (their answers
  // carry "Connection: close"), then every connection is closed. Returns at
  // once. Safe from any thread and from a signal handler; may come before or
  // during run().
  void shutdown() noexcept;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace cv::http
