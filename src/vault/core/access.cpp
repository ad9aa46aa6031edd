// Identities, credentials and tokens; login, authentication and logout;
// roles and bindings; the small checks of names, client ids and address
// lists. The rule check is in actor.cpp, glob patterns and address ranges in
// rules.cpp, which statements change access in access_changes.cpp.
//
// Client secrets and tokens are stored only as their HashToken. Every
// refusal of a login or an authentication is the one error
// "unauthenticated", whatever the cause.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <ranges>
#include <tuple>
#include <unordered_map>

#include <fmt/format.h>

#include <openssl/crypto.h>

#include "vault/core/access.h"

#include "common/text.h"
#include "crypto/crypto.h"
#include "db/database.h"
#include "vault/core/envelope.h"
#include "vault/core/ids.h"
#include "vault/core/rules.h"
#include "vault/core/store.h"

namespace cv::vault {
namespace {

constexpr Duration kDefaultTokenTTL = minutes(15);

// Parsed rule lists by their JSON text. Authentication runs on every
// request and the same few role texts come back each time, so each text is
// parsed once (up to 1,024 texts; past that the cache starts over). Shared
// by every open vault, hence its own lock.
class RuleCache {
 public:
  Result<std::shared_ptr<const std::vector<Rule>>> get(const std::string& text) {
    {
      std::lock_guard lock(mu_);
      if (auto it = parsed_.find(text); it != parsed_.end()) return it->second;
    }
    auto rules = json::decode<std::vector<Rule>>(text);
    if (!rules) return fail(rules.error());
    auto shared = std::make_shared<const std::vector<Rule>>(std::move(*rules));
    std::lock_guard lock(mu_);
    if (parsed_.size() >= kLimit) parsed_.clear();
    parsed_.emplace(text, shared);
    return shared;
  }

 private:
  static constexpr std::size_t kLimit = 1024;
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const std::vector<Rule>>> parsed_;
};

RuleCache& ruleCache() {
  static RuleCache cache;
  return cache;
}

// Byte order of names, the same on both stores whatever their collation.
template <class T, class Key>
void sortBy(std::vector<T>& items, Key key) {
  std::stable_sort(items.begin(), items.end(), [&](const T& a, const T& b) { return key(a) < key(b); });
}

// Identities that can still administer the vault: enabled, bound to "admin"
// without an expiry, and holding a credential that is neither revoked nor
// expired at `now`.
Result<int64_t> administrators(db::Executor& tx, Instant now) {
  auto row = tx.queryRow(
      "SELECT COUNT(*) FROM identities i WHERE i.disabled=0"
      " AND EXISTS (SELECT 1 FROM bindings b WHERE b.identity_id=i.id AND b.role='admin' AND b.expires_at=0)"
      " AND EXISTS (SELECT 1 FROM credentials c WHERE c.identity_id=i.id AND c.revoked=0"
      " AND (c.expires_at=0 OR c.expires_at>?))",
      {now});
  if (!row) return fail(row.error());
  return *row ? (**row).integer(0) : 0;
}

// Runs `change` and refuses it with `refusal` when it leaves no
// administrator where there was one: nobody could then sign in to undo it.
// A vault that already had none is left to the recovery command.
Result<void> keepAnAdministrator(db::Executor& tx, Instant now, const std::function<Result<void>()>& change,
                                 std::string_view refusal) {
  auto before = administrators(tx, now);
  if (!before) return fail(before.error());
  if (auto r = change(); !r) return r;
  if (*before == 0) return {};
  auto after = administrators(tx, now);
  if (!after) return fail(after.error());
  if (*after == 0) return fail(ErrorKind::InvalidRequest, std::string(refusal));
  return {};
}

}  // namespace

// ---- names, client ids, address lists -------------------------------------------

namespace {

bool isLowerOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view space = " \t\n\v\f\r";
  const std::size_t start = s.find_first_not_of(space);
  if (start == std::string_view::npos) return {};
  return s.substr(start, s.find_last_not_of(space) - start + 1);
}

}  // namespace

