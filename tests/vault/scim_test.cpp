// Provisioning in the vault, on SQLite and PostgreSQL: the token, e-mail
// addresses, users, groups and the bindings that group names grant, the
// envelope's audit entries, and racing changes from two vaults on one
// PostgreSQL database.
#include <atomic>
#include <set>
#include <thread>

#include "vault/identity/email.h"
#include "vault/fixture.h"
#include "vault/identity/scim.h"
#include "vault/core/audit_log.h"

namespace cv::vault::test {
namespace {

// Drives provisioning through vault_->scim() and checks the outcome in the returned value and in
// the tables, which it reads with plain SQL through direct(). The fixture's helpers create users
// and groups that are expected to succeed; refusals are tested by calling the vault itself. Users
// come before groups, because a group names its members by identity ID and the bindings follow
// from that membership. SQL also plants states these calls do not produce, such as a single
// sign-on binding. The audit helper sees just the newest row, so it has to be read right after the
// call it is meant for.
constexpr std::string_view kAddr = "192.0.2.10";

class SCIM : public VaultTest {
 protected:
  // A failure is recorded with EXPECT, since ASSERT cannot be used in a function that returns a
  // value. The caller then goes on with an empty SCIMUser.
  SCIMUser user(std::string_view email, bool active = true, std::string_view externalID = "") {
    auto u = vault_->scim().SCIMCreateUser(kAddr, email, externalID, active);
    EXPECT_TRUE(u) << u.error().message;
    return u ? *u : SCIMUser{};
  }
  // Members are identity IDs as returned by user(). Like user(), it records a failure and hands
  // back an empty value.
  SCIMGroup group(std::string_view name, std::vector<std::string> members = {}) {
    auto g = vault_->scim().SCIMCreateGroup(kAddr, name, "", members);
    EXPECT_TRUE(g) << g.error().message;
    return g ? *g : SCIMGroup{};
  }
  // Sends only g.id, so a SCIMGroup taken before earlier changes still works here even when its
  // name and members are out of date.
  Result<SCIMGroup> change(const SCIMGroup& g, SCIMGroupChange c) { return vault_->scim().SCIMUpdateGroup(kAddr, g.id, c); }

  // "role/created_by" of every binding of the identity.
  std::multiset<std::string> bindings(std::string_view identityID) {
    // A multiset keeps duplicates: if provisioning bound the same role twice, "developer/scim"
    // would appear twice and the comparison would fail.
    std::multiset<std::string> out;
    auto rows = direct().query("SELECT role, created_by FROM bindings WHERE identity_id=?", {identityID});
    EXPECT_TRUE(rows);
    // EXPECT does not stop the function, so a failed query must be kept from being dereferenced.
    if (rows)
      for (const auto& r : *rows) out.insert(r.text(0) + "/" + r.text(1));
    return out;
  }
  // Returns the first column of the first row as an integer, which also serves for reading a flag
  // such as disabled. A failed or empty query gives -1, which no COUNT can equal.
  int64_t count(std::string_view sql, std::initializer_list<db::Value> args = {}) {
    auto row = direct().queryRow(sql, args);
    EXPECT_TRUE(row && *row);
    return row && *row ? (**row).integer(0) : -1;
  }
  // A live session of the identity, as a login would leave it.
  std::string session(std::string_view identityName) {
    auto cred = vault_->access().CreateCredential(admin_, identityName, {});
    EXPECT_TRUE(cred) << cred.error().message;
    auto s = vault_->access().Login(cred->clientID, cred->clientSecret, "127.0.0.1");
    EXPECT_TRUE(s) << s.error().message;
    return s ? s->token : "";
  }
  // The newest audit entry, read from the table (reading through the vault
  // would add an entry of its own).
  Entry lastEntry() {
    // Ordering by seq rather than by a time picks the last entry written even when several fall in
    // the same instant.
    auto row = direct().queryRow(
        "SELECT actor, action, resource, ip, outcome, detail FROM audit ORDER BY seq DESC LIMIT 1");
    EXPECT_TRUE(row && *row);
    if (!row || !*row) return {};
    // The first star opens the query result, the second the optional row inside it; both were
    // checked above.
    const db::Row& r = **row;
    return Entry{.actor = r.text(0), .action = r.text(1), .resource = r.text(2), .ip = r.text(3),
                 .outcome = r.text(4), .detail = r.text(5)};
  }
};
// Covers the tests written for SCIM itself. GoogleTest does not carry them over to a derived
// fixture, so SCIMShared below needs its own instantiation.
CV_VAULT_STORES(SCIM);

// Needs no vault, so it is a plain TEST. It holds canonicalEmail and normalEmail to one table, so
// the two cannot come to disagree about what an address is.
TEST(Email, BareAddressesOnly) {
  // Each pair is an input and its canonical form, with nullopt for a refusal. The entry with an
  // embedded NUL gives its length because a plain literal would end at the NUL: 13 characters of
  // address, the NUL and the b make 15. In the decomposed spellings, U followed by U+0308 must
  // come out as the single letter ü.
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"a@example.com", "a@example.com"},
      {"  Jane.Doe+x@Example.COM \t", "jane.doe+x@example.com"},
      {"\"quoted local\"@example.com", "\"quoted local\"@example.com"},
      {"Jane <jane@example.com>", std::nullopt},
      {"<jane@example.com>", std::nullopt},
      {"jane@example.com (Jane)", std::nullopt},
      {"a@example.com, b@example.com", std::nullopt},
      {"team: a@example.com;", std::nullopt},
      {"jane", std::nullopt},
      {"jane@", std::nullopt},
      {"@example.com", std::nullopt},
      {"a@@example.com", std::nullopt},
      {"a b@example.com", std::nullopt},
      {"a@example.com.", std::nullopt},
      {std::string_view("a@example.com\0b", 15), std::nullopt},
      {"", std::nullopt},
      // The whole address is lower-cased and composed, so each spelling of
      // one address is the same text.
      {"ÜX1@Example.com", "üx1@example.com"},
      {"U\u0308x1@example.com", "üx1@example.com"},
      {"u\u0308X1@EXAMPLE.COM", "üx1@example.com"},
      {"\u212Aate@example.com", "kate@example.com"},  // the Kelvin sign is a K
      {"ÉMILE.ŁUKASZ@example.com", "émile.łukasz@example.com"},
      {"\xffx1@example.com", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    // Names the failing input in the output, since every case reports from the same lines.
    SCOPED_TRACE(std::string(text));
    EXPECT_EQ(canonicalEmail(text), want);
    auto normal = normalEmail(text);
    if (want) {
      // value_or turns a wrongly refused address into an empty string, which matches no wanted
      // value, so the case fails without reading a missing result.
      EXPECT_EQ(normal.value_or(""), *want);
    } else {
      // Has to be ASSERT, because error() on the next line is meaningful only when the call was
      // refused.
      ASSERT_FALSE(normal);
      EXPECT_EQ(normal.error().message, "invalid request: userName must be an email address");
    }
  }
}

TEST_P(SCIM, TokenIsShownOnceAndOnlyTheNewestWorks) {
  // No token has been created yet, so an empty one must be refused rather than matched against the
  // missing stored value.
  EXPECT_FALSE(vault_->scim().SCIMAuthenticate(""));
  auto first = vault_->scim().CreateSCIMToken(admin_);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->starts_with("cvp_")) << *first;
  // Four characters for the prefix cvp_ and 43 for the rest.
  EXPECT_EQ(first->size(), 4u + 43u);
  EXPECT_TRUE(vault_->scim().SCIMAuthenticate(*first));
  auto second = vault_->scim().CreateSCIMToken(admin_);
  ASSERT_TRUE(second);
  // The first token worked a moment ago, so its refusal here comes from the second creation and
  // not from a token that was never valid.
  EXPECT_FALSE(vault_->scim().SCIMAuthenticate(*first));
  EXPECT_TRUE(vault_->scim().SCIMAuthenticate(*second));
  // Only the hash is kept.
  auto stored = direct().queryRow("SELECT v FROM meta WHERE k='scim_token'");
  ASSERT_TRUE(stored && *stored);
  // The token has 47 characters, so a 32-byte value cannot be the token itself.
  EXPECT_EQ((**stored).blob(0).size(), 32u);
  EXPECT_EQ(lastEntry().detail, "create token (replaces any earlier one)");

