// A real vault on SQLite in a temporary folder (in /dev/shm when there is
// one, so that commits cost no disk flush), the API server over it and its
// handler, made once per fuzz process; requests go straight to the handler.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "api/server.h"
#include "vault/vault.h"

namespace cv::fuzz {

inline void check(bool ok) {
  if (!ok) std::abort();
}

class Api {
 public:
  static Api& get() {
    static Api* api = new Api();  // lives until the process ends
    return *api;
  }

  http::Response send(std::string_view method, std::string_view target, std::string body,
                      const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    http::Request req;
    req.method_string(method);
    req.target(target);
    req.version(11);
    req.set(boost::beast::http::field::host, "localhost:8200");
    for (const auto& [name, value] : headers) req.insert(name, value);
    req.body() = std::move(body);
    req.prepare_payload();
    return handler_(req, http::Connection{.peer = "127.0.0.1:50000"});
  }
  // The administrator's token, for the REST routes.
  const std::string& admin() const { return admin_; }
  api::Server& server() { return *server_; }
  vault::Vault& vault() { return *vault_; }

 private:
  Api() {
    const std::filesystem::path shm = "/dev/shm";
    const std::filesystem::path base = std::filesystem::is_directory(shm) ? shm : std::filesystem::temp_directory_path();
    dir_ = base / ("cv-fuzz-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    const std::string location = (dir_ / "vault.db").string();
    auto boot = vault::Vault::Init(location);
    check(boot.has_value());
    // Plain-HTTP issuers allowed: the OIDC target's stand-in issuer is one.
    auto opened = vault::Vault::Open(location, boot->unsealKey, vault::Options{.allowInsecureIssuers = true});
    check(opened.has_value());
    vault_ = std::move(*opened);
    server_ = std::make_unique<api::Server>(*vault_, "X-Forwarded-For");
    handler_ = server_->Handler();
    const http::Response login = send("POST", "/v1/auth/login",
                                      R"({"client_id":")" + boot->clientID + R"(","client_secret":")" +
                                          boot->clientSecret + "\"}");
    check(login.result_int() == 200);
    admin_ = std::string(boost::json::parse(login.body()).at("token").as_string());
  }

  std::filesystem::path dir_;
  std::unique_ptr<vault::Vault> vault_;
  std::unique_ptr<api::Server> server_;
  http::Handler handler_;
  std::string admin_;
};

}  // namespace cv::fuzz
