// The token cache of Authenticate: what it keeps is never used once a change
// that could alter it has been committed, on this server or (on PostgreSQL)
// on another one sharing the store; it honours every expiry and the token's
// address ranges, and holds a bounded number of tokens.
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/time.h"
#include "vault/core/access_changes.h"
#include "vault/core/core.h"
#include "vault/core/envelope.h"
#include "vault/fixture.h"
#include "vault/identity/scim.h"
#include "vault/identity/sso.h"

namespace cv::vault::test {
namespace {

using ::cv::test::kHour;
using ::cv::test::kMinute;
using ::cv::test::kSecond;

// Sign-ins come from here, as do the requests that fill the cache; it lies inside the range that
// KeepsTheTokensAddressRanges allows.
constexpr std::string_view kAddress = "10.0.0.1";
constexpr std::string_view kProvisioner = "192.0.2.10";  // the provisioning client
// Held by each person in EveryChangeCountsFromTheNextRequest before the change, so losing it can
// be put down to the change.
const Need kRead{"secrets:read", "web", "dev", "/", false};
// Asked only after the "auditor" role has been bound on top of the first one.
const Need kAudit = Need::unscoped("audit:read");

// Takes results of differing payloads, so the change lambdas can share it. The error is read only
// on failure, because gtest evaluates the streamed message only then.
template <class T>
void expect(const Result<T>& r) {
  EXPECT_TRUE(r) << r.error().message;
}

// Runs the tests with vault_ and, on PostgreSQL, a second Vault over the same store. other_ stays
// null elsewhere, so tests check it before use.
class TokenCache : public VaultTest {
 protected:
  void SetUp() override {
    VaultTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked before location_ and boot_ are used.
    if (IsSkipped() || HasFatalFailure()) return;
    // Servers share a store only on PostgreSQL: a second one, with the same clock.
    if (GetParam() != "postgres") return;
    auto opened = Vault::Open(location_, boot_.unsealKey, options_);
    ASSERT_TRUE(opened) << opened.error().message;
    other_ = std::move(*opened);
  }
  void TearDown() override {
    // The second server lets go of the store before the base class takes its own things down.
    other_.reset();
    VaultTest::TearDown();
  }

  // What a test needs to undo one person's access: each of the changes picks out the credential,
  // the binding, the name, the SCIM id or the token.
  struct Person {
    std::string name;
    std::string scimID;  // set when provisioned
    Credential credential;
    Binding binding;
    Session session;
  };
  // A user bound to `role` with a credential, signed in from kAddress;
  // through provisioning when `scim`.
  Person person(const std::string& name, const std::string& role, bool scim, const CredentialOptions& options,
                int64_t bindingTTL) {
    Person p{name, {}, {}, {}, {}};
    if (scim) {
      auto u = vault_->scim().SCIMCreateUser(kProvisioner, name + "@example.com", "", true);
      EXPECT_TRUE(u) << u.error().message;
      if (!u) return p;
      // Provisioning decides the identity's name, so the calls below use p.name and not the
      // argument.
      p.name = u->name;
      p.scimID = u->id;
    } else {
      EXPECT_TRUE(vault_->access().CreateIdentity(admin_, name, "user"));
    }
    auto cred = vault_->access().CreateCredential(admin_, p.name, options);
    EXPECT_TRUE(cred) << cred.error().message;
    auto bound = vault_->access().Bind(admin_, p.name, role, Duration(bindingTTL));
    EXPECT_TRUE(bound) << bound.error().message;
    // An early return leaves the session token empty, which is what the callers assert on.
    if (!cred || !bound) return p;
    p.credential = *cred;
    p.binding = *bound;
    auto session = vault_->access().Login(cred->clientID, cred->clientSecret, kAddress);
    EXPECT_TRUE(session) << session.error().message;
    if (session) p.session = *session;
    return p;
  }

