// Single sign-on in the vault: the settings and their checks, the e-mail
// link of identities, provisioning names, the command-line redirect rule,
// the single use of confirmations and codes, and the callback's checks of
// the provider's ID token (from the issuer peer's token endpoint). The flow
// against a real provider and browser is in tests/cli/sso_e2e_test.cpp.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "crypto/crypto.h"
#include "db/database.h"
#include "peers/peers.h"
#include "vault/fixture.h"
#include "vault/identity/people.h"
#include "vault/identity/sso.h"
#include "support/time.h"

namespace cv::vault::test {
namespace {

using ::cv::test::kSecond;
using ::cv::test::kMinute;
using ::cv::test::kHour;

// Fixture for tests that drive the vault's own calls and then look at the outcome in the store,
// through the audit log or a count. Both helpers turn a failed read into a plain value instead of
// an error, so a broken query shows up as a mismatch in the test's expectation.
class SSOVault : public VaultTest {
 protected:
  SSOConfig config() const {
    return SSOConfig{.issuer = "https://login.example.com/",
                     .clientID = "cindervale",
                     .clientSecret = "s3cret",
                     .publicURL = "https://vault.example.com/",
                     .allowedDomains = {" Example.COM "}};
  }
  // Reads the audit row with the highest seq, so it has to be called before any further audited
  // operation. An empty table and a failed query both give "".
  std::string lastDetail() {
    auto row = direct().queryRow("SELECT detail FROM audit ORDER BY seq DESC LIMIT 1");
    return row && *row ? (*row)->text(0) : "";
  }
  // Answers -1 when the query fails or finds no row. COUNT(*) cannot give that number, so a broken
  // query is not mistaken for a count of 0.
  int64_t scalar(std::string_view sql, std::vector<db::Value> args = {}) {
    auto row = direct().queryRow(sql, args);
    return row && *row ? (*row)->integer(0) : -1;
  }
};
CV_VAULT_STORES(SSOVault);

// The refused settings come before the first accepted one. The last case, an empty client secret,
// is an error only while no secret is stored; after a successful save the same input is accepted
// and keeps the old secret.
TEST_P(SSOVault, Settings) {
  EXPECT_FALSE(vault_->sso().SSOEnabled());
  // The rule mixes a harmless permission with "role:*". The case that uses this role shows that a
  // default role is judged by what its rules allow, not by being called admin.
  ASSERT_TRUE(vault_->access().PutRole(admin_, "binder", {Rule{{"role:*", "project:read"}, {"*"}}}));
  // A case holds one edit to otherwise valid settings and the exact message expected, so a failure
  // points to the check for that field.
  struct Case {
    std::string_view name;
    std::function<void(SSOConfig&)> change;
    std::string error;
  };
  const Case cases[] = {
      {"plain http issuer", [](SSOConfig& c) { c.issuer = "http://login.example.com"; },
       "invalid request: issuer must be an https URL"},
      {"public url with a query", [](SSOConfig& c) { c.publicURL = "https://vault.example.com/?x"; },
       "invalid request: public_url must be the https address of this server"},
      {"no client id", [](SSOConfig& c) { c.clientID.clear(); }, "invalid request: client_id is required"},
      {"no domain", [](SSOConfig& c) { c.allowedDomains.clear(); },
       "invalid request: at least one allowed email domain is required"},
      {"a domain without a dot", [](SSOConfig& c) { c.allowedDomains = {"Localhost"}; },
       "invalid request: \"localhost\" is not an email domain"},
      {"a label ending in -", [](SSOConfig& c) { c.allowedDomains = {"a-.example.com"}; },
       "invalid request: \"a-.example.com\" is not an email domain"},
      {"4 minutes", [](SSOConfig& c) { c.sessionTTL = "4m"; },
       "invalid request: session lifetime must be between 5m and 24h"},
      {"25 hours", [](SSOConfig& c) { c.sessionTTL = "25h"; },
       "invalid request: session lifetime must be between 5m and 24h"},
      {"provisioning without a role", [](SSOConfig& c) { c.autoProvision = true; },
       "invalid request: auto_provision needs default_role"},
      {"an unknown role", [](SSOConfig& c) { c.defaultRole = "nobody"; }, "not found: role nobody"},
      {"the admin role",
       [](SSOConfig& c) {
         c.autoProvision = true;
         c.defaultRole = "admin";
       },
       "invalid request: default_role admin can administer identities or roles, and such a role is never granted"
       " automatically"},
      {"a role that binds roles", [](SSOConfig& c) { c.defaultRole = "binder"; },
       "invalid request: default_role binder can administer identities or roles, and such a role is never granted"
       " automatically"},
      {"no secret yet", [](SSOConfig& c) { c.clientSecret.clear(); }, "invalid request: client_secret is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for every case, so that one case's edit does not carry over into the next.
    SSOConfig settings = config();
    c.change(settings);
    auto r = vault_->sso().SetSSO(admin_, settings);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }
  // A refused save must leave nothing behind that would switch single sign-on on.
  EXPECT_FALSE(vault_->sso().SSOEnabled());

  // Both ends of the range are allowed: 5m and 24h pass where 4m and 25h were refused above.
  // "soon" is not a duration at all, yet it is accepted, and the reader of the setting falls back
  // to its default.
  for (const std::string_view ttl : {"5m", "24h", "soon"}) {
    SSOConfig settings = config();
    settings.sessionTTL = ttl;
    ASSERT_TRUE(vault_->sso().SetSSO(admin_, settings)) << ttl;
  }
  // Text that does not parse and a negative duration both give 8 hours, while a good value such as
  // 90m is taken as it stands.
  EXPECT_EQ(sessionTTL(SSOConfig{.sessionTTL = "soon"}), Duration(8 * kHour));
  EXPECT_EQ(sessionTTL(SSOConfig{.sessionTTL = "-1h"}), Duration(8 * kHour));
  EXPECT_EQ(sessionTTL(SSOConfig{.sessionTTL = "90m"}), Duration(90 * kMinute));
  // The entry shows the normalised values: the issuer without its slash, the domain trimmed and in
  // lower case. No default role is set, so the text ends right after the equals sign.
  EXPECT_EQ(lastDetail(), "set issuer=https://login.example.com domains=example.com auto_provision=false default_role=");

  // A second setting without a secret keeps the stored one; it is never shown.
  SSOConfig again = config();
  again.clientSecret.clear();
  again.autoProvision = true;
  // This test creates no viewer role, so the save relies on one that a new vault already has.
  // Unlike admin and binder, it is accepted as a default.
  again.defaultRole = "viewer";
  ASSERT_TRUE(vault_->sso().SetSSO(admin_, again));
  auto shown = vault_->sso().GetSSO(admin_);
  ASSERT_TRUE(shown) << shown.error().message;
  EXPECT_EQ(shown->clientSecret, "");
  EXPECT_EQ(shown->issuer, "https://login.example.com");
  EXPECT_EQ(shown->publicURL, "https://vault.example.com");
  EXPECT_EQ(shown->allowedDomains, std::vector<std::string>{"example.com"});
  // The encoded form has to leave the key out altogether; an empty client_secret in the JSON would
  // fail here.
  EXPECT_EQ(json::encode(*shown).find("client_secret"), std::string::npos);
  {
    // loadSSO reads for the vault's own use and does give the secret. It is still the one from the
    // first save, although the second save passed an empty one.
    auto stored = vault_->sso().loadSSO(direct());
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->clientSecret, "s3cret");
  }
  // Sealed at rest: the secret is not in the stored bytes.
  auto raw = direct().queryRow("SELECT v FROM meta WHERE k='sso'");
  ASSERT_TRUE(raw && *raw);
  EXPECT_EQ((*raw)->text(0).find("s3cret"), std::string::npos);
  EXPECT_TRUE(vault_->sso().SSOEnabled());

  ASSERT_TRUE(vault_->sso().DisableSSO(admin_));
  EXPECT_FALSE(vault_->sso().SSOEnabled());
  auto none = vault_->sso().GetSSO(admin_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "not found: single sign-on is not configured");
  ASSERT_TRUE(vault_->sso().DisableSSO(admin_));  // again: no error
  auto start = vault_->sso().SSOStart("", "");
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().kind, ErrorKind::NotFound);
  // With single sign-on disabled the two entry points answer differently: the start says NotFound,
  // the callback Unauthenticated.
  auto callback = vault_->sso().SSOCallback("state", "code", "browser", "127.0.0.1");
  ASSERT_FALSE(callback);
  EXPECT_EQ(callback.error().kind, ErrorKind::Unauthenticated);
}

// Changing an identity's address ends its sessions, while setting the same address again resets
// just the link to the provider's account. Two sessions are opened first so that both outcomes can
// be told apart.
TEST_P(SSOVault, IdentityEmail) {
  ASSERT_TRUE(vault_->access().CreateIdentity(admin_, "pat", "user"));
  ASSERT_TRUE(vault_->access().CreateIdentity(admin_, "sam", "user"));
  // The control: this session belongs to another identity and must outlive the change to pat's
  // address.
  auto session = vault_->access().Login(boot_.clientID, boot_.clientSecret, "127.0.0.1");
  ASSERT_TRUE(session);
  auto cred = vault_->access().CreateCredential(admin_, "pat", {});
  ASSERT_TRUE(cred);
  auto patSession = vault_->access().Login(cred->clientID, cred->clientSecret, "127.0.0.1");
  ASSERT_TRUE(patSession);

  // The forms cover a missing domain, a missing local part, a display name around the address, a
  // doubled @, an empty label, a blank inside and a trailing dot.
  for (const std::string_view bad : {"pat", "pat@", "@example.com", "Pat <pat@example.com>", "pat@@example.com",
                                     "pat@example..com", "a b@example.com", "pat@example.com."}) {
    auto r = vault_->sso().SetIdentityEmail(admin_, "pat", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidRequest) << bad;
  }
  // The message quotes the input in lower case, so the address is normalised before it is checked.
  EXPECT_EQ(vault_->sso().SetIdentityEmail(admin_, "pat", "Pat <x>").error().message,
            "invalid request: \"pat <x>\" is not an email address");

  ASSERT_TRUE(vault_->sso().SetIdentityEmail(admin_, "pat", "  Pat.Smith+ci@Example.com "));
  EXPECT_EQ(lastDetail(), "email=pat.smith+ci@example.com (sign-in link reset, sessions ended)");
  EXPECT_FALSE(vault_->access().Authenticate(patSession->token, "127.0.0.1"));
  EXPECT_TRUE(vault_->access().Authenticate(session->token, "127.0.0.1"));

  // The same address again resets the link but keeps sessions.
  ASSERT_TRUE(direct().exec("UPDATE identities SET sso_subject='abc' WHERE name='pat'"));
  // The change of address ended the earlier session but not the credential, so pat can log in
  // again with the same ID and secret.
  patSession = vault_->access().Login(cred->clientID, cred->clientSecret, "127.0.0.1");
  ASSERT_TRUE(vault_->sso().SetIdentityEmail(admin_, "pat", "pat.smith+ci@example.com"));
  EXPECT_EQ(lastDetail(), "email=pat.smith+ci@example.com (sign-in link reset)");
  // The link 'abc' was written straight into the row above; a count of 1 shows that it was
  // emptied.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM identities WHERE name='pat' AND sso_subject=''"), 1);
  EXPECT_TRUE(vault_->access().Authenticate(patSession->token, "127.0.0.1"));

  // Uniqueness is judged on the normalised address, so different capitals do not make it a new
  // one.
  auto taken = vault_->sso().SetIdentityEmail(admin_, "sam", "PAT.smith+ci@example.com");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message, "already exists: another identity already has that email");
  auto missing = vault_->sso().SetIdentityEmail(admin_, "nobody", "x@example.com");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "not found: identity nobody");
  ASSERT_TRUE(vault_->sso().SetIdentityEmail(admin_, "pat", ""));  // clears it
  // Succeeds because clearing pat's address released it; the same assignment was refused a few
  // lines earlier.
  ASSERT_TRUE(vault_->sso().SetIdentityEmail(admin_, "sam", "pat.smith+ci@example.com"));
}

