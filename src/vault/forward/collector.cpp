#include "vault/forward/collector.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

namespace cv::vault::forward {
namespace {

// What is sent in one go: frames are gathered up to this size.
constexpr std::size_t kSendChunk = 64 * 1024;
// The longest a single poll sleeps, so that a stop is seen soon.
constexpr int kPollSlice = 100;

Error failure(std::string text) { return Error::internal(std::move(text)); }

std::string errnoText(int error) { return std::generic_category().message(error); }

std::string lastTLSError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "the connection was closed";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// Waits until `fd` is ready for `events` or the limit is over.
Result<void> await(int fd, short events, Limit& limit, std::string_view what) {
  for (;;) {
    const int left = limit.remainingMillis();
    if (left == 0) return fail(failure(fmt::format("{}: the collector did not answer in time", what)));
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, std::min(left, kPollSlice));
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return fail(failure(fmt::format("{}: {}", what, errnoText(errno))));
  }
}

class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Socket& operator=(Socket&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// One non-blocking connection to the first address of host:port that takes it.
Result<Socket> connectTo(const Target& t, Limit& limit) {
  const std::string where = t.host.find(':') != std::string::npos ? fmt::format("[{}]:{}", t.host, t.port)
                                                                   : fmt::format("{}:{}", t.host, t.port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(t.port);
  if (const int rc = ::getaddrinfo(t.host.c_str(), port.c_str(), &hints, &found); rc != 0)
    return fail(failure(fmt::format("resolving {}: {}", t.host, ::gai_strerror(rc))));
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> addresses(found, ::freeaddrinfo);
  std::string why = "no address";
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    Socket s(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (s.fd() < 0) {
      why = errnoText(errno);
      continue;
    }
    if (::connect(s.fd(), a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        why = errnoText(errno);
        continue;
      }
      if (auto r = await(s.fd(), POLLOUT, limit, "connecting to " + where); !r) return fail(r.error());
      int error = 0;
      socklen_t size = sizeof error;
      ::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &error, &size);
      if (error != 0) {
        why = errnoText(error);
        continue;
      }
    }
    return s;
  }
  return fail(failure(fmt::format("connecting to {}: {}", where, why)));
}

// The connection of one delivery: what is sent, and the wait for the
// collector's close once the sender has ended its side.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual Result<void> send(std::string_view bytes, Limit& limit) = 0;
  virtual Result<void> finish(Limit& limit) = 0;
};

class PlainConnection final : public Connection {
 public:
  explicit PlainConnection(Socket s) : s_(std::move(s)) {}

  Result<void> send(std::string_view bytes, Limit& limit) override {
    while (!bytes.empty()) {
      const ssize_t n = ::send(s_.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        if (auto r = await(s_.fd(), POLLOUT, limit, "sending"); !r) return r;
      } else {
        return fail(failure("sending: " + errnoText(errno)));
      }
    }
    return {};
  }

  Result<void> finish(Limit& limit) override {
    if (::shutdown(s_.fd(), SHUT_WR) != 0) return fail(failure("closing: " + errnoText(errno)));
    char sink[4096];
    for (;;) {
      const ssize_t n = ::recv(s_.fd(), sink, sizeof sink, 0);
      if (n == 0) return {};
      if (n > 0) continue;
      if (errno != EAGAIN && errno != EINTR)
        return fail(failure("the collector ended the connection before it had read the batch: " + errnoText(errno)));
      if (auto r = await(s_.fd(), POLLIN, limit, "waiting for the collector to close"); !r) return r;
    }
  }