  std::unique_ptr<Vault> other_;
};
CV_VAULT_STORES(TokenCache);

// Each change is made on this server; the next request comes to this server
// and, on PostgreSQL, to the other one, both of which had the token cached.
TEST_P(TokenCache, EveryChangeCountsFromTheNextRequest) {
  // Refused: the token no longer authenticates. CannotRead: it does, but without kRead. CanAudit:
  // it does, and has gained kAudit.
  enum class After { Refused, CannotRead, CanAudit };
  struct Case {
    std::string name;
    std::function<void(const Person&)> change;
    After after;
    bool scim = false;
    std::string role = "developer";
    // A day is longer than any single clock step below, so a token does not run out by itself
    // unless its case asks for a shorter time.
    CredentialOptions options = {.tokenTTL = Duration(24 * kHour)};
    int64_t bindingTTL = 0;
  };
  // Adds up over the cases and servers, never starting again at zero. One pass adds 3601 + 61 +
  // 3601 = 7263 seconds, so a second server ends at 14526.
  int64_t clockOffset = 0;
  const std::vector<Case> cases = {
      {"logout", [&](const Person& p) { expect(vault_->access().Logout(p.session.token)); }, After::Refused},
      {"credential revoked",
       [&](const Person& p) { expect(vault_->access().RevokeCredential(admin_, p.credential.clientID)); },
       After::Refused},
      {"identity disabled",
       [&](const Person& p) { expect(vault_->access().SetIdentityDisabled(admin_, p.name, true)); }, After::Refused},
      {"binding removed", [&](const Person& p) { expect(vault_->access().Unbind(admin_, p.binding.id)); },
       After::CannotRead},
      {"role narrowed",
       [&](const Person&) { expect(vault_->access().PutRole(admin_, "ops", {Rule{{"audit:read"}, {}, {}, {}}})); },
       After::CannotRead, false, "ops"},
      {"binding added", [&](const Person& p) { expect(vault_->access().Bind(admin_, p.name, "auditor", Duration(0))); },
       After::CanAudit},
      {"e-mail changed",
       [&](const Person& p) {
         // Expected to end the session altogether, not merely to change what it may do.
         expect(vault_->sso().SetIdentityEmail(admin_, p.name, p.name + "@example.org"));
       },
       After::Refused},
      {"deactivated by provisioning",
       [&](const Person& p) { expect(vault_->scim().SCIMUpdateUser(kProvisioner, p.scimID, {.active = false})); },
       After::Refused, true},
      {"deleted by provisioning",
       [&](const Person& p) { expect(vault_->scim().SCIMDeleteUser(kProvisioner, p.scimID)); }, After::Refused,
       true},
      // Last: the clock stays moved.
      {"binding expired",
       [&](const Person&) {
         // One second past the binding's hour but far inside the token's 24, so the token still
         // authenticates and only the right to read goes.
         clockOffset += kHour + kSecond;
         shiftClock(clockOffset);
       },
       After::CannotRead, false, "developer", {.tokenTTL = Duration(24 * kHour)}, kHour},
      {"token expired",
       [&](const Person&) {
         // 61 seconds against a token made for 60.
         clockOffset += kMinute + kSecond;
         shiftClock(clockOffset);
       },
       After::Refused, false, "developer", {.tokenTTL = Duration(kMinute)}},
      {"credential expired",
       [&](const Person&) {
         // The credential lives one hour while its token was asked for 24, so the refusal stems
         // from the credential's end.
         clockOffset += kHour + kSecond;
         shiftClock(clockOffset);
       },
       After::Refused, false, "developer", {.tokenTTL = Duration(24 * kHour), .lifetime = Duration(kHour)}},
  };
  // Changes go through vault_ in both passes; this list only selects who answers the requests. The
  // second pass therefore needs the other server to learn of a change it did not make.
  std::vector<std::pair<std::string, Vault*>> servers = {{"this server", vault_.get()}};
  if (other_) servers.emplace_back("another server", other_.get());
  // Numbers the people across both passes, since those of the first are still in the store: twelve
  // cases give p1 to p12, then p13 to p24.
  int n = 0;
  for (const auto& [where, server] : servers) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + ", next request on " + where);
      // The "role narrowed" case leaves this role with audit:read only, so it is widened again
      // before the next person signs in, or the kRead check would fail in the second pass.
      if (c.role == "ops") {
        ASSERT_TRUE(vault_->access().PutRole(admin_, "ops", {Rule{{"secrets:*"}, {"*"}, {"*"}, {"*"}}}));
      }
      const Person p = person("p" + std::to_string(++n), c.role, c.scim, c.options, c.bindingTTL);
      ASSERT_FALSE(p.session.token.empty());
      // The first request can put the token in the cache and the second can be answered from it.
      for (int i = 0; i < 2; ++i) {
        auto before = server->access().Authenticate(p.session.token, kAddress);
        ASSERT_TRUE(before) << before.error().message;
        ASSERT_TRUE(before->can(kRead));
      }
      // Without this, a cache that kept nothing would pass the whole test.
      ASSERT_GT(server->access().cachedTokens(), 0u);
      c.change(p);
      // Asked straight after the change, with no wait or retry, so a delay in dropping the kept
      // token shows as a failure.
      auto next = server->access().Authenticate(p.session.token, kAddress);
      if (c.after == After::Refused) {
        EXPECT_FALSE(next) << "still authenticated";
        if (!next) {
          // The kind is checked too, so that an unrelated error does not pass for a refusal.
          EXPECT_EQ(next.error().kind, ErrorKind::Unauthenticated);
        }
        continue;
      }
      EXPECT_TRUE(next) << next.error().message;
      if (next) {
        // For CannotRead this compares can(kRead) with false; for CanAudit it compares can(kAudit)
        // with true.
        EXPECT_EQ(next->can(c.after == After::CannotRead ? kRead : kAudit), c.after == After::CanAudit);
      }
    }
  }
}