// Names are made from the part before the @, with a number added when the name is taken. The cases
// depend on their order: jane-doe-x exists already, so the first address gets -2, and the second,
// from another domain, gets -3 because the first has just been added.
TEST_P(SSOVault, ProvisionedNames) {
  ASSERT_TRUE(vault_->access().CreateIdentity(admin_, "jane-doe-x", "user"));
  struct Case {
    std::string email, name;
  };
  // No identity called sso is created here, yet that name is still not given out plain. "--__"
  // leaves no usable character and becomes "user", "Émile..Z" loses the accented letter and turns
  // two dots into one dash, and 60 letters are cut to 50.
  const Case cases[] = {
      {"jane.doe+x@example.com", "jane-doe-x-2"},
      {"jane.doe+x@example.org", "jane-doe-x-3"},
      {"sso@example.com", "sso-2"},
      {"--__@example.com", "user"},
      {"Émile..Z@example.com", "mile-z"},
      {std::string(60, 'a') + "@example.com", std::string(50, 'a')},
  };
  // All cases share one transaction, which lets later ones see the names made by earlier ones; the
  // rollback at the end discards them.
  auto tx = direct().begin();
  ASSERT_TRUE(tx);
  for (const Case& c : cases) {
    // The case that falls back to "user" is the one given a role, so the query below can look for
    // exactly one viewer binding.
    auto made = provisionUser(*tx, c.email, c.name == "user" ? "viewer" : "", "sso", fromUnixNanos(1));
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_EQ(made->second, c.name) << c.email;
  }
  auto bound = tx->queryRow("SELECT COUNT(*) FROM bindings b JOIN identities i ON i.id=b.identity_id"
                            " WHERE i.name='user' AND b.role='viewer' AND b.created_by='sso'");
  ASSERT_TRUE(bound && *bound);
  EXPECT_EQ((*bound)->integer(0), 1);
  ASSERT_TRUE(tx->rollback());
}