// ^[a-z0-9][a-z0-9_-]{0,62}$
Result<void> validName(std::string_view what, std::string_view name) {
  const bool ok = !name.empty() && name.size() <= 63 && isLowerOrDigit(name[0]) &&
                  std::all_of(name.begin() + 1, name.end(),
                              [](char c) { return isLowerOrDigit(c) || c == '_' || c == '-'; });
  if (ok) return {};
  return fail(ErrorKind::InvalidRequest,
              std::string(what) + " name must be lowercase letters, digits, - or _, up to 63 characters");
}

bool isReservedName(std::string_view name) {
  return std::find(kReservedNames.begin(), kReservedNames.end(), name) != kReservedNames.end();
}

// ^cred_[0-9a-f]{24}$
std::string auditClientID(std::string_view clientID) {
  constexpr std::string_view prefix = "cred_";
  const bool ok = clientID.size() == prefix.size() + 24 && clientID.starts_with(prefix) &&
                  std::all_of(clientID.begin() + prefix.size(), clientID.end(), isHexDigit);
  return ok ? std::string(clientID) : std::string("invalid-client-id");
}

bool isUnique(const Error& err) {
  return err.message.find("UNIQUE constraint failed") != std::string::npos ||
         err.message.find("SQLSTATE 23505") != std::string::npos;
}

Result<std::string> parseCIDRs(const std::vector<std::string>& cidrs) {
  std::string out;
  for (const std::string& element : cidrs) {
    const std::string_view text = trimSpace(element);
    if (text.empty()) continue;
    const auto canonical = canonicalCIDR(text);
    if (!canonical) return fail(ErrorKind::InvalidRequest, quoteGo(text) + " is not a CIDR range");
    if (!out.empty()) out += ',';
    out += *canonical;
  }
  return out;
}

// ---- identities --------------------------------------------------------------

Result<Identity> Access::CreateIdentity(const Actor& actor, std::string_view name, std::string_view kind) {
  if (auto r = validName("identity", name); !r) return fail(r.error());
  if (kind != "user" && kind != "machine") return fail(ErrorKind::InvalidRequest, "kind must be user or machine");
  if (isReservedName(name))
    return fail(ErrorKind::InvalidRequest, quoteGo(name) + " is a name the server uses for itself in the audit log");

  Identity identity{newID("id"), std::string(name), std::string(kind), {}, false};
  auto r = envelope_.run(actor, "identity/" + identity.name, Need::unscoped("identity:admin"),
               [&](core::Tx& tx) -> Result<std::string> {
                 auto inserted = tx.exec("INSERT INTO identities (id, name, kind, created_at) VALUES (?,?,?,?)",
                                         {identity.id, identity.name, identity.kind, tx.tick()});
                 if (!inserted) {
                   if (isUnique(inserted.error())) return fail(ErrorKind::AlreadyExists, "identity " + identity.name);
                   return fail(inserted.error());
                 }
                 return "create kind=" + identity.kind;
               });
  if (!r) return fail(r.error());
  return identity;
}

Result<std::vector<Identity>> Access::ListIdentities(const Actor& actor) {
  std::vector<Identity> out;
  auto r = envelope_.run(actor, "identity", Need::unscoped("identity:admin"), [&](core::Tx& tx) -> Result<std::string> {
    auto rows = tx.query("SELECT id, name, kind, email, disabled FROM identities ORDER BY name");
    if (!rows) return fail(rows.error());
    out.reserve(rows->size());
    for (const auto& row : *rows)
      out.push_back(Identity{row.text(0), row.text(1), row.text(2), row.text(3), row.integer(4) != 0});
    return std::string("list");
  });
  if (!r) return fail(r.error());
  sortBy(out, [](const Identity& i) -> const std::string& { return i.name; });
  return out;
}

