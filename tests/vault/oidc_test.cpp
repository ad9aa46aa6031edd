// Workload trusts and the OIDC token login, against the issuer peer
// (tests/peers/issuer.mjs): discovery and a JWK Set on loopback HTTPS with a
// test CA, and ID tokens minted by jose with RS256, ES256 and EdDSA keys,
// shaped like a CI job's.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "crypto/crypto.h"
#include "db/database.h"
#include "peers/peers.h"
#include "vault/fixture.h"
#include "vault/identity/claims.h"
#include "vault/identity/issuers.h"
#include "vault/identity/trusts.h"
#include "support/time.h"

namespace cv::vault::test {
namespace {

namespace bj = boost::json;
using ::cv::test::kSecond;
using ::cv::test::kMinute;
using ::cv::test::kHour;
// addTrust registers this audience and jobClaims puts it in "aud", so a login matches on audience
// unless a test replaces the claim.
constexpr std::string_view kAudience = "https://vault.example";

// Reads the real clock, which shiftClock does not move. Tests that shift the vault's clock
// therefore add the same offset to "iat" and "exp" by hand, for example +61 after a shift of 61
// seconds.
int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// One audit row as text. lastEntry fills it by position, so the fields must keep the order of the
// columns in its SELECT.
struct Logged {
  std::string actor, action, resource, outcome, detail;
};

// One issuer peer serves the whole suite, so its mode, keys and request counters carry over from
// test to test. SetUp puts only the mode back; a test that counts requests calls stats(true)
// first, and one that needs a key id asks for the current generation.
class OIDC : public VaultTest {
 protected:
  // The outcome of the start is kept in peers_, and issuer_ stays null if constructing the peer
  // throws. SetUp therefore has to consult peers_ before it touches issuer_.
  static void SetUpTestSuite() {
    peers_ = cv::test::startPeers([] { issuer_ = new cv::test::IssuerPeer(); });
  }
  static void TearDownTestSuite() {
    // Deleting a null pointer does nothing, so this also works when the peer did not start.
    delete issuer_;
    issuer_ = nullptr;
  }

  void SetUp() override {
    // Has to come first: the lines below dereference issuer_.
    CV_NEED_PEERS(peers_);
    VaultTest::SetUp();
    // A skip or fatal failure inside VaultTest::SetUp returns only from that function. Without
    // this check the rest would go on with a vault that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    // The CA becomes known only after the base class has set up its vault, so the vault is
    // reopened to pick the option up.
    options_.outboundCACert = issuer_->ca().caPem;
    reopen();
    // A test that stopped at a failed ASSERT may have left the shared issuer in another mode, such
    // as "down".
    issuer_->mode("ok");
    // "ci" is the default identity of addTrust and expectRefused. It gets no role binding here,
    // and the logins succeed without one.
    ASSERT_TRUE(vault_->access().CreateIdentity(admin_, "ci", "machine"));
  }

  // For tests that change options_ halfway. The reopened vault also starts without cached issuer
  // keys, which SlowIssuerIsWaitedForBrieflyAndByFew relies on to see one discovery request per
  // case.
  void reopenVault() {
    options_.outboundCACert = issuer_->ca().caPem;
    reopen();
  }

  cv::test::IssuerPeer& peer() { return *issuer_; }

  // The claims of a CI job on the main branch, valid for five minutes.
  bj::object jobClaims() {
    // Read once, so that "exp" is exactly 300 seconds after "iat". Each call also draws a new
    // "jti", so tokens from two calls are not replays of each other; a replay test must reuse the
    // token or the claims object.
    const int64_t now = unixNow();
    return bj::object{{"iss", peer().url()},
                      {"sub", "repo:org/app:ref:refs/heads/main"},
                      {"aud", kAudience},
                      {"repository", "org/app"},
                      {"ref", "refs/heads/main"},
                      {"iat", now},
                      {"exp", now + 300},
                      {"jti", newID("jti")}};
  }

  // The algorithm name goes to the peer as given, so a test can also ask for "HS256" or "none". To
  // choose the "kid" as well, tests call peer().mint directly.
  std::string mint(const bj::object& claims, std::string_view alg = "RS256") {
    return peer().mint({{"alg", alg}, {"claims", claims}});
  }

  // A ttl of 0 selects the default lifetime, which ListTrusts shows as 15m0s. A failure is
  // recorded with EXPECT and yields an empty Trust, because ASSERT cannot be used in a function
  // that returns a value.
  Trust addTrust(std::map<std::string, std::string> claims = {{"repository", "org/app"}},
                 std::string_view identity = "ci", int64_t ttl = 0) {
    auto t = vault_->trusts().AddTrust(admin_, identity, peer().url(), kAudience, claims, Duration(ttl));
    EXPECT_TRUE(t) << t.error().message;
    return t ? *t : Trust{};
  }

