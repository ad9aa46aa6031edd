/*
 * Finds the programs the peer tests need, makes throwaway certificates, and starts and drives the
 * peers. A peer's constructor hands certificate paths to a Node child through its environment,
 * waits for the line that announces its port, and builds the base URL from it. The issuer's
 * control calls then go over HTTPS to that URL, with the test CA as the client's CA file. Set-up
 * errors are thrown as exceptions, which startPeers turns into a failed state. Callers check
 * peersInstalled first, because the constructors use nodeProgram() without testing it for empty.
 */
#include "peers/peers.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "net/outbound.h"

namespace cv::test {
namespace fs = std::filesystem;

std::string testsDir() { return CINDERVALE_TESTS_DIR; }

namespace {

// Returns the first executable match in search order, or an empty string. An empty entry between
// colons stands for the current directory: "/a::/b" tries /a, then ".", then /b.
std::string onPath(std::string_view program) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    // Without a colon left, find gives npos and substr takes the whole remainder; the next line
    // then empties rest, which ends the loop.
    const std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + std::string(program);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// tests/peers/node's choice, or its reason for having none.
struct NodeChoice {
  std::string program, why;
};

const NodeChoice& nodeChoice() {
  // A function-local static is initialised once, even with several threads calling, so the script
  // runs a single time per process and later calls share its answer or its reason.
  static const NodeChoice choice = [] {
    const Outcome out = runProgram(testsDir() + "/peers/node", {"--which"});
    std::string line = out.out.substr(0, out.out.find('\n'));
    // Success needs both status 0 and a non-empty first line. Anything else leaves program empty
    // and fills why, from the first line of standard error or, when that is empty, from the exit
    // status.
    if (out.status == 0 && !line.empty()) return NodeChoice{std::move(line), {}};
    std::string why = out.err.substr(0, out.err.find('\n'));
    return NodeChoice{{}, why.empty() ? "tests/peers/node found no node (status " + std::to_string(out.status) + ")"
                                      : why};
  }();
  return choice;
}

}  // namespace

std::string nodeProgram() { return nodeChoice().program; }

bool underCI() {
  const char* ci = std::getenv("CI");
  // Only the exact text "true" counts; CI=1 or CI=TRUE does not.
  return ci != nullptr && std::string_view(ci) == "true";
}

std::string chromiumProgram() {
  if (::access("/usr/bin/chromium", X_OK) == 0) return "/usr/bin/chromium";
  return onPath("chromium");
}

// Writes to why only when returning false, and without a null check, so callers must pass a valid
// string. Node is checked before the packages, and the first missing one is the one named.
bool peersInstalled(std::string* why) {
  if (nodeProgram().empty()) {
    *why = nodeChoice().why;
    return false;
  }
  for (const char* package : {"dotenv", "jose", "oidc-provider", "playwright-core", "scimmy"}) {
    // Looks only for the package's manifest; the installed version is not compared with anything.
    if (!fs::exists(fs::path(testsDir()) / "node_modules" / package / "package.json")) {
      *why = std::string("the npm test peers are not installed: run make test, or npm ci in tests/ (") + package +
             " is missing)";
      return false;
    }
  }
  return true;
}

namespace {

// Throws instead of using a gtest assertion, since the callers are constructors, where ASSERT
// macros cannot be used.
void openssl(const std::vector<std::string>& args) {
  const Outcome out = runProgram("/usr/bin/openssl", args);
  if (out.status != 0) throw std::runtime_error("openssl failed: " + out.err);
}

}  // namespace

// Makes a self-signed CA, then a server key with a signing request, then the server certificate
// signed by that CA. The order matters, because each step reads files the earlier ones wrote. Both
// certificates last two days.
TestCA::TestCA() {
  char tmpl[] = "/tmp/cv-test-ca-XXXXXX";
  // mkdtemp replaces the X's in place, so the template has to be a writable array and not a string
  // literal.
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
  dir = tmpl;
  caPem = dir + "/ca.pem";
  certPem = dir + "/server.pem";
  keyPem = dir + "/server.key";
  const std::string caKey = dir + "/ca.key", csr = dir + "/server.csr", ext = dir + "/server.ext";
  // The -nodes option leaves the key unencrypted; otherwise openssl would ask for a passphrase and
  // the peers would need it to load the key.
  openssl({"req", "-x509", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
           "-subj", "/CN=cindervale test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
           "keyUsage=critical,keyCertSign,cRLSign", "-keyout", caKey, "-out", caPem});
  openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=localhost",
           "-keyout", keyPem, "-out", csr});
  {
    FILE* f = std::fopen(ext.c_str(), "w");
    if (f == nullptr) throw std::runtime_error("cannot write " + ext);
    std::fputs("subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n"
               "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n",
               f);
    // Closing flushes the text to disk before the signing command below reads it.
    std::fclose(f);
  }
  openssl({"x509", "-req", "-in", csr, "-CA", caPem, "-CAkey", caKey, "-CAcreateserial", "-days", "2", "-sha256",
           "-extfile", ext, "-out", certPem});
}

TestCA::~TestCA() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  fs::remove_all(dir, ec);
}