Result<void> Access::SetIdentityDisabled(const Actor& actor, std::string_view name, bool disabled) {
  return envelope_.run(actor, "identity/" + std::string(name), Need::unscoped("identity:admin"),
             [&](core::Tx& tx) -> Result<std::string> {
               auto change = [&]() -> Result<void> {
                 auto changed = tx.exec("UPDATE identities SET disabled=? WHERE name=?", {disabled, name});
                 if (!changed) return fail(changed.error());
                 if (*changed == 0) return fail(ErrorKind::NotFound, "identity " + std::string(name));
                 return {};
               };
               const std::string refusal = fmt::format(
                   "{} is the last enabled administrator that can sign in: bind another identity to the admin role"
                   " and give it a credential first",
                   name);
               if (auto r = disabled ? keepAnAdministrator(tx, tx.tick(), change, refusal) : change(); !r)
                 return fail(r.error());
               // Its sessions end at once; enabling again brings none back.
               if (disabled) {
                 auto ended = tx.exec("DELETE FROM tokens WHERE identity_id=(SELECT id FROM identities WHERE name=?)",
                                      {name});
                 if (!ended) return fail(ended.error());
               }
               return std::string(disabled ? "disabled=true" : "disabled=false");
             });
}

// ---- credentials -------------------------------------------------------------

Result<Credential> Access::CreateCredential(const Actor& actor, std::string_view identity,
                                           const CredentialOptions& options) {
  const Duration tokenTTL = options.tokenTTL == Duration::zero() ? kDefaultTokenTTL : options.tokenTTL;
  if (tokenTTL < minutes(1) || tokenTTL > hours(24))
    return fail(ErrorKind::InvalidRequest, "token lifetime must be between 1m and 24h");
  if (options.lifetime < Duration::zero())
    return fail(ErrorKind::InvalidRequest, "credential lifetime cannot be negative");
  auto ranges = parseCIDRs(options.cidrs);
  if (!ranges) return fail(ranges.error());

  Credential cred{newID("cred"), newBearer("cvs_"), std::string(identity), 0};
  const auto secretHash = crypto::HashToken(cred.clientSecret);
  auto r = envelope_.run(
      actor, "identity/" + cred.identity + "/credential/" + cred.clientID, Need::unscoped("identity:admin"),
      [&](core::Tx& tx) -> Result<std::string> {
        auto found = tx.queryRow("SELECT id FROM identities WHERE name=?", {cred.identity});
        if (!found) return fail(found.error());
        if (!*found) return fail(ErrorKind::NotFound, "identity " + cred.identity);
        const Instant now = tx.tick();
        const Instant expiry = options.lifetime > Duration::zero() ? saturatingAdd(now, options.lifetime) : Instant{};
        auto inserted = tx.exec(
            "INSERT INTO credentials (id, identity_id, secret_hash, cidrs, token_ttl, expires_at, revoked,"
            " created_at) VALUES (?,?,?,?,?,?,0,?)",
            {cred.clientID, (*found)->text(0), ByteView(secretHash), *ranges, wholeSeconds(tokenTTL), expiry, now});
        if (!inserted) return fail(inserted.error());
        cred.expiresAt = unixNanos(expiry);
        return fmt::format("create token_ttl={} cidrs={}", formatDuration(nanos(tokenTTL)), quoteGo(*ranges));
      });
  if (!r) return fail(r.error());
  return cred;
}

Result<void> Access::RevokeCredential(const Actor& actor, std::string_view clientID) {
  return envelope_.run(actor, "credential/" + std::string(clientID), Need::unscoped("identity:admin"),
             [&](core::Tx& tx) -> Result<std::string> {
               auto change = [&]() -> Result<void> {
                 auto changed = tx.exec("UPDATE credentials SET revoked=1 WHERE id=?", {clientID});
                 if (!changed) return fail(changed.error());
                 if (*changed == 0) return fail(ErrorKind::NotFound, "credential " + std::string(clientID));
                 return {};
               };
               if (auto r = keepAnAdministrator(tx, tx.tick(), change,
                                                "this is the last live credential of the last administrator:"
                                                " create another credential for an administrator first");
                   !r)
                 return fail(r.error());
               auto ended = tx.exec("DELETE FROM tokens WHERE credential_id=?", {clientID});
               if (!ended) return fail(ended.error());
               return std::string("revoke");
             });
}

