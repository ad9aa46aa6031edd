// Secret versions written as a rotation writes them, in system work of the
// envelope, and read back as of the times they were written; over the core
// and secrets libraries alone, without the composition root.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "vault/core/core.h"
#include "vault/secrets/secrets.h"
#include "vault/secrets/versions.h"

namespace cv::vault {
namespace {

// Each test gets its own store in a fresh directory, holding one project, "web", with one
// environment, "prod". A fatal assertion in SetUp keeps the test body from running, but TearDown
// still runs, possibly with core_ null.
class Versions : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("cv-versions-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir_);
    const std::string location = (dir_ / "vault.db").string();
    auto boot = core::Store::Init(location);
    ASSERT_TRUE(boot) << boot.error().message;
    auto opened = core::Core::Open(location, boot->unsealKey, {});
    ASSERT_TRUE(opened) << opened.error().message;
    core_ = std::move(*opened);
    Secrets secrets(core_->envelope(), core_->keys());
    ASSERT_TRUE(secrets.CreateProject(admin_, "web", {"prod"}));
  }
  void TearDown() override {
    // The core goes before the directory, so the store is no longer held open when its files are
    // deleted. The error_code overload keeps a failed removal from throwing.
    core_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::filesystem::path dir_;
  std::unique_ptr<core::Core> core_;
  const Actor admin_{.id = "id_admin", .name = "admin", .kind = "user", .ip = "", .rules = {Rule{{"*"}, {"*"}, {"*"}, {"*"}}}};
};

TEST_F(Versions, NumberedWithoutGapsAndReadAsOfTheirTimes) {
  const Ref ref{"web", "prod", "/db", "URL"};
  // written[i] is the time of version i + 1; the reads below rely on that pairing.
  std::vector<Instant> written;
  // ASSERT macros need a function returning void, so the lambda uses EXPECT and hands errors back
  // through its Result, which is asserted after the call.
  auto wrote = core_->envelope().system([&](core::Tx& tx) -> Result<void> {
    auto key = core_->keys().projectKey(tx, "web");
    if (!key) return fail(key.error());
    // The empty optional in the middle is a deletion. It takes a number of its own, so "three"
    // becomes version 3, not 2.
    for (const std::optional<std::string_view> value : {std::optional<std::string_view>("one"),
                                                        std::optional<std::string_view>(), std::optional<std::string_view>("three")}) {
      auto version = writeVersion(tx, key->first, key->second, value, ref, "system:rotation");
      if (!version) return fail(version.error());
      // The size is read before the push: 0 on the first pass, so version 1 is expected.
      EXPECT_EQ(*version, static_cast<int64_t>(written.size()) + 1);
      written.push_back(tx.last());
    }
    return {};
  });
  ASSERT_TRUE(wrote) << wrote.error().message;

  auto read = core_->envelope().system([&](core::Tx& tx) -> Result<void> {
    auto key = core_->keys().projectKey(tx, "web");
    if (!key) return fail(key.error());
    const auto& [projectID, projectKey] = *key;
    // Version 0 names no particular version, leaving asOf to choose, or the newest if that is
    // empty too.
    const struct {
      const char* name;
      int64_t version;
      std::optional<Instant> asOf;
      std::string want;
    } cases[] = {
        {"the newest", 0, std::nullopt, "three"},
        {"as of the first write", 0, written[0], "one"},
        {"as of the deletion", 0, written[1], "not found: secret URL"},
        {"before any", 0, written[0] - Duration(1), "not found: secret URL"},
        {"a version wins over a time", 1, written[2], "one"},
        {"the tombstone itself", 2, std::nullopt, "not found: secret URL"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto s = readVersion(tx, projectID, projectKey, ref, c.version, c.asOf);
      // One column serves both outcomes: the value on success, the error message otherwise.
      EXPECT_EQ(s ? s->value : s.error().message, c.want);
    }
    auto newest = newestValue(tx, projectID, projectKey, ref);
    EXPECT_EQ(newest.value_or(""), "three");
    auto versions = history(tx, projectID, ref);
    EXPECT_TRUE(versions && versions->size() == 3 && (*versions)[1].deleted && (*versions)[0].createdBy == "system:rotation");
    // At the deletion's time the secret is still listed, as deleted version 2, while its folder
    // "/db" is gone, having no live secret left.
    auto state = stateAt(tx, projectID, "prod", written[1]);
    EXPECT_TRUE(state && state->size() == 1 && (*state)[0].version == 2 && (*state)[0].deleted);
    auto folders = pathsAt(tx, projectID, "prod", written[1]);
    EXPECT_TRUE(folders && folders->empty());
    return {};
  });
  ASSERT_TRUE(read) << read.error().message;
}

}  // namespace
}  // namespace cv::vault