  // Someone without identity:admin cannot make one.
  auto denied = vault_->scim().CreateSCIMToken(actorWith({Rule{{"secrets:*"}, {"*"}, {"*"}, {"*"}}}));
  // This actor may do anything with secrets, which must not be enough to open provisioning.
  ASSERT_FALSE(denied);
  EXPECT_TRUE(denied.error().is(ErrorKind::PermissionDenied));
  // The refused call must not have replaced the stored token on its way to the permission error.
  EXPECT_TRUE(vault_->scim().SCIMAuthenticate(*second));

  ASSERT_TRUE(vault_->scim().DisableSCIM(admin_));
  // Turning provisioning off must invalidate the current token, not merely prevent new ones.
  EXPECT_FALSE(vault_->scim().SCIMAuthenticate(*second));
  ASSERT_TRUE(vault_->scim().DisableSCIM(admin_));  // already off: no error
}

// SCIMAuthFailed answers on two levels: the Result says whether the call worked, the bool inside
// is false while no token exists and true once one does.
TEST_P(SCIM, RefusedRequestsAreListedOnlyWhileProvisioningIsOn) {
  // Taken before the call, so that the comparison below proves no row was written.
  const int64_t before = count("SELECT COUNT(*) FROM audit");
  auto off = vault_->scim().SCIMAuthFailed(kAddr);
  ASSERT_TRUE(off);
  EXPECT_FALSE(*off);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit"), before);

  ASSERT_TRUE(vault_->scim().CreateSCIMToken(admin_));
  auto on = vault_->scim().SCIMAuthFailed(kAddr);
  ASSERT_TRUE(on);
  EXPECT_TRUE(*on);
  // Creating the token wrote an entry of its own, so this part looks at the newest entry instead
  // of comparing counts.
  const Entry e = lastEntry();
  // The caller has proved nothing, so the entry does not name "scim", the actor that accepted
  // provisioning requests are logged under.
  EXPECT_EQ(e.actor, "unknown");
  EXPECT_EQ(e.action, "scim:auth");
  EXPECT_EQ(e.resource, "scim");
  EXPECT_EQ(e.ip, kAddr);
  EXPECT_EQ(e.outcome, "denied");
  EXPECT_EQ(e.detail,
            "missing or wrong provisioning token (further attempts from this address in the next minute are not "
            "listed)");
}

