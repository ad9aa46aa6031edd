// The real server for end-to-end tests of the executable: a vault made by
// "cindervale init" in a scratch folder, "cindervale server" over it on a
// free port of 127.0.0.1 (HTTPS unless asked otherwise), and client runs
// against it as the vault's first administrator.
//
// Scratch layout: v/ holds the vault (vault.db, unseal.key, admin.cred),
// config/ is the clients' configuration folder, cert.pem and key.pem the
// self-signed certificate when no other is given, stdin the last standard
// input of run.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cli/client_support.h"
#include "cli/process.h"

namespace cv::test {

// Every variable that steers the executable removed, and `extra` set over
// that: no setting of the test run's own environment reaches a child.
EnvChanges cleanEnv(EnvChanges extra = {});

struct ServerOptions {
  // The host in the clients' address; "/" after the port when trailingSlash.
  std::string host = "localhost";
  bool trailingSlash = false;
  // Plain HTTP when false (allowed on a loopback address).
  bool tls = true;
  // The server's certificate and key, and the authority clients trust;
  // empty: a fresh self-signed certificate for 127.0.0.1 and localhost.
  std::string certPem, keyPem, caPem;
  // Further server flags, and the server's environment over cleanEnv().
  std::vector<std::string> flags = {};
  EnvChanges env = {};
};

class E2EServer {
 public:
  // Makes the scratch folder and picks the port; start runs init and the
  // server.
  explicit E2EServer(ServerOptions options = {});
  ~E2EServer();  // stops the server, removes the folder
  E2EServer(const E2EServer&) = delete;
  E2EServer& operator=(const E2EServer&) = delete;

  // init, then the server, waiting for its listening line. Its failures
  // are fatal test failures: call it through ASSERT_NO_FATAL_FAILURE.
  void start();
  // Stops the server with SIGTERM, waits for it to end, and starts it again
  // over the same vault, waiting for its listening line (through
  // ASSERT_NO_FATAL_FAILURE as well).
  void restart();

  uint16_t port() const { return port_; }
  // What clients are given: "https://localhost:PORT" by default.
  std::string addr() const;
  // The certificate clients trust; empty over plain HTTP.
  std::string caPem() const;
  std::string file(const std::string& name) const { return dir_.file(name); }
  std::string write(const std::string& name, const std::string& text) const { return dir_.write(name, text); }
  Child& process() { return *child_; }
  // What the server has written to standard error so far (before its
  // restarts too), a line each.
  std::string log();

  // A client's environment: this server's address, its certificate, the
  // administrator's credential and config/; `extra` over that.
  EnvChanges clientEnv(EnvChanges extra = {}) const;
  // The executable with `args` in clientEnv(extra), standard input from a
  // file holding `input`.
  Outcome run(std::vector<std::string> args, const std::string& input = "", EnvChanges extra = {}) const;

 private:
  // The server over the vault made by start.
  void launch();

  ServerOptions options_;
  ScratchDir dir_;
  uint16_t port_;
  std::unique_ptr<Child> child_;
  std::vector<std::string> earlier_;  // the lines of the servers before a restart
};

// A fixture whose tests share one server: the suite's SetUpTestSuite sets
// `server_` (and starts it), TearDownTestSuite ends it, and the tests reach
// it through the helpers.
class E2ETest : public ::testing::Test {
 protected:
  // `options`, started at once.
  static void startServer(ServerOptions options = {});
  static void TearDownTestSuite();

  static E2EServer& server() { return *server_; }
  static Outcome run(std::vector<std::string> args, const std::string& input = "", EnvChanges extra = {}) {
    return server_->run(std::move(args), input, std::move(extra));
  }
  static std::string file(const std::string& name) { return server_->file(name); }
  static std::string write(const std::string& name, const std::string& text) { return server_->write(name, text); }

  static inline E2EServer* server_ = nullptr;
};

}  // namespace cv::test
