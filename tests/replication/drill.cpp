/*
 * Drives a real server process through a drill and checks what survived. DrillServer initialises a
 * vault, starts the server, logs in and creates the project; its URL and token then serve the
 * other helpers. Writers and HealthWatch run their own threads against it, gathering results under
 * a mutex until stopped. The checks then read every acknowledged write back, have the audit chain
 * verified and watch the sweep counters. The server object must outlive both helpers, whose
 * threads use it by reference.
 */
#include "replication/drill.h"

#include <curl/curl.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <fstream>
#include <set>
#include <sstream>

#include "cli/e2e_server.h"
#include "db/database.h"

namespace cv::test {
namespace {

using namespace std::chrono_literals;

const std::string kExe = CINDERVALE_EXE;
const std::string kSecrets = "/v1/projects/app/envs/dev/secrets/";
// Has to equal the key the server locks for its sweeps. With another key expectSweepLockOn would
// hold an unrelated lock and never see a skipped sweep.
constexpr int64_t kSweepLockKey = 1668677634;

// The write callback for libcurl, which may call it several times per response. Returning anything
// but the full byte count would make libcurl abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* into) {
  static_cast<std::string*>(into)->append(data, size * n);
  return size * n;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gives an empty string alike for bad JSON, a missing key and a value that is not a string, so
// callers cannot tell these apart.
std::string jsonText(const std::string& json, const char* key) {
  boost::system::error_code ec;
  auto v = boost::json::parse(json, ec);
  if (ec || !v.is_object()) return "";
  const auto* field = v.as_object().if_contains(key);
  return field && field->is_string() ? std::string(field->as_string()) : "";
}

// Uses -1 for bad JSON, a missing key or a value that is not an integer.
int64_t jsonInt(const std::string& json, const char* key) {
  boost::system::error_code ec;
  auto v = boost::json::parse(json, ec);
  if (ec || !v.is_object()) return -1;
  const auto* field = v.as_object().if_contains(key);
  return field && field->is_int64() ? field->as_int64() : -1;
}

}  // namespace

Http::Http() : curl_(curl_easy_init()) {}
Http::~Http() { curl_easy_cleanup(static_cast<CURL*>(curl_)); }

Reply Http::request(const std::string& method, const std::string& url, const std::string& token,
                    const std::string& body, std::chrono::milliseconds limit) {
  // The handle is reused for every request, which keeps the connection open between them. Its
  // options persist as well, so each call sets all those it depends on. One handle must not be
  // used by two threads at once, which is why each thread here makes its own Http.
  CURL* c = static_cast<CURL*>(curl_);
  Reply reply;
  curl_slist* headers = nullptr;
  if (!token.empty()) headers = curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  // Keeps libcurl from using signals for timeouts, which would not work reliably with requests
  // running on several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
  if (method == "GET") {
    // Puts the handle back into GET mode after an earlier request that carried a body.
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    // libcurl keeps the pointer and does not copy the data; body outlives the transfer below. The
    // explicit size makes an empty body a length of zero.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  // The status stays 0 when the transfer fails, even if part of a body has already arrived in
  // reply.
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(headers);
  return reply;
}

DrillServer::~DrillServer() {
  if (child_) {
    child_->signal(SIGTERM);
    child_->wait(10s);
  }
}

// ASSERT returns from this function only, so a caller has to check for a fatal failure before
// going on, as start does.
void DrillServer::init(const std::string& initDsn) {
  const Outcome init = runProgram(kExe, {"init", "--dir", dir_.file("v")}, cleanEnv({{"CINDERVALE_DB", initDsn}}));
  ASSERT_EQ(init.status, 0) << init.err;
}

std::optional<Outcome> DrillServer::tryServe(const std::string& serverDsn, std::chrono::milliseconds limit) {
  const std::string listen = "127.0.0.1:" + std::to_string(port_);
  child_ = std::make_unique<Child>(
      kExe, std::vector<std::string>{"server", "--unseal-key-file", dir_.file("v/unseal.key"), "--listen", listen, "--metrics"},
      cleanEnv({{"CINDERVALE_DB", serverDsn}, {"CINDERVALE_TEST_SWEEP_INTERVAL", "200ms"}}));
  // Once the listening line appears the child keeps running and nullopt is returned. Otherwise
  // wait is given the limit afresh, so a call can take up to about twice the limit.
  if (child_->waitForLine("cindervale: listening on http://" + listen, limit)) return std::nullopt;
  Outcome o;
  o.status = child_->wait(limit);
  for (const auto& line : child_->lines()) o.err += line + "\n";
  // Dropping the ended child makes log() return an empty string and leaves the destructor nothing
  // to signal.
  child_.reset();
  return o;
}

// The order is fixed: init writes the unseal key and the administrator's credentials, the server
// needs the first to start, the login needs the second, and creating the project needs the token
// from the login.
void DrillServer::start(const std::string& initDsn, const std::string& serverDsn) {
  ASSERT_NO_FATAL_FAILURE(init(initDsn));
  auto ended = tryServe(serverDsn, 30s);
  ASSERT_FALSE(ended) << "the server ended: " << ended->err;
  const std::string cred = readAll(dir_.file("v/admin.cred"));
  Http http;
  // In the fmt pattern a doubled brace stands for a literal one, and the single pairs take the two
  // values.
  const Reply login = http.request(
      "POST", url("/v1/auth/login"), "",
      fmt::format(R"({{"client_id":"{}","client_secret":"{}"}})", jsonText(cred, "client_id"), jsonText(cred, "client_secret")));
  ASSERT_EQ(login.status, 200) << login.body;
  token_ = jsonText(login.body, "token");
  const Reply project = http.request("POST", url("/v1/projects"), token_, R"({"name":"app","environments":["dev"]})");
  // Integer division accepts any 2xx status: 200 and 201 both give 2.
  ASSERT_EQ(project.status / 100, 2) << project.body;
}

std::string DrillServer::log() {
  if (!child_) return "";
  child_->drain();
  std::string all;
  for (const auto& line : child_->lines()) all += line + "\n";
  return all;
}

// Matching is by prefix, so a bare metric name adds up all its label sets, while a name with its
// full labels picks one line. The value is the text after the last space. If the page cannot be
// fetched the sum is 0.
double DrillServer::metric(const std::string& series) {
  Http http;
  const Reply page = http.request("GET", url("/metrics"), token_);
  double sum = 0;
  std::istringstream lines(page.body);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with(series)) sum += std::strtod(line.c_str() + line.rfind(' ') + 1, nullptr);
  return sum;
}

Writers::Writers(DrillServer& server, int threads) : server_(server) {
  for (int t = 0; t < threads; ++t)
    threads_.emplace_back([this, t] {
      Http http;
      const std::string name = fmt::format("W{}", t);
      // The number advances after a failure too, so a retry sends a new value. A write that was
      // stored but whose answer was lost is therefore never confused with an acknowledged one. The
      // stop flag is read between requests, so stopping can wait for one in flight, up to its 5 s
      // limit.
      for (int i = 0; !stop_; ++i) {
        const std::string value = fmt::format("{}-{}", name, i);
        const Reply r = http.request("PUT", server_.url(kSecrets + name), server_.token(),
                                     fmt::format(R"({{"value":"{}"}})", value), 5s);
        if (r.status == 200) {
          std::lock_guard lock(mu_);
          // The time is taken after the answer arrived, so it marks the acknowledgement and not
          // the sending.
          acks_.push_back(Ack{name, jsonInt(r.body, "version"), value, Clock::now()});
        } else {
          ++failures_;
          std::this_thread::sleep_for(20ms);
        }
      }
    });
}

void Writers::stop() {
  stop_ = true;
  for (auto& t : threads_) t.join();
  // With the list empty, a second call joins nothing; the destructor calls stop() again after an
  // explicit stop.
  threads_.clear();
}

std::vector<Ack> Writers::acks() {
  std::lock_guard lock(mu_);
  return acks_;
}

std::size_t Writers::ackCount() {
  std::lock_guard lock(mu_);
  return acks_.size();
}

std::optional<Clock::time_point> Writers::firstAckAfter(Clock::time_point t) {
  std::lock_guard lock(mu_);
  std::optional<Clock::time_point> first;
  for (const Ack& a : acks_)
    if (a.at > t && (!first || a.at < *first)) first = a.at;
  return first;
}

HealthWatch::HealthWatch(DrillServer& server) {
  thread_ = std::thread([this, &server] {
    Http http;
    while (!stop_) {
      // Taken before the request, so a probe that hangs until its 2 s limit is recorded at the
      // moment it was sent. The pause comes after the answer, which makes the real interval 25 ms
      // plus the response time.
      const auto sent = Clock::now();
      const Reply r = http.request("GET", server.url("/v1/health"), "", "", 2s);
      {
        std::lock_guard lock(mu_);
        answers_.push_back(Answer{sent, r.status});
      }
      std::this_thread::sleep_for(25ms);
    }
  });
}

void HealthWatch::stop() {
  stop_ = true;
  // A joined thread is no longer joinable, so calling stop() again is harmless.
  if (thread_.joinable()) thread_.join();
}

std::vector<HealthWatch::Answer> HealthWatch::answers() {
  std::lock_guard lock(mu_);
  return answers_;
}

std::string HealthWatch::summary() {
  // The map sorts by status, so unanswered probes come first, as in "no answer x3, 200 x40".
  std::map<long, int> seen;
  for (const Answer& a : answers()) ++seen[a.status];
  std::string out;
  for (const auto& [status, n] : seen)
    out += fmt::format("{}{} x{}", out.empty() ? "" : ", ", status == 0 ? std::string("no answer") : std::to_string(status), n);
  return out;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One last check after the deadline catches a condition that became true during the final sleep,
  // and means even a zero limit checks once. The limit does not interrupt a call of done that is
  // itself slow.
  return done();
}

std::vector<Ack> missingWrites(DrillServer& server, const std::vector<Ack>& acks) {
  constexpr std::size_t kReaders = 8;
  std::mutex mu;
  std::vector<Ack> missing;
  std::vector<std::string> errors;
  std::vector<std::thread> readers;
  for (std::size_t k = 0; k < kReaders; ++k)
    readers.emplace_back([&, k] {
      Http http;
      // The readers split the list by stride: reader 0 takes 0, 8, 16, reader 1 takes 1, 9, 17, so
      // each write is read once without a shared queue.
      for (std::size_t i = k; i < acks.size(); i += kReaders) {
        const Ack& a = acks[i];
        const Reply r = http.request("GET", server.url(fmt::format("{}{}?version={}", kSecrets, a.name, a.version)),
                                     server.token());
        if (r.status == 200 && jsonText(r.body, "value") == a.value) continue;
        // Taken only after the request has finished, so the readers do not wait for each other's
        // network calls.
        std::lock_guard lock(mu);
        // A 404 means the version is gone, which is a result and not a reading error. Other
        // failures are also noted as errors, and in every case the write counts as missing.
        if (r.status != 200 && r.status != 404) errors.push_back(fmt::format("{} {}: {}", a.name, r.status, r.body));
        missing.push_back(a);
      }
    });
  for (auto& t : readers) t.join();
  for (const auto& e : errors) ADD_FAILURE() << "reading a write back: " << e;
  return missing;
}

void expectChainIntact(DrillServer& server) {
  Http http;
  // Verification gets 60 s in place of the default 10.
  const Reply r = http.request("POST", server.url("/v1/audit/verify"), server.token(), "", 60s);
  ASSERT_EQ(r.status, 200) << r.body;
  boost::system::error_code ec;
  auto report = boost::json::parse(r.body, ec);
  ASSERT_FALSE(ec) << r.body;
  EXPECT_TRUE(report.as_object().at("ok").as_bool()) << r.body;
}

// Counters only grow while the server runs, so each step takes a reading and waits for a higher
// one. First a sweep must succeed, so that a server that never sweeps is not mistaken for one held
// back by the lock.
void expectSweepLockOn(DrillServer& server, const std::string& dsn) {
  const std::string ok = "cindervale_sweep_runs_total{outcome=\"ok\"}";
  const std::string skipped = "cindervale_sweep_runs_total{outcome=\"skipped\"}";
  const double before = server.metric(ok);
  ASSERT_TRUE(eventually([&] { return server.metric(ok) > before; })) << "the server does not sweep\n" << server.log();

  auto holder = db::openPostgres(dsn);
  ASSERT_TRUE(holder) << holder.error().message;
  // Blocks until the lock is granted, so a sweep holding it finishes first. The lock belongs to
  // this database session, so the unlock below must use the same connection.
  ASSERT_TRUE((*holder)->queryRow(fmt::format("SELECT pg_advisory_lock({})", kSweepLockKey)));
  const double skippedBefore = server.metric(skipped);
  ASSERT_TRUE(eventually([&] { return server.metric(skipped) > skippedBefore; }))
      << "the server swept while the lock was held elsewhere";
  // Read only once a skipped sweep has been seen, when the lock is known to be in force. With a
  // sweep every 200 ms, the 500 ms pause spans at least two turns, and none of them may raise the
  // count.
  const double held = server.metric(ok);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(server.metric(ok), held) << "the server swept while the lock was held elsewhere";
  ASSERT_TRUE((*holder)->queryRow(fmt::format("SELECT pg_advisory_unlock({})", kSweepLockKey)));
  EXPECT_TRUE(eventually([&] { return server.metric(ok) > held; })) << "the server does not sweep again";
}

}  // namespace cv::test