Result<std::vector<CredentialInfo>> Access::ListCredentials(const Actor& actor, std::string_view identity) {
  std::vector<CredentialInfo> out;
  auto r = envelope_.run(actor, "identity/" + std::string(identity), Need::unscoped("identity:admin"),
               [&](core::Tx& tx) -> Result<std::string> {
                 auto found = tx.queryRow("SELECT id FROM identities WHERE name=?", {identity});
                 if (!found) return fail(found.error());
                 if (!*found) return fail(ErrorKind::NotFound, "identity " + std::string(identity));
                 auto rows = tx.query(
                     "SELECT id, cidrs, token_ttl, created_at, expires_at, last_used_at, revoked FROM credentials"
                     " WHERE identity_id=? ORDER BY created_at, id",
                     {(*found)->text(0)});
                 if (!rows) return fail(rows.error());
                 for (const db::Row& row : *rows) {
                   CredentialInfo c{.clientID = row.text(0),
                                    .identity = std::string(identity),
                                    .cidrs = {},
                                    .tokenTTL = nanos(fromSeconds(row.integer(2))),
                                    .createdAt = row.integer(3),
                                    .expiresAt = row.integer(4),
                                    .lastUsedAt = row.integer(5),
                                    .revoked = row.integer(6) != 0};
                   const std::string ranges = row.text(1);
                   for (const auto range : std::views::split(ranges, ','))
                     if (!range.empty()) c.cidrs.emplace_back(range.begin(), range.end());
                   out.push_back(std::move(c));
                 }
                 return std::string("list credentials");
               });
  if (!r) return fail(r.error());
  return out;
}

// ---- login, authentication, logout ------------------------------------------

Result<Session> Access::Login(std::string_view clientID, std::string_view clientSecret, std::string_view address) {
  const std::string loggedID = auditClientID(clientID);
  Entry entry{.actor = "unknown", .action = "auth:login", .resource = "credential/" + loggedID,
              .ip = std::string(address)};
  Session session;
  // The attempt and the record of its refusal share one store limit, so
  // that a store that does not answer keeps the caller waiting once.
  const db::Deadline deadline(db::Clock::now() + store_.limit());
  auto signedIn = envelope_.system([&](core::Tx& tx) -> Result<void> {
    // No credential has an id of another form; such text is not even sent
    // to the database (where, not being valid UTF-8, it could fail oddly).
    if (loggedID != clientID) return fail(ErrorKind::Unauthenticated);
    auto found = tx.queryRow(
        "SELECT c.identity_id, i.name, c.secret_hash, c.cidrs, c.token_ttl, c.expires_at, c.revoked, i.disabled"
        " FROM credentials c JOIN identities i ON i.id=c.identity_id WHERE c.id=?",
        {clientID});
    if (!found) return fail(found.error());
    if (!*found) return fail(ErrorKind::Unauthenticated);
    const db::Row& row = **found;
    const std::string identityID = row.text(0);
    entry.actor = row.text(1);

    // Constant time over the 32 bytes; a stored hash of another length never matches.
    const auto presented = crypto::HashToken(clientSecret);
    const std::string_view stored = row[2].bytes();
    const bool secretMatches =
        stored.size() == presented.size() && CRYPTO_memcmp(stored.data(), presented.data(), presented.size()) == 0;
    const std::string ranges = row.text(3);
    const bool ok = secretMatches & (row.integer(6) == 0) & (row.integer(7) == 0) & ipAllowed(ranges, address);
    if (!ok) return fail(ErrorKind::Unauthenticated);

    // The time of the expiry checks and of the token's expiry comes from the
    // clock raised to the newest stored time: a server whose clock runs
    // behind the others' would otherwise issue a token that they, and it,
    // already count as expired.
    const Instant now = tx.tick();
    const Instant credExpiry = fromUnixNanos(row.integer(5));
    const bool expires = credExpiry != Instant{};
    if (expires && credExpiry <= now) return fail(ErrorKind::Unauthenticated);
    Instant expiry = saturatingAdd(now, fromSeconds(row.integer(4)));
    if (expires) expiry = std::min(expiry, credExpiry);
    session = Session{newBearer("cvt_"), unixNanos(expiry), entry.actor};
    // Expired tokens are collected here rather than by a timer.
    if (auto r = tx.exec("DELETE FROM tokens WHERE expires_at<?", {now}); !r) return fail(r.error());
    const auto tokenHash = crypto::HashToken(session.token);
    if (auto r = tx.exec("INSERT INTO tokens (hash, identity_id, credential_id, cidrs, expires_at, created_at)"
                         " VALUES (?,?,?,?,?,?)",
                         {ByteView(tokenHash), identityID, clientID, ranges, expiry, now});
        !r)
      return fail(r.error());
    if (auto r = tx.exec("UPDATE credentials SET last_used_at=? WHERE id=?", {now, clientID}); !r)
      return fail(r.error());
    entry.outcome = "ok";
    return tx.append(entry);
  });
  if (signedIn) return session;
  entry.seq = 0;
  entry.time = 0;
  entry.outcome = "denied";
  entry.detail = publicError(signedIn.error());
  if (auto audited = envelope_.record(entry); !audited) return fail(audited.error());
  return fail(signedIn.error());
}

