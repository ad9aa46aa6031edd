// The destinations on their own: JSON lines to a file and to standard
// output, and a syslog collector's receipt (its close after the sender's)
// against small collectors on loopback that read, reset or stall.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "json/json.h"
#include "vault/forward/collector.h"
#include "vault/forward/json_lines.h"

namespace cv::vault::forward {
namespace {

// Both ends are included, so entries(3, 3) is a single entry and from > to gives none. An entry
// depends on nothing but its seq, which lets a test call this again to rebuild what it expects.
// Odd seqs carry a detail and even ones an empty string, so both shapes are covered.
std::vector<Entry> entries(int64_t from, int64_t to) {
  std::vector<Entry> out;
  for (int64_t seq = from; seq <= to; ++seq)
    out.push_back(Entry{.seq = seq, .time = 1'700'000'000'000'000'000 + seq, .actor = "admin",
                        .action = "secrets:read", .resource = "demo/dev/K" + std::to_string(seq),
                        .ip = "127.0.0.1", .outcome = "ok", .detail = seq % 2 ? "version=1" : "",
                        .hash = std::string(64, 'a')});
  return out;
}

std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The default stop token has no source behind it and cannot ask for a stop, so the tests here are
// bounded by the duration alone.
Limit limitOf(std::chrono::milliseconds d) { return Limit(d, std::stop_token{}, std::chrono::milliseconds(0)); }

// A directory for one test, removed with its contents on destruction. The random number in its
// name keeps runs side by side apart.
class Scratch {
 public:
  Scratch() : dir_(std::filesystem::temp_directory_path() / ("cv-forward-" + std::to_string(std::random_device{}()))) {
    std::filesystem::create_directories(dir_);
  }
  ~Scratch() { std::filesystem::remove_all(dir_); }
  std::filesystem::path operator/(const std::string& name) const { return dir_ / name; }

 private:
  std::filesystem::path dir_;
};

// Two batches through the same JSONLines must add to the file rather than replace it. The text
// spelled out for entry 2 also pins the order of the fields and that an empty detail is left out.
TEST(JSONLines, AppendsOneRecordALineAndFollowsARotation) {
  Scratch dir;
  const auto path = dir / "audit.jsonl";
  JSONLines file(path.string());
  auto limit = limitOf(std::chrono::seconds(5));
  ASSERT_TRUE(file.deliver(entries(1, 2), limit));
  ASSERT_TRUE(file.deliver(entries(3, 3), limit));
  const std::string text = readAll(path);
  EXPECT_EQ(text, jsonLine(entries(1, 1)[0]) + jsonLine(entries(2, 2)[0]) + jsonLine(entries(3, 3)[0]));
  EXPECT_EQ(jsonLine(entries(2, 2)[0]),
            "{\"seq\":2,\"time_unix_nano\":1700000000000000002,\"actor\":\"admin\",\"action\":\"secrets:read\","
            "\"resource\":\"demo/dev/K2\",\"ip\":\"127.0.0.1\",\"outcome\":\"ok\",\"hash\":\"" +
                std::string(64, 'a') + "\"}\n");
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) EXPECT_TRUE(json::decode<Entry>(line)) << line;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask 0007 picks the read, write and execute bits for others; the bits for the owner and
  // the group are left open.
  EXPECT_EQ(st.st_mode & 0007, 0u) << "others may not read the copy of the log";

  // A rotation renames the file: the next batch starts a new one.
  std::filesystem::rename(path, dir / "audit.jsonl.1");
  // The same JSONLines object delivers here. The path must hold entry 4 alone, so writing on into
  // the renamed file would fail the test.
  ASSERT_TRUE(file.deliver(entries(4, 4), limit));
  EXPECT_EQ(readAll(path), jsonLine(entries(4, 4)[0]));
}

TEST(JSONLines, WritesToStandardOutput) {
  Scratch dir;
  const auto path = dir / "stdout";
  // Text still in stdio's buffer would otherwise be written after the switch and end up in the
  // file among the records.
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ::dup2(fd, STDOUT_FILENO);
  ::close(fd);
  auto limit = limitOf(std::chrono::seconds(5));
  // An empty path selects standard output. Descriptor 1 is put back before the result is checked,
  // so that gtest's own messages do not go into the file.
  const auto delivered = JSONLines("").deliver(entries(7, 8), limit);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ASSERT_TRUE(delivered) << delivered.error().message;
  EXPECT_EQ(readAll(path), jsonLine(entries(7, 7)[0]) + jsonLine(entries(8, 8)[0]));
}

// A collector on a loopback port that treats its one connection as `serve`
// says, on a thread of its own.
class LoopbackCollector {
 public:
  // Port 0 in the zeroed address lets the kernel choose a free port, which getsockname reads back.
  // The socket listens before the thread starts, so a client may connect as soon as the
  // constructor returns, even if accept has not been reached yet.
  explicit LoopbackCollector(std::function<void(int)> serve) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), size);
    ::listen(listener_, 4);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &size);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, serve = std::move(serve)] {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      serve(fd);
      ::close(fd);
    });
  }
  // The shutdown wakes a thread still waiting in accept when nobody connected, so that the join
  // can return. A `serve` that is already running has to end by itself. The listener is closed
  // after the join because the thread uses it until then.
  ~LoopbackCollector() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  Target target() const {
    return Target{.kind = Target::Kind::syslogTCP, .url = "syslog+tcp://127.0.0.1", .host = "127.0.0.1", .port = port_};
  }

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

