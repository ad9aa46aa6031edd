#include "http/server.h"

#include "common/bytes.h"
#include "common/text.h"
#include "metrics/metrics.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "tls/tls.h"

namespace cv::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using error_code = boost::system::error_code;

namespace {

using PlainStream = beast::tcp_stream;

// Buffers of the I/O thread that runs a connection, lent while the
// connection reads or writes TLS and given back as soon as it is done: a
// connection that waits holds none, a busy one allocates none. Blocks with
// plaintext in them are wiped before they are given back. A connection
// freed elsewhere frees what it holds.
class BufferCache {
 public:
  static constexpr std::size_t kRead = 17 * 1024;  // a whole record with its framing
  static constexpr std::size_t kKept = 4;          // of each kind, per thread: lent for one operation at a time

  static BufferCache& local() {
    thread_local BufferCache cache;
    return cache;
  }
  std::unique_ptr<uint8_t[]> read() { return take(reads_, [] { return std::make_unique<uint8_t[]>(kRead); }); }
  void giveRead(std::unique_ptr<uint8_t[]> b) { give(reads_, std::move(b)); }
  std::vector<uint8_t> output() { return take(outputs_, [] { return std::vector<uint8_t>(); }); }
  void giveOutput(std::vector<uint8_t> b) {
    b.clear();
    if (b.capacity() <= 2 * kRead) give(outputs_, std::move(b));
  }
  SecretBytes gather() { return take(gathers_, [] { return SecretBytes(); }); }
  void giveGather(SecretBytes b) {
    b.resize(b.capacity());
    wipe(b.data(), b.size());
    b.clear();
    give(gathers_, std::move(b));
  }

 private:
  template <class T, class Make>
  static T take(std::vector<T>& kept, Make make) {
    if (kept.empty()) return make();
    T b = std::move(kept.back());
    kept.pop_back();
    return b;
  }
  template <class T>
  static void give(std::vector<T>& kept, T b) {
    if (kept.size() < kKept) kept.push_back(std::move(b));
  }

  std::vector<std::unique_ptr<uint8_t[]>> reads_;
  std::vector<std::vector<uint8_t>> outputs_;
  std::vector<SecretBytes> gathers_;
};

// Memory blocks of one size kept by each thread for the objects a
// connection needs while it serves a request (its parser, its serializer,
// its request buffer while small): a connection that waits holds none, and
// a busy one allocates none. A block given back on a thread with enough
// kept is freed.
template <std::size_t Size>
class BlockCache {
 public:
  static void* take() {
    auto& kept = local().blocks;
    if (kept.empty()) return ::operator new(Size);
    void* p = kept.back();
    kept.pop_back();
    return p;
  }
  static void give(void* p) {
    auto& kept = local().blocks;
    if (kept.size() < kKept) return kept.push_back(p);
    ::operator delete(p);
  }

 private:
  static constexpr std::size_t kKept = 16;
  struct Kept {
    std::vector<void*> blocks;
    ~Kept() {
      for (void* p : blocks) ::operator delete(p);
    }
  };
  static Kept& local() {
    thread_local Kept kept;
    return kept;
  }
};

// An optional object whose memory comes from the thread's BlockCache.
template <class T>
class Lent {
 public:
  Lent() = default;
  Lent(const Lent&) = delete;
  Lent& operator=(const Lent&) = delete;
  ~Lent() {
    if (p_) {
      p_->~T();
      ::operator delete(p_);  // maybe not on the thread that took it
    }
  }

  template <class... Args>
  T& emplace(Args&&... args) {
    reset();
    void* block = BlockCache<sizeof(T)>::take();
    try {
      p_ = new (block) T(std::forward<Args>(args)...);
    } catch (...) {
      BlockCache<sizeof(T)>::give(block);
      throw;
    }
    return *p_;
  }
  void reset() {
    if (!p_) return;
    p_->~T();
    BlockCache<sizeof(T)>::give(std::exchange(p_, nullptr));
  }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// The allocator of a connection's request buffer: up to kBlock bytes in
// blocks of the thread's BlockCache, more from the heap.
template <class T>
struct RequestBufferAllocator {
  using value_type = T;
  static constexpr std::size_t kBlock = 2048;
  RequestBufferAllocator() = default;
  template <class U>
  RequestBufferAllocator(const RequestBufferAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n * sizeof(T) <= kBlock) return static_cast<T*>(BlockCache<kBlock>::take());
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n * sizeof(T) <= kBlock) return BlockCache<kBlock>::give(p);
    ::operator delete(p);
  }
  template <class U>
  bool operator==(const RequestBufferAllocator<U>&) const noexcept {
    return true;
  }
};
using RequestBuffer = beast::basic_flat_buffer<RequestBufferAllocator<char>>;

// TLS on the connection's TCP stream, through a BIO of this class's own:
// OpenSSL takes ciphertext from the bytes last read off the socket and
// leaves what it writes in a buffer that each operation sends before it
// completes. Every socket read and write goes through the TCP stream, so its
// time-outs hold for TLS alike. One operation at a time: the connection
// never reads while it writes.
//
// Memory, for the many connections that wait: the buffers of ciphertext
// read and to send come from the thread's BufferCache for one operation
// (longer only while read bytes wait for the next), and OpenSSL releases
// its record buffers when empty (SSL_MODE_RELEASE_BUFFERS). A connection
// waits for a request outside any read, once nothing read is pending().
//
// The serializer's many small buffers are gathered into one TLS record per
// write, into a buffer that the connection wipes and gives back
// (wipeGathered) once the answer it held is written.
class TlsStream {
 public:
  using next_layer_type = beast::tcp_stream;
  using executor_type = next_layer_type::executor_type;

