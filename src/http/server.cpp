#include "http/server.h"

#include "common/bytes.h"
#include "common/text.h"
#include "metrics/metrics.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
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

// The TLS stream, with the serializer's many small buffers gathered into one
// TLS record per write, as beast::flat_stream does, but into a buffer that
// the connection can wipe (wipeGathered) once the answer it held is written:
// flat_stream keeps the last answer's plaintext in a buffer of its own.
class TlsStream {
 public:
  using next_layer_type = asio::ssl::stream<beast::tcp_stream>;
  using executor_type = next_layer_type::executor_type;

  TlsStream(tcp::socket socket, SSL* ssl) : next_(std::move(socket), ssl) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  next_layer_type& next_layer() noexcept { return next_; }
  const next_layer_type& next_layer() const noexcept { return next_; }

  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    return next_.async_read_some(buffers, std::forward<Handler>(handler));
  }

  // A lone buffer, or a first one of a record's size or more, goes as it
  // is; smaller ones are gathered with what follows, up to a record's size.
  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    const auto first = asio::buffer_sequence_begin(buffers);
    const asio::const_buffer head =
        first == asio::buffer_sequence_end(buffers) ? asio::const_buffer() : asio::const_buffer(*first);
    const std::size_t total = asio::buffer_size(buffers);
    if (head.size() >= kRecord || head.size() == total)
      return next_.async_write_some(head, std::forward<Handler>(handler));
    gathered_.resize(std::min(kRecord, total));
    const std::size_t n = asio::buffer_copy(asio::buffer(gathered_), buffers);
    return next_.async_write_some(asio::buffer(gathered_.data(), n), std::forward<Handler>(handler));
  }

  // Frees the gathering buffer, which its allocator wipes.
  void wipeGathered() { SecretBytes().swap(gathered_); }

 private:
  static constexpr std::size_t kRecord = 16 * 1024;  // the largest TLS record's plaintext

  next_layer_type next_;
  SecretBytes gathered_;
};

constexpr std::size_t kReadChunk = 4096;
// After the last answer on a connection the server stops sending and reads
// (and drops) what the client still sends, for at most this long and this
// much, so that unread input does not turn the close into a reset that could
// destroy the answer before the client has read it.
constexpr auto kLinger = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = 4 * 1024 * 1024;

