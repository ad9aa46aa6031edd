// A vault (SQLite and PostgreSQL) with a project "app" and a stand-in
// platform over TLS that the vault's sync client trusts through a test CA.
#pragma once

#include <filesystem>
#include <memory>
#include <random>

#include "db/database.h"
#include "net/outbound.h"
#include "sync/standin.h"
#include "vault/fixture.h"
#include "vault/secrets/secrets.h"
#include "vault/core/audit_log.h"
#include "vault/syncs/syncs.h"

namespace cv::vault::test {

inline constexpr const char* kToken = "ghp_TESTTOKEN0123456789";

class SyncTest : public VaultTest {
 protected:
  void SetUp() override {
    VaultTest::SetUp();
    // A skip or fatal failure in the base only returns from the base's SetUp, so it has to be
    // checked here.
    if (IsSkipped() || HasFatalFailure()) return;
    dir_ = std::filesystem::temp_directory_path() / ("cv-sync-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir_);
    ca_ = cv::test::makeTestCA(dir_.string());
    platform_ = std::make_unique<cv::test::PlatformStandIn>(ca_, kToken);
    platform_->addFlyApp("web-app");
    configure();
    ASSERT_TRUE(vault_->secrets().CreateProject(admin_, "app", {"dev", "prod"}));
    set("/", "GH_TOKEN", kToken);
  }
  // Also runs when SetUp returned early. Then dir_ is still empty and the guard keeps remove_all
  // away from it.
  void TearDown() override {
    platform_.reset();
    VaultTest::TearDown();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  // The vault reopened with the stand-in for both platforms.
  void configure() {
    options_.httpClient = std::make_shared<net::Outbound>(net::OutboundOptions{.caFile = ca_.caCert});
    options_.githubAPI = platform_->baseURL();
    options_.flyAPI = platform_->baseURL();
    reopen();
  }
  // A failed ASSERT here ends only this helper; the test is marked as failed but carries on.
  void set(const std::string& path, const std::string& name, const std::string& value, const std::string& env = "dev") {
    auto r = vault_->secrets().SetSecret(admin_, Ref{"app", env, path, name}, value);
    ASSERT_TRUE(r) << r.error().message;
  }
  void del(const std::string& path, const std::string& name) {
    auto r = vault_->secrets().DeleteSecret(admin_, Ref{"app", "dev", path, name});
    ASSERT_TRUE(r) << r.error().message;
  }
  Sync addGitHub(const std::string& path = "/", const std::string& environment = "",
                 std::vector<std::string> exclude = {}) {
    auto s = vault_->syncs().AddSync(admin_, "app", "dev", path, "github",
                             SyncConfig{.repo = "octo/app", .environment = environment, .tokenSecret = "GH_TOKEN",
                                        .tokenPath = "/", .exclude = std::move(exclude)});
    // ASSERT needs a void function, so this one uses EXPECT and hands back a default Sync on
    // failure.
    EXPECT_TRUE(s) << s.error().message;
    return s.value_or(Sync{});
  }
  Result<SyncResult> run(const Sync& s) { return vault_->syncs().SyncNow(admin_, {}, s.id); }
  // Rows of the audit log with this action (every row for "").
  std::vector<Entry> audited(const std::string& action) {
    std::vector<Entry> out;
    auto all = vault_->audit().Audit(admin_, 0, 1000);
    if (!all) return out;
    for (auto& e : *all)
      if (action.empty() || e.action == action) out.push_back(e);
    return out;
  }
  // Reads the table past the vault's API: secret name to the version last pushed.
  std::map<std::string, int64_t> state(const Sync& s) {
    std::map<std::string, int64_t> out;
    auto rows = direct().query("SELECT name, version FROM sync_state WHERE sync_id=?", {s.id});
    if (rows)
      for (const auto& r : *rows) out[r.text(0)] = r.integer(1);
    return out;
  }
  // Gives {0, ""} when the row is missing or the query fails.
  std::pair<int64_t, std::string> last(const Sync& s) {
    auto row = direct().queryRow("SELECT last_at, last_error FROM syncs WHERE id=?", {s.id});
    if (!row || !*row) return {};
    return {(**row).integer(0), (**row).text(1)};
  }

  std::filesystem::path dir_;
  cv::test::TestCA ca_;
  std::unique_ptr<cv::test::PlatformStandIn> platform_;
};

}  // namespace cv::vault::test