  // Takes ownership of `ssl`.
  TlsStream(tcp::socket socket, SSL* ssl) : tcp_(std::move(socket)), ssl_(ssl) {
    BIO* bio = BIO_new(bioMethod());
    BIO_set_data(bio, this);
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl_, bio, bio);
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
    SSL_set_accept_state(ssl_);
  }
  ~TlsStream() { SSL_free(ssl_); }  // and its BIO
  TlsStream(const TlsStream&) = delete;  // the BIO points here
  TlsStream& operator=(const TlsStream&) = delete;

  executor_type get_executor() noexcept { return tcp_.get_executor(); }
  next_layer_type& next_layer() noexcept { return tcp_; }
  const next_layer_type& next_layer() const noexcept { return tcp_; }
  SSL* native_handle() noexcept { return ssl_; }

  template <class Handler>
  auto async_handshake(Handler&& handler) {
    return run([](SSL* ssl, std::size_t&) { return ::SSL_do_handshake(ssl); }, std::forward<Handler>(handler));
  }

  // Sends close_notify; what the client sends after it is not waited for.
  template <class Handler>
  auto async_shutdown(Handler&& handler) {
    return run([](SSL* ssl, std::size_t&) { return ::SSL_shutdown(ssl) < 0 ? -1 : 1; },
               std::forward<Handler>(handler));
  }

  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    const auto first = asio::buffer_sequence_begin(buffers);
    const asio::mutable_buffer into =
        first == asio::buffer_sequence_end(buffers) ? asio::mutable_buffer() : asio::mutable_buffer(*first);
    return run([into](SSL* ssl, std::size_t& n) { return ::SSL_read_ex(ssl, into.data(), into.size(), &n); },
               std::forward<Handler>(handler));
  }

  // A lone buffer, or a first one of a record's size or more, goes as it
  // is; smaller ones are gathered with what follows, up to a record's size.
  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    const auto first = asio::buffer_sequence_begin(buffers);
    asio::const_buffer from =
        first == asio::buffer_sequence_end(buffers) ? asio::const_buffer() : asio::const_buffer(*first);
    const std::size_t total = asio::buffer_size(buffers);
    if (from.size() < kRecord && from.size() != total) {
      if (gathered_.capacity() == 0) gathered_ = BufferCache::local().gather();
      gathered_.resize(std::min(kRecord, total));
      from = asio::buffer(gathered_.data(), asio::buffer_copy(asio::buffer(gathered_), buffers));
    }
    return run(
        [from](SSL* ssl, std::size_t& n) {
          if (from.size() == 0) return 1;
          return ::SSL_write_ex(ssl, from.data(), from.size(), &n);
        },
        std::forward<Handler>(handler));
  }

  // Wipes the gathering buffer and gives it back.
  void wipeGathered() {
    if (gathered_.capacity() > 0) BufferCache::local().giveGather(std::exchange(gathered_, {}));
  }

  // Whether what was read already holds more: plaintext or ciphertext not
  // yet taken.
  bool pending() const { return ::SSL_has_pending(ssl_) == 1 || inAt_ < inEnd_; }

 private:
  static constexpr std::size_t kRecord = 16 * 1024;  // the largest TLS record's plaintext

  // One OpenSSL call repeated until it completes: before each repetition
  // what it wrote is sent, and when it wants input a read of the socket
  // brings some. `call` returns what the OpenSSL function did (1 when done)
  // and sets the bytes it moved.
  template <class Call>
  struct Op {
    TlsStream& s;
    Call call;
    enum class State { Starting, Flushing, Reading, Finishing } state = State::Starting;
    bool waited = false;  // an asynchronous step came between the start and now
    int outcome = 0;      // SSL_get_error of the last call
    std::size_t moved = 0;
    error_code result;

    template <class Self>
    void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
      switch (state) {
        case State::Starting: return attempt(self);
        case State::Flushing:
          s.sent();
          if (ec) return finish(self, ec);
          return next(self);
        case State::Reading:
          if (ec) return finish(self, ec == asio::error::eof ? error_code(asio::ssl::error::stream_truncated) : ec);
          s.received(n);
          return attempt(self);
        case State::Finishing: return self.complete(result, moved);
      }
    }

    template <class Self>
    void attempt(Self& self) {
      ::ERR_clear_error();
      const int r = call(s.ssl_, moved);
      outcome = r > 0 ? SSL_ERROR_NONE : ::SSL_get_error(s.ssl_, r);
      if (outcome != SSL_ERROR_NONE && outcome != SSL_ERROR_WANT_READ) result = s.failure(outcome);
      if (!s.out_.empty()) {
        state = State::Flushing;
        waited = true;
        return asio::async_write(s.tcp_, asio::buffer(s.out_), std::move(self));
      }
      next(self);
    }

    template <class Self>
    void next(Self& self) {
      if (outcome != SSL_ERROR_WANT_READ) return finish(self, result);
      // What has come already is taken at once; only for the rest does the
      // operation wait, in a read of the TCP stream (with its time-out).
      if (const std::size_t n = s.receiveNow(); n > 0) {
        s.received(n);
        return attempt(self);
      }
      state = State::Reading;
      waited = true;
      s.tcp_.async_read_some(s.readSpace(), std::move(self));
    }

    // Never from inside the call that started the operation.
    template <class Self>
    void finish(Self& self, error_code ec) {
      s.releaseInput();
      if (waited) return self.complete(ec, moved);
      result = ec;
      state = State::Finishing;
      asio::post(s.tcp_.get_executor(), std::move(self));
    }
  };

  template <class Call, class Handler>
  auto run(Call call, Handler&& handler) {
    return asio::async_compose<Handler, void(error_code, std::size_t)>(Op<Call>{*this, std::move(call)}, handler,
                                                                         tcp_);
  }

  error_code failure(int outcome) const {
    if (outcome == SSL_ERROR_ZERO_RETURN) return asio::error::eof;  // the client's close_notify
    if (const unsigned long e = ::ERR_get_error(); e != 0)
      return error_code(static_cast<int>(e), asio::error::get_ssl_category());
    return asio::ssl::error::stream_truncated;
  }

  // OpenSSL asks for more only once it took all there was.
  asio::mutable_buffer readSpace() {
    if (!in_) in_ = BufferCache::local().read();
    return asio::buffer(in_.get(), BufferCache::kRead);
  }
  void received(std::size_t n) {
    inAt_ = 0;
    inEnd_ = n;
  }
  // The read buffer goes back once OpenSSL took all of it.
  void releaseInput() {
    if (in_ && inAt_ == inEnd_) BufferCache::local().giveRead(std::move(in_));
  }
  // A read that does not wait: what the socket holds now, or 0.
  std::size_t receiveNow() {
    const asio::mutable_buffer space = readSpace();
    const ssize_t n = ::recv(tcp_.socket().native_handle(), space.data(), space.size(), MSG_DONTWAIT);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  void sent() { BufferCache::local().giveOutput(std::exchange(out_, {})); }

  static int bioRead(BIO* bio, char* into, int size) {
    auto& s = *static_cast<TlsStream*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(size), s.inEnd_ - s.inAt_);
    if (n == 0) {
      BIO_set_retry_read(bio);
      return -1;
    }
    std::memcpy(into, s.in_.get() + s.inAt_, n);
    s.inAt_ += n;
    return static_cast<int>(n);
  }
  static int bioWrite(BIO* bio, const char* from, int size) {
    auto& s = *static_cast<TlsStream*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (s.out_.capacity() == 0) s.out_ = BufferCache::local().output();
    s.out_.insert(s.out_.end(), from, from + size);
    return size;
  }
  static long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }
  static BIO_METHOD* bioMethod() {
    static BIO_METHOD* const method = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "cindervale connection");
      BIO_meth_set_read(m, &TlsStream::bioRead);
      BIO_meth_set_write(m, &TlsStream::bioWrite);
      BIO_meth_set_ctrl(m, &TlsStream::bioCtrl);
      return m;
    }();
    return method;
  }

  beast::tcp_stream tcp_;
  SSL* ssl_;
  std::unique_ptr<uint8_t[]> in_;     // ciphertext read, BufferCache::kRead bytes, while lent
  std::size_t inAt_ = 0, inEnd_ = 0;  // what OpenSSL has yet to take of it
  std::vector<uint8_t> out_;          // ciphertext not yet sent, while lent
  SecretBytes gathered_;              // while lent
};

