// The npm test peers (tests/package.json, installed by `make test` with
// npm ci) run as child processes on loopback: a workload-token issuer and
// an OpenID provider, each on HTTPS with a certificate from a throwaway
// test CA.
#pragma once

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "cli/process.h"

namespace cv::test {

// The tests folder of the source tree, holding package.json and peers/.
std::string testsDir();
// Whether node and the npm peers are installed; the reason when not.
bool peersInstalled(std::string* why);
// The Node.js that tests/peers/node picks (the one the lockfile pins for this
// platform, unless CINDERVALE_TEST_NODE names another), or empty.
std::string nodeProgram();
// Whether CI=true: there every peer must be installed, so nothing skips for
// want of one.
bool underCI();

// What a suite's SetUpTestSuite made of its peers, for its tests' SetUp
// (CV_NEED_PEERS).
struct PeerState {
  enum class Kind { running, missing, failed };
  Kind kind = Kind::missing;
  std::string why = "the suite's peers were not set up";

  static PeerState missing(std::string why) { return {Kind::missing, std::move(why)}; }
};

// Runs `start` when node and the npm peers are installed. An exception from
// it, or a fatal failure inside it, is a peer that did not start.
template <class Start>
PeerState startPeers(Start&& start) {
  PeerState state;
  if (!peersInstalled(&state.why)) return state;
  try {
    start();
  } catch (const std::exception& e) {
    return {PeerState::Kind::failed, e.what()};
  }
  if (::testing::Test::HasFatalFailure()) return {PeerState::Kind::failed, "the suite's set-up failed (above)"};
  return {PeerState::Kind::running, {}};
}

// In a test's SetUp: peers that are not installed skip the test, naming
// why (outside CI only); peers that did not start fail it.
#define CV_NEED_PEERS(state)                                                              \
  do {                                                                                    \
    const ::cv::test::PeerState& cv_peers_ = (state);                                     \
    if (cv_peers_.kind == ::cv::test::PeerState::Kind::running) break;                    \
    if (cv_peers_.kind == ::cv::test::PeerState::Kind::missing && !::cv::test::underCI()) \
      GTEST_SKIP() << cv_peers_.why;                                                      \
    FAIL() << cv_peers_.why;                                                              \
  } while (0)

// A certificate authority and a server certificate for 127.0.0.1 and
// localhost signed by it, in a fresh temporary folder (removed with it).
struct TestCA {
  std::string dir, caPem, certPem, keyPem;
  TestCA();
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;
};

// tests/peers/issuer.mjs: discovery, a JWK Set and jose-minted ID tokens.
class IssuerPeer {
 public:
  IssuerPeer();  // throws std::runtime_error when it cannot start
  const std::string& url() const { return url_; }  // https://127.0.0.1:PORT
  const TestCA& ca() const { return ca_; }

  // A token: {"alg": "RS256"|"ES256"|"EdDSA"|"HS256"|"none", "claims": {...},
  // "kid": text or null (no kid), "header": {...}}.
  std::string mint(const boost::json::object& request);
  // {"discovery": n, "jwks": n, "generation": n}; `reset` zeroes the counts.
  boost::json::object stats(bool reset = false);
  void rotate();
  // The claims of the ID token (RS256) that the token endpoint gives for
  // any code from now on.
  void idToken(const boost::json::object& claims);
  // ok | redirect | wrong-issuer | query-jwks | down, with a delay per
  // answer and a further one for discovery answers.
  void mode(std::string_view mode, int delayMs = 0, int discoveryDelayMs = 0);

 private:
  boost::json::value post(std::string_view path, const boost::json::object& body);
  TestCA ca_;
  std::unique_ptr<Child> child_;
  std::string url_;
};

// tests/peers/provider.mjs: oidc-provider with one confidential client
// "cindervale" (client_secret_post, PKCE required) redirecting to
// `redirectURI`, and accounts given as {"login": {claims}}.
class ProviderPeer {
 public:
  ProviderPeer(const TestCA& ca, std::string clientSecret, std::string redirectURI, const boost::json::object& accounts);
  const std::string& url() const { return url_; }

 private:
  std::unique_ptr<Child> child_;
  std::string url_;
};

// Base64 of SHA-256 of the certificate's SubjectPublicKeyInfo, for
// chromium's --ignore-certificate-errors-spki-list.
std::string spkiHash(const std::string& certPem);

// tests/peers/browser.mjs in `mode` at `startURL` signing in as `login`;
// its JSON report (an "error" member when it failed).
boost::json::object runBrowser(std::string_view mode, const std::string& startURL, std::string_view login,
                               const std::string& certPem, EnvChanges extra = {});
// The chromium to drive: /usr/bin/chromium, else chromium on the search path.
std::string chromiumProgram();

}  // namespace cv::test
