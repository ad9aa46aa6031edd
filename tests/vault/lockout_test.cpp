// The guard against locking every administrator out, and the operator's
// recovery when it happened anyway.
#include <fmt/format.h>

#include "vault/fixture.h"
#include "vault/core/audit_log.h"
#include "vault/identity/recovery.h"
#include "support/cases.h"
#include "support/time.h"

namespace cv::vault::test {
namespace {

using ::cv::test::kHour;

using ::cv::test::errorText;

const std::string kDisableRefused =
    "invalid request: admin is the last enabled administrator that can sign in: bind another identity to the admin"
    " role and give it a credential first";
const std::string kUnbindRefused =
    "invalid request: this is the last admin binding of an identity that can sign in: bind another identity to the"
    " admin role and give it a credential first";
const std::string kRevokeRefused =
    "invalid request: this is the last live credential of the last administrator: create another credential for an"
    " administrator first";

class Lockout : public VaultTest {
 protected:
  std::string adminBinding() {
    auto row = direct().queryRow(
        "SELECT b.id FROM bindings b JOIN identities i ON i.id=b.identity_id WHERE i.name='admin'");
    EXPECT_TRUE(row && *row);
    return row && *row ? (**row).text(0) : std::string();
  }
  std::string newestAudit() {
    auto row = direct().queryRow(
        "SELECT actor, action, resource, outcome, detail FROM audit ORDER BY seq DESC LIMIT 1");
    EXPECT_TRUE(row && *row);
    if (!row || !*row) return {};
    const db::Row& r = **row;
    return fmt::format("{} {} {} {} {}", r.text(0), r.text(1), r.text(2), r.text(3), r.text(4));
  }
  bool canSignIn(const std::string& clientID, const std::string& secret) {
    return static_cast<bool>(vault_->access().Login(clientID, secret, "127.0.0.1"));
  }
  void sql(std::string_view statement) { ASSERT_TRUE(direct().exec(statement)); }
};

TEST_P(Lockout, TheLastAdministratorStays) {
  const std::string binding = adminBinding();
  EXPECT_EQ(errorText(vault_->access().SetIdentityDisabled(admin_, "admin", true)), kDisableRefused);
  EXPECT_EQ(newestAudit(), "admin identity:admin identity/admin error " + kDisableRefused);
  EXPECT_EQ(errorText(vault_->access().Unbind(admin_, binding)), kUnbindRefused);
  EXPECT_EQ(errorText(vault_->access().RevokeCredential(admin_, boot_.clientID)), kRevokeRefused);
  EXPECT_TRUE(canSignIn(boot_.clientID, boot_.clientSecret));
  // Enabling, and changes that leave the administrator alone, are not refused.
  EXPECT_TRUE(vault_->access().SetIdentityDisabled(admin_, "admin", false));
  auto spare = vault_->access().CreateCredential(admin_, "admin", {});
  ASSERT_TRUE(spare) << spare.error().message;
  EXPECT_TRUE(vault_->access().RevokeCredential(admin_, boot_.clientID));
  EXPECT_EQ(errorText(vault_->access().RevokeCredential(admin_, spare->clientID)), kRevokeRefused);
  // Errors of the change itself come first.
  EXPECT_EQ(errorText(vault_->access().Unbind(admin_, "bind_nope")), "not found: binding bind_nope");
}

// Another identity counts as an administrator only when it is enabled, bound
// to admin without expiry, and holds a live credential.
TEST_P(Lockout, WhatCountsAsAnotherAdministrator) {
  struct Case {
    std::string name;
    int64_t bindingTTL;
    bool credential;
    int64_t credentialLifetime;
    bool disabled;
    bool counts;
  };
  const Case cases[] = {
      {"ops-a", 0, true, 0, false, true},
      {"ops-b", kHour, true, 0, false, false},   // the binding expires
      {"ops-c", 0, false, 0, false, false},      // nothing to sign in with
      {"ops-d", 0, true, 0, true, false},        // disabled
      {"ops-e", 0, true, kHour, false, true},    // an expiring but live credential
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(vault_->access().CreateIdentity(admin_, c.name, "user"));
    ASSERT_TRUE(vault_->access().Bind(admin_, c.name, "admin", Duration(c.bindingTTL)));
    if (c.credential) {
      ASSERT_TRUE(vault_->access().CreateCredential(admin_, c.name, {.lifetime = Duration(c.credentialLifetime)}));
    }
    if (c.disabled) {
      ASSERT_TRUE(vault_->access().SetIdentityDisabled(admin_, c.name, true));
    }
    EXPECT_EQ(errorText(vault_->access().SetIdentityDisabled(admin_, "admin", true)), c.counts ? "" : kDisableRefused);
    // Back to admin as the only administrator for the next case.
    ASSERT_TRUE(vault_->access().SetIdentityDisabled(admin_, "admin", false));
    ASSERT_TRUE(vault_->access().SetIdentityDisabled(admin_, c.name, true));
  }
  // Once the other administrator's credential has expired, admin is the last.
  ASSERT_TRUE(vault_->access().SetIdentityDisabled(admin_, "ops-e", false));
  shiftClock(2 * kHour);
  EXPECT_EQ(errorText(vault_->access().SetIdentityDisabled(admin_, "admin", true)), kDisableRefused);
}

// A vault that has no administrator already is not made worse, and the guard
// does not stand in the way of other changes.
TEST_P(Lockout, NoAdministratorLeftAlready) {
  sql("UPDATE credentials SET revoked=1");
  EXPECT_TRUE(vault_->access().SetIdentityDisabled(admin_, "admin", true));
  EXPECT_TRUE(vault_->access().Unbind(admin_, adminBinding()));
}

TEST_P(Lockout, RecoveryByTheOperator) {
  // Locked out completely, by hand.
  sql("UPDATE identities SET disabled=1");
  sql("UPDATE credentials SET revoked=1");
  sql("DELETE FROM bindings");
  EXPECT_FALSE(canSignIn(boot_.clientID, boot_.clientSecret));

  struct Case {
    std::string identity;
    std::string detail;
  };
  const Case cases[] = {
      {"admin", "recover created=false enabled=true bound=true"},
      {"admin", "recover created=false enabled=false bound=false"},  // again: only a new credential
      {"rescue", "recover created=true enabled=false bound=true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.identity);
    auto cred = vault_->recovery().RecoverAdmin(c.identity);
    ASSERT_TRUE(cred) << cred.error().message;
    EXPECT_EQ(cred->identity, c.identity);
    EXPECT_EQ(newestAudit(), fmt::format("operator identity:recover-admin identity/{}/credential/{} ok {}", c.identity,
                                         cred->clientID, c.detail));
    auto session = vault_->access().Login(cred->clientID, cred->clientSecret, "10.0.0.1");
    ASSERT_TRUE(session) << session.error().message;
    auto actor = vault_->access().Authenticate(session->token, "10.0.0.1");
    ASSERT_TRUE(actor) << actor.error().message;
    EXPECT_TRUE(actor->can("identity:admin", "", "", "", false));
    EXPECT_TRUE(actor->can("secrets:write", "any", "prod", "/", false));
  }
  auto bindings = vault_->access().ListBindings(admin_);
  ASSERT_TRUE(bindings);
  EXPECT_EQ(bindings->size(), 2u);

  // Names are checked; a refusal writes nothing.
  for (const std::string_view bad : {"Admin", "operator", ""})
    EXPECT_EQ(vault_->recovery().RecoverAdmin(bad).error().kind, ErrorKind::InvalidRequest) << bad;
  auto report = vault_->audit().VerifyAudit(admin_);
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_TRUE(report->ok) << report->problem;
}

CV_VAULT_STORES(Lockout);

}  // namespace
}  // namespace cv::vault::test
