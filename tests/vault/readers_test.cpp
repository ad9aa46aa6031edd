// The reads that change nothing run on read connections beside the writer:
// they see every committed change at once, never wait for the vault lock or
// an open write transaction, and end cleanly when the vault closes. The
// audit walk reads a snapshot while operations go on.
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "db/database.h"
#include "vault/fixture.h"
#include "vault/core/core.h"
#include "vault/core/entry.h"
#include "vault/secrets/secrets.h"
#include "vault/core/audit_log.h"
#include "vault/identity/scim.h"
#include "vault/identity/sso.h"

namespace cv::vault::test {
namespace {

using namespace std::chrono_literals;

class Readers : public VaultTest {
 protected:
  // An identity with a credential and a binding to "developer", signed in.
  struct Person {
    Credential credential;
    Binding binding;
    Session session;
  };
  Person signedIn(const std::string& name) {
    Person p;
    EXPECT_TRUE(vault_->access().CreateIdentity(admin_, name, "machine"));
    auto cred = vault_->access().CreateCredential(admin_, name, {});
    EXPECT_TRUE(cred) << cred.error().message;
    auto bind = vault_->access().Bind(admin_, name, "developer", Duration(0));
    EXPECT_TRUE(bind) << bind.error().message;
    if (!cred || !bind) return p;
    p.credential = *cred;
    p.binding = *bind;
    auto session = vault_->access().Login(cred->clientID, cred->clientSecret, "10.0.0.1");
    EXPECT_TRUE(session) << session.error().message;
    if (session) p.session = *session;
    return p;
  }