// A command-line sign-in has two single-use steps: SSOConfirmCLI trades a confirmation for a code
// in the redirect URL, and SSOExchange trades the code and its verifier for a session. The
// confirmations are inserted directly, so the test knows each token and chooses its lifetime.
TEST_P(SSOVault, ConfirmationsAndCodesWorkOnce) {
  ASSERT_TRUE(vault_->sso().SetSSO(admin_, config()));
  ASSERT_TRUE(vault_->access().CreateIdentity(admin_, "pat", "user"));
  // The challenge is the S256 form of "verifier", which is why the exchanges below must present
  // that word.
  const std::string browser = "browser-secret", challenge = s256("verifier");
  std::string patID;
  {
    auto row = direct().queryRow("SELECT id FROM identities WHERE name='pat'");
    ASSERT_TRUE(row && *row);
    patID = (*row)->text(0);
  }
  // The row holds hashes of the token and the browser secret, not the values themselves. Expiry is
  // lastTS() plus the lifetime, so a lifetime of 0 gives a confirmation that is already out of
  // time when used.
  auto pending = [&](std::string_view token, int64_t life) {
    const auto hash = crypto::HashToken(token);
    // The insert names no columns, so the values must stay in the table's order: token hash,
    // browser hash, identity, redirect, challenge, expiry.
    ASSERT_TRUE(direct().exec("INSERT INTO sso_confirms VALUES (?,?,?,?,?,?)",
                                  {ByteView(hash), browserHash(browser), patID, "http://127.0.0.1:5000/callback",
                                   challenge, lastTS() + life}));
  };
  // Posted from another browser: refused, and used up.
  pending("confirm-1", kMinute);
  auto other = vault_->sso().SSOConfirmCLI("confirm-1", "another-browser", "127.0.0.1");
  ASSERT_FALSE(other);
  EXPECT_EQ(lastDetail(), "the command-line sign-in was not confirmed in the browser that started it");
  // Now the browser is the right one, and the detail changes from a mismatch to an unknown token:
  // the failed attempt consumed the confirmation.
  ASSERT_FALSE(vault_->sso().SSOConfirmCLI("confirm-1", browser, "127.0.0.1"));
  EXPECT_EQ(lastDetail(), "unknown, reused or expired command-line sign-in confirmation");
  // Expired.
  pending("confirm-2", 0);
  ASSERT_FALSE(vault_->sso().SSOConfirmCLI("confirm-2", browser, "127.0.0.1"));
  EXPECT_EQ(lastDetail(), "unknown, reused or expired command-line sign-in confirmation");

  pending("confirm-3", kMinute);
  auto url = vault_->sso().SSOConfirmCLI("confirm-3", browser, "127.0.0.1");
  ASSERT_TRUE(url) << lastDetail();
  ASSERT_TRUE(url->starts_with("http://127.0.0.1:5000/callback?code=")) << *url;
  EXPECT_EQ(lastDetail(), "command-line sign-in confirmed in the browser port=5000");
  // The 5 is the length of "code=", so the rest of the URL is taken as the code.
  const std::string code = url->substr(url->find("code=") + 5);
  // After two minutes the code is gone.
  shiftClock(2 * kMinute + kSecond);
  EXPECT_FALSE(vault_->sso().SSOExchange(code, "verifier"));
  shiftClock(0);

  pending("confirm-4", kMinute);
  url = vault_->sso().SSOConfirmCLI("confirm-4", browser, "127.0.0.1");
  ASSERT_TRUE(url);
  const std::string code2 = url->substr(url->find("code=") + 5);
  auto session = vault_->sso().SSOExchange(code2, "verifier");
  ASSERT_TRUE(session);
  EXPECT_EQ(session->identity, "pat");
  EXPECT_TRUE(vault_->access().Authenticate(session->token, "127.0.0.1"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tokens WHERE credential_id='sso'"), 2);
  // Same code and same verifier as the exchange that just succeeded; the first use spent it.
  EXPECT_FALSE(vault_->sso().SSOExchange(code2, "verifier"));

  // A disabled identity's confirmation is refused.
  ASSERT_TRUE(vault_->access().SetIdentityDisabled(admin_, "pat", true));
  // Inserted after pat was disabled, so the refusal must come from a check made at confirmation,
  // not from disabling having removed waiting rows.
  pending("confirm-5", kMinute);
  ASSERT_FALSE(vault_->sso().SSOConfirmCLI("confirm-5", browser, "127.0.0.1"));
  EXPECT_EQ(lastDetail(), "identity is disabled");
}

// Browser sign-ins whose ID token comes from the issuer peer's token
// endpoint, so that each check of the callback meets the claims it judges.
class SSOCallbackChecks : public SSOVault {
 protected:
  // One issuer peer serves the whole suite. If the peers are not installed, issuer_ stays null and
  // skipWhy_ holds the reason, which SetUp turns into a skip.
  static void SetUpTestSuite() {
    if (!cv::test::peersInstalled(&skipWhy_)) return;
    issuer_ = new cv::test::IssuerPeer();
  }
  // Deleting a null pointer does nothing, so this also suits a suite that was skipped.
  static void TearDownTestSuite() {
    delete issuer_;
    issuer_ = nullptr;
  }
  void SetUp() override {
    if (issuer_ == nullptr) GTEST_SKIP() << skipWhy_;
    SSOVault::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so it has to be
    // asked about here before the vault is reopened.
    if (IsSkipped() || HasFatalFailure()) return;
    // The vault must accept the peer's certificate when it calls the token endpoint. The option is
    // set first and the vault reopened after, so that it runs with the peer's CA.
    options_.outboundCACert = issuer_->ca().caPem;
    reopen();
  }

  // The issuer is the peer's own address, which signIn also puts in the iss claim; the two must
  // agree for a sign-in to pass.
  SSOConfig settings(bool provision = false, std::string role = "") const {
    return SSOConfig{.issuer = issuer_->url(),
                     .clientID = "cindervale",
                     .clientSecret = "s3cret",
                     .publicURL = "https://vault.example.com",
                     .allowedDomains = {"example.com"},
                     .autoProvision = provision,
                     .defaultRole = std::move(role)};
  }

  // A browser sign-in whose ID token carries `claims` over those of a
  // fresh, verified token for the address.
  Result<SSOResult> signIn(std::string_view email, const boost::json::object& claims = {}) {
    // The start gives a pair: the URL for the provider, which carries state and nonce, and the
    // browser's secret. The callback below needs the state and secret of this same start.
    auto started = vault_->sso().SSOStart("", "");
    if (!started) return fail(started.error());
    // Takes the value as it stands in the URL, without percent-decoding, and gives "" if the
    // parameter is missing.
    auto param = [&](const std::string& name) {
      std::smatch m;
      return std::regex_search(started->first, m, std::regex("[?&]" + name + "=([^&]+)")) ? m[1].str() : "";
    };
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    boost::json::object token{{"iss", issuer_->url()}, {"aud", "cindervale"},    {"sub", "account-1"},
                              {"exp", now + 300},      {"nonce", param("nonce")}, {"email", email},
                              {"email_verified", true}};
    // Applied last, so a test's claim replaces the default of the same name; {"sub",
    // "account-new"}, for example, takes the place of account-1.
    for (const auto& [k, v] : claims) token[k] = v;
    // The peer must have the token before the callback runs, because the callback fetches it from
    // there. The code passed is arbitrary.
    issuer_->idToken(token);
    return vault_->sso().SSOCallback(param("state"), "any-code", started->second, "192.0.2.7");
  }

  static inline cv::test::IssuerPeer* issuer_ = nullptr;
  static inline std::string skipWhy_;
};
CV_VAULT_STORES(SSOCallbackChecks);

TEST_P(SSOCallbackChecks, OnlyTheJSONTrueVerifiesAnAddress) {
  ASSERT_TRUE(vault_->sso().SetSSO(admin_, settings()));
  ASSERT_TRUE(vault_->access().CreateIdentity(admin_, "pat", "user"));
  ASSERT_TRUE(vault_->sso().SetIdentityEmail(admin_, "pat", "pat@example.com"));
  // The string "true" and the number 1 are what a loose conversion would let through. The accepted
  // case stands last, so no sign-in has succeeded yet when the others are judged.
  const std::pair<boost::json::value, bool> cases[] = {
      {"true", false}, {1, false}, {false, false}, {nullptr, false}, {true, true},
  };
  for (const auto& [verified, passes] : cases) {
    SCOPED_TRACE(boost::json::serialize(verified));
    auto r = signIn("pat@example.com", {{"email_verified", verified}});
    EXPECT_EQ(r.has_value(), passes) << lastDetail();
    if (!passes) {
      EXPECT_EQ(lastDetail(), "email pat@example.com is not verified by the provider");
    }
  }
}

TEST_P(SSOCallbackChecks, AnAddressInAnotherSpellingFindsItsIdentity) {
  ASSERT_TRUE(vault_->sso().SetSSO(admin_, settings()));
  ASSERT_TRUE(vault_->access().CreateIdentity(admin_, "pat", "user"));
  ASSERT_TRUE(vault_->sso().SetIdentityEmail(admin_, "pat", "Üx1@example.com"));
  // The second spelling is a plain U followed by a combining diaeresis, with capitals throughout.
  // It must be composed and lower-cased to match the address stored from "Üx1", and the audit
  // entry shows that single form for both.
  for (const std::string_view spelling : {"üx1@example.com", "U\u0308X1@EXAMPLE.COM"}) {
    SCOPED_TRACE(std::string(spelling));
    auto r = signIn(spelling);
    ASSERT_TRUE(r) << lastDetail();
    ASSERT_TRUE(r->session);
    EXPECT_EQ(r->session->identity, "pat");
    EXPECT_EQ(lastDetail(), "email=üx1@example.com provisioned=false cli=false");
  }
}

// The check made when settings are saved is not enough, because a role can be changed afterwards;
// the role's rules have to be judged again when an identity is provisioned.
TEST_P(SSOCallbackChecks, ADefaultRoleThatGainedAdministrationIsNotGiven) {
  ASSERT_TRUE(vault_->access().PutRole(admin_, "starter", {Rule{{"project:read"}, {"*"}}}));
  ASSERT_TRUE(vault_->sso().SetSSO(admin_, settings(true, "starter")));
  auto first = signIn("new@example.com", {{"sub", "account-new"}});
  ASSERT_TRUE(first) << lastDetail();
  EXPECT_EQ(first->session->identity, "new");

  // Replaces the starter role's rules while the saved settings still name it as the default.
  ASSERT_TRUE(vault_->access().PutRole(admin_, "starter", {Rule{{"identity:*"}}}));
  ASSERT_FALSE(signIn("later@example.com", {{"sub", "account-later"}}));
  EXPECT_EQ(lastDetail(),
            "cannot provision later@example.com: invalid request: default_role starter can administer identities or"
            " roles, and such a role is never granted automatically");
  // The refusal must not leave an identity without its role behind.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM identities WHERE email='later@example.com'"), 0);
  // Whoever exists already still signs in.
  EXPECT_TRUE(signIn("new@example.com", {{"sub", "account-new"}})) << lastDetail();
}

TEST(SSODerived, RedirectsAndBrowsers) {
  const std::pair<std::string_view, bool> redirects[] = {
      {"http://127.0.0.1:1024/callback", true},   {"http://127.0.0.1:65535/callback", true},
      {"http://localhost:5000/callback", false},  {"http://127.0.0.1:80/callback", false},
      {"http://127.0.0.1:1023/callback", false},  {"http://127.0.0.1:65536/callback", false},
      {"http://127.0.0.1:5000/other", false},     {"http://127.0.0.1:5000/callback?x=1", false},
      {"http://127.0.0.1:5000/callback#f", false}, {"https://127.0.0.1:5000/callback", false},
      {"http://u@127.0.0.1:5000/callback", false}, {"http://127.0.0.1:05000/callback", false},
      {"http://127.0.0.1:5000", false},           {"http://127.0.0.1:/callback", false},
  };
  for (const auto& [url, ok] : redirects) EXPECT_EQ(validCLIRedirect(url), ok) << url;
  EXPECT_TRUE(sameBrowser("secret", browserHash("secret")));
  EXPECT_FALSE(sameBrowser("secret", browserHash("other")));
  // An empty secret is refused even against its own hash; otherwise a request without a browser
  // secret could match a row made without one.
  EXPECT_FALSE(sameBrowser("", browserHash("")));
  EXPECT_FALSE(sameBrowser("secret", ""));
  EXPECT_EQ(browserHash("x").size(), 64u);
  // RFC 7636 appendix B.
  EXPECT_EQ(s256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  EXPECT_NE(ssoSubject("https://a", "bc"), ssoSubject("https://ab", "c"));
}

}  // namespace
}  // namespace cv::vault::test
