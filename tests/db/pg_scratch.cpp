/*
 * Gives tests a PostgreSQL to work in, either a schema on a server that is already running or a
 * cluster of their own, driven through the scripts/test-postgres script. A schema's DSN is set
 * only once its CREATE has succeeded, so an empty DSN means both that the setup failed and that
 * there is nothing to drop. For a cluster, the script's output is scanned for export lines, and
 * the directory found there goes along with later script calls. Failed SQL and script calls are
 * recorded as gtest failures of the running test.
 */
#include "db/pg_scratch.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>

#include "db/database.h"

namespace cv::test {
namespace {

// The process id, a counter and a random number keep names apart both between test processes and
// within one, as in 4711_0_9f3a01bc. Digits, underscores and lower-case hex can stand in an SQL
// name without quoting.
std::string randomSuffix() {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  std::ostringstream s;
  s << getpid() << "_" << counter++ << "_" << std::hex << rd();
  return s.str();
}

// %3D is the percent-encoded = of -csearch_path=schema, which has to survive inside a URL
// parameter. A DSN ending in /db gets ?options=..., while one ending in /db?a=1 gets &options=...
// instead.
std::string withSearchPath(const std::string& dsn, const std::string& schema) {
  return dsn + (dsn.find('?') == std::string::npos ? "?" : "&") + "options=-csearch_path%3D" + schema;
}

bool adminExec(const std::string& dsn, const std::string& sql) {
  auto db = db::openPostgres(dsn);
  if (!db) {
    ADD_FAILURE() << db.error().message;
    return false;
  }
  if (auto r = (*db)->execScript(sql); !r) {
    ADD_FAILURE() << sql << ": " << r.error().message;
    return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> postgresDsn(bool& skipped) {
  const char* opt = std::getenv("CINDERVALE_TEST_PG");
  skipped = opt != nullptr && std::string_view(opt) == "skip";
  const char* dsn = std::getenv("CINDERVALE_TEST_PG_DSN");
  if (skipped || dsn == nullptr || *dsn == '\0') return std::nullopt;
  return std::string(dsn);
}

ScratchSchema::ScratchSchema(const std::string& serverDsn) : server_(serverDsn), name_("cvt_" + randomSuffix()) {
  if (adminExec(server_, "CREATE SCHEMA " + name_)) dsn_ = withSearchPath(server_, name_);
}

ScratchSchema::~ScratchSchema() {
  // Goes through server_, as the CREATE did, and CASCADE takes along the tables the test left in
  // the schema.
  if (!dsn_.empty()) adminExec(server_, "DROP SCHEMA " + name_ + " CASCADE");
}

PrivateCluster::PrivateCluster() {
  std::string out;
  if (!script("start", &out)) return;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    for (auto [key, into] : {std::pair<std::string, std::string*>{"export CINDERVALE_TEST_PG_DSN=", &dsn_},
                             {"export CINDERVALE_TEST_PG_DIR=", &dir_}})
      if (line.starts_with(key)) *into = line.substr(key.size());
  }
  // Without the directory the destructor could not stop the cluster, so a DSN alone counts as a
  // failed start and ok() is false.
  if (dir_.empty()) dsn_.clear();
}

PrivateCluster::~PrivateCluster() {
  if (!dir_.empty()) script("stop");
}

bool PrivateCluster::restart() { return script("restart"); }
bool PrivateCluster::halt() { return script("halt"); }
bool PrivateCluster::start() { return script("start"); }

bool PrivateCluster::addStandby(bool synchronous) {
  std::string out;
  if (!script(std::string("standby ") + (synchronous ? "sync" : "async"), &out)) return false;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    for (auto [key, into] : {std::pair<std::string, std::string*>{"export CINDERVALE_TEST_PG_FAILOVER_DSN=", &failoverDsn_},
                             {"export CINDERVALE_TEST_PG_STANDBY_PORT=", &standbyPort_}})
      if (line.starts_with(key)) *into = line.substr(key.size());
  }
  return !failoverDsn_.empty() && !standbyPort_.empty();
}

std::string PrivateCluster::standbyDsn() const {
  // The primary's URL with the standby's port.
  const auto colon = dsn_.rfind(':');
  // Relies on the last colon being the one before the port and on a slash after it: host:5432/test
  // with standby port 5433 gives host:5433/test.
  const auto slash = dsn_.find('/', colon);
  return dsn_.substr(0, colon + 1) + standbyPort_ + dsn_.substr(slash);
}

bool PrivateCluster::crash() { return script("crash"); }
bool PrivateCluster::promote() { return script("promote"); }

bool PrivateCluster::script(const std::string& verb, std::string* out) {
  std::string cmd = "bash '" CINDERVALE_SOURCE_DIR "/scripts/test-postgres' " + verb;
  // Empty during the constructor's start, which is what reports the directory; from then on the
  // script is told which cluster is meant.
  if (!dir_.empty()) cmd += " '" + dir_ + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return false;
  char buf[512];
  std::string text;
  while (std::fgets(buf, sizeof buf, p) != nullptr) text += buf;
  // This is the wait status, so it is zero only when the script exited with 0. The output is
  // handed over even after a failure.
  int status = ::pclose(p);
  if (out != nullptr) *out = text;
  if (status != 0) ADD_FAILURE() << "scripts/test-postgres " << verb << " failed";
  return status == 0;
}

}  // namespace cv::test