// ca_ is declared before child_, so the certificate files exist when the child starts and are
// removed only after the child object is destroyed. Swapping the two members would break both.
IssuerPeer::IssuerPeer() {
  child_ = std::make_unique<Child>(nodeProgram(), std::vector<std::string>{testsDir() + "/peers/issuer.mjs"},
                                   EnvChanges{{"ISSUER_CERT", ca_.certPem}, {"ISSUER_KEY", ca_.keyPem}});
  if (!child_->waitForLine("issuer listening on ", std::chrono::seconds(60)))
    throw std::runtime_error("the issuer peer did not start: " + ::testing::PrintToString(child_->lines()));
  for (const std::string& line : child_->lines()) {
    const auto at = line.find("issuer listening on ");
    if (at != std::string::npos) url_ = "https://127.0.0.1:" + line.substr(at + 20);
  }
}

// Sends one JSON control request with a client made for the call. No answer at all and a status
// other than 200 both throw, with the transport error or the response body in the message, so
// callers can use the result without checking it.
boost::json::value IssuerPeer::post(std::string_view path, const boost::json::object& body) {
  const net::Outbound client(net::OutboundOptions{.caFile = ca_.caPem});
  auto answer = client.send(net::OutboundRequest{.method = "POST",
                                                 .url = url_ + std::string(path),
                                                 .headers = {"Content-Type: application/json"},
                                                 .body = boost::json::serialize(body)});
  if (!answer || answer->status != 200)
    throw std::runtime_error("issuer peer " + std::string(path) + " failed: " +
                             (answer ? answer->body : answer.error().message));
  return boost::json::parse(answer->body);
}

std::string IssuerPeer::mint(const boost::json::object& request) {
  return std::string(post("/control/mint", request).as_object().at("token").as_string());
}

// The two branches differ in method: a POST to the same path asks for the reset, while a plain
// read leaves the counts alone.
boost::json::object IssuerPeer::stats(bool reset) {
  if (reset) return post("/control/stats", {}).as_object();
  const net::Outbound client(net::OutboundOptions{.caFile = ca_.caPem});
  auto answer = client.send(net::OutboundRequest{.url = url_ + "/control/stats"});
  if (!answer || answer->status != 200) throw std::runtime_error("issuer peer stats failed");
  return boost::json::parse(answer->body).as_object();
}

void IssuerPeer::rotate() { post("/control/rotate", {}); }

void IssuerPeer::idToken(const boost::json::object& claims) { post("/control/id-token", {{"claims", claims}}); }

void IssuerPeer::mode(std::string_view mode, int delayMs, int discoveryDelayMs) {
  post("/control/mode", {{"mode", mode}, {"delay_ms", delayMs}, {"discovery_delay_ms", discoveryDelayMs}});
}

ProviderPeer::ProviderPeer(const TestCA& ca, std::string clientSecret, std::string redirectURI,
                           const boost::json::object& accounts) {
  // The child receives only the paths of the certificate files, and this object keeps no hold on
  // the CA. The caller must therefore keep the TestCA alive while the peer needs them.
  child_ = std::make_unique<Child>(nodeProgram(), std::vector<std::string>{testsDir() + "/peers/provider.mjs"},
                                   EnvChanges{{"PROVIDER_CERT", ca.certPem},
                                              {"PROVIDER_KEY", ca.keyPem},
                                              {"CLIENT_SECRET", clientSecret},
                                              {"REDIRECT_URI", redirectURI},
                                              {"ACCOUNTS", boost::json::serialize(accounts)}});
  if (!child_->waitForLine("provider listening on ", std::chrono::seconds(60)))
    throw std::runtime_error("the provider peer did not start: " + ::testing::PrintToString(child_->lines()));
  for (const std::string& line : child_->lines()) {
    const auto at = line.find("provider listening on ");
    // The announcement is two characters longer than the issuer's, hence 22.
    if (at != std::string::npos) url_ = "https://127.0.0.1:" + line.substr(at + 22);
  }
}

std::string spkiHash(const std::string& certPem) {
  FILE* f = std::fopen(certPem.c_str(), "r");
  if (f == nullptr) throw std::runtime_error("cannot read " + certPem);
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (cert == nullptr) throw std::runtime_error("no certificate in " + certPem);
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the buffer and it must be released with OPENSSL_free. The key
  // structure belongs to the certificate and is not freed separately.
  const int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  unsigned char digest[32];
  unsigned int dlen = 0;
  EVP_Digest(der, static_cast<size_t>(len), digest, &dlen, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  X509_free(cert);
  // 32 bytes encode to 44 characters and a terminating NUL, which fits in 64.
  unsigned char b64[64] = {};
  EVP_EncodeBlock(b64, digest, 32);
  return reinterpret_cast<char*>(b64);
}

boost::json::object runBrowser(std::string_view mode, const std::string& startURL, std::string_view login,
                               const std::string& certPem, EnvChanges extra) {
  EnvChanges env{{"SPKI", spkiHash(certPem)}, {"CHROMIUM", chromiumProgram()}};
  // Runs after the defaults are set, so a caller's entry replaces SPKI or CHROMIUM when the names
  // match.
  for (auto& [k, v] : extra) env[k] = v;
  const Outcome out = runProgram(nodeProgram(),
                                 {testsDir() + "/peers/browser.mjs", std::string(mode), startURL, std::string(login)},
                                 env, std::chrono::seconds(120));
  // Parsing with an error code turns a crashed or timed-out driver, whose output is not a JSON
  // object, into a report with an "error" member instead of an exception.
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(out.out, ec);
  if (ec || !v.is_object())
    return boost::json::object{{"error", "browser driver: status " + std::to_string(out.status) + ": " + out.err}};
  return v.as_object();
}

}  // namespace cv::test