  // Returns the row with the highest seq, so it must be called before the test does anything else
  // that is audited. With no row it records a failure and returns empty fields.
  Logged lastEntry() {
    auto row =
        direct().queryRow("SELECT actor, action, resource, outcome, detail FROM audit ORDER BY seq DESC LIMIT 1");
    EXPECT_TRUE(row && *row);
    if (!row || !*row) return {};
    return {(*row)->text(0), (*row)->text(1), (*row)->text(2), (*row)->text(3), (*row)->text(4)};
  }

  // Gives -1 when the query fails or finds no row, so that a broken query cannot pass for a count
  // of 0.
  int64_t scalar(std::string_view sql) {
    auto row = direct().queryRow(sql);
    return row && *row ? (*row)->integer(0) : -1;
  }

  // The login is refused as "unauthenticated" and audited with `detail`.
  void expectRefused(std::string_view token, std::string_view detail, std::string_view identity = "ci") {
    auto s = vault_->trusts().LoginOIDC(identity, token, "192.0.2.7");
    // A fatal failure here leaves only this helper; the calling test goes on with its next line.
    ASSERT_FALSE(s) << "logged in; wanted " << detail;
    EXPECT_EQ(s.error().kind, ErrorKind::Unauthenticated);
    // The caller gets the same message whatever the reason was. Only the audit detail tells the
    // reasons apart, which is why the tests compare that.
    EXPECT_EQ(s.error().message, "unauthenticated");
    const Logged e = lastEntry();
    EXPECT_EQ(e.action, "auth:oidc");
    EXPECT_EQ(e.outcome, "denied");
    EXPECT_EQ(e.detail, detail);
  }

  static inline cv::test::IssuerPeer* issuer_ = nullptr;
  static inline cv::test::PeerState peers_;
};
CV_VAULT_STORES(OIDC);

TEST_P(OIDC, AddTrustChecksItsSettings) {
  // A {} written in a row gives an empty value, not the member's default. The first five rows thus
  // have an empty audience too and still expect the issuer message, which pins the order: the
  // issuer is checked before the audience.
  struct Case {
    std::string_view name;
    std::string issuer;
    std::string audience = std::string(kAudience);
    std::map<std::string, std::string> claims = {{"repository", "org/app"}};
    int64_t ttl = 0;
    std::string_view error;
  };
  const std::string https = "https://token.actions.example.com";
  const Case cases[] = {
      {"plain http", "http://token.actions.example.com", {}, {}, 0, "invalid request: issuer must be an https URL"},
      {"no host", "https://", {}, {}, 0, "invalid request: issuer must be an https URL"},
      {"a query", https + "?x=1", {}, {}, 0, "invalid request: issuer must be an https URL"},
      {"a fragment", https + "#top", {}, {}, 0, "invalid request: issuer must be an https URL"},
      {"not a URL", "token.actions.example.com", {}, {}, 0, "invalid request: issuer must be an https URL"},
      {"no audience", https, "", {}, 0, "invalid request: audience is required"},
      {"no claims", https, std::string(kAudience), {}, 0,
       "invalid request: at least one claim pattern is required, for example sub or repository"},
      {"a bare star", https, std::string(kAudience), {{"sub", "*"}}, 0,
       "invalid request: claim \"sub\" needs a pattern more specific than *"},
      {"stars and slashes", https, std::string(kAudience), {{"repository", "*/*"}}, 0,
       "invalid request: claim \"repository\" needs a pattern more specific than *"},
      {"an empty claim name", https, std::string(kAudience), {{"", "org/app"}}, 0,
       "invalid request: claim \"\" needs a pattern more specific than *"},
      {"59 seconds", https, std::string(kAudience), {{"repository", "org/app"}}, 59 * kSecond,
       "invalid request: token lifetime for federated login must be between 1m and 1h"},
      {"an hour and a second", https, std::string(kAudience), {{"repository", "org/app"}}, kHour + kSecond,
       "invalid request: token lifetime for federated login must be between 1m and 1h"},
  };
  // SetUp has already produced audit rows, so the test compares the count before and after instead
  // of expecting zero.
  const int64_t before = scalar("SELECT COUNT(*) FROM audit");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows that leave the claims empty get a valid pattern here, so that missing claims are not
    // what is refused. Only the row named "no claims" passes the empty map on.
    auto t = vault_->trusts().AddTrust(admin_, "ci", c.issuer, c.audience,
                                       c.claims.empty() && c.name != "no claims"
                                           ? std::map<std::string, std::string>{{"repository", "org/app"}}
                                           : c.claims,
                                       Duration(c.ttl));
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().kind, ErrorKind::InvalidRequest);
    EXPECT_EQ(t.error().message, c.error);
  }
  // Refused settings are not audited.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit"), before);