// ---- what the token cache hears of ------------------------------------------------

// ---- the token cache -------------------------------------------------------------

// What Authenticate read of one token.
struct Access::Kept {
  Actor actor;         // without an address
  std::string cidrs;   // the token's ranges
  Instant until;       // the first expiry among the token, its credential and its live bindings
  Instant seen;        // the vault time it was read at
  uint64_t generation = 0;  // the store's access generation read before it
  std::string stamp;   // the access stamp read with it (none on SQLite)
  std::chrono::steady_clock::time_point dropAt;
};

// The tokens authenticated lately, by hash, each for a few seconds at most.
// Entries of an older access generation than the newest one seen are never
// used, and dropped; a cache that is full starts over, which bounds its size
// without bookkeeping on every request.
class Access::TokenCache {
 public:
  explicit TokenCache(TokenCacheLimits limits) : limits_(limits) {}

  bool on() const { return limits_.keep > Duration::zero() && limits_.tokens > 0; }
  std::chrono::steady_clock::time_point dropAt() const {
    using Steady = std::chrono::steady_clock;
    return Steady::now() + std::chrono::duration_cast<Steady::duration>(limits_.keep);
  }

  // What is kept of the token for this generation, unless it is too old.
  std::shared_ptr<const Kept> find(const TokenHash& hash, uint64_t generation) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    if (generation > newest_) {
      kept_.clear();
      newest_ = generation;
      return nullptr;
    }
    const auto it = kept_.find(hash);
    if (it == kept_.end()) return nullptr;
    if (it->second->generation != generation || now >= it->second->dropAt) {
      kept_.erase(it);
      return nullptr;
    }
    return it->second;
  }

  void keep(const TokenHash& hash, std::shared_ptr<const Kept> kept) {
    std::lock_guard lock(mu_);
    // Read before a change that has since been committed: already stale.
    if (kept->generation < newest_) return;
    if (kept->generation > newest_) {
      kept_.clear();
      newest_ = kept->generation;
    }
    if (kept_.size() >= limits_.tokens && !kept_.contains(hash)) kept_.clear();
    kept_.insert_or_assign(hash, std::move(kept));
  }

  void forget(const TokenHash& hash) {
    std::lock_guard lock(mu_);
    kept_.erase(hash);
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return kept_.size();
  }

 private:
  // Token hashes are uniform: their first bytes serve as the table's hash.
  struct Spread {
    std::size_t operator()(const TokenHash& h) const {
      std::size_t v = 0;
      std::memcpy(&v, h.data(), sizeof v);
      return v;
    }
  };

  const TokenCacheLimits limits_;
  mutable std::mutex mu_;
  std::unordered_map<TokenHash, std::shared_ptr<const Kept>, Spread> kept_;  // under mu_
  uint64_t newest_ = 0;  // under mu_: the newest access generation seen
};

Access::Access(core::Envelope& envelope, core::Store& store, TokenCacheLimits limits)
    : envelope_(envelope), store_(store), cache_(std::make_unique<TokenCache>(limits)) {}

Access::~Access() = default;

std::size_t Access::cachedTokens() const { return cache_->size(); }

Result<Actor> Access::Authenticate(std::string_view token, std::string_view address) {
  const TokenHash hash = crypto::HashToken(token);
  // Read before the store is: a change committed after this read advances
  // the generation, so what the read below shows is never kept past it.
  const uint64_t generation = store_.accessGeneration();
  if (cache_->on() && !store_.closed()) {
    if (auto kept = cache_->find(hash, generation)) {
      auto actor = fromCache(hash, *kept, address);
      if (!actor) return fail(actor.error());
      if (*actor) return std::move(**actor);
    }
  }
  return fromStore(hash, address, generation);
}