TEST_P(SCIM, CreatingUsers) {
  // Blanks and capitals are there to be normalised. The identity name comes from the part before
  // the @, with the dot and the plus turned into hyphens: jane.doe+x becomes jane-doe-x.
  const SCIMUser jane = user("  Jane.Doe+x@Example.com ", true, "ext-1");
  EXPECT_EQ(jane.userName, "jane.doe+x@example.com");
  EXPECT_EQ(jane.name, "jane-doe-x");
  EXPECT_EQ(jane.externalID, "ext-1");
  EXPECT_TRUE(jane.active);
  EXPECT_TRUE(jane.id.starts_with("id_"));
  Entry e = lastEntry();
  EXPECT_EQ(e.actor, "scim");
  EXPECT_EQ(e.action, "scim:user");
  EXPECT_EQ(e.resource, "identity");
  EXPECT_EQ(e.ip, kAddr);
  EXPECT_EQ(e.detail, "create jane-doe-x email=jane.doe+x@example.com active=true");

  // Names: taken ones get a number, reserved ones too.
  EXPECT_EQ(user("jane.doe+x@other.example").name, "jane-doe-x-2");
  // The numbering starts at 2, and the first holder of a name carries no number.
  EXPECT_EQ(user("scim@example.com").name, "scim-2");
  EXPECT_EQ(user("admin@example.com").name, "admin-2");
  // A quoted local part made up of dots leaves nothing to build a name from, so it falls back to
  // "user".
  EXPECT_EQ(user("\"..\"@example.com").name, "user");

  // An inactive user is a disabled identity.
  const SCIMUser off = user("off@example.com", false);
  EXPECT_FALSE(off.active);
  // The flag is read from the table, so active=false is shown to be stored and not just echoed in
  // the reply.
  EXPECT_EQ(count("SELECT disabled FROM identities WHERE id=?", {off.id}), 1);

  // Refusals, none of which changes anything.
  ASSERT_TRUE(vault_->access().CreateIdentity(admin_, "ops", "user"));
  // The address is put on an identity that provisioning did not create. It must still block the
  // name, so uniqueness covers all identities and not only the provisioned ones.
  ASSERT_TRUE(direct().exec("UPDATE identities SET email='ops@example.com' WHERE name='ops'"));
  // Both baselines are taken after the setup above, which adds an identity and may add audit
  // entries.
  const int64_t identities = count("SELECT COUNT(*) FROM identities");
  const int64_t entries = count("SELECT COUNT(*) FROM audit");
  auto dup = vault_->scim().SCIMCreateUser(kAddr, "OPS@example.com", "", true);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().is(ErrorKind::AlreadyExists));
  EXPECT_EQ(dup.error().message, "already exists: a user with that userName exists");
  // The duplicate is found out against stored data and leaves an error entry, unlike the malformed
  // address below.
  EXPECT_EQ(lastEntry().outcome, "error");
  EXPECT_EQ(lastEntry().detail, "already exists: a user with that userName exists");
  auto named = vault_->scim().SCIMCreateUser(kAddr, "Ops <x@example.com>", "", true);
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().message, "invalid request: userName must be an email address");
  EXPECT_EQ(count("SELECT COUNT(*) FROM identities"), identities);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit"), entries + 1);  // the duplicate only; validation is not audited

  // The administrator-made identity stays invisible to provisioning.
  auto ops = direct().queryRow("SELECT id FROM identities WHERE name='ops'");
  auto hidden = vault_->scim().SCIMGetUser((**ops).text(0));
  ASSERT_FALSE(hidden);
  // The answer is the same NotFound an unknown ID gets, so it does not reveal that the identity
  // exists.
  EXPECT_TRUE(hidden.error().is(ErrorKind::NotFound));
}

// One address in two spellings is one person: capitals beyond ASCII and
// decomposed letters meet the stored form, in creation, renaming and lookup.
TEST_P(SCIM, AnAddressInAnotherSpellingIsTheSamePerson) {
  // The name derived from this address is x1, as the audit detail below shows: the ü is left out
  // of the name but kept in the address.
  const SCIMUser u = user("üx1@example.com");
  // The first spelling uses the single letter Ü, the second a U followed by a combining diaeresis.
  for (const std::string_view spelling : {"ÜX1@example.com", "U\u0308x1@Example.com"}) {
    SCOPED_TRACE(std::string(spelling));
    auto dup = vault_->scim().SCIMCreateUser(kAddr, spelling, "", true);
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().message, "already exists: a user with that userName exists");
    // The filter value has to be folded like the stored address, otherwise this lookup would find
    // nothing and a client would try to create the user again.
    auto found = vault_->scim().SCIMListUsers("userName", spelling, 1, 10);
    ASSERT_TRUE(found);
    ASSERT_EQ(found->total, 1);
    EXPECT_EQ(found->resources[0].id, u.id);
    // A user's own address in another spelling must count as no change, not as a clash with the
    // user itself.
    auto same = vault_->scim().SCIMUpdateUser(kAddr, u.id, {.userName = std::string(spelling)});
    ASSERT_TRUE(same);
    EXPECT_EQ(lastEntry().detail, "update x1: no change");
  }
  const SCIMUser other = user("ÉMILE@example.com");
  EXPECT_EQ(other.userName, "émile@example.com");
  // Renaming goes through the same folded comparison, so another person's address is refused in
  // any of its spellings.
  auto clash = vault_->scim().SCIMUpdateUser(kAddr, other.id, {.userName = "Üx1@example.com"});
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().message, "already exists: a user with that userName exists");
}