constexpr std::size_t kReadChunk = 4096;
// After the last answer on a connection the server stops sending and reads
// (and drops) what the client still sends, for at most this long and this
// much, so that unread input does not turn the close into a reset that could
// destroy the answer before the client has read it.
constexpr auto kLinger = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = 4 * 1024 * 1024;

// The Date header's value, made once a second on each thread: formatting
// takes the C library's time-zone lock.
std::string_view dateNow() {
  thread_local std::time_t second = -1;
  thread_local std::string text;
  if (const std::time_t now = std::time(nullptr); now != second) {
    second = now;
    text = cv::httpDate(static_cast<int64_t>(now) * 1000000000);
  }
  return text;
}

std::string hostPort(const asio::ip::address& address, std::uint16_t port) {
  std::string host = address.to_string();
  if (address.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

std::string peerText(const tcp::endpoint& peer) {
  asio::ip::address address = peer.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  return hostPort(address, peer.port());
}

std::string lowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// The key under which connections are counted per client address. An IPv6
// client usually holds a whole /64, so that prefix counts as one address.
std::string addressKey(asio::ip::address address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    return std::string(bytes.begin(), bytes.end());
  }
  const auto bytes = address.to_v6().to_bytes();
  return std::string(bytes.begin(), bytes.begin() + 8);
}

// Only a lone "chunked" frames a body here, and only in HTTP/1.1 without
// Content-Length. Any other Transfer-Encoding leaves the body's length in
// doubt: reading on could take the body for a request of its own.
bool doubtfulFraming(const Request& req) {
  auto [first, last] = req.equal_range(bhttp::field::transfer_encoding);
  if (first == last) return false;
  return std::next(first) != last || req.version() != 11 || req.count(bhttp::field::content_length) > 0 ||
         !beast::iequals(first->value(), "chunked");
}

// A handler's answer on its way to its connection. Answers may carry
// secrets, so the body is wiped however the answer goes: written, or dropped
// because the connection closed meanwhile.
struct HandlerAnswer {
  std::optional<Response> res;
  BodyPieces pieces;  // its body, when the handler answers in pieces
  HandlerAnswer() = default;
  HandlerAnswer(HandlerAnswer&&) noexcept = default;
  HandlerAnswer& operator=(HandlerAnswer&&) = delete;
  ~HandlerAnswer() {
    if (res) wipe(res->body());
  }
};

// The answer the transport gives by itself: the status and its reason as text.
Response plainAnswer(bhttp::status status) {
  Response res{status, 11};
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::to_string(static_cast<unsigned>(status)) + " " + std::string(bhttp::obsolete_reason(status));
  return res;
}

}  // namespace

// What the connections from one client address hold together.
struct AddressShare {
  std::size_t counted = 0;             // Impl::mu_; connections counted against the limits
  std::size_t slots = 0;               // Impl::mu_; connections that point here
  std::atomic<std::size_t> unsent{0};  // bytes of their answers being written
};

