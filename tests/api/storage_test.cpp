// The API over a store in trouble: a SQLite file whose write lock another
// connection keeps, a full file system, a PostgreSQL server that waits for a
// synchronous standby that is not there. Requests that need the store are
// answered 503 within the store limit, health answers 503 while the trouble
// lasts, and both recover by themselves once it is over, with every write
// that was acknowledged still there.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "api/fixture.h"
#include "db/database.h"
#include "db/pg_scratch.h"

namespace cv::api::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kSecret = "/v1/projects/app/envs/dev/secrets/X";
const std::string kNotAnswering = R"({"error":"storage is not answering"})"
                                  "\n";

// One request, and what it must be answered while the store is in trouble.
struct Probe {
  std::string name;
  std::string method;
  std::string target;
  std::string body;
  bool asAdmin;
  unsigned status;
};

struct Answer {
  http::Response response;
  milliseconds took;
};

class Storage : public ::testing::Test {
 protected:
  void TearDown() override { close(); }
  void close() {
    handler_ = nullptr;
    server_.reset();
    vault_.reset();
  }

  // A new vault at `location` served with the store limit `limit`.
  void serve(const std::string& location, milliseconds limit) {
    limit_ = limit;
    auto boot = vault::Vault::Init(location);
    ASSERT_TRUE(boot) << boot.error().message;
    boot_ = *boot;
    auto opened = vault::Vault::Open(location, boot_.unsealKey, vault::Options{.storeLimit = limit});
    ASSERT_TRUE(opened) << opened.error().message;
    vault_ = std::move(*opened);
    server_ = std::make_unique<Server>(*vault_, "");
    handler_ = server_->Handler();
    const http::Response login = send("POST", "/v1/auth/login", loginBody());
    ASSERT_EQ(login.result_int(), 200u) << login.body();
    token_ = str(parseBody(login).at("token"));
    ASSERT_EQ(send("POST", "/v1/projects", R"({"name":"app","environments":["dev"]})", true).result_int(), 200u);
    ASSERT_EQ(send("PUT", kSecret, R"({"value":"kept"})", true).result_int(), 200u);
  }

  std::string loginBody() const {
    return R"({"client_id":")" + boot_.clientID + R"(","client_secret":")" + boot_.clientSecret + "\"}";
  }

  http::Response send(std::string_view method, std::string_view target, std::string body = {}, bool asAdmin = false) {
    Headers headers;
    if (asAdmin) headers.emplace_back("Authorization", "Bearer " + token_);
    return handler_(makeRequest(method, target, std::move(body), headers), localPeer());
  }

  unsigned health() { return send("GET", "/v1/health").result_int(); }

  // Every probe at once, each from a thread of its own.
  std::vector<Answer> sendAll(const std::vector<Probe>& probes) {
    std::vector<Answer> answers(probes.size());
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < probes.size(); ++i)
      threads.emplace_back([&, i] {
        const auto start = Clock::now();
        answers[i].response = send(probes[i].method, probes[i].target, probes[i].body, probes[i].asAdmin);
        answers[i].took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
      });
    threads.clear();
    return answers;
  }

  // The probes' answers as they must be, each within the store limit (and
  // what a loaded machine adds to it).
  void expectAnswers(const std::vector<Probe>& probes, const std::vector<Answer>& answers) {
    for (std::size_t i = 0; i < probes.size(); ++i) {
      SCOPED_TRACE(probes[i].name);
      EXPECT_EQ(answers[i].response.result_int(), probes[i].status) << answers[i].response.body();
      if (probes[i].status == 503) {
        EXPECT_EQ(answers[i].response.body(), kNotAnswering);
      }
      EXPECT_LT(answers[i].took, limit_ + milliseconds(3000));
    }
  }

  // Health is ok again within a few seconds, without any other request.
  void expectRecovery() {
    const auto start = Clock::now();
    while (health() != 200 && Clock::now() - start < std::chrono::seconds(15))
      std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(health(), 200u);
    EXPECT_EQ(send("PUT", "/v1/projects/app/envs/dev/secrets/AFTER", R"({"value":"new"})", true).result_int(), 200u);
    const http::Response kept = send("GET", kSecret, {}, true);
    ASSERT_EQ(kept.result_int(), 200u) << kept.body();
    EXPECT_EQ(str(parseBody(kept).at("value")), "kept");
  }

  // What needs the store's writes (every operation is audited, reads too)
  // is answered 503; what only reads it, 200.
  std::vector<Probe> probes() const {
    std::vector<Probe> out;
    for (int i = 0; i < 4; ++i) {
      out.push_back({"write " + std::to_string(i), "PUT", "/v1/projects/app/envs/dev/secrets/W" + std::to_string(i),
                     R"({"value":"w"})", true, 503});
      out.push_back({"read " + std::to_string(i), "GET", std::string(kSecret), "", true, 503});
    }
    out.push_back({"login", "POST", "/v1/auth/login", loginBody(), false, 503});
    out.push_back({"who am I", "GET", "/v1/whoami", "", true, 200});
    return out;
  }

  milliseconds limit_{0};
  vault::Bootstrap boot_;
  std::unique_ptr<vault::Vault> vault_;
  std::unique_ptr<Server> server_;
  http::Handler handler_;
  std::string token_;
};