Result<std::optional<Actor>> Access::fromCache(const TokenHash& hash, const Kept& kept, std::string_view address) {
  Instant newest = kept.seen;
  if (store_.postgres()) {
    // Another server's change shows in the stamp, and its clock in the
    // newest audit time, as in the read from the store.
    std::string stamp;
    auto read = store_.read([&](db::Executor& q) -> Result<void> {
      auto row = q.queryRow(
          "SELECT (SELECT v FROM meta WHERE k='access_stamp'), (SELECT ts FROM audit ORDER BY seq DESC LIMIT 1)");
      if (!row) return fail(row.error());
      if (*row) {
        stamp = (**row).text(0);
        newest = std::max(newest, fromUnixNanos((**row).integer(1)));
      }
      return {};
    });
    if (!read) return fail(read.error());
    if (stamp != kept.stamp) {
      cache_->forget(hash);
      return std::optional<Actor>();
    }
  }
  const Instant now = std::max(store_.clock().readNow(), newest);
  // Past an expiry the token is refused or a binding has ended: the store says which.
  if (now >= kept.until) {
    cache_->forget(hash);
    return std::optional<Actor>();
  }
  if (!ipAllowed(kept.cidrs, address)) return fail(ErrorKind::Unauthenticated);
  Actor actor = kept.actor;
  actor.ip = std::string(address);
  return std::optional<Actor>(std::move(actor));
}

namespace {

// The rules of an identity's live bindings at `now`, and the first expiry
// among those bindings (Instant::max() when none expires).
Result<std::pair<std::vector<Rule>, Instant>> bindingRules(db::Executor& q, std::string_view identityID,
                                                           Instant now) {
  auto roles = q.query(
      "SELECT r.rules, b.expires_at FROM bindings b JOIN roles r ON r.name=b.role"
      " WHERE b.identity_id=? AND (b.expires_at=0 OR b.expires_at>?)",
      {identityID, now});
  if (!roles) return fail(roles.error());
  std::pair<std::vector<Rule>, Instant> out{{}, Instant::max()};
  for (const auto& role : *roles) {
    auto rules = ruleCache().get(role.text(0));
    if (!rules) return fail(rules.error());
    out.first.insert(out.first.end(), (*rules)->begin(), (*rules)->end());
    if (const Instant expiry = fromUnixNanos(role.integer(1)); expiry != Instant{})
      out.second = std::min(out.second, expiry);
  }
  return out;
}

}  // namespace

Result<Actor> Access::fromStore(const TokenHash& hash, std::string_view address, uint64_t generation) {
  Actor actor;
  auto kept = std::make_shared<Kept>();
  // On a read connection, outside the vault lock: every commit before it (a
  // token ended, a credential revoked, a binding removed) is seen.
  auto read = store_.read([&](db::Executor& q) -> Result<void> {
    // The newest stored audit time comes with the token: a server whose
    // clock runs behind the others' still counts their expiries as they do.
    auto found = q.queryRow(
        "SELECT i.id, i.name, i.kind, i.disabled, t.cidrs, t.expires_at, c.revoked, c.expires_at,"
        " (SELECT ts FROM audit ORDER BY seq DESC LIMIT 1), (SELECT v FROM meta WHERE k='access_stamp')"
        " FROM tokens t JOIN identities i ON i.id=t.identity_id LEFT JOIN credentials c ON c.id=t.credential_id"
        " WHERE t.hash=?",
        {ByteView(hash)});
    if (!found) return fail(found.error());
    if (!*found) return fail(ErrorKind::Unauthenticated);
    const db::Row& row = **found;
    const Instant now = std::max(store_.clock().readNow(), fromUnixNanos(row.integer(8)));
    // A token from an OIDC trust or single sign-on has no credential row:
    // its revoked flag and expiry read as 0.
    const Instant tokenExpiry = fromUnixNanos(row.integer(5));
    const Instant credExpiry = fromUnixNanos(row.integer(7));
    const bool valid = row.integer(3) == 0 && row.integer(6) == 0 && now < tokenExpiry &&
                       (credExpiry == Instant{} || credExpiry > now) && ipAllowed(row[4].bytes(), address);
    if (!valid) return fail(ErrorKind::Unauthenticated);

    actor = Actor{row.text(0), row.text(1), row.text(2), std::string(address), {}};
    auto rules = bindingRules(q, actor.id, now);
    if (!rules) return fail(rules.error());
    actor.rules = std::move(rules->first);
    kept->cidrs = row.text(4);
    kept->until = std::min(tokenExpiry, rules->second);
    if (credExpiry != Instant{}) kept->until = std::min(kept->until, credExpiry);
    kept->seen = now;
    kept->stamp = row.text(9);
    return {};
  });
  if (!read) return fail(read.error());
  if (cache_->on()) {
    kept->actor = Actor{actor.id, actor.name, actor.kind, {}, actor.rules};
    kept->generation = generation;
    kept->dropAt = cache_->dropAt();
    cache_->keep(hash, std::move(kept));
  }
  return actor;
}