 private:
  Socket s_;
};

class TLSConnection final : public Connection {
 public:
  static Result<std::unique_ptr<TLSConnection>> Open(Socket s, SSL_CTX* ctx, const Target& t, Limit& limit) {
    std::unique_ptr<TLSConnection> c(new TLSConnection(std::move(s), SSL_new(ctx)));
    if (!c->ssl_) return fail(failure("starting TLS: " + lastTLSError()));
    SSL* ssl = c->ssl_.get();
    SSL_set_fd(ssl, c->s_.fd());
    unsigned char address[16];
    const bool literal = ::inet_pton(AF_INET, t.host.c_str(), address) == 1 || ::inet_pton(AF_INET6, t.host.c_str(), address) == 1;
    if (literal) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), t.host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, t.host.c_str());
      SSL_set1_host(ssl, t.host.c_str());
    }
    if (auto r = c->step("the TLS handshake", limit, [ssl] { return SSL_connect(ssl); }); !r) {
      const long verified = SSL_get_verify_result(ssl);
      if (verified != X509_V_OK)
        return fail(failure(std::string("the collector's certificate was refused: ") +
                            X509_verify_cert_error_string(verified)));
      return fail(r.error());
    }
    return c;
  }

  Result<void> send(std::string_view bytes, Limit& limit) override {
    SSL* ssl = ssl_.get();
    while (!bytes.empty()) {
      std::size_t written = 0;
      auto r = step("sending", limit, [&] { return SSL_write_ex(ssl, bytes.data(), bytes.size(), &written); });
      if (!r) return r;
      bytes.remove_prefix(written);
    }
    return {};
  }

  Result<void> finish(Limit& limit) override {
    SSL* ssl = ssl_.get();
    // close_notify, then the FIN: a collector may wait for either.
    if (auto r = step("closing", limit, [ssl] { return SSL_shutdown(ssl) >= 0 ? 1 : -1; }); !r) return r;
    ::shutdown(s_.fd(), SHUT_WR);
    char sink[4096];
    for (;;) {
      std::size_t n = 0;
      if (SSL_read_ex(ssl, sink, sizeof sink, &n) == 1) continue;
      const int error = SSL_get_error(ssl, 0);
      // With SSL_OP_IGNORE_UNEXPECTED_EOF a close without close_notify
      // reads as one: the collector read the close_notify and went away.
      if (error == SSL_ERROR_ZERO_RETURN) return {};
      if (error == SSL_ERROR_WANT_READ) {
        if (auto r = await(s_.fd(), POLLIN, limit, "waiting for the collector to close"); !r) return r;
        continue;
      }
      const std::string why = error == SSL_ERROR_SYSCALL && errno != 0 ? errnoText(errno) : lastTLSError();
      return fail(failure("the collector ended the connection before it had read the batch: " + why));
    }
  }

 private:
  struct SSLFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };
  TLSConnection(Socket s, SSL* ssl) : s_(std::move(s)), ssl_(ssl) {}

  // Runs an OpenSSL call until it succeeds (returns 1), waiting for the
  // socket whenever it asks to.
  template <class Call>
  Result<void> step(std::string_view what, Limit& limit, Call call) {
    for (;;) {
      ERR_clear_error();
      errno = 0;
      const int rc = call();
      if (rc == 1) return {};
      const int error = SSL_get_error(ssl_.get(), rc);
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        if (auto r = await(s_.fd(), error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, limit, what); !r) return r;
        continue;
      }
      const std::string why = error == SSL_ERROR_SYSCALL && errno != 0 ? errnoText(errno) : lastTLSError();
      return fail(failure(fmt::format("{}: {}", what, why)));
    }
  }

  Socket s_;
  std::unique_ptr<SSL, SSLFree> ssl_;
};

}  // namespace

Result<std::unique_ptr<Collector>> Collector::Open(const Target& target, const DestinationOptions& options,
                                                   SyslogOrigin origin) {
  std::unique_ptr<SSL_CTX, ContextFree> tls;
  if (target.kind == Target::Kind::syslogTLS) {
    tls.reset(SSL_CTX_new(TLS_client_method()));
    if (!tls) return fail(failure("making the TLS client: " + lastTLSError()));
    SSL_CTX* ctx = tls.get();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) ERR_clear_error();
    if (!options.caFile.empty() && X509_STORE_load_file(SSL_CTX_get_cert_store(ctx), options.caFile.c_str()) != 1)
      return fail(failure(fmt::format("reading the certificate authorities in {}: {}", options.caFile, lastTLSError())));
  }
  return std::unique_ptr<Collector>(new Collector(target, std::move(tls), std::move(origin)));
}

Result<void> Collector::deliver(std::span<const Entry> entries, Limit& limit) {
  auto socket = connectTo(target_, limit);
  if (!socket) return fail(socket.error());
  std::unique_ptr<Connection> connection;
  if (tls_) {
    auto c = TLSConnection::Open(std::move(*socket), tls_.get(), target_, limit);
    if (!c) return fail(c.error());
    connection = std::move(*c);
  } else {
    connection = std::make_unique<PlainConnection>(std::move(*socket));
  }
  std::string pending;
  for (const Entry& e : entries) {
    pending += format_.frame(e);
    if (pending.size() < kSendChunk) continue;
    if (auto r = connection->send(pending, limit); !r) return r;
    pending.clear();
  }
  if (auto r = connection->send(pending, limit); !r) return r;
  return connection->finish(limit);
}

}  // namespace cv::vault::forward