// Addresses stored while only ASCII letters were lower-cased are rewritten
// in the folded form when the vault opens, except where that form is taken.
TEST_P(SCIM, StoredAddressesAreFoldedWhenTheVaultOpens) {
  const SCIMUser kept = user("Üx2@example.com");
  const SCIMUser taken = user("üy@example.com");
  const SCIMUser clashing = user("y@example.com");
  // Written by SQL because the provisioning calls would store the folded form.
  ASSERT_TRUE(direct().exec("UPDATE identities SET email='Üx2@example.com' WHERE id=?", {kept.id}));
  ASSERT_TRUE(direct().exec("UPDATE identities SET email='U\u0308Y@example.com' WHERE id=?", {clashing.id}));
  // The rows have to be in place before this, since the folding runs while the vault opens.
  reopen();
  auto email = [&](const std::string& id) {
    auto row = direct().queryRow("SELECT email FROM identities WHERE id=?", {id});
    return row && *row ? (*row)->text(0) : std::string();
  };
  EXPECT_EQ(email(kept.id), "üx2@example.com");
  EXPECT_EQ(email(taken.id), "üy@example.com");
  // The clashing row keeps its stored bytes exactly, and opening the vault did not fail over it.
  EXPECT_EQ(email(clashing.id), "U\u0308Y@example.com");
  auto found = vault_->scim().SCIMListUsers("userName", "ÜX2@EXAMPLE.COM", 1, 10);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->total, 1);
  EXPECT_EQ(found->resources[0].id, kept.id);
}

// The steps build on one another: each update starts from the state the one before left, so moving
// one changes the expected audit details after it.
TEST_P(SCIM, UpdatingUsers) {
  const SCIMUser u = user("kim@example.com");
  const std::string token = session(u.name);
  // Shows that the session works at first, so that the refusals further down mean it was ended.
  ASSERT_TRUE(vault_->access().Authenticate(token, "127.0.0.1"));

  // Both fields are sent but neither changes anything. Clients often resend a whole user, and that
  // must not log the person out.
  auto same = vault_->scim().SCIMUpdateUser(kAddr, u.id, {.userName = "KIM@example.com", .active = true});
  ASSERT_TRUE(same);
  EXPECT_EQ(lastEntry().detail, "update kim: no change");
  EXPECT_EQ(lastEntry().resource, "identity/" + u.id);
  ASSERT_TRUE(vault_->access().Authenticate(token, "127.0.0.1"));

  // Fields left out of the change stay as they are, and an external ID alone has no bearing on
  // sessions.
  auto ext = vault_->scim().SCIMUpdateUser(kAddr, u.id, {.externalID = "e-9"});
  ASSERT_TRUE(ext);
  EXPECT_EQ(ext->externalID, "e-9");
  EXPECT_EQ(lastEntry().detail, "update kim: external id");
  ASSERT_TRUE(vault_->access().Authenticate(token, "127.0.0.1"));

  // Deactivating ends the sessions at once; reactivating brings none back.
  auto off = vault_->scim().SCIMUpdateUser(kAddr, u.id, {.active = false});
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->active);
  EXPECT_EQ(lastEntry().detail, "update kim: active=false");
  EXPECT_FALSE(vault_->access().Authenticate(token, "127.0.0.1"));
  ASSERT_TRUE(vault_->scim().SCIMUpdateUser(kAddr, u.id, {.active = true}));
  // The old token has to stay dead after reactivation; otherwise a session from before the lockout
  // would come back to life.
  EXPECT_FALSE(vault_->access().Authenticate(token, "127.0.0.1"));

  // A new address also ends the sessions.
  const std::string again = session(u.name);
  // The user is active again here, so the new session could be opened. Three fields go in one
  // update, and the single audit detail lists them all.
  auto moved = vault_->scim().SCIMUpdateUser(kAddr, u.id, {.userName = "kim.lee@example.com", .externalID = "e-10", .active = false});
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->userName, "kim.lee@example.com");
  EXPECT_EQ(lastEntry().detail, "update kim: email=kim.lee@example.com (sessions ended), external id, active=false");
  EXPECT_FALSE(vault_->access().Authenticate(again, "127.0.0.1"));

  // Refusals are rolled back and audited.
  user("taken@example.com");
  // Sends a valid change, active=true, along with the taken address. The user was inactive, so
  // active still being false below shows that the whole update was undone.
  auto clash = vault_->scim().SCIMUpdateUser(kAddr, u.id, {.userName = "taken@example.com", .active = true});
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().message, "already exists: a user with that userName exists");
  EXPECT_EQ(lastEntry().outcome, "error");
  auto back = vault_->scim().SCIMGetUser(u.id);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->userName, "kim.lee@example.com");
  EXPECT_FALSE(back->active);
  // Unlike in creation, a malformed address is audited here, as the entry checked below shows.
  auto bad = vault_->scim().SCIMUpdateUser(kAddr, u.id, {.userName = "not an address"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(lastEntry().detail, "invalid request: userName must be an email address");
  // The ID is well formed, so the error quotes it back. An empty change does not skip the check
  // that the user exists.
  auto missing = vault_->scim().SCIMUpdateUser(kAddr, "id_000000000000000000000000", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "not found: user id_000000000000000000000000");
  // Text that is no identifier never reaches the log.
  auto junk = vault_->scim().SCIMUpdateUser(kAddr, "id_\xff\x01", {});
  ASSERT_FALSE(junk);
  EXPECT_TRUE(junk.error().is(ErrorKind::NotFound));
  // The raw bytes 0xff and 0x01 are replaced in both the resource and the detail, while the error
  // kind stays that of any unknown user.
  EXPECT_EQ(lastEntry().resource, "identity/invalid-id");
  EXPECT_EQ(lastEntry().detail, "not found: user invalid-id");
}

TEST_P(SCIM, ListingUsersByPageAndFilter) {
  std::vector<SCIMUser> users;
  // The remainder gives the external IDs x0, x1, x0, x1, x0, so a filter on x1 must find two
  // users.
  for (int i = 0; i < 5; ++i) users.push_back(user("u" + std::to_string(i) + "@example.com", true, "x" + std::to_string(i % 2)));
  ASSERT_TRUE(vault_->access().CreateIdentity(admin_, "machine1", "machine"));  // never listed

  // The start index counts from 1, and the total covers all matches, not just the page.
  auto page = vault_->scim().SCIMListUsers("", "", 1, 2);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->total, 5);
  ASSERT_EQ(page->resources.size(), 2u);
  // Pages follow the order of creation; a client walking through them relies on a stable order to
  // miss nobody.
  EXPECT_EQ(page->resources[0].id, users[0].id);
  EXPECT_EQ(page->resources[1].id, users[1].id);
  // Starting at 5 with five users leaves one, although two were asked for.
  auto last = vault_->scim().SCIMListUsers("", "", 5, 2);
  ASSERT_TRUE(last);
  ASSERT_EQ(last->resources.size(), 1u);
  EXPECT_EQ(last->resources[0].id, users[4].id);
  // A count of zero is a way to ask for the total alone, and is not an error.
  auto none = vault_->scim().SCIMListUsers("", "", 1, 0);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->total, 5);
  EXPECT_TRUE(none->resources.empty());

  auto byName = vault_->scim().SCIMListUsers("userName", "U3@EXAMPLE.com", 1, 100);
  ASSERT_TRUE(byName);
  ASSERT_EQ(byName->total, 1);
  EXPECT_EQ(byName->resources[0].id, users[3].id);
  auto byExternal = vault_->scim().SCIMListUsers("externalId", "x1", 1, 100);
  ASSERT_TRUE(byExternal);
  EXPECT_EQ(byExternal->total, 2);
  // External IDs belong to the client, so unlike addresses they are compared without folding: X1
  // is not x1.
  auto externalIsExact = vault_->scim().SCIMListUsers("externalId", "X1", 1, 100);
  ASSERT_TRUE(externalIsExact);
  EXPECT_EQ(externalIsExact->total, 0);

  // An unsupported attribute must be an error. An empty list would tell the client that the user
  // does not exist.
  auto emails = vault_->scim().SCIMListUsers("emails", "u1@example.com", 1, 100);
  ASSERT_FALSE(emails);
  EXPECT_EQ(emails.error().message, "invalid request: users can be filtered by userName or externalId only");
  auto groups = vault_->scim().SCIMListGroups("userName", "x", 1, 100);
  ASSERT_FALSE(groups);
  EXPECT_EQ(groups.error().message, "invalid request: groups can be filtered by displayName only");
}