Result<std::vector<Rule>> Access::liveRules(db::Executor& q, std::string_view identityID, Instant now) {
  auto rules = bindingRules(q, identityID, now);
  if (!rules) return fail(rules.error());
  return std::move(rules->first);
}

Result<std::optional<Actor>> Access::enabledActor(db::Executor& q, std::string_view name, Instant now) {
  auto found = q.queryRow("SELECT id, name, kind, disabled FROM identities WHERE name=?", {name});
  if (!found) return fail(found.error());
  if (!*found || (**found).integer(3) != 0) return std::optional<Actor>();
  Actor actor{(**found).text(0), (**found).text(1), (**found).text(2), "", {}};
  auto rules = liveRules(q, actor.id, now);
  if (!rules) return fail(rules.error());
  actor.rules = std::move(*rules);
  return std::optional<Actor>(std::move(actor));
}

Result<void> Access::LogoutFrom(std::string_view token, std::string_view address) {
  const auto hash = crypto::HashToken(token);
  return envelope_.system([&](core::Tx& tx) -> Result<void> {
    auto found = tx.queryRow("SELECT i.name FROM tokens t JOIN identities i ON i.id=t.identity_id WHERE t.hash=?",
                             {ByteView(hash)});
    if (!found) return fail(found.error());
    if (!*found) return {};  // unknown or already ended: nothing to do, nothing to record
    const std::string name = (*found)->text(0);
    if (auto r = tx.exec("DELETE FROM tokens WHERE hash=?", {ByteView(hash)}); !r) return fail(r.error());
    Entry entry{.actor = name, .action = "auth:logout", .resource = "identity/" + name, .ip = std::string(address),
                .outcome = "ok", .detail = "signed out"};
    return tx.append(entry);
  });
}

// ---- roles and bindings ------------------------------------------------------

Result<void> Access::PutRole(const Actor& actor, std::string_view name, const std::vector<Rule>& rules) {
  if (auto r = validName("role", name); !r) return r;
  if (auto r = validateRules(rules); !r) return r;
  const std::string text = json::encode(rules);
  return envelope_.run(actor, "role/" + std::string(name), Need::unscoped("role:admin"),
             [&](core::Tx& tx) -> Result<std::string> {
               auto existing = tx.queryRow("SELECT builtin FROM roles WHERE name=?", {name});
               if (!existing) return fail(existing.error());
               if (*existing && (*existing)->integer(0) != 0)
                 return fail(ErrorKind::InvalidRequest, std::string(name) + " is a built-in role");
               auto put =
                   tx.exec("INSERT INTO roles VALUES (?,0,?) ON CONFLICT(name) DO UPDATE SET rules=excluded.rules",
                           {name, text});
               if (!put) return fail(put.error());
               // Group membership may no longer grant this role.
               if (!grantableByGroup(text)) {
                 auto removed = tx.exec("DELETE FROM bindings WHERE role=? AND created_by='scim'", {name});
                 if (!removed) return fail(removed.error());
               }
               return "put " + text;
             });
}