// The steady clock in nanoseconds, never 0.
int64_t ticks() {
  return std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

class SessionBase : public std::enable_shared_from_this<SessionBase> {
 public:
  virtual ~SessionBase() = default;
  virtual void start() = 0;
  // Closes the connection if it waits for a request; otherwise it closes
  // after its current answer.
  virtual void stopWhenIdle() = 0;
  // Closes the connection to make room if it still waits for a request;
  // otherwise it stays, and takes its place back (Server::Impl::keep).
  virtual void evict() = 0;
  virtual void forceClose() = 0;

  // The connection's state as the limits see it: written by the
  // connection's own thread without a lock, read by the server's under
  // Impl::mu_ only when it must choose a connection to close. A request
  // touches no lock so.
  std::atomic<int64_t> idleSince{0};   // ticks() since it waits for a request; 0 while busy
  std::atomic<std::size_t> unsent{0};  // the size of its answer being written
  std::atomic<int64_t> moved{0};       // ticks() when that write last moved
  AddressShare* share = nullptr;       // set before start; lives while the connection's slot does
};

class Server::Impl {
 public:
  Impl(Handlers handlers, SSL_CTX* context, Limits limits, TlsGroupName groupName)
      : handler_(std::move(handlers.handler)),
        inline_(std::move(handlers.inlineHandler)),
        ctx_(context),
        limits_(limits),
        groupName_(groupName ? groupName : cv::tls::negotiatedGroup),
        io_(contexts(std::max<std::size_t>(limits.ioThreads, 1))),
        ioc_(*io_.front()),
        strand_(asio::make_strand(ioc_)),
        acceptor_(strand_),
        acceptRetry_(strand_),
        grace_(strand_),
        wake_(strand_),
        workers_(std::max<std::size_t>(limits.workers, 1)) {
    limits_.maxConnections = std::max<std::size_t>(limits_.maxConnections, 1);
    limits_.ioThreads = std::max<std::size_t>(limits_.ioThreads, 1);
    if (ctx_) SSL_CTX_up_ref(ctx_);
    // shutdown() writes a byte here: the one wake-up a signal handler may send.
    if (::pipe2(wakeFds_, O_CLOEXEC | O_NONBLOCK) == 0)
      wake_.assign(wakeFds_[0]);
    else
      setupError_ = Error::internal("http server: " + lowerFirst(std::generic_category().message(errno)));
  }

  ~Impl() {
    {
      std::lock_guard lock(mu_);
      destroying_ = true;
    }
    workers_.join();
    if (wakeFds_[1] >= 0) ::close(wakeFds_[1]);
    if (ctx_) SSL_CTX_free(ctx_);
  }

  Result<void> listen(std::string_view hostIn, std::uint16_t port) {
    if (setupError_) return fail(*setupError_);
    if (listening_) return fail(Error::internal("http server: already listening"));
    std::string host(hostIn);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    std::string where = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);

    std::vector<tcp::endpoint> candidates;
    error_code ec;
    if (host.empty()) {
      candidates = {tcp::endpoint(tcp::v6(), port), tcp::endpoint(tcp::v4(), port)};
    } else if (auto address = asio::ip::make_address(host, ec); !ec) {
      candidates = {tcp::endpoint(address, port)};
    } else {
      tcp::resolver resolver(ioc_);
      auto found = resolver.resolve(host, std::to_string(port),
                                    tcp::resolver::passive | tcp::resolver::numeric_service, ec);
      if (ec || found.empty())
        return fail(Error::internal("listen on " + where + ": " + lowerFirst(ec ? ec.message() : "no address")));
      auto v4 = std::find_if(found.begin(), found.end(), [](const auto& e) { return e.endpoint().address().is_v4(); });
      candidates = {(v4 != found.end() ? *v4 : *found.begin()).endpoint()};
    }

    error_code last;
    for (const auto& endpoint : candidates) {
      acceptor_.open(endpoint.protocol(), ec);
      if (!ec && host.empty() && endpoint.address().is_v6()) acceptor_.set_option(asio::ip::v6_only(false), ec);
      if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
      if (!ec) acceptor_.bind(endpoint, ec);
      if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
      if (!ec) {
        port_ = acceptor_.local_endpoint().port();
        listening_ = true;
        return {};
      }
      last = ec;
      error_code ignored;
      acceptor_.close(ignored);
    }
    return fail(Error::internal("listen on " + where + ": " + lowerFirst(last.message())));
  }

  std::uint16_t port() const { return port_; }

  Result<void> run() {
    if (!listening_) return fail(Error::internal("http server: not listening"));
    {
      std::lock_guard lock(mu_);
      for (auto& io : io_) running_.emplace_back(io->get_executor());
    }
    asio::post(strand_, [this] { accept(); });
    wake_.async_read_some(asio::buffer(&wakeByte_, 1), [this](error_code ec, std::size_t) {
      if (ec != asio::error::operation_aborted) beginShutdown();
    });
    auto serve = [](asio::io_context& io) {
      for (;;) {
        try {
          io.run();
          return;
        } catch (...) {
          // A completion handler threw; the connection it served is lost,
          // the others go on.
        }
      }
    };
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < io_.size(); ++i) threads.emplace_back(serve, std::ref(*io_[i]));
    serve(ioc_);
    for (auto& t : threads) t.join();
    if (failure_) return fail(*failure_);
    return {};
  }

  void shutdown() noexcept {
    char byte = 1;
    ssize_t written = ::write(wakeFds_[1], &byte, 1);
    (void)written;  // a full pipe already holds a wake-up
  }

  bool stopping() const { return stopping_.load(); }

  // Called by each connection's destructor.
  void release(SessionBase* session) {
    std::lock_guard lock(mu_);
    if (auto it = sessions_.find(session); it != sessions_.end()) {
      uncount(session, it->second);
      unsend(session);
      if (--session->share->slots == 0) addresses_.erase(it->second.address);
      sessions_.erase(it);
    }
    if (destroying_) return;
    if (counted_ < limits_.maxConnections) resumeAccepting();
    if (stopping_ && sessions_.empty()) {
      asio::post(strand_, [this] { grace_.cancel(); });
      running_.clear();
    }
  }

  // A connection began to wait for a request while accepting is paused.
  void idleNow(SessionBase* session) {
    std::lock_guard lock(mu_);
    if (auto it = sessions_.find(session); it != sessions_.end() && it->second.counted) resumeAccepting();
  }
  bool acceptPaused() const { return acceptPaused_.load(); }

  // An eviction came too late: the connection had begun a request.
  void keep(SessionBase* session) {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(session);
    if (it == sessions_.end() || it->second.counted) return;
    it->second.counted = true;
    ++counted_;
    ++session->share->counted;
  }

  // An answer of `bytes` starts to be written. Past its address's share of
  // unsent answers, the address's other connections whose writes moved
  // least recently are closed until the rest fits; then the same for the
  // cap on all unsent answers, among every connection. Within both, as
  // nearly always, no lock is taken.
  void writing(SessionBase* session, std::size_t bytes) {
    session->moved.store(ticks());
    if (bytes == 0) return;
    // The totals first: a connection's own count is what a drop subtracts.
    const std::size_t all = unsent_.fetch_add(bytes) + bytes;
    const std::size_t mine = session->share->unsent.fetch_add(bytes) + bytes;
    session->unsent.store(bytes);
    if (all <= limits_.maxUnsentBytes && (limits_.maxUnsentPerAddress == 0 || mine <= limits_.maxUnsentPerAddress))
      return;
    std::vector<std::shared_ptr<SessionBase>> dropped;
    {
      std::lock_guard lock(mu_);
      if (!sessions_.contains(session)) return;
      while (limits_.maxUnsentPerAddress > 0 && session->share->unsent.load() > limits_.maxUnsentPerAddress) {
        SessionBase* stalest = stalestWriter(session, session->share);
        if (!stalest) break;
        drop(stalest, dropped);
      }
      while (unsent_.load() > limits_.maxUnsentBytes) {
        SessionBase* stalest = stalestWriter(session, nullptr);
        if (!stalest) break;
        drop(stalest, dropped);
      }
    }
    for (auto& s : dropped) s->forceClose();  // outside mu_: the last reference may go here
  }

  // The answer being written moved forward.
  void moved(SessionBase* session) { session->moved.store(ticks()); }

  // The answer being written is sent, or given up.
  void written(SessionBase* session) { unsend(session); }

  void accept();
  void onAccept(error_code ec, tcp::socket socket);
  // Starts a connection on `socket`, or turns it away; false when there is
  // no room for it yet (the socket is left as it was, and accepting pauses).
  bool startSession(tcp::socket& socket);

  void beginShutdown() {
    if (stopping_.exchange(true)) return;
    error_code ignored;
    acceptor_.close(ignored);
    parked_.reset();
    acceptRetry_.cancel();
    wake_.cancel(ignored);
    auto live = liveSessions();
    for (auto& s : live) s->stopWhenIdle();
    if (live.empty()) {
      std::lock_guard lock(mu_);
      if (sessions_.empty()) running_.clear();
      return;
    }
    grace_.expires_after(limits_.shutdownGrace);
    grace_.async_wait([this](error_code ec) {
      if (ec) return;
      for (auto& s : liveSessions()) s->forceClose();
    });
  }

  std::vector<std::shared_ptr<SessionBase>> liveSessions() {
    std::lock_guard lock(mu_);
    std::vector<std::shared_ptr<SessionBase>> live;
    for (auto& [_, slot] : sessions_)
      if (auto s = slot.session.lock()) live.push_back(std::move(s));
    return live;
  }

  // A connection's place under the limits.
  struct Slot {
    std::weak_ptr<SessionBase> session;
    std::string address;  // addressKey of the peer, the key of its AddressShare
    // Counted against the limits; no longer once chosen to make room.
    bool counted = true;
  };

  // The rest of this block runs with mu_ held.
  void uncount(SessionBase* session, Slot& slot) {
    if (!slot.counted) return;
    slot.counted = false;
    --counted_;
    --session->share->counted;
  }
  // The connection's answer no longer counts as unsent. Needs no lock:
  // whoever takes the count first takes it off the totals.
  void unsend(SessionBase* session) {
    if (const std::size_t n = session->unsent.exchange(0); n > 0) {
      unsent_ -= n;
      session->share->unsent -= n;
    }
  }
  // The connection other than `except` (and from `share`'s address, when
  // given) with an answer unsent whose write moved least recently; null if
  // none.
  SessionBase* stalestWriter(SessionBase* except, const AddressShare* share) {
    SessionBase* stalest = nullptr;
    int64_t when = 0;
    for (auto& [other, slot] : sessions_) {
      if (other == except || other->unsent.load() == 0 || (share && other->share != share)) continue;
      const int64_t moved = other->moved.load();
      if (!stalest || moved < when) {
        stalest = other;
        when = moved;
      }
    }
    return stalest;
  }
  // The counted connection (from `share`'s address, when given) idle the
  // longest; null if none.
  SessionBase* longestIdle(const AddressShare* share) {
    SessionBase* longest = nullptr;
    int64_t since = 0;
    for (auto& [other, slot] : sessions_) {
      const int64_t idle = other->idleSince.load();
      if (!slot.counted || idle == 0 || (share && other->share != share)) continue;
      if (!longest || idle < since) {
        longest = other;
        since = idle;
      }
    }
    return longest;
  }
  // Stops accepting, unless a connection turned idle meanwhile: then false.
  // A connection sets its idleSince before it looks at acceptPaused_, this
  // sets acceptPaused_ before it looks at the connections, so one of the
  // two sees the other.
  bool pauseUnlessIdle() {
    acceptPaused_.store(true);
    if (!longestIdle(nullptr)) return true;
    acceptPaused_.store(false);
    return false;
  }
  // Gives up the connection's answer; the caller closes it outside mu_.
  void drop(SessionBase* session, std::vector<std::shared_ptr<SessionBase>>& dropped) {
    unsend(session);
    if (auto s = sessions_.at(session).session.lock()) dropped.push_back(std::move(s));
  }
  // Takes the place of an idle connection; the caller evicts it outside mu_.
  std::shared_ptr<SessionBase> makeRoom(SessionBase* idle) {
    Slot& slot = sessions_.at(idle);
    uncount(idle, slot);
    return slot.session.lock();
  }
  void resumeAccepting() {
    if (!acceptPaused_ || stopping_) return;
    acceptPaused_ = false;
    asio::post(strand_, [this] { accept(); });
  }

  // Declaration order matters: the io_context outlives the state that its
  // pending handlers (which own connections) touch when destroyed, and the
  // worker pool goes first so that no handler runs during teardown.
  Handler handler_;
  InlineHandler inline_;  // may be empty
  SSL_CTX* ctx_;
  Limits limits_;
  TlsGroupName groupName_;

  std::mutex mu_;
  std::unordered_map<SessionBase*, Slot> sessions_;                             // mu_
  std::unordered_map<std::string, std::unique_ptr<AddressShare>> addresses_;  // mu_; by addressKey
  std::size_t counted_ = 0;                                                     // mu_
  std::atomic<std::size_t> unsent_{0};  // the sum of SessionBase::unsent
  std::atomic<bool> acceptPaused_{false};  // written under mu_
  bool destroying_ = false;                                                     // mu_
  std::atomic<bool> stopping_{false};

  std::uint16_t port_ = 0;
  bool listening_ = false;
  std::optional<Error> setupError_;
  std::optional<Error> failure_;  // set on strand_, read after the I/O threads end
  int wakeFds_[2] = {-1, -1};
  char wakeByte_ = 0;

  // One context per I/O thread, each run by its thread alone: a connection
  // stays on one thread, and no thread waits for another to hand it work.
  static std::vector<std::unique_ptr<asio::io_context>> contexts(std::size_t n) {
    std::vector<std::unique_ptr<asio::io_context>> io;
    for (std::size_t i = 0; i < n; ++i) io.push_back(std::make_unique<asio::io_context>(1));
    return io;
  }
  std::vector<std::unique_ptr<asio::io_context>> io_;
  // Keeps every context running, also one without connections, until the
  // server stops and its last connection is gone.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> running_;  // mu_
  std::size_t nextContext_ = 0;  // strand_; where the next connection goes
  asio::io_context& ioc_;        // the first; it also holds the listener
  asio::strand<asio::io_context::executor_type> strand_;  // listener, timers, wake-up
  tcp::acceptor acceptor_;
  // An accepted connection that waits for room, as if still in the backlog.
  std::optional<tcp::socket> parked_;  // strand_
  asio::steady_timer acceptRetry_;
  asio::steady_timer grace_;
  asio::posix::stream_descriptor wake_;
  asio::thread_pool workers_;
};