std::unique_ptr<Collector> collectorFor(const Target& t) {
  auto c = Collector::Open(t, {}, SyslogOrigin{.hostname = "h", .procID = "1"});
  EXPECT_TRUE(c);
  return std::move(*c);
}

TEST(CollectorReceipt, ABatchReadToTheEndAndClosedIsDelivered) {
  std::string received;
  {
    // The inner block ends with this object's destructor, which joins the serving thread. Only
    // then is `received` complete and free to be read by the test's own thread.
    LoopbackCollector peer([&](int fd) {
      char buf[65536];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) received.append(buf, static_cast<std::size_t>(n));
    });
    auto limit = limitOf(std::chrono::seconds(10));
    const auto r = collectorFor(peer.target())->deliver(entries(1, 500), limit);
    ASSERT_TRUE(r) << r.error().message;
  }
  // Octet-counted frames, one per entry, in order.
  const SyslogFormat format(SyslogOrigin{.hostname = "h", .procID = "1"});
  std::string expected;
  for (const Entry& e : entries(1, 500)) expected += format.frame(e);
  EXPECT_EQ(received, expected);
}

// The peer reads at most 100 bytes of 5000 entries, so there is data left unread when it closes.
// That close must not pass for a receipt.
TEST(CollectorReceipt, ACollectorThatGoesAwayMidBatchFailsIt) {
  LoopbackCollector peer([](int fd) {
    char buf[100];
    (void)!::read(fd, buf, sizeof buf);  // then closed with the rest unread: a reset
  });
  auto limit = limitOf(std::chrono::seconds(10));
  const auto r = collectorFor(peer.target())->deliver(entries(1, 5000), limit);
  EXPECT_FALSE(r);
}

TEST(CollectorReceipt, ACollectorThatNeverClosesFailsItAtTheLimit) {
  // Declared before the peer so that it outlives the serving thread, which reads it until the
  // peer's destructor has joined.
  std::atomic<bool> done{false};
  LoopbackCollector peer([&](int fd) {
    char buf[65536];
    // Takes in the whole batch but keeps the connection open afterwards, so the missing close is
    // the one thing the sender can fail on.
    while (!done && ::read(fd, buf, sizeof buf) > 0) {
    }
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  auto limit = limitOf(std::chrono::milliseconds(300));
  const auto r = collectorFor(peer.target())->deliver(entries(1, 3), limit);
  // Set before the assertions: a failing ASSERT returns from the test, and the peer's destructor
  // would then join a thread that is still waiting for this flag.
  done = true;
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("did not answer in time"), std::string::npos) << r.error().message;
}

TEST(CollectorReceipt, ARefusedConnectionFailsIt) {
  uint16_t port = 0;
  {
    // Needed only for a port number that the kernel has just found free. The connection below lets
    // accept return, and the end of the block closes the listener, so the delivery that follows is
    // refused.
    LoopbackCollector closed([](int) {});
    port = closed.target().port;
    // Connected once and gone: nothing listens on the port afterwards.
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    (void)::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(s);
  }
  auto limit = limitOf(std::chrono::seconds(5));
  const auto r = collectorFor(Target{.kind = Target::Kind::syslogTCP, .host = "127.0.0.1", .port = port})
                     ->deliver(entries(1, 1), limit);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("connecting to 127.0.0.1:"), std::string::npos) << r.error().message;
}

}  // namespace
}  // namespace cv::vault::forward
