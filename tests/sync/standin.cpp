/*
 * Runs an in-process HTTPS server that imitates the secrets endpoints of GitHub Actions and Fly,
 * keeping the secrets in memory so tests can inspect what a client stored. A request passes from
 * the server's handler to serve(), which logs it, lets an injected fault answer first, checks the
 * bearer token and then routes by path to the GitHub or Fly handler. Both handlers use one store
 * keyed by scope. The mutex guards the store, the log, the fault and the stop flag, since handlers
 * run apart from the test's thread.
 */
#include "sync/standin.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <boost/json.hpp>
#include <cstdio>
#include <random>
#include <stdexcept>

#include "http/server.h"
#include "tls/tls.h"

namespace cv::test {
namespace {

namespace bj = boost::json;
namespace bh = boost::beast::http;

// Either pointer may be null, in which case that part is skipped; makeTestCA uses this to write
// certificates and the key to separate files.
void writePEM(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) throw std::runtime_error("cannot write " + path);
  if (cert != nullptr) PEM_write_X509(f, cert);
  if (key != nullptr) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

// Builds and signs one certificate, which the caller must free. A null issuer makes it
// self-signed: its own subject is used as the issuer name, and the caller passes the certificate's
// own key as issuerKey.
X509* certificate(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey,
                  std::initializer_list<std::pair<int, const char*>> extensions) {
  X509* cert = X509_new();
  // The encoded version is zero-based, so 2 means X.509 v3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(std::random_device{}() & 0x7fffffff));
  // Starting an hour in the past tolerates small clock differences; the end is a day ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer != nullptr ? issuer : cert, cert, nullptr, nullptr, 0);
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers the fields and extensions set above.
  X509_sign(cert, issuerKey, EVP_sha256());
  return cert;
}

std::string b64(const unsigned char* data, std::size_t size) {
  std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
  // The libsodium length includes the terminating NUL, which must not become part of the string.
  out.resize(out.size() - 1);
  return out;
}

// Decoded data is shorter than its base64 text, so a buffer of the text's size is enough and is
// trimmed afterwards. With no end pointer given, trailing characters that are not base64 make the
// call fail.
std::optional<std::string> unb64(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

// Decodes %XX sequences, such as "%2F" to "/". A percent sign without two characters after it is
// copied as it stands.
std::string unescapePath(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits before unescaping, so an encoded slash stays inside its own segment. Index 1 skips the
// leading slash: "/v1/apps/x/secrets" gives four parts, and a trailing slash adds an empty one.
std::vector<std::string> split(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 1;
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    parts.push_back(unescapePath(path.substr(start, slash - start)));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

StandInReply json(unsigned status, const bj::value& body) { return {status, bj::serialize(body), {}, {}}; }

StandInReply message(unsigned status, const std::string& text) {
  return json(status, bj::object{{"message", text},
                                 {"documentation_url", "https://docs.github.com/rest/actions/secrets"}});
}

}  // namespace

// Issues a CA and a loopback server certificate, then writes them to fixed names in a folder that
// must already exist. The CA's private key is never written, so nothing more can be signed with it
// after return.
TestCA makeTestCA(const std::string& dir) {
  EVP_PKEY* caKey = EVP_EC_gen("P-256");
  X509* ca = certificate(caKey, "cindervale test CA", nullptr, caKey,
                         {{NID_basic_constraints, "critical,CA:TRUE"}, {NID_key_usage, "critical,keyCertSign,cRLSign"}});
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* leaf = certificate(key, "localhost", ca, caKey,
                           {{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                            {NID_basic_constraints, "critical,CA:FALSE"},
                            {NID_ext_key_usage, "serverAuth"}});
  TestCA out{dir + "/ca.pem", dir + "/standin.pem", dir + "/standin.key"};
  writePEM(out.caCert, ca, nullptr);
  writePEM(out.serverCert, leaf, nullptr);
  writePEM(out.serverKey, nullptr, key);
  X509_free(leaf);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(caKey);
  return out;
}

// Owns the TLS context, the HTTP server and the thread that runs it, and translates between HTTP
// messages and the plain request and reply structs that serve() uses.
class PlatformStandIn::Server {
 public:
  Server(PlatformStandIn& owner, const TestCA& ca) {
    auto ctx = tls::serverContext(ca.serverCert, ca.serverKey, true);
    if (!ctx) throw std::runtime_error(ctx.error().message);
    context_ = std::move(*ctx);
    http::Limits limits;
    // A short grace period keeps tests from waiting long at teardown.
    limits.shutdownGrace = std::chrono::milliseconds(200);
    server_ = std::make_unique<http::Server>(
        [&owner](const http::Request& req, const http::Connection&) {
          StandInRequest r{std::string(req.method_string()), std::string(req.target()),
                           std::string(req[bh::field::authorization]), req.body()};
          // The query is dropped before serve() sees the path, so routing and the log work on the
          // bare path.
          if (const auto q = r.path.find('?'); q != std::string::npos) r.path.resize(q);
          StandInReply reply = owner.serve(r);
          // The delay falls after serve() has returned, so any change to the store is already
          // visible while the client is still waiting.
          if (reply.delay.count() > 0) owner.pause(reply.delay);
          http::Response res{static_cast<bh::status>(reply.status), req.version()};
          res.keep_alive(req.keep_alive());
          for (const auto& [k, v] : reply.headers) res.set(k, v);
          if (!reply.body.empty()) res.set(bh::field::content_type, "application/json; charset=utf-8");
          res.body() = reply.body;
          res.prepare_payload();
          return res;
        },
        context_.get(), limits);
    // Port 0 lets the system choose a free port. Listening happens before the thread starts, so
    // port() is usable once the constructor returns.
    if (auto r = server_->listen("127.0.0.1", 0); !r) throw std::runtime_error(r.error().message);
    thread_ = std::thread([this] { (void)server_->run(); });
  }
  ~Server() {
    // The join waits for run() to return, so shutdown has to be asked for first.
    server_->shutdown();
    thread_.join();
  }
  std::uint16_t port() const { return server_->port(); }

 private:
  // Declared before server_, which is given a pointer to it, so that it is destroyed after the
  // server.
  tls::Context context_;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

PlatformStandIn::PlatformStandIn(const TestCA& ca, std::string token) : token_(std::move(token)) {
  // libsodium must be initialised before requests can cause key pairs to be generated.
  if (sodium_init() < 0) throw std::runtime_error("libsodium did not start");
  server_ = std::make_unique<Server>(*this, ca);
}

// The flag is set and waiters are woken before the server is torn down; otherwise a handler inside
// pause() would hold up the join for its full delay. The lock is released first because running
// handlers need it to finish.
PlatformStandIn::~PlatformStandIn() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stopped_.notify_all();
  server_.reset();
}

std::string PlatformStandIn::baseURL() const { return "https://127.0.0.1:" + std::to_string(server_->port()); }

// Returns a copy made under the lock, so the caller can read it while requests go on. An unknown
// scope gives an empty map.
std::map<std::string, std::string> PlatformStandIn::secrets(const std::string& scope) const {
  std::lock_guard lock(mu_);
  auto it = stored_.find(scope);
  return it == stored_.end() ? std::map<std::string, std::string>{} : it->second;
}

// Stores plain text directly, bypassing the sealed-box step and leaving no log entry. The scope
// must be spelled as the handlers spell it: "owner/repo", "owner/repo#env" or "fly:app".
void PlatformStandIn::put(const std::string& scope, const std::string& name, const std::string& value) {
  std::lock_guard lock(mu_);
  stored_[scope][name] = value;
}

void PlatformStandIn::addFlyApp(const std::string& app) {
  std::lock_guard lock(mu_);
  // Indexing alone creates an empty entry, which is what makes fly() recognise the app instead of
  // answering 404.
  stored_["fly:" + app];
}

std::vector<std::string> PlatformStandIn::log() const {
  std::lock_guard lock(mu_);
  return log_;
}

std::size_t PlatformStandIn::count(const std::string& method) const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& line : log_)
    if (line.starts_with(method + " ")) ++n;
  return n;
}

void PlatformStandIn::clearLog() {
  std::lock_guard lock(mu_);
  log_.clear();
}

void PlatformStandIn::setFault(Fault fault) {
  std::lock_guard lock(mu_);
  fault_ = std::move(fault);
}

StandInReply PlatformStandIn::unauthorized() { return message(401, "Bad credentials"); }

StandInReply PlatformStandIn::rateLimited() {
  StandInReply r = message(403, "API rate limit exceeded for installation ID 1.");
  r.headers = {{"x-ratelimit-limit", "5000"},
               {"x-ratelimit-remaining", "0"},
               {"x-ratelimit-used", "5000"},
               {"x-ratelimit-reset", std::to_string(std::time(nullptr) + 3600)}};
  return r;
}

StandInReply PlatformStandIn::serverError() { return message(500, "Server Error"); }

StandInReply PlatformStandIn::slow(std::chrono::milliseconds delay) {
  StandInReply r = message(204, "");
  // A 204 carries no content, so the JSON that message() built is removed; this also keeps the
  // handler from setting a content type.
  r.body.clear();
  r.delay = delay;
  return r;
}

StandInReply PlatformStandIn::redirect(const std::string& location) {
  StandInReply r = message(301, "Moved Permanently");
  r.headers = {{"Location", location}};
  return r;
}

// Waits for the delay or until the destructor sets the stop flag, whichever comes first. The wait
// releases the mutex, so other requests proceed meanwhile.
void PlatformStandIn::pause(std::chrono::milliseconds delay) {
  std::unique_lock lock(mu_);
  stopped_.wait_for(lock, delay, [this] { return stopping_; });
}

// The caller must hold the mutex. A scope gets its key pair on first use and keeps it, and the
// counter gives each new pair a different ID.
PlatformStandIn::KeyPair& PlatformStandIn::keyFor(const std::string& scope) {
  auto [it, added] = keys_.try_emplace(scope);
  if (added) {
    crypto_box_keypair(it->second.pub, it->second.priv);
    it->second.id = std::to_string(3380204578043523366LL + nextKey_++);
  }
  return it->second;
}

StandInReply PlatformStandIn::serve(const StandInRequest& r) {
  Fault fault;
  {
    std::lock_guard lock(mu_);
    // Logged before the fault and the token check, so refused requests are counted too.
    log_.push_back(r.method + " " + r.path);
    fault = fault_;
  }
  // The fault was copied under the lock and is called without it, so it may itself call methods
  // that lock. An empty result lets the request continue normally.
  if (fault)
    if (auto reply = fault(r)) return *reply;
  if (r.authorization != "Bearer " + token_) return unauthorized();

  const std::vector<std::string> parts = split(r.path);
  // /repos/{owner}/{repo}/actions/secrets[/...]
  if (parts.size() >= 5 && parts[0] == "repos" && parts[3] == "actions" && parts[4] == "secrets") {
    std::string rest;
    // Rebuilds the tail with a slash before each part. For
    // /repos/o/r/environments/prod/secrets/KEY the scope becomes "o/r#prod" and the rest "/KEY".
    for (std::size_t i = 5; i < parts.size(); ++i) rest += "/" + parts[i];
    return github(r, parts[1] + "/" + parts[2], rest);
  }
  // /repos/{owner}/{repo}/environments/{env}/secrets[/...]
  if (parts.size() >= 6 && parts[0] == "repos" && parts[3] == "environments" && parts[5] == "secrets") {
    std::string rest;
    for (std::size_t i = 6; i < parts.size(); ++i) rest += "/" + parts[i];
    return github(r, parts[1] + "/" + parts[2] + "#" + parts[4], rest);
  }
  // /v1/apps/{app}/secrets
  if (parts.size() == 4 && parts[0] == "v1" && parts[1] == "apps" && parts[3] == "secrets") return fly(r, parts[2], "");
  return message(404, "Not Found");
}

// Creates the key and an empty store for any scope it is asked about, so an unknown repository
// lists no secrets rather than giving 404.
StandInReply PlatformStandIn::github(const StandInRequest& r, const std::string& scope, const std::string& rest) {
  std::lock_guard lock(mu_);
  KeyPair& key = keyFor(scope);
  auto& store = stored_[scope];
  if (rest == "/public-key" && r.method == "GET")
    return json(200, bj::object{{"key_id", key.id}, {"key", b64(key.pub, sizeof key.pub)}});
  if (rest.empty() && r.method == "GET") {
    bj::array list;
    // Listings give names and fixed timestamps; values are not returned, just as with a single
    // GET.
    for (const auto& [name, value] : store)
      list.push_back(bj::object{{"name", name}, {"created_at", "2026-01-10T14:59:22Z"},
                                {"updated_at", "2026-01-11T11:59:22Z"}});
    return json(200, bj::object{{"total_count", list.size()}, {"secrets", list}});
  }
  // Refuses a missing name as well as one containing a further slash, including one that was
  // percent-encoded.
  if (rest.size() < 2 || rest.find('/', 1) != std::string::npos) return message(404, "Not Found");
  const std::string name = rest.substr(1);
  if (r.method == "GET") {
    if (!store.contains(name)) return message(404, "Not Found");
    return json(200, bj::object{{"name", name}, {"created_at", "2026-01-10T14:59:22Z"},
                                {"updated_at", "2026-01-11T11:59:22Z"}});
  }
  if (r.method == "DELETE") {
    if (store.erase(name) == 0) return message(404, "Not Found");
    return {204, "", {}, {}};
  }
  if (r.method != "PUT") return message(404, "Not Found");
  bj::error_code ec;
  bj::value body = bj::parse(r.body, ec);
  if (ec || !body.is_object() || !body.as_object().contains("encrypted_value") ||
      !body.as_object().contains("key_id") || !body.at("encrypted_value").is_string() ||
      !body.at("key_id").is_string())
    return message(422, "Invalid request.");
  // Keys differ per scope, so a client that reuses a key ID fetched for another repository or
  // environment is turned away.
  if (body.at("key_id").as_string() != key.id) return message(422, "Bad request: key_id does not match");
  const auto sealed = unb64(std::string_view(body.at("encrypted_value").as_string()));
  // The length check must precede the subtraction below, which would wrap around for input shorter
  // than the seal overhead.
  if (!sealed || sealed->size() < crypto_box_SEALBYTES) return message(422, "Invalid request: encrypted_value");
  std::string plain(sealed->size() - crypto_box_SEALBYTES, '\0');
  if (crypto_box_seal_open(reinterpret_cast<unsigned char*>(plain.data()),
                           reinterpret_cast<const unsigned char*>(sealed->data()), sealed->size(), key.pub,
                           key.priv) != 0)
    return message(422, "Invalid request: encrypted_value does not open");
  // Read before the assignment, since it decides between 204 for an update and 201 for a new
  // secret.
  const bool existed = store.contains(name);
  store[name] = plain;
  if (existed) return {204, "", {}, {}};
  return {201, "{}", {}, {}};
}

// Unlike GitHub scopes, an app must already exist in the store. A POST merges: null removes a
// name, a string sets it, and names not mentioned stay as they are.
StandInReply PlatformStandIn::fly(const StandInRequest& r, const std::string& app, const std::string&) {
  std::lock_guard lock(mu_);
  auto it = stored_.find("fly:" + app);
  if (it == stored_.end()) return json(404, bj::object{{"error", "app not found"}});
  if (r.method == "GET") {
    bj::array list;
    for (const auto& [name, value] : it->second) list.push_back(bj::object{{"name", name}});
    return json(200, bj::object{{"secrets", list}});
  }
  if (r.method != "POST") return json(405, bj::object{{"error", "method not allowed"}});
  bj::error_code ec;
  bj::value body = bj::parse(r.body, ec);
  if (ec || !body.is_object() || !body.as_object().contains("values") || !body.at("values").is_object())
    return json(400, bj::object{{"error", "values must be an object"}});
  for (const auto& [name, value] : body.at("values").as_object()) {
    if (value.is_null()) {
      it->second.erase(std::string(name));
    } else if (value.is_string()) {
      it->second[std::string(name)] = std::string(value.as_string());
    } else {
      return json(400, bj::object{{"error", "values must be strings or null"}});
    }
  }
  // serve() has already logged this request, so the number includes it. It grows with requests of
  // every kind, and clearLog() starts it over.
  return json(200, bj::object{{"version", static_cast<int64_t>(log_.size())}});
}

}  // namespace cv::test