namespace {

// One connection: waits for a request, reads it, answers it inline or runs
// the handler on the worker pool, writes the answer, and again while
// keep-alive holds. Every member is touched only on the connection's I/O
// thread (which alone runs its context), but for the atomics of SessionBase.
template <class Stream>
class Session final : public SessionBase {
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

 public:
  template <class... StreamArgs>
  Session(Server::Impl& server, std::string peer, StreamArgs&&... args)
      : server_(server),
        stream_(std::forward<StreamArgs>(args)...),
        accepted_(Clock::now()),
        idleTimer_(stream_.get_executor()),
        // Room for the headers at their limit and one read more: a chunk
        // line or trailer section that outgrows it ends the request.
        buffer_(server.limits_.maxHeaderBytes + kReadChunk) {
    conn_.peer = std::move(peer);
    conn_.tls = kTls;
    metrics::registry().connections.add(1);
  }
  ~Session() override {
    wipe(response_.body());
    metrics::registry().connections.add(-1);
    server_.release(this);
  }

  void start() override {
    asio::post(stream_.get_executor(), [self = self()] { self->begin(); });
  }
  void stopWhenIdle() override {
    asio::post(stream_.get_executor(), [self = self()] {
      if (self->state_ == State::Waiting || self->state_ == State::Closing) self->close();
    });
  }
  void evict() override {
    asio::post(stream_.get_executor(), [self = self()] {
      if (self->state_ == State::Waiting || self->state_ == State::Closing)
        self->close();
      else if (self->state_ != State::Closed)
        self->server_.keep(self.get());
    });
  }
  void forceClose() override {
    asio::post(stream_.get_executor(), [self = self()] { self->close(); });
  }