TEST_P(SCIM, GroupNamesGrantRoles) {
  // The role has to exist: only then does the missing grant for the group ops-admin come from the
  // role's rights over identities and not from an unknown role name.
  ASSERT_TRUE(vault_->access().PutRole(admin_, "ops-admin", {Rule{{"identity:*"}}}));
  struct Case {
    std::string group;
    std::string grants;  // "" for none
  };
  // The prefix cindervale- is taken off once: cindervale-viewer grants viewer, while the doubled
  // prefix leaves cindervale-viewer, which names no role. Matching is case-sensitive, so Developer
  // grants nothing, and roles with administrative rights are not granted even under their exact
  // name.
  const Case cases[] = {
      {"developer", "developer"},          {"cindervale-viewer", "viewer"}, {"auditor", "auditor"},
      {"admin", ""},                       {"cindervale-admin", ""},        {"ops-admin", ""},
      {"Developer", ""},                   {"cindervale-", ""},             {"engineering", ""},
      {"cindervale-cindervale-viewer", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.group);
    // c refers into the array, so &c - cases is its index. A fresh user for each case, member0,
    // member1 and so on, keeps earlier grants out of the comparison.
    const SCIMUser u = user("member" + std::to_string(&c - cases) + "@example.com");
    const SCIMGroup g = group(c.group, {u.id});
    EXPECT_EQ(bindings(u.id), c.grants.empty() ? std::multiset<std::string>{}
                                               : std::multiset<std::string>{c.grants + "/scim"});
    EXPECT_EQ(lastEntry().detail, "create " + c.group +
                                      (c.grants.empty() ? " (grants no role)" : " (grants role " + c.grants + ")") +
                                      " members=1");
    ASSERT_EQ(g.members.size(), 1u);
    EXPECT_EQ(g.members[0].userName, u.userName);
  }
}