  // Appends `count` entries in one transaction, chained and checkpointed as
  // the envelope would, written many rows per statement.
  void appendMany(int64_t count) {
    auto tx = direct().begin();
    ASSERT_TRUE(tx) << tx.error().message;
    auto last = tx->queryRow("SELECT seq, hash, ts FROM audit ORDER BY seq DESC LIMIT 1");
    ASSERT_TRUE(last) << last.error().message;
    int64_t seq = *last ? (*last)->integer(0) : 0;
    Bytes previous = *last ? (*last)->blob(1) : Bytes();
    // Times just after the newest stored one, one nanosecond apart, as the
    // vault's clock would hand them out.
    int64_t time = std::max(now(), *last ? (*last)->integer(2) : 0);
    constexpr int64_t kRowsPerStatement = 500;
    std::string statement;
    for (int64_t done = 0; done < count;) {
      const int64_t n = std::min(kRowsPerStatement, count - done);
      std::vector<db::Value> args;
      args.reserve(static_cast<std::size_t>(n) * 9);
      std::vector<std::pair<int64_t, std::array<uint8_t, 32>>> signs;
      for (int64_t i = 0; i < n; ++i) {
        Entry e{.seq = ++seq, .time = ++time, .actor = "loader", .action = "secrets:read",
                .resource = "web/dev//K", .ip = "10.0.0.2", .outcome = "ok", .detail = "version=1"};
        const auto hash = entryHash(previous, e);
        previous.assign(hash.begin(), hash.end());
        for (db::Value v : {db::Value(e.seq), db::Value(e.time), db::Value(e.actor), db::Value(e.action),
                            db::Value(e.resource), db::Value(e.ip), db::Value(e.outcome), db::Value(e.detail),
                            db::Value(ByteView(hash))})
          args.push_back(std::move(v));
        if (seq % vault_->options().checkpointEvery == 0) signs.emplace_back(seq, hash);
      }
      statement = "INSERT INTO audit (seq,ts,actor,action,resource,ip,outcome,detail,hash) VALUES ";
      for (int64_t i = 0; i < n; ++i) statement += i == 0 ? "(?,?,?,?,?,?,?,?,?)" : ",(?,?,?,?,?,?,?,?,?)";
      auto inserted = tx->exec(statement, args);
      ASSERT_TRUE(inserted) << inserted.error().message;
      for (const auto& [at, hash] : signs) {
        auto sig = vault_->core().keys().signCheckpoint(checkpointMessage(at, hash));
        ASSERT_TRUE(sig) << sig.error().message;
        auto signedAt = tx->exec("INSERT INTO audit_checkpoints (seq,hash,sig,created_at) VALUES (?,?,?,?)",
                                 {at, ByteView(hash), *sig, ++time});
        ASSERT_TRUE(signedAt) << signedAt.error().message;
      }
      done += n;
    }
    auto committed = tx->commit();
    ASSERT_TRUE(committed) << committed.error().message;
  }
};
CV_VAULT_STORES(Readers);

// Whatever an operation committed, the next Authenticate sees: an ended
// session, a revoked credential, a disabled identity, a removed binding.
TEST_P(Readers, CommittedChangesReachTheNextAuthenticate) {
  struct Case {
    std::string name;
    std::function<Result<void>(Vault&, const Actor& admin, const Person&)> change;
    bool stillSignedIn;  // else refused
  };
  const std::vector<Case> cases = {
      {"session ended", [](Vault& v, const Actor&, const Person& p) { return v.access().Logout(p.session.token); },
       false},
      {"credential revoked",
       [](Vault& v, const Actor& admin, const Person& p) {
         return v.access().RevokeCredential(admin, p.credential.clientID);
       },
       false},
      {"identity disabled",
       [](Vault& v, const Actor& admin, const Person& p) {
         return v.access().SetIdentityDisabled(admin, p.credential.identity, true);
       },
       false},
      {"binding removed",
       [](Vault& v, const Actor& admin, const Person& p) { return v.access().Unbind(admin, p.binding.id); }, true},
  };
  const Need read{"secrets:read", "web", "dev", "/", false};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const Person p = signedIn(fmt::format("bot{}", i));
    auto before = vault_->access().Authenticate(p.session.token, "10.0.0.1");
    ASSERT_TRUE(before) << before.error().message;
    EXPECT_TRUE(before->can(read));

    auto changed = c.change(*vault_, admin_, p);
    ASSERT_TRUE(changed) << changed.error().message;
    auto after = vault_->access().Authenticate(p.session.token, "10.0.0.1");
    if (c.stillSignedIn) {
      ASSERT_TRUE(after) << after.error().message;
      EXPECT_EQ(after->name, p.credential.identity);
      EXPECT_TRUE(after->rules.empty());
      EXPECT_FALSE(after->can(read));
    } else {
      ASSERT_FALSE(after);
      EXPECT_EQ(after.error().kind, ErrorKind::Unauthenticated);
    }
  }
  // A binding added is there at the next Authenticate too.
  const Person late = signedIn("late");
  ASSERT_TRUE(vault_->access().Bind(admin_, "late", "auditor", Duration(0)));
  auto rules = vault_->access().Authenticate(late.session.token, "10.0.0.1");
  ASSERT_TRUE(rules) << rules.error().message;
  EXPECT_TRUE(rules->can(Need::unscoped("audit:read")));
}

// The reads go on while the vault lock is held and a write transaction is
// open (on PostgreSQL holding the advisory lock), and they see only what was
// committed: the token the open transaction deleted still signs in.
TEST_P(Readers, ReadsNeedNeitherTheVaultLockNorTheWriteLock) {
  const Person p = signedIn("bot");
  auto scimToken = vault_->scim().CreateSCIMToken(admin_);
  ASSERT_TRUE(scimToken) << scimToken.error().message;
  auto tx = direct().begin();
  ASSERT_TRUE(tx) << tx.error().message;
  ASSERT_TRUE(tx->exec("DELETE FROM tokens"));
  std::future<std::tuple<std::string, bool, bool, bool>> reads;
  bool finished = false;
  whileLocked([&] {
    reads = std::async(std::launch::async, [&] {
      auto actor = vault_->access().Authenticate(p.session.token, "10.0.0.1");
      const bool scim = vault_->scim().SCIMAuthenticate(*scimToken) && !vault_->scim().SCIMAuthenticate("cvp_wrong");
      const bool sso = vault_->sso().SSOEnabled();
      auto storage = vault_->store().CheckStorage();
      return std::tuple(actor ? actor->name : actor.error().message, scim, sso, static_cast<bool>(storage));
    });
    finished = reads.wait_for(60s) == std::future_status::ready;
  });
  ASSERT_TRUE(tx->rollback());
  ASSERT_TRUE(finished) << "the reads waited for the vault lock or the write transaction";
  EXPECT_EQ(reads.get(), std::tuple(std::string("bot"), true, false, true));
}

// Close ends the reads in flight cleanly; afterwards every read says the
// vault is closed.
TEST_P(Readers, CloseWhileReading) {
  const Person p = signedIn("bot");
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0}, unexpected{0};
  std::atomic<int64_t> succeeded{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      while (!stop) {
        auto actor = vault_->access().Authenticate(p.session.token, "10.0.0.1");
        if (actor) {
          ++succeeded;
        } else if (actor.error().message == "the vault is closed") {
          ++refused;
          return;
        } else {
          ++unexpected;
          return;
        }
      }
    });
  while (succeeded < 20) std::this_thread::yield();
  ASSERT_TRUE(vault_->Close());
  for (auto& t : threads) t.join();
  EXPECT_EQ(unexpected, 0);
  EXPECT_EQ(refused, 4);
  auto errorOf = [](const auto& result) { return result ? std::string("succeeded") : result.error().message; };
  EXPECT_EQ(errorOf(vault_->access().Authenticate(p.session.token, "10.0.0.1")), "the vault is closed");
  EXPECT_EQ(errorOf(vault_->store().CheckStorage()), "the vault is closed");
  EXPECT_EQ(errorOf(vault_->audit().VerifyAudit(admin_)),
            "the vault is closed (and the audit log could not be written)");
  EXPECT_FALSE(vault_->scim().SCIMAuthenticate("cvp_x"));
  EXPECT_FALSE(vault_->sso().SSOEnabled());
}