 private:
  enum class State { Waiting, Reading, Handling, Writing, Closing, Closed };

  std::shared_ptr<Session> self() { return std::static_pointer_cast<Session>(shared_from_this()); }
  beast::tcp_stream& tcp() { return beast::get_lowest_layer(stream_); }
  const Limits& limits() const { return server_.limits_; }

  void markIdle(bool idle) {
    if (idle == idleMarked_) return;
    idleMarked_ = idle;
    idleSince.store(idle ? ticks() : 0);
    if (idle && server_.acceptPaused()) server_.idleNow(this);
  }

  void begin() {
    state_ = State::Waiting;
    markIdle(true);
    tcp().expires_at(accepted_ + limits().headerRead);
    if constexpr (kTls) {
      stream_.async_handshake([self = self()](error_code ec, std::size_t) {
        if (ec) return self->close();
        self->conn_.tlsGroup = self->server_.groupName_(self->stream_.native_handle());
        metrics::registry().handshakes.inc({self->conn_.tlsGroup.empty() ? "unknown" : self->conn_.tlsGroup});
        self->waitForRequest();
      });
    } else {
      waitForRequest();
    }
  }

  // Idle until the first byte of the next request (pipelined bytes count).
  // The connection waits for that byte without a read buffer (many
  // connections wait at once), under a timer of its own: the TCP stream's
  // time-outs hold for its reads and writes only.
  void waitForRequest() {
    state_ = State::Waiting;
    if (server_.stopping()) return close();
    if (buffer_.size() > 0) return beginRequest();
    if constexpr (kTls) {
      if (stream_.pending()) return beginRequest();
    }
    markIdle(true);
    buffer_.shrink_to_fit();  // empty: its memory goes back to the thread
    awaiting_ = true;
    idleDeadline_ = first_ ? accepted_ + limits().headerRead : Clock::now() + limits().idle;
    if (!idleTimerSet_ || idleDeadline_ < idleTimer_.expiry()) armIdleTimer();
    // A look at the first byte, left in the socket: unlike a wait for
    // readability, the look is tried at once and re-arms nothing.
    tcp().socket().async_receive(asio::buffer(&peeked_, 1), tcp::socket::message_peek,
                                 [self = self()](error_code ec, std::size_t) {
      self->awaiting_ = false;
      if (ec || self->state_ == State::Closed) return self->close();
      self->beginRequest();
    });
  }

  // The timer is set anew only when a wait must end sooner than it
  // expires, and moved on when it fires: a busy connection waits often,
  // and each setting would cost a system call.
  void armIdleTimer() {
    idleTimerSet_ = true;
    idleTimer_.expires_at(idleDeadline_);  // a wait pending is cancelled
    idleTimer_.async_wait([weak = weak_from_this(), armed = ++idleTimerArmed_](error_code ec) {
      if (auto s = weak.lock()) static_cast<Session&>(*s).idleTimerFired(ec, armed);
    });
  }
  void idleTimerFired(error_code ec, uint64_t armed) {
    if (armed != idleTimerArmed_) return;  // set anew since
    idleTimerSet_ = false;
    if (ec || state_ == State::Closed || !awaiting_) return;
    if (Clock::now() < idleDeadline_) return armIdleTimer();
    close();
  }