// The IMF-fixdate of RFC 9110, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".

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
      uncount(it->second);
      unsend(it->second);
      sessions_.erase(it);
    }
    if (destroying_) return;
    if (counted_ < limits_.maxConnections) resumeAccepting();
    if (stopping_ && sessions_.empty()) {
      asio::post(strand_, [this] { grace_.cancel(); });
      running_.clear();
    }
  }

  // A connection starts or stops waiting for a request.
  void setIdle(SessionBase* session, bool idle) {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(session);
    if (it == sessions_.end()) return;
    Slot& slot = it->second;
    slot.idle = idle;
    if (idle && slot.counted && !slot.listed) {
      slot.idleAt = idle_.insert(idle_.end(), session);
      slot.listed = true;
      resumeAccepting();
    } else if (!idle) {
      unlist(slot);
    }
  }

  // An eviction came too late: the connection had begun a request.
  void keep(SessionBase* session) {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(session);
    if (it == sessions_.end() || it->second.counted) return;
    it->second.counted = true;
    ++counted_;
    ++perAddress_[it->second.address];
    if (it->second.idle) {
      it->second.idleAt = idle_.insert(idle_.end(), session);
      it->second.listed = true;
    }
  }

  // An answer of `bytes` starts to be written. Past its address's share of
  // unsent answers, the address's other connections whose writes moved
  // least recently are closed until the rest fits; then the same for the
  // cap on all unsent answers, among every connection.
  void writing(SessionBase* session, std::size_t bytes) {
    std::vector<std::shared_ptr<SessionBase>> dropped;
    {
      std::lock_guard lock(mu_);
      auto it = sessions_.find(session);
      if (it == sessions_.end()) return;
      Slot& slot = it->second;
      slot.unsent = bytes;
      slot.moved = Clock::now();
      unsent_ += bytes;
      if (bytes > 0) unsentPerAddress_[slot.address] += bytes;
      while (limits_.maxUnsentPerAddress > 0 && unsentOf(slot.address) > limits_.maxUnsentPerAddress) {
        Slot* stalest = stalestWriter(session, &slot.address);
        if (!stalest) break;
        drop(*stalest, dropped);
      }
      while (unsent_ > limits_.maxUnsentBytes) {
        Slot* stalest = stalestWriter(session, nullptr);
        if (!stalest) break;
        drop(*stalest, dropped);
      }
    }
    for (auto& s : dropped) s->forceClose();  // outside mu_: the last reference may go here
  }

  // The answer being written moved forward.
  void moved(SessionBase* session) {
    std::lock_guard lock(mu_);
    if (auto it = sessions_.find(session); it != sessions_.end()) it->second.moved = Clock::now();
  }

  // The answer being written is sent, or given up.
  void written(SessionBase* session) {
    std::lock_guard lock(mu_);
    if (auto it = sessions_.find(session); it != sessions_.end()) unsend(it->second);
  }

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
    std::string address;  // addressKey of the peer
    // Counted against the limits; no longer once chosen to make room.
    bool counted = true;
    bool idle = false;    // waits for a request
    bool listed = false;  // counted and idle: in idle_ at idleAt
    std::list<SessionBase*>::iterator idleAt;
    std::size_t unsent = 0;  // size of the answer being written
    Clock::time_point moved;  // when that write last moved
  };

  // The rest of this block runs with mu_ held.
  void unlist(Slot& slot) {
    if (!slot.listed) return;
    idle_.erase(slot.idleAt);
    slot.listed = false;
  }
  void uncount(Slot& slot) {
    unlist(slot);
    if (!slot.counted) return;
    slot.counted = false;
    --counted_;
    if (auto it = perAddress_.find(slot.address); it != perAddress_.end() && --it->second == 0) perAddress_.erase(it);
  }
  std::size_t unsentOf(const std::string& address) const {
    const auto it = unsentPerAddress_.find(address);
    return it == unsentPerAddress_.end() ? 0 : it->second;
  }
  // The slot's answer no longer counts as unsent.
  void unsend(Slot& slot) {
    if (slot.unsent == 0) return;
    unsent_ -= slot.unsent;
    if (auto it = unsentPerAddress_.find(slot.address); it != unsentPerAddress_.end()) {
      it->second -= slot.unsent;
      if (it->second == 0) unsentPerAddress_.erase(it);
    }
    slot.unsent = 0;
  }
  // The connection other than `except` (and from `address`, when given)
  // with an answer unsent whose write moved least recently; null if none.
  Slot* stalestWriter(SessionBase* except, const std::string* address) {
    Slot* stalest = nullptr;
    for (auto& [other, slot] : sessions_)
      if (other != except && slot.unsent > 0 && (!address || slot.address == *address) &&
          (!stalest || slot.moved < stalest->moved))
        stalest = &slot;
    return stalest;
  }
  // Gives up the slot's answer; the caller closes the connection outside mu_.
  void drop(Slot& slot, std::vector<std::shared_ptr<SessionBase>>& dropped) {
    unsend(slot);
    if (auto s = slot.session.lock()) dropped.push_back(std::move(s));
  }
  // Takes the place of an idle connection; the caller evicts it outside mu_.
  std::shared_ptr<SessionBase> makeRoom(SessionBase* idle) {
    Slot& slot = sessions_.at(idle);
    uncount(slot);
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
  std::unordered_map<SessionBase*, Slot> sessions_;           // mu_
  std::list<SessionBase*> idle_;                              // mu_; counted idle ones, longest idle first
  std::unordered_map<std::string, std::size_t> perAddress_;  // mu_; counted ones per addressKey
  std::size_t counted_ = 0;                                   // mu_
  std::size_t unsent_ = 0;                                    // mu_; sum of Slot::unsent
  std::unordered_map<std::string, std::size_t> unsentPerAddress_;  // mu_; the same per addressKey, when not 0
  bool acceptPaused_ = false;                                 // mu_
  bool destroying_ = false;                                               // mu_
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
// keep-alive holds. Every member is touched only on the connection's strand.
template <class Stream>
class Session final : public SessionBase {
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

 public:
  template <class... StreamArgs>
  Session(Server::Impl& server, std::string peer, StreamArgs&&... args)
      : server_(server),
        stream_(std::forward<StreamArgs>(args)...),
        accepted_(Clock::now()),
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
    server_.setIdle(this, idle);
  }

  void begin() {
    state_ = State::Waiting;
    markIdle(true);
    tcp().expires_at(accepted_ + limits().headerRead);
    if constexpr (kTls) {
      stream_.next_layer().async_handshake(asio::ssl::stream_base::server, [self = self()](error_code ec) {
        if (ec) return self->close();
        self->conn_.tlsGroup = self->server_.groupName_(self->stream_.next_layer().native_handle());
        metrics::registry().handshakes.inc({self->conn_.tlsGroup.empty() ? "unknown" : self->conn_.tlsGroup});
        self->waitForRequest();
      });
    } else {
      waitForRequest();
    }
  }

  // Idle until the first byte of the next request (pipelined bytes count).
  void waitForRequest() {
    state_ = State::Waiting;
    if (server_.stopping()) return close();
    if (buffer_.size() > 0) return beginRequest();
    markIdle(true);
    if (buffer_.capacity() > 4 * kReadChunk) buffer_.shrink_to_fit();
    if (first_)
      tcp().expires_at(accepted_ + limits().headerRead);
    else
      tcp().expires_after(limits().idle);
    stream_.async_read_some(buffer_.prepare(kReadChunk), [self = self()](error_code ec, std::size_t n) {
      if (ec) return self->close();
      self->buffer_.commit(n);
      self->beginRequest();
    });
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
    head_ = req.method() == bhttp::verb::head;
    requestVersion_ = req.version();
    keepAliveWanted_ = !tooLarge && req.keep_alive();
    Connection conn = conn_;
    conn.bodyTooLarge = tooLarge;
    if (server_.inline_) {
      std::optional<Response> res;
      try {
        res = server_.inline_(req, conn);
      } catch (...) {
        keepAliveWanted_ = false;
        res = plainAnswer(bhttp::status::internal_server_error);
      }
      if (res) return write(std::move(*res));
    }
    asio::post(server_.workers_, [self = self(), req = std::move(req), conn = std::move(conn),
                                  guard = asio::make_work_guard(stream_.get_executor())]() mutable {
      HandlerAnswer answer;
      try {
        answer.res = self->server_.handler_(req, conn);
      } catch (...) {
        answer.res.reset();
      }
      auto executor = self->stream_.get_executor();
      asio::post(executor, [self = std::move(self), answer = std::move(answer)]() mutable {
        if (self->state_ == State::Closed) return;
        if (!answer.res) {
          self->keepAliveWanted_ = false;
          answer.res = plainAnswer(bhttp::status::internal_server_error);
        }
        self->write(std::move(*answer.res));
      });
      guard.reset();
    });
  }

  void write(Response res) {
    state_ = State::Writing;
    res.version(11);
    keepAlive_ = keepAliveWanted_ && res.keep_alive() && !server_.stopping();
    unsigned code = res.result_int();
    if (code / 100 == 1 || code == 204 || code == 304) res.body().clear();
    res.prepare_payload();
    if (res.find(bhttp::field::date) == res.end()) res.set(bhttp::field::date, cv::httpDate(static_cast<int64_t>(std::time(nullptr)) * 1000000000));
    res.keep_alive(keepAlive_);
    if (keepAlive_ && requestVersion_ == 10) res.set(bhttp::field::connection, "keep-alive");
    response_ = std::move(res);
    serializer_.emplace(response_);
    tcp().expires_after(limits().responseWrite);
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

  void onWritten(error_code ec) {
    server_.written(this);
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
      stream_.next_layer().async_shutdown([self = self()](error_code) { self->drain(); });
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
    tcp().close();
  }

  Server::Impl& server_;
  Stream stream_;
  Clock::time_point accepted_;
  Connection conn_;
  State state_ = State::Waiting;
  bool idleMarked_ = false;
  bool first_ = true;
  Clock::time_point requestStart_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::size_t framingLeft_ = 0;
  std::size_t bodyConsumed_ = 0;
  std::optional<bhttp::response<bhttp::empty_body>> continue_;
  bool head_ = false;
  unsigned requestVersion_ = 11;
  bool keepAliveWanted_ = false;
  bool keepAlive_ = false;
  Response response_;
  std::optional<bhttp::response_serializer<bhttp::string_body>> serializer_;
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
    if (counted_ >= limits_.maxConnections && idle_.empty()) {
      acceptPaused_ = true;
      return;
    }
  }
  asio::io_context& io = *io_[nextContext_++ % io_.size()];
  acceptor_.async_accept(asio::make_strand(io),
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
    auto count = perAddress_.find(address);
    if (limits_.maxPerAddress > 0 && count != perAddress_.end() && count->second >= limits_.maxPerAddress) {
      auto idle = std::find_if(idle_.begin(), idle_.end(),
                               [&](SessionBase* s) { return sessions_.at(s).address == address; });
      if (idle == idle_.end()) {
        socket.close(ec);
        return true;
      }
      evicted = makeRoom(*idle);
    } else if (counted_ >= limits_.maxConnections) {
      if (idle_.empty()) {
        acceptPaused_ = true;
        return false;
      }
      evicted = makeRoom(idle_.front());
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
    sessions_.emplace(session.get(), Slot{.session = session, .address = std::move(address)});
    ++counted_;
    ++perAddress_[sessions_.at(session.get()).address];
  }
  session->start();
  return true;
}

// The cores this process may run on (a cpuset or taskset may allow fewer
// than the machine has): more I/O threads than that only take turns.
std::size_t defaultIOThreads() {
  cpu_set_t allowed;
  const std::size_t cores = sched_getaffinity(0, sizeof allowed, &allowed) == 0
                                ? static_cast<std::size_t>(CPU_COUNT(&allowed))
                                : std::thread::hardware_concurrency();
  return std::max<std::size_t>(2, cores);
}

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