  // Accepted: a trailing "/" goes, a repository prefix with a star is fine,
  // non-ASCII letters count, the bounds are inclusive.
  auto a = vault_->trusts().AddTrust(admin_, "ci", https + "//", "aud", {{"repository", "org/*"}}, Duration(kMinute));
  ASSERT_TRUE(a) << a.error().message;
  // Both trailing slashes are gone from the stored issuer. LoginWithEachAlgorithm depends on this
  // form when a token's "iss" ends in "/".
  EXPECT_EQ(a->issuer, https);
  EXPECT_EQ(a->tokenTTL, "1m0s");
  EXPECT_EQ(lastEntry().detail, "add issuer=" + https + " audience=aud claims={\"repository\":\"org/*\"}");
  EXPECT_EQ(lastEntry().resource, "identity/ci/trust/" + a->id);
  // One hour is the upper bound, as one minute was the lower. In "é*" a single non-ASCII letter
  // makes the pattern specific enough.
  ASSERT_TRUE(vault_->trusts().AddTrust(admin_, "ci", https, "aud", {{"team", "é*"}}, Duration(kHour)));
  // 0 lies below the one-minute minimum but passes, because it stands for the default lifetime.
  ASSERT_TRUE(vault_->trusts().AddTrust(admin_, "ci", https, "aud", {{"sub", "repo:org/app:*"}, {"ref", "refs/heads/main"}}, Duration(0)));

  // Valid settings for an unknown identity get further than the refused settings above: this
  // failure does leave an audit entry, with outcome "error".
  auto missing = vault_->trusts().AddTrust(admin_, "nobody", https, "aud", {{"sub", "x"}}, Duration(0));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "not found: identity nobody");
  EXPECT_EQ(lastEntry().outcome, "error");

  // Created after ci's trusts, yet expected first in the list: the order goes by identity name
  // before age.
  ASSERT_TRUE(vault_->access().CreateIdentity(admin_, "alpha", "machine"));
  ASSERT_TRUE(vault_->trusts().AddTrust(admin_, "alpha", https, "aud", {{"sub", "x"}}, Duration(0)));
  auto list = vault_->trusts().ListTrusts(admin_);
  ASSERT_TRUE(list) << list.error().message;
  // Three trusts of ci and one of alpha. Neither the refused settings nor the attempt for "nobody"
  // left a trust behind.
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ((*list)[0].identity, "alpha");
  EXPECT_EQ((*list)[1].id, a->id);  // then ci's, oldest first
  EXPECT_EQ((*list)[2].tokenTTL, "1h0m0s");
  EXPECT_EQ((*list)[3].tokenTTL, "15m0s");
  EXPECT_EQ((*list)[3].claims.at("ref"), "refs/heads/main");

  auto gone = vault_->trusts().RemoveTrust(admin_, "trust_000000000000000000000000");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "not found: trust trust_000000000000000000000000");
  // Full rights on secrets do not include listing trusts.
  auto denied = vault_->trusts().ListTrusts(actorWith({Rule{{"secrets:*"}, {"*"}, {"*"}, {"*"}}}));
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().kind, ErrorKind::PermissionDenied);
}