  void beginRequest() {
    state_ = State::Reading;
    markIdle(false);
    requestStart_ = first_ ? accepted_ : Clock::now();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits().maxHeaderBytes, UINT32_MAX)));
    // The body limit is checked by hand once the headers are in, so that a
    // too-large Content-Length still leaves the headers for the handler.
    parser_->body_limit(boost::none);
    tcp().expires_at(requestStart_ + std::min(limits().headerRead, limits().wholeRequest));
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = self()](error_code ec, std::size_t n) { self->onHeader(ec, n); });
  }

  void onHeader(error_code ec, std::size_t headerBytes) {
    if (ec) return onReadError(ec);
    const auto& req = parser_->get();
    std::size_t hosts = req.count(bhttp::field::host);
    if (hosts > 1 || (req.version() == 11 && hosts != 1)) return reject(bhttp::status::bad_request);
    if (doubtfulFraming(req)) return reject(bhttp::status::bad_request);
    // What the headers left of their limit is what a chunked body's framing
    // may take.
    framingLeft_ = limits().maxHeaderBytes - std::min(headerBytes, limits().maxHeaderBytes);
    bodyConsumed_ = 0;
    if (auto length = parser_->content_length(); length && *length > kBodyLimit) return handleTooLarge();
    parser_->body_limit(kBodyLimit);
    tcp().expires_at(requestStart_ + limits().wholeRequest);
    if (!parser_->is_done() && req.version() >= 11 && beast::iequals(req[bhttp::field::expect], "100-continue")) {
      continue_.emplace(bhttp::status::continue_, 11);
      bhttp::async_write(stream_, *continue_, [self = self()](error_code ec, std::size_t) {
        self->continue_.reset();
        if (ec) return self->close();
        self->readBody();
      });
      return;
    }
    readBody();
  }

  // The body a piece at a time, so that the framing around a chunked body's
  // data (the bytes taken but not delivered as body) is counted as it comes.
  void readBody() {
    if (parser_->is_done()) return dispatch(parser_->release(), false);
    bhttp::async_read_some(stream_, buffer_, *parser_, [self = self()](error_code ec, std::size_t n) {
      if (ec) return self->onReadError(ec);
      self->bodyConsumed_ += n;
      const std::size_t body = self->parser_->get().body().size();
      if (self->bodyConsumed_ > body && self->bodyConsumed_ - body > self->framingLeft_)
        return self->reject(bhttp::status::bad_request);
      self->readBody();
    });
  }

  void onReadError(error_code ec) {
    if (ec == bhttp::error::body_limit && parser_->is_header_done()) return handleTooLarge();
    if (ec == bhttp::error::header_limit) return reject(bhttp::status::request_header_fields_too_large);
    bool clientLeft = ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message;
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() && !clientLeft)
      return reject(bhttp::status::bad_request);
    close();  // time-out, reset, or the client went away mid-request
  }

  void handleTooLarge() {
    Request req = parser_->release();
    req.body().clear();
    dispatch(std::move(req), true);
  }

  // Answers without the handler and closes.
  void reject(bhttp::status status) {
    parser_.reset();
    head_ = false;
    keepAliveWanted_ = false;
    write(plainAnswer(status));
  }

  void dispatch(Request req, bool tooLarge) {
    state_ = State::Handling;
    parser_.reset();
    if (buffer_.size() == 0) buffer_.shrink_to_fit();  // its memory goes back to the thread meanwhile
    head_ = req.method() == bhttp::verb::head;
    requestVersion_ = req.version();
    keepAliveWanted_ = !tooLarge && req.keep_alive();
    Connection conn = conn_;
    conn.bodyTooLarge = tooLarge;
    Handler work;
    if (server_.inline_) {
      Dispatch d;
      try {
        d = server_.inline_(req, conn);
      } catch (...) {
        keepAliveWanted_ = false;
        d.answer = plainAnswer(bhttp::status::internal_server_error);
      }
      if (d.answer) return write(std::move(*d.answer));
      work = std::move(d.work);
    }
    // Chunks need HTTP/1.1, and an answer to HEAD has no body to cut.
    const bool inPieces = !head_ && requestVersion_ == 11;
    asio::post(server_.workers_, [self = self(), req = std::move(req), conn = std::move(conn), work = std::move(work), inPieces,
                                  guard = asio::make_work_guard(stream_.get_executor())]() mutable {
      HandlerAnswer answer;
      if (inPieces) conn.pieces = &answer.pieces;
      try {
        answer.res = work ? work(req, conn) : self->server_.handler_(req, conn);
      } catch (...) {
        answer.res.reset();
      }
      if (!answer.res) answer.pieces = nullptr;
      auto executor = self->stream_.get_executor();
      asio::post(executor, [self = std::move(self), answer = std::move(answer)]() mutable {
        if (self->state_ == State::Closed) return;
        if (!answer.res) {
          self->keepAliveWanted_ = false;
          answer.res = plainAnswer(bhttp::status::internal_server_error);
        }
        self->write(std::move(*answer.res), std::move(answer.pieces));
      });
      guard.reset();
    });
  }

  void write(Response res, BodyPieces pieces = nullptr) {
    state_ = State::Writing;
    res.version(11);
    keepAlive_ = keepAliveWanted_ && res.keep_alive() && !server_.stopping();
    unsigned code = res.result_int();
    if (code / 100 == 1 || code == 204 || code == 304) {
      res.body().clear();
      pieces = nullptr;
    }
    if (pieces)
      res.chunked(true);
    else
      res.prepare_payload();
    if (res.find(bhttp::field::date) == res.end()) res.set(bhttp::field::date, dateNow());
    res.keep_alive(keepAlive_);
    if (keepAlive_ && requestVersion_ == 10) res.set(bhttp::field::connection, "keep-alive");
    response_ = std::move(res);
    serializer_.emplace(response_);
    tcp().expires_after(limits().responseWrite);
    if (pieces) {
      wipe(response_.body());
      pieces_ = std::move(pieces);
      bhttp::async_write_header(stream_, *serializer_, [self = self()](error_code ec, std::size_t) {
        if (ec) return self->onWritten(ec);
        self->nextPiece();
      });
      return;
    }
    server_.writing(this, response_.body().size());
    if (head_)
      bhttp::async_write_header(stream_, *serializer_,
                                [self = self()](error_code ec, std::size_t) { self->onWritten(ec); });
    else
      writeSome();
  }

  // The answer a piece at a time, so that the server sees which writes move.
  void writeSome() {
    bhttp::async_write_some(stream_, *serializer_, [self = self()](error_code ec, std::size_t) {
      if (ec || self->serializer_->is_done()) return self->onWritten(ec);
      self->server_.moved(self.get());
      self->writeSome();
    });
  }

  // The next piece of a body written in pieces, made on a worker thread:
  // making it may wait for the store.
  void nextPiece() {
    asio::post(server_.workers_, [self = self(), guard = asio::make_work_guard(stream_.get_executor())]() mutable {
      auto piece = std::make_shared<SecretString>();
      Result<bool> more = fail(Error::internal("the answer's body failed"));
      try {
        more = self->pieces_(*piece);
      } catch (...) {
      }
      auto executor = self->stream_.get_executor();
      asio::post(executor, [self = std::move(self), piece = std::move(piece), more = std::move(more)]() mutable {
        self->writePiece(std::move(piece), std::move(more));
      });
      guard.reset();
    });
  }

  // One piece as one chunk, counted as unsent until written; after the
  // last, the last chunk. A failed piece ends the answer short.
  void writePiece(std::shared_ptr<SecretString> piece, Result<bool> more) {
    if (state_ == State::Closed) return dropPieces();
    if (!more) {
      dropPieces();
      return close();
    }
    if (piece->empty()) return *more ? nextPiece() : writeLastChunk();
    server_.writing(this, piece->size());
    tcp().expires_after(limits().responseWrite);
    asio::async_write(stream_, bhttp::make_chunk(asio::buffer(piece->data(), piece->size())),
                      [self = self(), piece, last = !*more](error_code ec, std::size_t) {
                        self->server_.written(self.get());
                        if (ec) return self->onWritten(ec);
                        if (last) return self->writeLastChunk();
                        self->server_.moved(self.get());
                        self->nextPiece();
                      });
  }

  void writeLastChunk() {
    asio::async_write(stream_, bhttp::make_chunk_last(),
                      [self = self()](error_code ec, std::size_t) { self->onWritten(ec); });
  }

  // The pieces' maker ends on a worker thread: ending it may wait for the
  // store (a listing gives its snapshot back).
  void dropPieces() {
    if (pieces_) asio::post(server_.workers_, [pieces = std::move(pieces_)] {});
    pieces_ = nullptr;
  }

  void onWritten(error_code ec) {
    server_.written(this);
    dropPieces();
    serializer_.reset();
    if constexpr (kTls) stream_.wipeGathered();
    // The body is wiped and its buffer freed: assigning an empty body would
    // keep the buffer, and what it held, for the life of the connection.
    wipe(response_.body());
    response_ = {};
    if (ec) return close();
    if (!keepAlive_) return linger();
    first_ = false;
    waitForRequest();
  }

  void linger() {
    state_ = State::Closing;
    markIdle(true);
    tcp().expires_after(kLinger);
    if constexpr (kTls) {
      stream_.async_shutdown([self = self()](error_code, std::size_t) { self->drain(); });
    } else {
      drain();
    }
  }

  void drain() {
    if (state_ == State::Closed) return;
    error_code ignored;
    tcp().socket().shutdown(tcp::socket::shutdown_send, ignored);
    buffer_.clear();
    drainMore();
  }

  void drainMore() {
    tcp().async_read_some(buffer_.prepare(kReadChunk), [self = self()](error_code ec, std::size_t n) {
      self->drained_ += n;
      if (ec || self->drained_ > kLingerBytes) return self->close();
      self->drainMore();
    });
  }

  void close() {
    state_ = State::Closed;
    idleTimer_.cancel();
    tcp().close();
  }

  Server::Impl& server_;
  Stream stream_;
  Clock::time_point accepted_;
  Connection conn_;
  State state_ = State::Waiting;
  asio::steady_timer idleTimer_;
  bool idleTimerSet_ = false;          // a wait on idleTimer_ is pending
  uint64_t idleTimerArmed_ = 0;        // how often it was set: a wait's answer for an earlier setting is stale
  Clock::time_point idleDeadline_;     // when waiting for a request ends, while awaiting_
  bool awaiting_ = false;              // waits for the first byte of a request
  char peeked_ = 0;
  bool idleMarked_ = false;
  bool first_ = true;
  Clock::time_point requestStart_;
  RequestBuffer buffer_;
  Lent<bhttp::request_parser<bhttp::string_body>> parser_;
  std::size_t framingLeft_ = 0;
  std::size_t bodyConsumed_ = 0;
  Lent<bhttp::response<bhttp::empty_body>> continue_;
  bool head_ = false;
  unsigned requestVersion_ = 11;
  bool keepAliveWanted_ = false;
  bool keepAlive_ = false;
  Response response_;
  BodyPieces pieces_;  // the body of response_, when it goes in pieces
  Lent<bhttp::response_serializer<bhttp::string_body>> serializer_;
  std::size_t drained_ = 0;
};