TEST_P(SCIM, RenamingAGroupRegrants) {
  const SCIMUser a = user("a@example.com"), b = user("b@example.com");
  const SCIMGroup g = group("cindervale-viewer", {a.id, b.id});
  EXPECT_EQ(bindings(a.id), std::multiset<std::string>{"viewer/scim"});
  // The blanks around the name are trimmed before it is stored, as the audit detail shows.
  ASSERT_TRUE(change(g, {.displayName = "  nothing-at-all "}));
  // The old role must go even when the new name grants none, otherwise a rename would leave access
  // behind that no group explains.
  EXPECT_EQ(bindings(a.id), std::multiset<std::string>{});
  EXPECT_EQ(lastEntry().detail, "update nothing-at-all (grants no role) members=2 (was 2)");
  auto renamed = change(g, {.displayName = "auditor"});
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->displayName, "auditor");
  EXPECT_EQ(bindings(a.id), std::multiset<std::string>{"auditor/scim"});
  EXPECT_EQ(bindings(b.id), std::multiset<std::string>{"auditor/scim"});

  // Names are unique, 1 to 200 bytes after trimming.
  group("other");
  auto clash = change(g, {.displayName = "other"});
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().message, "already exists: a group with that displayName exists");
  // Three blanks trim down to nothing, and 201 bytes is one over the limit; both are refused with
  // the same message.
  for (const std::string& bad : {std::string("   "), std::string(201, 'g')}) {
    auto refused = change(g, {.displayName = bad});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "invalid request: displayName is required");
    auto create = vault_->scim().SCIMCreateGroup(kAddr, bad, "", {});
    ASSERT_FALSE(create);
    EXPECT_EQ(create.error().message, "invalid request: displayName is required");
  }
  // Exactly 200 bytes is still accepted.
  EXPECT_TRUE(vault_->scim().SCIMCreateGroup(kAddr, std::string(200, 'g'), "", {}));
  // Trimming comes before the uniqueness check, so blanks cannot make a second group called other.
  auto dup = vault_->scim().SCIMCreateGroup(kAddr, " other ", "", {});
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().is(ErrorKind::AlreadyExists));
  // None of the refused renames may have touched the grants of the last successful one.
  EXPECT_EQ(bindings(a.id), std::multiset<std::string>{"auditor/scim"});
}

// Ownership of a binding is told by created_by: group changes add and remove the rows marked scim
// and leave equal roles from other sources alone.
TEST_P(SCIM, ProvisioningTouchesOnlyItsOwnBindings) {
  const SCIMUser u = user("dev@example.com");
  // An administrator grants developer too, and single sign-on viewer.
  ASSERT_TRUE(vault_->access().Bind(admin_, u.name, "developer", Duration(0)));
  // Inserted by SQL because no single sign-on login takes place here; the created_by value is what
  // matters to the test.
  ASSERT_TRUE(direct().exec("INSERT INTO bindings VALUES ('bind_sso', ?, 'viewer', 0, 'sso', 0)", {u.id}));
  const SCIMGroup one = group("developer", {u.id});
  const SCIMGroup two = group("cindervale-developer", {u.id});
  // Both group names resolve to developer, yet there is one developer/scim row, not one for each
  // group.
  EXPECT_EQ(bindings(u.id), (std::multiset<std::string>{"developer/admin", "developer/scim", "viewer/sso"}));

  // Leaving one of two groups that grant the role keeps it; leaving both
  // removes only what provisioning made.
  ASSERT_TRUE(change(one, {.remove = {u.id}}));
  EXPECT_EQ(bindings(u.id), (std::multiset<std::string>{"developer/admin", "developer/scim", "viewer/sso"}));
  ASSERT_TRUE(vault_->scim().SCIMDeleteGroup(kAddr, two.id));
  EXPECT_EQ(lastEntry().detail, "delete cindervale-developer (grants role developer)");
  EXPECT_EQ(bindings(u.id), (std::multiset<std::string>{"developer/admin", "viewer/sso"}));
  EXPECT_FALSE(vault_->scim().SCIMGetGroup(two.id));

  // A role that stops being grantable loses its provisioning bindings, and
  // membership does not bring them back.
  ASSERT_TRUE(vault_->access().PutRole(admin_, "ops", {Rule{{"secrets:read"}, {"*"}}}));
  // With no more than the right to read secrets, ops is still grantable, so the binding appears.
  const SCIMGroup ops = group("ops", {u.id});
  EXPECT_EQ(bindings(u.id).count("ops/scim"), 1u);
  // The binding must go at the moment the role is redefined, without any change to the group.
  // Otherwise its members would gain role:admin through a name.
  ASSERT_TRUE(vault_->access().PutRole(admin_, "ops", {Rule{{"role:admin"}}}));
  EXPECT_EQ(bindings(u.id).count("ops/scim"), 0u);
  // Replacing the members recomputes the grants, which is where a removed binding could slip back
  // in.
  ASSERT_TRUE(change(ops, {.replaceMembers = true, .add = {u.id}}));
  EXPECT_EQ(bindings(u.id).count("ops/scim"), 0u);

  // Deprovisioning removes every binding, whoever made it.
  ASSERT_TRUE(vault_->scim().SCIMDeleteUser(kAddr, u.id));
  EXPECT_EQ(bindings(u.id), std::multiset<std::string>{});
}