TEST_F(Storage, AWriteLockKeptByAnotherConnection) {
  vault::test::Store store("sqlite");
  const std::string location = store.location();
  ASSERT_NO_FATAL_FAILURE(serve(location, milliseconds(1000)));
  EXPECT_EQ(health(), 200u);

  auto holder = db::openSqlite(location, false);
  ASSERT_TRUE(holder) << holder.error().message;
  auto held = (*holder)->begin();
  ASSERT_TRUE(held) << held.error().message;
  const auto wanted = probes();
  expectAnswers(wanted, sendAll(wanted));
  EXPECT_EQ(health(), 503u);
  EXPECT_EQ(send("GET", "/v1/health").body(), "{\"ok\":false}\n");

  ASSERT_TRUE(held->commit());
  expectRecovery();
}

// A small tmpfs of its own, mounted in a mount namespace private to the
// calling thread (which serves every request here): nothing outside sees
// it. Empty with the reason when that is not possible.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(const std::string& size) {
    if (::unshare(CLONE_NEWNS) != 0) {
      why_ = std::string("no mount namespace of its own: ") + std::strerror(errno);
      return;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      why_ = std::string("cannot make the mounts private: ") + std::strerror(errno);
      return;
    }
    std::string templ = (fs::temp_directory_path() / "cv-full.XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) {
      why_ = std::string("no folder: ") + std::strerror(errno);
      return;
    }
    dir_ = templ;
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, ("size=" + size + ",mode=0700").c_str()) != 0) {
      why_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  const std::string& why() const { return why_; }
  std::string file(const std::string& name) const { return (fs::path(dir_) / name).string(); }

  // Writes to `name` until the file system has no room left, then gives
  // back `room` bytes of it.
  void fill(const std::string& name, std::uintmax_t room) const {
    {
      std::ofstream out(file(name), std::ios::binary);
      const std::string chunk(4096, 'x');
      while (out.write(chunk.data(), chunk.size()) && out.flush()) {
      }
    }
    const std::uintmax_t size = fs::file_size(file(name));
    fs::resize_file(file(name), size > room ? size - room : 0);
  }

 private:
  std::string dir_, why_;
  bool mounted_ = false;
};

TEST_F(Storage, AFullFileSystem) {
  SmallFileSystem small("2m");
  if (!small.why().empty())
    GTEST_SKIP() << "a vault on a full file system needs a small tmpfs in a private mount namespace (root, or "
                    "CAP_SYS_ADMIN), and this run has none: "
                 << small.why();
  ASSERT_NO_FATAL_FAILURE(serve(small.file("vault.db"), milliseconds(2000)));
  small.fill("filler", 48 * 1024);

  // Writes go on while the log still has room, then fail; each one that
  // was acknowledged must survive.
  std::vector<std::string> acknowledged;
  unsigned failedWith = 0;
  for (int i = 0; i < 200 && failedWith == 0; ++i) {
    const std::string name = "F" + std::to_string(i);
    const unsigned status =
        send("PUT", "/v1/projects/app/envs/dev/secrets/" + name, R"({"value":"v)" + name + "\"}", true).result_int();
    if (status == 200) acknowledged.push_back(name);
    else failedWith = status;
  }
  ASSERT_NE(failedWith, 0u) << "the writes never failed";
  EXPECT_FALSE(acknowledged.empty()) << "no write found room";
  EXPECT_EQ(failedWith, 500u);
  EXPECT_EQ(health(), 503u);

  fs::remove(small.file("filler"));
  expectRecovery();
  for (const std::string& name : acknowledged) {
    const http::Response r = send("GET", "/v1/projects/app/envs/dev/secrets/" + name, {}, true);
    EXPECT_EQ(str(parseBody(r).at("value")), "v" + name) << r.body();
  }
  close();  // before the file system goes
}

// Names a synchronous standby (none when empty) on the cluster.
void requireStandby(const std::string& dsn, const std::string& name) {
  auto admin = db::openPostgres(dsn);
  ASSERT_TRUE(admin) << admin.error().message;
  ASSERT_TRUE((*admin)->execScript(name.empty() ? "ALTER SYSTEM RESET synchronous_standby_names"
                                                : "ALTER SYSTEM SET synchronous_standby_names = '" + name + "'"));
  ASSERT_TRUE((*admin)->query("SELECT pg_reload_conf()"));
  // The checkpointer hands the change to committing sessions.
  std::this_thread::sleep_for(milliseconds(500));
}

TEST_F(Storage, APostgresServerWaitingForAnAbsentStandby) {
  CV_REQUIRE_POSTGRES(unused);
  cv::test::PrivateCluster cluster;
  ASSERT_TRUE(cluster.ok());
  ASSERT_NO_FATAL_FAILURE(serve(cluster.dsn(), milliseconds(1500)));

  ASSERT_NO_FATAL_FAILURE(requireStandby(cluster.dsn(), "absent_standby"));
  const auto wanted = probes();
  auto sent = std::async(std::launch::async, [&] { return sendAll(wanted); });
  // Without deadlines the requests would wait for ever: the standby is
  // dropped after a while, which lets them end.
  const bool answered = sent.wait_for(limit_ + std::chrono::seconds(8)) == std::future_status::ready;
  if (!answered) requireStandby(cluster.dsn(), "");
  const auto answers = sent.get();
  ASSERT_TRUE(answered) << "requests waited for the standby";
  expectAnswers(wanted, answers);
  EXPECT_EQ(health(), 503u);

  ASSERT_NO_FATAL_FAILURE(requireStandby(cluster.dsn(), ""));
  expectRecovery();
}

}  // namespace
}  // namespace cv::api::test
