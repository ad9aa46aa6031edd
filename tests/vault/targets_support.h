// Outside databases for the rotation and lease tests: the test PostgreSQL
// server (a database of its own, apart from the vault's storage), the test
// MariaDB server, logins as the users the vault made, and a loopback relay
// that can be stopped and started to stand for a server that goes away.
#pragma once

#include <atomic>
#include <mutex>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace cv::vault::test {

struct URLBits {
  std::string user, password, host, database;
  int port = 0;
};
URLBits urlBits(const std::string& url);

// postgresql://admin:pw@127.0.0.1:port/cv_target?sslmode=disable on the test
// server (the database is made on first use); empty, with the test failed
// or skipped, when the server is not configured.
std::string pgTargetURL();
// The same server and credentials with another host, port or query.
std::string pgURLWith(const std::string& host, int port, const std::string& query);
// The test MariaDB's admin URL with ?tls=<tls>; empty when not configured.
std::string mysqlTargetURL(const std::string& tls = "skip-verify");
std::string mysqlURLWith(const std::string& host, int port, const std::string& tls);

// Runs statements as the admin of the target database; "" on success, else
// the server's message.
std::string pgAdmin(const std::string& sql);
std::string mysqlAdmin(const std::string& sql);
// The first column of every row a query of the MariaDB administrator
// answers (a failure fails the test).
std::vector<std::string> mysqlColumn(const std::string& sql);

// Logs in as user/password on the target server and runs `sql` (when not
// empty); "" on success, else the failure's text.
std::string pgLogin(const std::string& user, const std::string& password, const std::string& sql = "");
std::string mysqlLogin(const std::string& user, const std::string& password, const std::string& sql = "");

// A TCP relay on 127.0.0.1 to a target port. stop() closes the listener and
// every relayed connection (the port then refuses connections); start()
// listens again on the same port.
class Relay {
 public:
  explicit Relay(int targetPort);
  ~Relay();
  int port() const { return port_; }
  void start();
  void stop();

 private:
  void serve();
  int target_;
  int port_ = 0;
  int listener_ = -1;
  std::atomic<bool> running_{false};
  std::thread thread_;
  std::vector<std::thread> pipes_;
  std::vector<int> sockets_;
  std::mutex mu_;
};

// A random lowercase suffix for names that tests running side by side share
// on one server.
std::string uniqueSuffix();

}  // namespace cv::vault::test