TEST_P(SCIM, AMemberMustBeAProvisionedUser) {
  const SCIMUser a = user("a@example.com");
  const SCIMGroup g = group("developer", {a.id});
  // A machine identity that exists but was not provisioned: existing is not enough to be a member.
  ASSERT_TRUE(vault_->access().CreateIdentity(admin_, "robot", "machine"));
  auto robot = direct().queryRow("SELECT id FROM identities WHERE name='robot'");
  const std::string robotID = (**robot).text(0);
  const SCIMUser b = user("b@example.com");

  // The whole change fails and is rolled back: neither b nor the removal of a.
  auto refused = change(g, {.add = {b.id, robotID}, .remove = {a.id}});
  // b is valid and comes before the robot in the list, so a change applied member by member would
  // already have added it.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "invalid request: member " + robotID + " is not a provisioned user");
  auto after = vault_->scim().SCIMGetGroup(g.id);
  ASSERT_TRUE(after);
  ASSERT_EQ(after->members.size(), 1u);
  EXPECT_EQ(after->members[0].id, a.id);
  EXPECT_EQ(bindings(b.id), std::multiset<std::string>{});
  // The audit entry outlives the rollback, so the failed attempt stays on record.
  EXPECT_EQ(lastEntry().outcome, "error");

  // The ID holds a control character, so the message says invalid-id instead of repeating it.
  auto create = vault_->scim().SCIMCreateGroup(kAddr, "viewer", "", {"id_\x01"});
  ASSERT_FALSE(create);
  EXPECT_EQ(create.error().message, "invalid request: member invalid-id is not a provisioned user");
  // The group itself must not be left behind when its first member list is refused.
  EXPECT_FALSE(vault_->scim().SCIMListGroups("displayName", "viewer", 1, 10)->total);

  // Removing an ID that is not a member is no error; adding a member twice
  // keeps one membership.
  ASSERT_TRUE(change(g, {.add = {a.id, a.id}, .remove = {b.id, "not-an-id"}}));
  // a was a member already and is named twice more, which still makes one membership.
  EXPECT_EQ(vault_->scim().SCIMGetGroup(g.id)->members.size(), 1u);
}