TEST_P(OIDC, LoginWithEachAlgorithm) {
  const Trust trust = addTrust({{"repository", "org/app"}, {"ref", "refs/heads/*"}}, "ci", 10 * kMinute);
  for (const std::string_view alg : {"RS256", "ES256", "EdDSA"}) {
    SCOPED_TRACE(alg);
    // Fresh claims for each algorithm mean a new "jti" each time. The three logins are thus three
    // different tokens and leave three rows in oidc_seen at the end.
    bj::object claims = jobClaims();
    // "aud" as a list, and "iss" with a trailing "/", for one of them.
    if (alg == "ES256") {
      // One matching entry in the list is enough, and it need not be the first.
      claims["aud"] = bj::array{"other", kAudience};
      claims["iss"] = peer().url() + "/";
    }
    const int64_t before = lastTS();
    auto s = vault_->trusts().LoginOIDC("ci", mint(claims, alg), "192.0.2.7");
    ASSERT_TRUE(s) << lastEntry().detail;
    EXPECT_TRUE(s->token.starts_with("cvt_"));
    EXPECT_EQ(s->identity, "ci");
    // The session must end 10 minutes after the login, as the trust says, not after the token's
    // own five minutes. The timestamps read before and after the login bracket that moment, with a
    // second of slack at the lower end.
    EXPECT_GT(s->expiresAt, before + 10 * kMinute - kSecond);
    EXPECT_LE(s->expiresAt, lastTS() + 10 * kMinute);
    const Logged e = lastEntry();
    EXPECT_EQ(e.actor, "ci");
    EXPECT_EQ(e.resource, "identity/ci");
    EXPECT_EQ(e.outcome, "ok");
    EXPECT_EQ(e.detail, "trust=" + trust.id + " sub=\"repo:org/app:ref:refs/heads/main\"");
    // The session is an ordinary token, not limited by address.
    auto actor = vault_->access().Authenticate(s->token, "203.0.113.9");
    ASSERT_TRUE(actor) << actor.error().message;
    EXPECT_EQ(actor->name, "ci");
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM oidc_seen"), 3);
}

TEST_P(OIDC, Refusals) {
  addTrust({{"repository", "org/app"}, {"ref", "refs/heads/main"}});
  // Fixed here, while the tokens are minted later, as the loop reaches them. An "exp" of now - 61
  // only gets older meanwhile, but "nbf" and "iat" of now + 120 draw closer to the leeway, which
  // leaves the loop about a minute.
  const int64_t now = unixNow();
  struct Case {
    std::string_view name;
    // A function rather than a finished token, so that each token is minted just before its check,
    // with current times and its own "jti".
    std::function<std::string()> token;
    std::string_view detail;
  };
  // Builds a token function that takes valid job claims, applies one change and signs the result.
  // It captures by value because the parameters are gone when the function is called; the
  // algorithm is a view of a string literal, which outlives it.
  auto with = [this](std::function<void(bj::object&)> change, std::string_view alg = "RS256") {
    return [this, change, alg] {
      bj::object c = jobClaims();
      change(c);
      return mint(c, alg);
    };
  };
  const Case cases[] = {
      {"HS256", with([](bj::object&) {}, "HS256"), "token is not a JWT signed with an accepted algorithm"},
      {"alg none", with([](bj::object&) {}, "none"), "token is not a JWT signed with an accepted algorithm"},
      {"not a JWT", [] { return std::string("not.a-jwt"); }, "token is not a JWT signed with an accepted algorithm"},
      {"JSON serialisation", [] { return std::string(R"({"payload":"e30","signatures":[]})"); },
       "token is not a JWT signed with an accepted algorithm"},
      {"no issuer", with([](bj::object& c) { c.erase("iss"); }), "token has no issuer"},
      {"another issuer", with([](bj::object& c) { c["iss"] = "https://issuer.example"; }),
       "no trust for this identity and issuer"},
      {"wrong audience", with([](bj::object& c) { c["aud"] = "https://elsewhere.example"; }),
       "token claims match no trust"},
      {"audience list without it", with([](bj::object& c) { c["aud"] = bj::array{"a", 7}; }),
       "token claims match no trust"},
      {"another branch", with([](bj::object& c) { c["ref"] = "refs/heads/feature"; }), "token claims match no trust"},
      {"a claim missing", with([](bj::object& c) { c.erase("repository"); }), "token claims match no trust"},
      {"expired 61 seconds ago", with([now](bj::object& c) { c["exp"] = now - 61; }),
       "token is expired or has no expiry"},
      {"no expiry", with([](bj::object& c) { c.erase("exp"); }), "token is expired or has no expiry"},
      {"expiry as a text", with([now](bj::object& c) { c["exp"] = std::to_string(now + 300); }),
       "token is expired or has no expiry"},
      {"not valid yet", with([now](bj::object& c) { c["nbf"] = now + 120; }), "token is not valid yet"},
      {"issued in the future", with([now](bj::object& c) { c["iat"] = now + 120; }), "token is issued in the future"},
      {"not-before as a text", with([now](bj::object& c) { c["nbf"] = std::to_string(now + 120); }),
       "token's nbf claim is not a number"},
      {"not-before as null", with([](bj::object& c) { c["nbf"] = nullptr; }), "token's nbf claim is not a number"},
      {"issued-at as a text", with([now](bj::object& c) { c["iat"] = std::to_string(now); }),
       "token's iat claim is not a number"},
      {"25 hours", with([now](bj::object& c) { c["exp"] = now + 25 * 3600; }), "token lifetime is implausibly long"},
      {"a kid the set lacks",
       [this] { return peer().mint({{"alg", "RS256"}, {"claims", jobClaims()}, {"kid", "retired-key"}}); },
       "signature does not verify against the issuer's keys"},
      {"no kid", [this] { return peer().mint({{"alg", "EdDSA"}, {"claims", jobClaims()}, {"kid", nullptr}}); },
       "signature does not verify against the issuer's keys"},
      {"an RS256 token naming the EC key",
       [this] {
         // The key id contains the issuer's current generation, and other tests rotate the shared
         // issuer's keys, so the number is asked for. A wrong one would go unnoticed: an id the
         // set lacks is refused with the same detail.
         const std::string kid = "es256-" + std::to_string(peer().stats().at("generation").as_int64());
         return peer().mint({{"alg", "RS256"}, {"claims", jobClaims()}, {"kid", kid}});
       },
       "signature does not verify against the issuer's keys"},
      {"a changed payload",
       [&] {
         // Keeps header and signature and swaps the part between the two dots. The new payload
         // still has the repository and ref that the trust wants, so it gets past the claim checks
         // and fails on the signature.
         const std::string t = mint(jobClaims());
         bj::object c = jobClaims();
         c["sub"] = "repo:evil/app";
         const auto dot = t.find('.'), dot2 = t.find('.', dot + 1);
         return t.substr(0, dot + 1) + jose::base64urlEncode(bj::serialize(c)) + t.substr(dot2);
       },
       "signature does not verify against the issuer's keys"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row spoils one thing in an otherwise acceptable token, so the audited detail shows
    // which check refused it.
    expectRefused(c.token(), c.detail);
  }
  // Sessions from a federated login carry the trust's id as their credential_id, so 0 means that
  // none of the refusals created a session.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tokens WHERE credential_id LIKE 'trust_%'"), 0);
  // A refused token does not use up its jti.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM oidc_seen"), 0);

  // Inside the leeway: expired 50 seconds ago still passes (with room for
  // the seconds a loaded machine takes between minting and checking).
  bj::object late = jobClaims();
  // This puts "exp" 50 seconds before the token's own "iat", and the login is still expected to
  // pass.
  late["exp"] = unixNow() - 50;
  EXPECT_TRUE(vault_->trusts().LoginOIDC("ci", mint(late), "192.0.2.7")) << lastEntry().detail;
}

TEST_P(OIDC, IdentitiesThatCannotSignIn) {
  addTrust();
  // The same token serves the whole test. Refusals do not use up its "jti", which is why the last
  // login can still succeed with it.
  const std::string token = mint(jobClaims());
  // An identity that does not exist is audited with the same detail as one that has no trust.
  expectRefused(token, "no trust for this identity and issuer", "nobody");
  // An identity name that could not exist is logged under a fixed name.
  expectRefused(token, "no trust for this identity and issuer", "CI Bot");
  EXPECT_EQ(lastEntry().actor, "invalid-identity");
  EXPECT_EQ(lastEntry().resource, "identity/invalid-identity");

  // A disabled identity is refused before any key fetch.
  peer().stats(true);
  ASSERT_TRUE(vault_->access().SetIdentityDisabled(admin_, "ci", true));
  expectRefused(token, "no trust for this identity and issuer");
  // The counters were reset just before the identity was disabled, so 0 covers exactly this
  // refusal.
  EXPECT_EQ(peer().stats().at("discovery").as_int64(), 0);
  ASSERT_TRUE(vault_->access().SetIdentityDisabled(admin_, "ci", false));
  EXPECT_TRUE(vault_->trusts().LoginOIDC("ci", token, "192.0.2.7"));
}

TEST_P(OIDC, ReplayIsRefused) {
  addTrust();
  ASSERT_TRUE(vault_->access().CreateIdentity(admin_, "other", "machine"));
  // "other" needs a trust of its own. Without one the token would be refused for the missing trust
  // and the replay check would not be reached.
  addTrust({{"repository", "org/app"}}, "other");
  const std::string token = mint(jobClaims());
  ASSERT_TRUE(vault_->trusts().LoginOIDC("ci", token, "192.0.2.7"));
  expectRefused(token, "token was already used");
  // Also in the name of another identity that trusts the same issuer.
  expectRefused(token, "token was already used", "other");

  // Without "jti" the claims themselves identify the token.
  bj::object claims = jobClaims();
  claims.erase("jti");
  // The claims object is kept so that it can be signed again below with another key. That second
  // token differs in header and signature, so the replay check cannot rest on the token's text.
  const std::string plain = mint(claims, "ES256");
  ASSERT_TRUE(vault_->trusts().LoginOIDC("ci", plain, "192.0.2.7")) << lastEntry().detail;
  expectRefused(plain, "token was already used");
  // The same claims signed again (a new signature) are still the same token.
  expectRefused(mint(claims, "EdDSA"), "token was already used");
  // Replay rows outlive the token's expiry only by the leeway.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM oidc_seen"), 2);
  // Both tokens expire after 5 minutes, so with about a minute of leeway their rows are obsolete
  // at 10. The next login clears them, and the single row counted at the end is its own.
  shiftClock(10 * kMinute);
  bj::object later = jobClaims();
  // The vault's clock is now 600 seconds ahead of unixNow(), so the claims are dated to match:
  // issued at +600 and valid for 300 seconds more.
  later["iat"] = unixNow() + 600;
  later["exp"] = unixNow() + 900;
  ASSERT_TRUE(vault_->trusts().LoginOIDC("ci", mint(later), "192.0.2.7")) << lastEntry().detail;
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM oidc_seen"), 1);
}

TEST_P(OIDC, TrustChoiceAndClaimText) {
  // Both match; the older is used and named.
  const Trust older = addTrust({{"repository", "org/*"}});
  addTrust({{"repository", "org/app"}});
  ASSERT_TRUE(vault_->trusts().LoginOIDC("ci", mint(jobClaims()), "192.0.2.7"));
  EXPECT_TRUE(lastEntry().detail.starts_with("trust=" + older.id + " ")) << lastEntry().detail;

  // Numbers and booleans are matched by their text.
  ASSERT_TRUE(vault_->access().CreateIdentity(admin_, "numbers", "machine"));
  // The number 1000000 has the text "1e+06" (see TextsOfClaimValues), so a pattern written in
  // plain digits does not match it.
  const Trust digits = addTrust({{"run_id", "1000000"}}, "numbers");
  bj::object c = jobClaims();
  c["run_id"] = 1000000;
  expectRefused(mint(c), "token claims match no trust", "numbers");
  // Leaves the next trust as the only one for this identity, so the login below can succeed only
  // through its patterns.
  ASSERT_TRUE(vault_->trusts().RemoveTrust(admin_, digits.id));
  addTrust({{"run_id", "1e+06"}, {"protected", "true"}}, "numbers");
  c = jobClaims();
  c["run_id"] = 1000000;
  c["protected"] = true;
  EXPECT_TRUE(vault_->trusts().LoginOIDC("numbers", mint(c), "192.0.2.7")) << lastEntry().detail;

  // A long subject is cut on a character boundary in the audit detail.
  c = jobClaims();
  // In UTF-8 "é" takes two bytes, here the 128th and 129th. A cut after 128 bytes would leave half
  // a letter, so the logged text has to stop after the 127 letters before it.
  c["sub"] = std::string(127, 'a') + "é" + "tail";
  ASSERT_TRUE(vault_->trusts().LoginOIDC("ci", mint(c), "192.0.2.7"));
  EXPECT_TRUE(lastEntry().detail.ends_with(" sub=\"" + std::string(127, 'a') + "\"")) << lastEntry().detail;
}

TEST_P(OIDC, RemovingATrustEndsItsSessions) {
  const Trust trust = addTrust();
  auto s = vault_->trusts().LoginOIDC("ci", mint(jobClaims()), "192.0.2.7");
  ASSERT_TRUE(s);
  // Shows that the session works first, so that the refusal after RemoveTrust can be put down to
  // the removal.
  ASSERT_TRUE(vault_->access().Authenticate(s->token, "127.0.0.1"));
  ASSERT_TRUE(vault_->trusts().RemoveTrust(admin_, trust.id));
  // Removal is logged under the trust alone, whereas adding one is logged under identity/ci/trust/
  // and its id.
  EXPECT_EQ(lastEntry().resource, "trust/" + trust.id);
  EXPECT_FALSE(vault_->access().Authenticate(s->token, "127.0.0.1"));
  expectRefused(mint(jobClaims()), "no trust for this identity and issuer");
}

TEST_P(OIDC, IssuerCacheFetchesOncePerMinuteAtMost) {
  addTrust();
  peer().stats(true);
  ASSERT_TRUE(vault_->trusts().LoginOIDC("ci", mint(jobClaims()), "192.0.2.7"));
  // A different algorithm, but the same key set: the second login is served from the cache, so
  // both counters stay at 1.
  ASSERT_TRUE(vault_->trusts().LoginOIDC("ci", mint(jobClaims(), "EdDSA"), "192.0.2.7"));
  EXPECT_EQ(peer().stats().at("discovery").as_int64(), 1);
  EXPECT_EQ(peer().stats().at("jwks").as_int64(), 1);

  // Rotated keys: within the minute an unknown kid is refused without a request...
  peer().rotate();
  // Signed with a key that the cached set does not have yet.
  const std::string rotated = mint(jobClaims());
  expectRefused(rotated, "signature does not verify against the issuer's keys");
  EXPECT_EQ(peer().stats().at("discovery").as_int64(), 1);
  // ...after it, the first such login refetches and passes.
  shiftClock(61 * kSecond);
  bj::object c = jobClaims();
  // Moves the claims along with the vault's clock: issued at +61 and expiring 300 seconds later,
  // at +361.
  c["iat"] = unixNow() + 61;
  c["exp"] = unixNow() + 361;
  ASSERT_TRUE(vault_->trusts().LoginOIDC("ci", mint(c), "192.0.2.7")) << lastEntry().detail;
  EXPECT_EQ(peer().stats().at("discovery").as_int64(), 2);
  EXPECT_EQ(peer().stats().at("jwks").as_int64(), 2);

  // A key id the issuer never published: one refetch once the document is a
  // minute old, then refusal, and no further request within the minute.
  shiftClock(122 * kSecond);
  // Dates the claims to the shifted clock, so that the unknown key id is the only ground for
  // refusal. The other claims would pass.
  auto retired = [&] {
    bj::object late = jobClaims();
    late["iat"] = unixNow() + 122;
    late["exp"] = unixNow() + 422;
    return peer().mint({{"alg", "RS256"}, {"claims", late}, {"kid", "retired-key"}});
  };
  expectRefused(retired(), "signature does not verify against the issuer's keys");
  EXPECT_EQ(peer().stats().at("discovery").as_int64(), 3);
  expectRefused(retired(), "signature does not verify against the issuer's keys");
  EXPECT_EQ(peer().stats().at("discovery").as_int64(), 3);
}

TEST_P(OIDC, UnreachableIssuerIsLeftAloneForAMinute) {
  addTrust();
  peer().stats(true);
  peer().mode("down");
  // Minting still works in this mode; it is the discovery request that fails.
  const std::string token = mint(jobClaims());
  expectRefused(token, "could not fetch the issuer's keys");
  expectRefused(mint(jobClaims()), "could not fetch the issuer's keys");
  EXPECT_EQ(peer().stats().at("discovery").as_int64(), 1);
  peer().mode("ok");
  // The issuer has recovered, but the failed fetch is remembered for a minute, so the login is
  // refused without asking again. The final count of 2 confirms that no request was made here.
  expectRefused(token, "could not fetch the issuer's keys");
  shiftClock(61 * kSecond);
  // The token from the start is still good: 61 of its 300 seconds have passed on the vault's
  // clock, and the refusals did not use it up.
  EXPECT_TRUE(vault_->trusts().LoginOIDC("ci", token, "192.0.2.7")) << lastEntry().detail;
  EXPECT_EQ(peer().stats().at("discovery").as_int64(), 2);
}

TEST_P(OIDC, ConcurrentLoginsShareOneFetch) {
  addTrust();
  peer().stats(true);
  peer().mode("ok", 300);  // slow answers, so that the logins pile up behind one fetch
  std::vector<std::string> tokens;
  // All tokens are minted before the first thread starts, so that the logins arrive close
  // together. Two algorithms alternate, and the one fetched set has to serve both.
  for (int i = 0; i < 16; ++i) tokens.push_back(mint(jobClaims(), i % 2 ? "ES256" : "RS256"));
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (const std::string& t : tokens)
    threads.emplace_back([&, t] {
      // The threads only count; the checks wait until after the joins.
      if (vault_->trusts().LoginOIDC("ci", t, "192.0.2.7")) ++ok;
    });
  for (auto& t : threads) t.join();
  peer().mode("ok");
  EXPECT_EQ(ok.load(), 16);
  EXPECT_EQ(peer().stats().at("discovery").as_int64(), 1);
  EXPECT_EQ(peer().stats().at("jwks").as_int64(), 1);
}

// Against an issuer whose discovery takes 1.5 s: a login waits for the
// fetch no longer than IssuerWait, and past IssuerWaiters waiting logins
// it is refused at once; either way the refusals come while the issuer is
// still answering, and the one fetch serves the logins after it.
TEST_P(OIDC, SlowIssuerIsWaitedForBrieflyAndByFew) {
  using namespace std::chrono_literals;
  addTrust();
  // With 200 ms to wait and 16 places, all 4 logins find a place but give up before the 1.5 s
  // answer. With 10 s and 2 places, 2 logins wait and pass, while 6 - 2 = 4 find no place and are
  // refused.
  const struct {
    std::string_view name;
    std::chrono::milliseconds wait;
    std::size_t waiters;
    int logins, passed;
  } cases[] = {
      {"every login gives up", 200ms, 16, 4, 0},
      {"two wait, four are turned away", 10s, 2, 6, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    options_.issuerWait = c.wait;
    options_.issuerWaiters = c.waiters;
    // Applies the two options and empties the issuer cache. The trust added before the loop is
    // stored, so it survives the reopening.
    reopenVault();
    std::vector<std::string> tokens;
    for (int i = 0; i < c.logins; ++i) tokens.push_back(mint(jobClaims()));
    peer().stats(true);
    peer().mode("ok", 0, 1500);
    std::atomic<int> passed{0}, refused{0};
    std::vector<std::thread> threads;
    for (const std::string& t : tokens)
      threads.emplace_back([&, t] { ++(vault_->trusts().LoginOIDC("ci", t, "192.0.2.7") ? passed : refused); });
    // Polls for at most 100 * 20 ms = 2 s and stops once the expected refusals are in.
    for (int i = 0; i < 100 && refused.load() < c.logins - c.passed; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(refused.load(), c.logins - c.passed);
    // Nothing cached yet means that the refusals came before the fetch was done. This has to stand
    // before the joins: in the second case those wait for the two logins that pass, and by then
    // the keys are there.
    EXPECT_EQ(vault_->issuers().cached(peer().url()), nullptr);
    for (auto& t : threads) t.join();
    EXPECT_EQ(passed.load(), c.passed);
    peer().mode("ok");
    // In the first case no login is left waiting, yet the fetch runs on. This gives it up to 250 *
    // 20 ms = 5 s to fill the cache, so that the next login needs no second discovery request.
    for (int i = 0; i < 250 && !vault_->issuers().cached(peer().url()); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(vault_->trusts().LoginOIDC("ci", mint(jobClaims()), "192.0.2.7")) << lastEntry().detail;
    EXPECT_EQ(peer().stats().at("discovery").as_int64(), 1);
  }
}

TEST_P(OIDC, MisbehavingDiscovery) {
  struct Case {
    std::string_view mode;
    std::string error;
  };
  // The "redirect" row expects the 302 itself as the error, so a redirect is not followed.
  const Case cases[] = {
      {"wrong-issuer", "issuer metadata names a different issuer"},
      {"query-jwks", "issuer's key location is not acceptable"},
      {"redirect", peer().url() + "/.well-known/openid-configuration answered 302 Found"},
      {"down", peer().url() + "/.well-known/openid-configuration answered 503 Service Unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    peer().mode(c.mode);
    // Calls fetch directly to see the precise error, which a login would audit only as "could not
    // fetch the issuer's keys". Each call reaches the issuer, so the one-minute pause after a
    // failure does not apply here.
    auto doc = vault_->issuers().fetch(peer().url());
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().message, c.error);
  }
  peer().mode("ok");
  auto doc = vault_->issuers().fetch(peer().url());
  ASSERT_TRUE(doc) << doc.error().message;
  // The ES384 key of the set is skipped; the three others are read.
  EXPECT_EQ((*doc)->set.keys.size(), 3u);
  EXPECT_EQ((*doc)->tokenURL, peer().url() + "/token");
  auto endpoints = vault_->issuers().endpoints(peer().url());
  ASSERT_TRUE(endpoints) << endpoints.error().message;
  EXPECT_EQ(endpoints->first, peer().url() + "/authorize");

  // Without the test CA the issuer's certificate is not trusted.
  options_.outboundCACert.clear();
  // Plain reopen() on purpose: reopenVault() would put the test CA back.
  reopen();
  EXPECT_FALSE(vault_->issuers().fetch(peer().url()));
}

TEST(ClaimString, TextsOfClaimValues) {
  // Strings lose their quotes. Numbers read as printf's %g would write these values: 123456 stays
  // as it is, but 1000000 becomes 1e+06 and 0.00001 becomes 1e-05. Null, lists and objects have no
  // text at all.
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {R"("org/app")", "org/app"}, {"true", "true"},       {"false", "false"},   {"42", "42"},
      {"0.5", "0.5"},              {"0.0001", "0.0001"},   {"0.00001", "1e-05"}, {"1000000", "1e+06"},
      {"1500000", "1.5e+06"},      {"123456", "123456"},   {"-7", "-7"},         {"1e21", "1e+21"},
      {"null", std::nullopt},      {"[1]", std::nullopt},  {"{}", std::nullopt},
  };
  for (const auto& [json, want] : cases) {
    SCOPED_TRACE(json);
    EXPECT_EQ(claimString(bj::parse(json)), want);
  }
}

TEST(AudienceContains, TextOrList) {
  // The list has a number and another string ahead of the match, which must be passed over. "A"
  // checks that case matters, and the bare number that an audience is not compared by its text as
  // other claims are. A null pointer gives false.
  const bj::value text = "a", list = bj::array{1, "b", "a"}, other = bj::array{"A"}, number = 5;
  EXPECT_TRUE(audienceContains(&text, "a"));
  EXPECT_TRUE(audienceContains(&list, "a"));
  EXPECT_FALSE(audienceContains(&other, "a"));
  EXPECT_FALSE(audienceContains(&number, "5"));
  EXPECT_FALSE(audienceContains(nullptr, "a"));
}

}  // namespace
}  // namespace cv::vault::test