// Requests racing a logout: none that begins once the logout has returned is
// let in, on this server or another.
TEST_P(TokenCache, NoRequestBegunAfterTheChangeIsLetIn) {
  std::vector<Vault*> servers = {vault_.get()};
  if (other_) servers.push_back(other_.get());
  int n = 0;
  for (Vault* server : servers) {
    const Person p = person("racer" + std::to_string(++n), "developer", false, {}, 0);
    ASSERT_FALSE(p.session.token.empty());
    // `ended` marks that the logout has returned; `stop` comes later and ends the threads, which
    // leaves time for requests in between.
    std::atomic<bool> ended{false}, stop{false};
    std::atomic<int> accepted{0}, late{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
        while (!stop) {
          // Read before the request starts. A request already under way when the logout returns
          // may still succeed, and reading the flag afterwards would wrongly count it as late.
          const bool after = ended.load();
          if (!server->access().Authenticate(p.session.token, kAddress)) continue;
          ++accepted;
          if (after) ++late;
        }
      });
    // Waits for 200 accepted requests so the logout lands amid real traffic; the ten seconds keep
    // a broken server from hanging the test.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (accepted < 200 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    EXPECT_TRUE(vault_->access().Logout(p.session.token));
    ended = true;
    // Gives the threads 50 ms to send requests that began after the logout.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop = true;
    for (auto& t : threads) t.join();
    // If nothing had ever been accepted, a count of zero late requests would prove nothing.
    EXPECT_GT(accepted.load(), 0);
    EXPECT_EQ(late.load(), 0);
  }
}

// One batch: a member that changed the access tables and then failed (rolled
// back to its savepoint, with whatever it noted for the other servers), then
// a revocation. The revocation counts at the next request on every server.
TEST_P(TokenCache, AChangeAfterAFailedMemberOfItsBatchCounts) {
  std::vector<Vault*> servers = {vault_.get()};
  if (other_) servers.push_back(other_.get());
  int n = 0;
  for (Vault* server : servers) {
    const Person p = person("batched" + std::to_string(++n), "developer", false, {}, 0);
    ASSERT_FALSE(p.session.token.empty());
    // Twice, so that the token is cached on the server that is asked at the end.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(server->access().Authenticate(p.session.token, kAddress));
    core::Envelope& envelope = vault_->core().envelope();
    std::vector<std::thread> threads;
    // Written by the threads below and read only after they are joined, so they need no lock.
    Result<void> failed, revoked;
    // Both operations have to be waiting before either runs, so that they fall into one batch.
    // Waiting for a queue of one before starting the second thread fixes their order: the failing
    // member, then the revocation.
    envelope.whileHeld([&] {
      threads.emplace_back([&] {
        failed = envelope.run(admin_, "identity/admin", Need::unscoped("identity:admin"),
                              [](core::Tx& tx) -> Result<std::string> {
                                // Writes to an access table without touching the person under
                                // test, so a later refusal can only come from the revocation.
                                if (auto r = tx.exec("UPDATE identities SET disabled=0 WHERE name='admin'"); !r)
                                  return fail(r.error());
                                // The table does not exist, so this member fails after its first
                                // write has gone through.
                                if (auto r = tx.exec("INSERT INTO no_such_table VALUES (1)"); !r)
                                  return fail(r.error());
                                return std::string("unreachable");
                              });
      });
      while (envelope.queuedOperations() < 1) std::this_thread::yield();
      threads.emplace_back([&] { revoked = vault_->access().RevokeCredential(admin_, p.credential.clientID); });
      while (envelope.queuedOperations() < 2) std::this_thread::yield();
    });
    // Joined outside the callback, because the queued operations finish only once the hold is
    // over.
    for (auto& t : threads) t.join();
    // The first member has to have failed, or the rollback this test is about never took place.
    EXPECT_FALSE(failed);
    ASSERT_TRUE(revoked) << revoked.error().message;
    EXPECT_FALSE(server->access().Authenticate(p.session.token, kAddress)) << "still authenticated";
  }
}