bool transientAcceptError(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

bool fatalAcceptError(const error_code& ec) {
  return ec == asio::error::bad_descriptor || ec == asio::error::invalid_argument || ec == asio::error::not_socket ||
         ec == asio::error::fault || ec == asio::error::operation_not_supported;
}

}  // namespace

void Server::Impl::accept() {
  if (stopping_) return;
  if (parked_) {
    tcp::socket socket = std::move(*parked_);
    parked_.reset();
    try {
      if (!startSession(socket)) {
        parked_.emplace(std::move(socket));
        return;
      }
    } catch (...) {
      // Out of memory for this connection: it is dropped, the listener goes on.
    }
  }
  {
    std::lock_guard lock(mu_);
    // At the maximum a newcomer can only take the place of an idle
    // connection (startSession); with none idle, clients wait in the backlog.
    if (counted_ >= limits_.maxConnections && !longestIdle(nullptr) && pauseUnlessIdle()) return;
  }
  asio::io_context& io = *io_[nextContext_++ % io_.size()];
  // One thread runs each context, so a connection needs no strand: its
  // handlers, and what other threads post to it, run one after the other.
  acceptor_.async_accept(io.get_executor(),
                         [this](error_code ec, tcp::socket socket) { onAccept(ec, std::move(socket)); });
}

void Server::Impl::onAccept(error_code ec, tcp::socket socket) {
  if (stopping_ || ec == asio::error::operation_aborted) return;
  if (ec && transientAcceptError(ec)) {
    // Out of descriptors or memory: wait for connections to close.
    acceptRetry_.expires_after(std::chrono::milliseconds(100));
    acceptRetry_.async_wait([this](error_code ec) {
      if (!ec) accept();
    });
    return;
  }
  if (ec && fatalAcceptError(ec)) {
    failure_ = Error::internal("accept: " + lowerFirst(ec.message()));
    beginShutdown();
    return;
  }
  if (!ec) {
    try {
      if (!startSession(socket)) {
        parked_.emplace(std::move(socket));
        return;
      }
    } catch (...) {
      // Out of memory for this connection: it is dropped, the listener goes on.
    }
  }
  accept();
}

bool Server::Impl::startSession(tcp::socket& socket) {
  error_code ec;
  tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return true;  // gone already
  std::string address = addressKey(peer.address());

  // Room for the newcomer: its address's longest-idle connection when the
  // address is at its limit (with none idle the newcomer is turned away),
  // else the server's longest-idle one when the server is full (with none
  // idle the newcomer waits).
  std::shared_ptr<SessionBase> evicted;
  {
    std::lock_guard lock(mu_);
    const auto found = addresses_.find(address);
    const AddressShare* share = found == addresses_.end() ? nullptr : found->second.get();
    if (limits_.maxPerAddress > 0 && share && share->counted >= limits_.maxPerAddress) {
      SessionBase* idle = longestIdle(share);
      if (!idle) {
        socket.close(ec);
        return true;
      }
      evicted = makeRoom(idle);
    } else if (counted_ >= limits_.maxConnections) {
      SessionBase* idle;
      while (!(idle = longestIdle(nullptr)))
        if (pauseUnlessIdle()) return false;
      evicted = makeRoom(idle);
    }
  }
  if (evicted) evicted->evict();
  evicted.reset();  // before mu_ is taken again: the last reference may go here

  socket.set_option(tcp::no_delay(true), ec);
  std::shared_ptr<SessionBase> session;
  if (ctx_) {
    SSL* ssl = SSL_new(ctx_);
    if (!ssl) return true;
    session = std::make_shared<Session<TlsStream>>(*this, peerText(peer), std::move(socket), ssl);
  } else {
    session = std::make_shared<Session<PlainStream>>(*this, peerText(peer), std::move(socket));
  }
  {
    std::lock_guard lock(mu_);
    auto& share = addresses_[address];
    if (!share) share = std::make_unique<AddressShare>();
    session->share = share.get();
    ++share->slots;
    ++share->counted;
    ++counted_;
    sessions_.emplace(session.get(), Slot{.session = session, .address = std::move(address)});
  }
  session->start();
  return true;
}

// One per hardware thread, also where the process may run on fewer cores:
// on a set of four cores beside CPU-bound work of the same process (a
// verification's hashing), four I/O threads got so small a share of the
// cores that answers waited twice as long, and now and then for seconds.
std::size_t defaultIOThreads() { return std::max(2u, std::thread::hardware_concurrency()); }

Server::Server(Handlers handlers, SSL_CTX* tls, Limits limits, TlsGroupName groupName)
    : impl_(std::make_unique<Impl>(std::move(handlers), tls, limits, groupName)) {}
Server::Server(Handler handler, SSL_CTX* tls, Limits limits, TlsGroupName groupName)
    : Server(Handlers{std::move(handler), nullptr}, tls, limits, groupName) {}
Server::~Server() = default;
Result<void> Server::listen(std::string_view host, std::uint16_t port) { return impl_->listen(host, port); }
std::uint16_t Server::port() const { return impl_->port(); }
Result<void> Server::run() { return impl_->run(); }
void Server::shutdown() noexcept { impl_->shutdown(); }

}  // namespace cv::http
