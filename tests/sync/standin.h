// Local HTTPS stand-ins for the platforms a sync pushes to, serving on
// 127.0.0.1 with a certificate from a throwaway test CA:
//
// GitHub's REST API for Actions secrets, as its public documentation
// describes it, for repositories and their deployment environments:
//   GET    /repos/{owner}/{repo}/actions/secrets/public-key   {"key_id","key"}
//   GET    /repos/{owner}/{repo}/actions/secrets               {"total_count","secrets":[{"name",...}]}
//   GET    /repos/{owner}/{repo}/actions/secrets/{name}        200 or 404
//   PUT    /repos/{owner}/{repo}/actions/secrets/{name}        {"encrypted_value","key_id"}: 201 new, 204 updated
//   DELETE /repos/{owner}/{repo}/actions/secrets/{name}        204, 404 when absent
// and the same under /repos/{owner}/{repo}/environments/{environment}/secrets.
// Each repository and environment has its own Curve25519 key pair; a PUT is
// opened as a sealed box with it and the plaintext stored. A wrong key_id
// or a box that does not open is answered 422. Every request needs
// "Authorization: Bearer <token>" (else 401 "Bad credentials").
//
// Fly's secrets endpoint: POST /v1/apps/{app}/secrets with
// {"values": {name: value or null}} sets and deletes (null) in one step and
// answers 200; GET /v1/apps/{app}/secrets lists the names. Apps must be
// made known with addFlyApp (else 404). The same bearer check.
//
// A fault hook sees each request first and may answer in its place.
#pragma once

#include <sodium.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace cv::test {

// A CA and a server certificate it signed for 127.0.0.1 and localhost,
// written as PEM files into `dir`.
struct TestCA {
  std::string caCert, serverCert, serverKey;  // file paths
};
TestCA makeTestCA(const std::string& dir);

struct StandInRequest {
  std::string method, path, authorization, body;
};

struct StandInReply {
  unsigned status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // waited before answering (ends early on shutdown)
};

class PlatformStandIn {
 public:
  // Serves on 127.0.0.1 on a free port with the CA's server certificate.
  PlatformStandIn(const TestCA& ca, std::string token);
  ~PlatformStandIn();
  PlatformStandIn(const PlatformStandIn&) = delete;
  PlatformStandIn& operator=(const PlatformStandIn&) = delete;

  std::string baseURL() const;  // https://127.0.0.1:PORT

  // The plaintexts stored for a scope: "owner/repo", "owner/repo#environment"
  // or "fly:app".
  std::map<std::string, std::string> secrets(const std::string& scope) const;
  // A secret put there by someone else.
  void put(const std::string& scope, const std::string& name, const std::string& value);
  void addFlyApp(const std::string& app);

  // "METHOD path" of every request served, in order.
  std::vector<std::string> log() const;
  std::size_t count(const std::string& method) const;
  void clearLog();

  // Called for each request before it is served; an answer replaces the
  // stand-in's own. Set it before the requests it is meant for.
  using Fault = std::function<std::optional<StandInReply>(const StandInRequest&)>;
  void setFault(Fault fault);

  // Fault builders.
  static StandInReply unauthorized();
  static StandInReply rateLimited();
  static StandInReply serverError();
  static StandInReply slow(std::chrono::milliseconds delay);
  static StandInReply redirect(const std::string& location);

  // Answers to an arbitrary request (the HTTP handler calls it).
  StandInReply serve(const StandInRequest& request);
  // Waits until the stand-in is stopped or the delay has passed.
  void pause(std::chrono::milliseconds delay);

 private:
  struct KeyPair {
    std::string id;
    unsigned char pub[crypto_box_PUBLICKEYBYTES];
    unsigned char priv[crypto_box_SECRETKEYBYTES];
  };
  StandInReply github(const StandInRequest& r, const std::string& scope, const std::string& rest);
  StandInReply fly(const StandInRequest& r, const std::string& app, const std::string& rest);
  KeyPair& keyFor(const std::string& scope);

  class Server;
  std::unique_ptr<Server> server_;
  std::string token_;
  mutable std::mutex mu_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::map<std::string, std::map<std::string, std::string>> stored_;
  std::map<std::string, KeyPair> keys_;
  std::vector<std::string> log_;
  Fault fault_;
  int nextKey_ = 1;
};

}  // namespace cv::test