// A kept token is still refused outside its address ranges, and the actor
// carries the address of each request.
TEST_P(TokenCache, KeepsTheTokensAddressRanges) {
  ASSERT_TRUE(vault_->access().CreateIdentity(admin_, "ci", "machine"));
  auto cred = vault_->access().CreateCredential(admin_, "ci", {.cidrs = {"10.0.0.0/8"}});
  ASSERT_TRUE(cred) << cred.error().message;
  auto session = vault_->access().Login(cred->clientID, cred->clientSecret, kAddress);
  ASSERT_TRUE(session) << session.error().message;
  ASSERT_TRUE(vault_->access().Authenticate(session->token, kAddress));
  // Shows that the token is kept, so the requests below meet a cached entry and not a fresh
  // lookup.
  ASSERT_EQ(vault_->access().cachedTokens(), 1u);
  auto elsewhere = vault_->access().Authenticate(session->token, "192.168.1.1");
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().kind, ErrorKind::Unauthenticated);
  // Another address in the allowed range (first byte 10), different from the one that filled the
  // cache, so an actor returned with the cached address would show.
  auto inside = vault_->access().Authenticate(session->token, "10.2.3.4");
  ASSERT_TRUE(inside) << inside.error().message;
  EXPECT_EQ(inside->ip, "10.2.3.4");
}

TEST_P(TokenCache, HoldsABoundedNumberOfTokens) {
  struct Case {
    Duration keep;
    std::size_t size;
    std::size_t most;  // tokens held at most
  };
  // Ten tokens against room for four must push some out; a keeping time of zero must hold none,
  // even though the size is again four.
  for (const Case& c : {Case{seconds(5), 4, 4}, Case{Duration::zero(), 4, 0}}) {
    options_.tokenCacheTime = c.keep;
    options_.tokenCacheSize = c.size;
    // The vault is opened anew so that it runs with the options just set.
    reopen();
    std::vector<std::string> tokens;
    for (int i = 0; i < 10; ++i) {
      auto s = vault_->access().Login(boot_.clientID, boot_.clientSecret, kAddress);
      ASSERT_TRUE(s) << s.error().message;
      tokens.push_back(s->token);
    }
    // By the second round some tokens have lost their place in the cache, and they still have to
    // authenticate: eviction costs a lookup, not the session.
    for (int round = 0; round < 2; ++round)
      for (const std::string& token : tokens) {
        auto actor = vault_->access().Authenticate(token, kAddress);
        ASSERT_TRUE(actor) << actor.error().message;
        EXPECT_EQ(actor->name, "admin");
        EXPECT_LE(vault_->access().cachedTokens(), c.most);
      }
    // The limit alone would also be met by an empty cache, so this checks that the first case does
    // keep tokens.
    EXPECT_EQ(vault_->access().cachedTokens() > 0, c.most > 0);
  }
}

// Covers which SQL has to count as a change to authentication. Plain inserts into tokens and
// updates of last_used_at alone do not, as they leave existing tokens' rights as they were; adding
// revoked=1 or OR REPLACE to them does. Case, leading white space and a WITH clause must not hide
// a write.
TEST(ChangesAuthentication, ByTableAndStatement) {
  const std::pair<std::string_view, bool> cases[] = {
      {"SELECT id FROM identities WHERE name=?", false},
      {"DELETE FROM tokens WHERE hash=?", true},
      {"delete from Tokens where identity_id=?", true},
      {"UPDATE identities SET disabled=? WHERE name=?", true},
      {"UPDATE credentials SET revoked=1 WHERE id=?", true},
      {"UPDATE credentials SET last_used_at=? WHERE id=?", false},
      {"UPDATE credentials SET last_used_at=?, revoked=1 WHERE id=?", true},
      {"INSERT INTO tokens (hash, identity_id, credential_id, cidrs, expires_at, created_at) VALUES (?,?,?,?,?,?)",
       false},
      {"INSERT OR REPLACE INTO tokens VALUES (?,?,?,?,?,?)", true},
      {"INSERT INTO bindings (id, identity_id, role, expires_at, created_by, created_at) VALUES (?,?,?,?,?,?)", true},
      {"INSERT INTO roles VALUES (?,0,?) ON CONFLICT(name) DO UPDATE SET rules=excluded.rules", true},
      {"  \n DELETE FROM bindings WHERE role=? AND created_by='scim'", true},
      {"INSERT INTO secrets VALUES (?,?,?,?,?,?,?,?,?)", false},
      {"UPDATE rotations SET next_at=? WHERE id=?", false},
      {"INSERT INTO meta VALUES ('scim_token', ?) ON CONFLICT(k) DO UPDATE SET v=excluded.v", false},
      {"WITH gone AS (SELECT id FROM identities) DELETE FROM tokens WHERE identity_id IN gone", true},
      {"WITH recent AS (SELECT 1) SELECT * FROM secrets", false},
      {"DROP TABLE bindings", true},
  };
  for (const auto& [sql, changes] : cases) EXPECT_EQ(changesAuthentication(sql), changes) << sql;
}

}  // namespace
}  // namespace cv::vault::test