Result<std::vector<Role>> Access::ListRoles(const Actor& actor) {
  std::vector<Role> out;
  auto r = envelope_.run(actor, "role", Need::unscoped("role:admin"), [&](core::Tx& tx) -> Result<std::string> {
    auto rows = tx.query("SELECT name, builtin, rules FROM roles ORDER BY name");
    if (!rows) return fail(rows.error());
    out.reserve(rows->size());
    for (const auto& row : *rows) {
      auto rules = json::decode<std::vector<Rule>>(row.text(2));
      if (!rules) return fail(rules.error());
      out.push_back(Role{row.text(0), row.integer(1) != 0, std::move(*rules)});
    }
    return std::string("list");
  });
  if (!r) return fail(r.error());
  sortBy(out, [](const Role& role) -> const std::string& { return role.name; });
  return out;
}

Result<Binding> Access::Bind(const Actor& actor, std::string_view identity, std::string_view role, Duration ttl) {
  if (ttl < Duration::zero()) return fail(ErrorKind::InvalidRequest, "ttl cannot be negative");
  Binding binding{newID("bind"), std::string(identity), std::string(role), 0};
  auto r = envelope_.run(actor, "identity/" + binding.identity + "/role/" + binding.role, Need::unscoped("role:admin"),
               [&](core::Tx& tx) -> Result<std::string> {
                 auto who = tx.queryRow("SELECT id FROM identities WHERE name=?", {binding.identity});
                 if (!who) return fail(who.error());
                 if (!*who) return fail(ErrorKind::NotFound, "identity " + binding.identity);
                 auto what = tx.queryRow("SELECT name FROM roles WHERE name=?", {binding.role});
                 if (!what) return fail(what.error());
                 if (!*what) return fail(ErrorKind::NotFound, "role " + binding.role);
                 const Instant now = tx.tick();
                 const Instant expiry = ttl > Duration::zero() ? saturatingAdd(now, ttl) : Instant{};
                 auto inserted = tx.exec(
                     "INSERT INTO bindings (id, identity_id, role, expires_at, created_by, created_at)"
                     " VALUES (?,?,?,?,?,?)",
                     {binding.id, (*who)->text(0), binding.role, expiry, actor.name, now});
                 if (!inserted) return fail(inserted.error());
                 binding.expiresAt = unixNanos(expiry);
                 return fmt::format("bind {} ttl={}", binding.id, formatDuration(nanos(ttl)));
               });
  if (!r) return fail(r.error());
  return binding;
}

Result<void> Access::Unbind(const Actor& actor, std::string_view id) {
  return envelope_.run(actor, "binding/" + std::string(id), Need::unscoped("role:admin"),
             [&](core::Tx& tx) -> Result<std::string> {
               auto change = [&]() -> Result<void> {
                 auto removed = tx.exec("DELETE FROM bindings WHERE id=?", {id});
                 if (!removed) return fail(removed.error());
                 if (*removed == 0) return fail(ErrorKind::NotFound, "binding " + std::string(id));
                 return {};
               };
               if (auto r = keepAnAdministrator(tx, tx.tick(), change,
                                                "this is the last admin binding of an identity that can sign in:"
                                                " bind another identity to the admin role and give it a credential"
                                                " first");
                   !r)
                 return fail(r.error());
               return std::string("unbind");
             });
}

Result<std::vector<Binding>> Access::ListBindings(const Actor& actor) {
  std::vector<Binding> out;
  auto r = envelope_.run(actor, "binding", Need::unscoped("role:admin"), [&](core::Tx& tx) -> Result<std::string> {
    // Expired bindings are hidden, not deleted.
    auto rows = tx.query(
        "SELECT b.id, i.name, b.role, b.expires_at FROM bindings b JOIN identities i ON i.id=b.identity_id"
        " WHERE b.expires_at=0 OR b.expires_at>? ORDER BY i.name, b.role",
        {tx.tick()});
    if (!rows) return fail(rows.error());
    out.reserve(rows->size());
    for (const auto& row : *rows) out.push_back(Binding{row.text(0), row.text(1), row.text(2), row.integer(3)});
    return std::string("list");
  });
  if (!r) return fail(r.error());
  std::stable_sort(out.begin(), out.end(), [](const Binding& a, const Binding& b) {
    return std::tie(a.identity, a.role) < std::tie(b.identity, b.role);
  });
  return out;
}

}  // namespace cv::vault