// A long log is verified on a snapshot while secrets are read (each read an
// audited operation) and callers authenticated: they keep completing during
// the walk, and the report covers the log as it was when the walk began.
TEST_P(Readers, VerificationDuringLoad) {
  ASSERT_TRUE(vault_->secrets().CreateProject(admin_, "web", {"dev"}));
  ASSERT_TRUE(vault_->secrets().SetSecret(admin_, Ref{"web", "dev", "/", "K"}, "v"));
  const Person p = signedIn("bot");
  // Fewer checkpoints than the default, so that signing does not make up
  // most of the set-up.
  options_.checkpointEvery = 1000;
  reopen();
  const int64_t entries = 200'000;
  appendMany(entries);
  const int64_t head = (*direct().queryRow("SELECT MAX(seq) FROM audit"))->integer(0);

  std::atomic<bool> walking{true};
  std::atomic<int64_t> getsDuring{0}, authsDuring{0};
  std::atomic<int> failures{0};
  std::atomic<int> warm{0};
  // Audited reads and sign-in checks on threads of their own: on a shared
  // PostgreSQL server an audited read may also wait for other processes'
  // transactions, which must not hold up the sign-in checks.
  auto reader = [&](std::atomic<int64_t>& during, auto&& read) {
    return std::thread([&, read] {
      bool counted = false;
      while (walking) {
        const bool ok = read();
        if (!ok) ++failures;
        if (walking && counted) during += ok;
        if (!counted) {
          counted = true;
          ++warm;
          warm.notify_one();
        }
      }
    });
  };
  std::thread gets = reader(getsDuring, [&] {
    return static_cast<bool>(vault_->secrets().GetSecret(admin_, Ref{"web", "dev", "/", "K"}, 0, std::nullopt));
  });
  std::thread auths = reader(
      authsDuring, [&] { return static_cast<bool>(vault_->access().Authenticate(p.session.token, "10.0.0.1")); });
  // The walk starts once both threads are under way, so that a loaded
  // machine's slow thread start does not eat into it.
  for (int w = warm; w < 2; w = warm) warm.wait(w);
  auto report = vault_->audit().VerifyAudit(admin_);
  walking = false;
  gets.join();
  auths.join();

  ASSERT_TRUE(report) << report.error().message;
  EXPECT_TRUE(report->ok) << report->problem;
  EXPECT_GE(report->headSeq, head);
  EXPECT_EQ(report->covered, report->headSeq / 1000 * 1000);
  EXPECT_EQ(failures, 0);
  // Were the walk to hold the vault lock, no audited read would finish
  // until it did, and sign-in checks would wait too.
  EXPECT_GE(getsDuring, 1);
  EXPECT_GE(authsDuring, 3);
  // The reads during the walk were appended after its snapshot, and the
  // verification's own entry after them.
  auto last = direct().queryRow("SELECT seq, detail FROM audit WHERE resource='audit/verify'");
  ASSERT_TRUE(last && *last);
  EXPECT_GT((*last)->integer(0), report->headSeq);
  EXPECT_EQ((*last)->text(1), fmt::format("ok head={} covered={}", report->headSeq, report->covered));
  auto again = vault_->audit().VerifyAudit(admin_);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_TRUE(again->ok) << again->problem;
  EXPECT_GE(again->headSeq, (*last)->integer(0));
}

// A caller who may not read the log is refused and audited as any refusal.
TEST_P(Readers, RefusedVerificationIsAudited) {
  const Actor nobody = actorWith({Rule{{"secrets:read"}, {"*"}, {"*"}, {"*"}}}, "nobody");
  auto refused = vault_->audit().VerifyAudit(nobody);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::PermissionDenied);
  auto last = *direct().queryRow("SELECT actor, resource, outcome, detail FROM audit ORDER BY seq DESC LIMIT 1");
  EXPECT_EQ(last->values(), (std::vector<db::Value>{"nobody", "audit/verify", "denied", "permission denied"}));
}

}  // namespace
}  // namespace cv::vault::test