TEST_P(SCIM, LargeGroups) {
  // More members than one statement takes at a time.
  std::vector<std::string> ids;
  for (int i = 0; i < 205; ++i) ids.push_back(user("big" + std::to_string(i) + "@example.com").id);
  std::vector<std::string> withStranger = ids;
  // The stranger sits behind 203 valid members, so earlier statements have succeeded by the time
  // it is found. The empty tables below show that their work was undone too.
  withStranger.insert(withStranger.begin() + 203, "id_000000000000000000000000");
  auto refused = vault_->scim().SCIMCreateGroup(kAddr, "developer", "", withStranger);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "invalid request: member id_000000000000000000000000 is not a provisioned user");
  EXPECT_EQ(count("SELECT COUNT(*) FROM scim_members"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM bindings WHERE created_by='scim'"), 0);

  const SCIMGroup g = group("developer", ids);
  EXPECT_EQ(g.members.size(), 205u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM bindings WHERE created_by='scim' AND role='developer'"), 205);
  // Keeps positions 100 to 204, which is 105 members, and drops the first hundred. Their bindings
  // must go as well.
  ASSERT_TRUE(change(g, {.replaceMembers = true, .add = {ids.begin() + 100, ids.end()}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM bindings WHERE created_by='scim'"), 105);
  // The first and the last user stand for the two sides of the cut.
  EXPECT_EQ(bindings(ids[0]), std::multiset<std::string>{});
  EXPECT_EQ(bindings(ids[204]), std::multiset<std::string>{"developer/scim"});
}

TEST_P(SCIM, DeprovisioningEndsEverything) {
  const SCIMUser u = user("leaver@example.com", true, "ext-7");
  const SCIMUser stays = user("stays@example.com");
  const SCIMGroup g = group("developer", {u.id, stays.id});
  // From here the user collects what could outlive an account: an administrator's binding, a
  // credential, a live session and a single sign-on subject.
  ASSERT_TRUE(vault_->access().Bind(admin_, u.name, "viewer", Duration(0)));
  auto cred = vault_->access().CreateCredential(admin_, u.name, {});
  ASSERT_TRUE(cred);
  auto s = vault_->access().Login(cred->clientID, cred->clientSecret, "127.0.0.1");
  ASSERT_TRUE(s);
  ASSERT_TRUE(direct().exec("UPDATE identities SET sso_subject='abc' WHERE id=?", {u.id}));

  ASSERT_TRUE(vault_->scim().SCIMDeleteUser(kAddr, u.id));
  EXPECT_EQ(lastEntry().detail, "deprovision leaver (leaver@example.com)");
  EXPECT_FALSE(vault_->access().Authenticate(s->token, "127.0.0.1"));
  // Checked apart from the session, because a credential left valid could simply open a new one.
  EXPECT_FALSE(vault_->access().Login(cred->clientID, cred->clientSecret, "127.0.0.1"));
  auto row = direct().queryRow(
      "SELECT disabled, email, external_id, scim_managed, sso_subject, name FROM identities WHERE id=?", {u.id});
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((**row).integer(0), 1);
  EXPECT_EQ((**row).text(1), "");
  EXPECT_EQ((**row).text(2), "");
  // With this flag cleared the identity is no longer visible to provisioning, which is why
  // SCIMGetUser and a second deletion report it as not found.
  EXPECT_EQ((**row).integer(3), 0);
  EXPECT_EQ((**row).text(4), "");
  EXPECT_EQ((**row).text(5), "leaver");  // kept, so the log's names keep their meaning
  // Credentials are revoked and not necessarily deleted, so the query counts those still usable.
  EXPECT_EQ(count("SELECT COUNT(*) FROM credentials WHERE identity_id=? AND revoked=0", {u.id}), 0);
  EXPECT_EQ(bindings(u.id), std::multiset<std::string>{});
  auto members = vault_->scim().SCIMGetGroup(g.id);
  ASSERT_TRUE(members);
  ASSERT_EQ(members->members.size(), 1u);
  // The group and its other member must come through the deletion unharmed.
  EXPECT_EQ(members->members[0].id, stays.id);
  EXPECT_FALSE(vault_->scim().SCIMGetUser(u.id));
  auto twice = vault_->scim().SCIMDeleteUser(kAddr, u.id);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().is(ErrorKind::NotFound));

  // The same address later makes a new identity.
  const SCIMUser back = user("leaver@example.com");
  // Clearing the e-mail freed the address for a new identity, so nothing of the old account is
  // inherited.
  EXPECT_NE(back.id, u.id);
  // The disabled row still holds the name leaver, so the newcomer gets the number.
  EXPECT_EQ(back.name, "leaver-2");

  auto report = vault_->audit().VerifyAudit(admin_);
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->ok) << report->problem;
}

// Membership changes of one group and the deletion of its users, from 8
// threads on two vaults over one PostgreSQL database (two servers).
class SCIMShared : public SCIM {};
// A fixture of its own limits these tests to PostgreSQL, where two vaults can share one database
// as two servers would.
INSTANTIATE_TEST_SUITE_P(Stores, SCIMShared, ::testing::Values("postgres"), storeName);

TEST_P(SCIMShared, MembershipRacesDeprovisioning) {
  // Same location and same unseal key, so both vaults work on the same data, each with its own
  // state in memory.
  auto second = Vault::Open(location_, boot_.unsealKey);
  ASSERT_TRUE(second) << second.error().message;
  std::vector<SCIMUser> users;
  for (int i = 0; i < 8; ++i) users.push_back(user("racer" + std::to_string(i) + "@example.com"));
  const SCIMGroup g = group("developer");
  // The threads only count surprises; the main thread checks the sum once after joining them.
  std::atomic<int> unexpected{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // Even threads use the first vault and odd ones the second, so the two deletions below come
      // from different vaults.
      Vault& v = t % 2 ? **second : *vault_;
      for (int round = 0; round < 6; ++round) {
        // Within a round the eight threads pick eight different users, but the choices overlap
        // across rounds: thread 0 in round 2 and thread 2 in round 0 both take user 2.
        const std::string& id = users[(t + round) % users.size()].id;
        // Threads 0 and 1 remove users 0 and 1 half-way through, with other threads still adding
        // and removing them.
        if (t < 2 && round == 3) {
          // Two threads each deprovision one of the users.
          auto r = v.scim().SCIMDeleteUser(kAddr, users[t].id);
          if (!r && !r.error().is(ErrorKind::NotFound)) ++unexpected;
          continue;
        }
        SCIMGroupChange c;
        // Rounds 0 and 3 add, 1 and 4 replace the whole list, 2 and 5 remove. A replacement also
        // drops members other threads have just added, which makes the changes collide.
        if (round % 3 == 2) {
          c.remove = {id};
        } else if (round % 3 == 1) {
          c.replaceMembers = true;
          c.add = {id, users[(t + 3) % users.size()].id};
        } else {
          c.add = {id};
        }
        auto r = v.scim().SCIMUpdateGroup(kAddr, g.id, c);
        // Adding a user that another thread has just deprovisioned is refused.
        if (!r && !(r.error().is(ErrorKind::InvalidRequest) &&
                    r.error().message.find("is not a provisioned user") != std::string::npos))
          ++unexpected;
      }
    });
  // The checks below need the final state, so no thread may still be writing.
  for (auto& th : threads) th.join();
  EXPECT_EQ(unexpected.load(), 0);

  // A late add must not bring a deprovisioned user back, whichever vault it came through.
  for (int deleted : {0, 1}) {
    EXPECT_EQ(bindings(users[deleted].id), std::multiset<std::string>{});
    EXPECT_EQ(count("SELECT COUNT(*) FROM scim_members WHERE identity_id=?", {users[deleted].id}), 0);
  }
  // Every remaining binding matches the final membership exactly.
  auto final = vault_->scim().SCIMGetGroup(g.id);
  ASSERT_TRUE(final);
  std::set<std::string> members;
  for (const SCIMMember& m : final->members) members.insert(m.id);
  // Works in both directions: a member without a binding fails, and so does a binding without a
  // membership. Who ends up a member depends on timing, so the expectation is taken from the
  // stored group.
  for (const SCIMUser& u : users)
    EXPECT_EQ(bindings(u.id), members.contains(u.id) ? std::multiset<std::string>{"developer/scim"}
                                                     : std::multiset<std::string>{})
        << u.userName;
  // Entries written by both vaults at once must still form one log that verifies.
  auto report = (*second)->audit().VerifyAudit(admin_);
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->ok) << report->problem;
}

}  // namespace
}  // namespace cv::vault::test
