/*
 * Runs the executable as a child process over a vault in a scratch folder and runs clients against
 * it. start makes a certificate if one is needed, runs init and calls launch; restart ends the
 * child and calls launch again with the same vault, port and options. child_ is null until launch
 * has run, so restart, log and process need a started server. The fixture shares one server among
 * the tests of a suite through a static pointer.
 */
#include "cli/e2e_server.h"

#include <signal.h>

namespace cv::test {
namespace {

const std::string kExe = CINDERVALE_EXE;

}  // namespace

EnvChanges cleanEnv(EnvChanges extra) {
  EnvChanges env;
  for (const char* name :
       {"CINDERVALE_DB", "CINDERVALE_UNSEAL_KEY", "CINDERVALE_UNSEAL_KEY_COMMAND", "CINDERVALE_ADDR",
        "CINDERVALE_CRED_FILE", "CINDERVALE_CLIENT_ID", "CINDERVALE_CLIENT_SECRET", "CINDERVALE_CACERT",
        "CINDERVALE_TLS_ALLOW_CLASSICAL", "CINDERVALE_IDENTITY", "CINDERVALE_OIDC_TOKEN", "CINDERVALE_OIDC_TOKEN_FILE",
        "CINDERVALE_OIDC_AUDIENCE", "CINDERVALE_OUTBOUND_CACERT", "CINDERVALE_PROJECT", "CINDERVALE_ENV",
        "CINDERVALE_DEBUG_TLS", "CINDERVALE_GITHUB_API", "CINDERVALE_FLY_API", "CINDERVALE_TEST_SWEEP_INTERVAL",
        "CINDERVALE_TEST_PROGRESS_DELAY",
        "ACTIONS_ID_TOKEN_REQUEST_URL", "ACTIONS_ID_TOKEN_REQUEST_TOKEN"})
    env[name] = std::nullopt;
  // Applied last, so a caller can set a variable again that the list above removes.
  for (auto& [k, v] : extra) env[k] = std::move(v);
  return env;
}

// The port is fixed here and kept across restarts, so addr gives the same answer before start and
// after restart.
E2EServer::E2EServer(ServerOptions options) : options_(std::move(options)), port_(freePort()) {}

// Members go in reverse order of declaration: child_ before dir_, so the server ends before its
// folder is removed.
E2EServer::~E2EServer() = default;

void E2EServer::start() {
  if (options_.tls && options_.certPem.empty()) {
    options_.certPem = dir_.file("cert.pem");
    options_.keyPem = dir_.file("key.pem");
    makeSelfSigned(options_.certPem, options_.keyPem);
  }
  const Outcome init = runProgram(kExe, {"init", "--dir", dir_.file("v")}, cleanEnv());
  ASSERT_EQ(init.status, 0) << init.err;
  launch();
}

void E2EServer::restart() {
  child_->signal(SIGTERM);
  ASSERT_EQ(child_->wait(), 0) << ::testing::PrintToString(child_->lines());
  // Saved before launch replaces child_, since the lines go with the old child.
  earlier_.insert(earlier_.end(), child_->lines().begin(), child_->lines().end());
  launch();
}

void E2EServer::launch() {
  const std::string listen = "127.0.0.1:" + std::to_string(port_);
  std::vector<std::string> args = {"server",   "--db",  dir_.file("v/vault.db"), "--unseal-key-file",
                                   dir_.file("v/unseal.key"), "--listen", listen};
  if (options_.tls) args.insert(args.end(), {"--tls-cert", options_.certPem, "--tls-key", options_.keyPem});
  args.insert(args.end(), options_.flags.begin(), options_.flags.end());
  child_ = std::make_unique<Child>(kExe, args, cleanEnv(options_.env));
  // Only the start of the line: over TLS the server adds the protocol and group after the address.
  const std::string listening =
      std::string("cindervale: listening on ") + (options_.tls ? "https://" : "http://") + listen;
  ASSERT_TRUE(child_->waitForLine(listening)) << ::testing::PrintToString(child_->lines());
}

std::string E2EServer::addr() const {
  return std::string(options_.tls ? "https://" : "http://") + options_.host + ":" + std::to_string(port_) +
         (options_.trailingSlash ? "/" : "");
}

std::string E2EServer::caPem() const {
  if (!options_.tls) return "";
  if (!options_.caPem.empty()) return options_.caPem;
  // Before start this is the path where start will put the certificate.
  return options_.certPem.empty() ? dir_.file("cert.pem") : options_.certPem;
}

std::string E2EServer::log() {
  child_->drain();
  std::string all;
  for (const auto& line : earlier_) all += line + "\n";
  for (const auto& line : child_->lines()) all += line + "\n";
  return all;
}

EnvChanges E2EServer::clientEnv(EnvChanges extra) const {
  EnvChanges env = cleanEnv({{"CINDERVALE_ADDR", addr()},
                             {"CINDERVALE_CRED_FILE", dir_.file("v/admin.cred")},
                             {"XDG_CONFIG_HOME", dir_.file("config")}});
  if (options_.tls) env["CINDERVALE_CACERT"] = caPem();
  for (auto& [k, v] : extra) env[k] = std::move(v);
  return env;
}

Outcome E2EServer::run(std::vector<std::string> args, const std::string& input, EnvChanges extra) const {
  EnvChanges env = clientEnv(std::move(extra));
  // Set after `extra` was merged, so `extra` cannot redirect the input.
  env["CV_TEST_STDIN"] = dir_.write("stdin", input);
  // With -c, the first word after the script becomes $0, here the executable, and the rest $@.
  // exec replaces the shell, so the status is the program's own.
  args.insert(args.begin(), {"-c", "exec \"$0\" \"$@\" <\"$CV_TEST_STDIN\"", kExe});
  return runProgram("/bin/sh", args, env);
}

void E2ETest::startServer(ServerOptions options) {
  // Stored before start, so TearDownTestSuite also cleans up after a failed start.
  server_ = new E2EServer(std::move(options));
  server_->start();
}

void E2ETest::TearDownTestSuite() {
  delete server_;
  server_ = nullptr;
}

}  // namespace cv::test
