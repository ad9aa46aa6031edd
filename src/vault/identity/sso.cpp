/*
 * Carries a person through single sign-on with an OpenID Connect provider and turns the outcome
 * into a local session token. The browser path runs from SSOStart, which stores a short-lived
 * attempt, to SSOCallback, which consumes it, trades the code for an ID token, checks that token
 * and signs the matching identity in. A command-line sign-in stops there for confirmation:
 * SSOConfirmCLI creates the session and hands out a one-time code, and SSOExchange swaps that code
 * for the session. The steps share state through database rows looked up by token hash and deleted
 * on first use. Administrators manage the sealed settings and the email that ties an identity to a
 * provider account.
 */
#include "vault/identity/sso.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <map>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "common/text.h"
#include "crypto/crypto.h"
#include "db/database.h"
#include "jose/jose.h"
#include "net/outbound.h"
#include "vault/core/entry.h"
#include "vault/core/envelope.h"
#include "vault/core/ids.h"
#include "vault/core/keys.h"
#include "vault/core/store.h"
#include "vault/identity/claims.h"
#include "vault/identity/email.h"
#include "vault/identity/issuers.h"
#include "vault/identity/people.h"

namespace cv::vault {
namespace {

namespace bj = boost::json;

// Time allowed between SSOStart and the provider's redirect back to SSOCallback; takeState refuses
// the attempt once this has passed.
constexpr Duration kStateLife = minutes(10);
// Time a person has to confirm a command-line sign-in in the browser, counted from the end of the
// callback.
constexpr Duration kConfirmLife = minutes(5);
// Time the command line has to redeem its code. It bounds the wait for SSOExchange, not the
// session, whose own lifetime comes from sessionTTL.
constexpr Duration kCodeLife = minutes(2);
constexpr Duration kDefaultSessionTTL = hours(8);
// Both bounds are inclusive and are enforced by SetSSO when settings are saved, so exactly 5
// minutes and exactly 24 hours are accepted.
constexpr Duration kShortestSession = minutes(5);
constexpr Duration kLongestSession = hours(24);
// SetSSO seals the settings under this label and loadSSO opens them with it, so the two uses must
// stay in step. Sessions waiting for exchange have a label of their own, which keeps the two kinds
// of sealed data apart.
constexpr std::string_view kConfigLabel = "cindervale/sso-config/v1";
constexpr std::string_view kCodeLabel = "cindervale/sso-code/v1";
constexpr auto kTokenTimeout = seconds(15);
// 1 << 20 bytes is 1 MiB, the most that exchangeCode will take from the token endpoint.
constexpr std::size_t kMaxTokenAnswer = 1 << 20;

// Lowercase hex, high half of each byte first: 0xAF gives index 10 and then 15, so "af". Stored
// hashes are compared as text, so changing the case here would stop existing rows from matching.
std::string hexOf(const uint8_t* p, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 15]);
  }
  return out;
}

std::array<uint8_t, 32> sha256(std::string_view text) {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

// Compares without stopping at the first differing byte, so timing does not show how much of a
// secret matched. The sizes must be compared first, because CRYPTO_memcmp reads a.size() bytes
// from both sides.
bool sameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view space = " \t\n\v\f\r";
  const std::size_t start = s.find_first_not_of(space);
  // Text made of nothing but space has no first character to keep. Without this return, substr
  // would be called with npos and throw.
  if (start == std::string_view::npos) return {};
  return s.substr(start, s.find_last_not_of(space) - start + 1);
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// ^[a-z0-9]([a-z0-9-]*[a-z0-9])?(\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)+$
bool emailDomain(std::string_view d) {
  // Walks the name label by label and needs at least two. "example" ends with one label and is
  // refused; "example." leaves an empty label after its dot and is refused as well. Uppercase
  // letters fail, so callers lower the text first.
  int labels = 0;
  while (true) {
    const std::size_t dot = d.find('.');
    const std::string_view label = d.substr(0, dot);
    if (label.empty() || label.front() == '-' || label.back() == '-') return false;
    for (const char c : label)
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    ++labels;
    if (dot == std::string_view::npos) break;
    d.remove_prefix(dot + 1);
  }
  return labels >= 2;
}

// Form encoding of one text (space as "+").
std::string formEscape(std::string_view s) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : s) {
    // The cast matters: passing a negative char, as bytes above 0x7F may be, to std::isalnum is
    // undefined behaviour.
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      // Other bytes become a percent sign and two uppercase hex digits, so "/" (0x2F) turns into
      // "%2F". Multi-byte UTF-8 characters are escaped one byte at a time.
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

std::optional<std::string> formUnescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      // A percent sign needs two characters after it. In "%4" the size is 2 and i + 2 is 2, so the
      // text is refused before from_chars could read past its end.
      if (i + 2 >= s.size()) return std::nullopt;
      int v = 0;
      const auto r = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
      if (r.ptr != s.data() + i + 3) return std::nullopt;
      out.push_back(static_cast<char>(v));
      // Skips the two digits just read; the loop's own increment then steps past the percent sign.
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

using Form = std::map<std::string, std::vector<std::string>>;

// Writes keys in the map's ascending order and repeats a key once for each of its values, so a
// parameter that occurred twice in an endpoint's query survives the round trip.
std::string encodeForm(const Form& form) {
  std::string out;
  for (const auto& [key, values] : form)
    for (const std::string& v : values) out += (out.empty() ? "" : "&") + formEscape(key) + "=" + formEscape(v);
  return out;
}

// The authorization endpoint with its own query parameters kept and ours
// set over them, keys in ascending order.
std::optional<std::string> withQuery(std::string_view endpoint, const std::map<std::string, std::string>& params) {
  std::string_view fragment;
  // The fragment is cut off before the query is looked for, since it has to end up after the
  // rebuilt query and may itself contain a question mark.
  if (const auto hash = endpoint.find('#'); hash != std::string_view::npos) {
    fragment = endpoint.substr(hash);
    endpoint = endpoint.substr(0, hash);
  }
  Form form;
  std::string_view base = endpoint, query;
  if (const auto q = endpoint.find('?'); q != std::string_view::npos) {
    base = endpoint.substr(0, q);
    query = endpoint.substr(q + 1);
  }
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    // Stray separators, as in "a=1&&b=2", are dropped instead of becoming a parameter with an
    // empty name.
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    // A pair without "=" is taken as a key with an empty value, because substr with npos yields
    // the whole pair. It is written back as "key=".
    auto key = formUnescape(pair.substr(0, eq));
    auto value = formUnescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!key || !value) return std::nullopt;
    form[*key].push_back(*value);
  }
  // Assignment replaces the whole list of values. An endpoint query of "prompt=login&state=x"
  // keeps its prompt but loses its state, so the provider sees one state, the one stored by
  // SSOStart.
  for (const auto& [k, v] : params) form[k] = {v};
  return std::string(base) + "?" + encodeForm(form) + std::string(fragment);
}

// Gives sign-in refusals one error kind and a specific reason. SSOCallback and SSOConfirmCLI pass
// these to envelope_.refuse together with the audit entry.
Error refused(std::string_view detail) { return Error{ErrorKind::Unauthenticated, std::string(detail)}; }

std::string bearer() { return newBearer(""); }

// Cuts out the text between the fixed prefix and the next slash. It does no checking of its own
// and relies on validCLIRedirect having accepted the address when the attempt was started.
std::string portOf(std::string_view redirect) {
  constexpr std::string_view prefix = "http://127.0.0.1:";
  if (redirect.size() < prefix.size()) return {};
  const std::string_view rest = redirect.substr(prefix.size());
  return std::string(rest.substr(0, rest.find('/')));
}

// Accepts one spelling per port: no leading zero, sign or trailing characters. With low at 1024,
// "8080" passes, while "08080", "80" and "70000" do not. The five-character cap also keeps the
// number well inside an int.
bool canonicalPort(std::string_view port, int low) {
  if (port.empty() || port.size() > 5 || port[0] == '0') return false;
  int n = 0;
  const auto r = std::from_chars(port.data(), port.data() + port.size(), n);
  return r.ptr == port.data() + port.size() && n >= low && n <= 65535;
}

// A role given to people on their first sign-in must exist and be one that
// a group could grant: never one that administers identities or roles.
Result<void> grantableDefaultRole(db::Executor& tx, std::string_view role) {
  // Runs on the caller's executor, so the role is judged in the same transaction that saves the
  // settings or creates the person.
  auto rules = tx.queryRow("SELECT rules FROM roles WHERE name=?", {role});
  if (!rules) return fail(rules.error());
  // The outer result tells whether the query worked and the inner optional whether a row came
  // back, so both must be checked before the rules are read.
  if (!*rules) return fail(ErrorKind::NotFound, "role " + std::string(role));
  if (!grantableByGroup((*rules)->text(0)))
    return fail(ErrorKind::InvalidRequest, "default_role " + std::string(role) +
                                               " can administer identities or roles, and such a role is never"
                                               " granted automatically");
  return {};
}

}  // namespace

// ---- derived values ---------------------------------------------------------------

Duration sessionTTL(const SSOConfig& config) {
  // An empty, unreadable, zero or negative text falls back to 8 hours. Both SetSSO's range check
  // and newSession go through here, so the lifetime that is checked is computed in the same way as
  // the one that is used.
  const DurationText d = readDuration(config.sessionTTL);
  if (config.sessionTTL.empty() || d.fault != DurationText::Fault::None || d.nanoseconds <= 0)
    return kDefaultSessionTTL;
  return Duration(d.nanoseconds);
}

// The PKCE "S256" transform. The 32 digest bytes become 43 base64url characters without padding,
// which is the length SSOStart demands of a command-line challenge.
std::string s256(std::string_view text) {
  const auto digest = sha256(text);
  return jose::base64urlEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string browserHash(std::string_view secret) {
  std::string input("cindervale/sso-browser/v1");
  // The zero byte marks where the fixed label ends and the secret starts. The label keeps this
  // digest different from a plain SHA-256 of the same secret, and changing it would break sign-ins
  // already under way.
  input.push_back('\0');
  input.append(secret);
  const auto digest = sha256(input);
  return hexOf(digest.data(), digest.size());
}

// Ties a step to the browser that began the sign-in: the browser holds the secret and the row
// holds its hash. An empty value on either side is refused outright, so a missing secret cannot
// count as a match.
bool sameBrowser(std::string_view secret, std::string_view hash) {
  if (secret.empty() || hash.empty()) return false;
  return sameText(browserHash(secret), hash);
}

// The value kept as an identity's link to a provider account. The zero byte separates the parts,
// so "ab" with "c" and "a" with "bc" hash differently. Because the issuer is part of the input,
// moving to another issuer changes the subject for everyone, and linked identities are refused
// until their email is set again.
std::string ssoSubject(std::string_view issuer, std::string_view sub) {
  std::string input(issuer);
  input.push_back('\0');
  input.append(sub);
  const auto digest = sha256(input);
  return hexOf(digest.data(), digest.size());
}

// Accepts just the loopback address over plain http, an explicit port from 1024 up, and the exact
// path "/callback". The scheme may be in any letter case. Since the path must match to the end, no
// query or fragment can be present, and SSOConfirmCLI relies on that when it appends "?code=".
bool validCLIRedirect(std::string_view url) {
  constexpr std::string_view prefix = "http://127.0.0.1:";
  if (url.size() < prefix.size() || lower(url.substr(0, 7)) != "http://" || url.substr(7, 10) != "127.0.0.1:")
    return false;
  const std::string_view rest = url.substr(prefix.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  return canonicalPort(rest.substr(0, slash), 1024) && rest.substr(slash) == "/callback";
}

// ---- settings ---------------------------------------------------------------------

Result<std::optional<SSOConfig>> SingleSignOn::loadSSO(db::Executor& q) {
  // Has three outcomes that callers must tell apart: an error when reading, opening or decoding
  // fails, an empty optional when nothing is configured, and the settings themselves. The result
  // includes the client secret in the clear.
  auto row = q.queryRow("SELECT v FROM meta WHERE k='sso'");
  if (!row) return fail(row.error());
  if (!*row) return std::optional<SSOConfig>{};
  auto opened = keys_.open((*row)->blob(0), view(kConfigLabel));
  if (!opened) return fail(opened.error());
  auto config = json::decode<SSOConfig>(std::string_view(reinterpret_cast<const char*>(opened->data()), opened->size()),
                                        {.allowUnknownKeys = true});
  if (!config) return fail(config.error());
  return std::optional<SSOConfig>(std::move(*config));
}

// Reads the settings in a short transaction of its own, so SSOStart and SSOCallback can go on to
// call the provider without holding it open.
Result<std::optional<SSOConfig>> SingleSignOn::settings() {
  std::optional<SSOConfig> config;
  auto read = envelope_.system([&](core::Tx& tx) -> Result<void> {
    auto loaded = loadSSO(tx);
    if (!loaded) return fail(loaded.error());
    config = std::move(*loaded);
    return {};
  });
  if (!read) return fail(read.error());
  return config;
}

Result<void> SingleSignOn::SetSSO(const Actor& actor, SSOConfig config) {
  // Both addresses are normalised before they are checked and stored. checkClaims passes the
  // token's issuer through the same function and compares for equality, so storing the raw text
  // could make valid tokens fail.
  config.issuer = issuerURL(config.issuer);
  config.publicURL = issuerURL(config.publicURL);
  if (auto r = issuers_.checkIssuer(config.issuer); !r) return fail(r.error());
  if (!issuers_.checkIssuer(config.publicURL))
    return fail(ErrorKind::InvalidRequest, "public_url must be the https address of this server");
  if (config.clientID.empty()) return fail(ErrorKind::InvalidRequest, "client_id is required");
  if (config.allowedDomains.empty())
    return fail(ErrorKind::InvalidRequest, "at least one allowed email domain is required");
  // Domains are rewritten in place, so " Example.COM " is stored as "example.com". checkClaims
  // looks for an exact match in this list and does no folding there.
  for (std::string& domain : config.allowedDomains) {
    domain = lower(trimSpace(domain));
    if (!emailDomain(domain)) return fail(ErrorKind::InvalidRequest, quoteGo(domain) + " is not an email domain");
  }
  const Duration ttl = sessionTTL(config);
  if (ttl < kShortestSession || ttl > kLongestSession)
    return fail(ErrorKind::InvalidRequest, "session lifetime must be between 5m and 24h");
  if (config.autoProvision && config.defaultRole.empty())
    return fail(ErrorKind::InvalidRequest, "auto_provision needs default_role");

  std::string domains;
  for (const std::string& d : config.allowedDomains) domains += (domains.empty() ? "" : ",") + d;
  return envelope_.run(actor, "sso", Need::unscoped("identity:admin"), [&](core::Tx& tx) -> Result<std::string> {
    if (!config.defaultRole.empty())
      if (auto r = grantableDefaultRole(tx, config.defaultRole); !r) return fail(r.error());
    // An empty secret means "keep the current one", which lets an administrator change other
    // settings without typing it again; GetSSO returns the secret blank, so its output can be sent
    // back. The stored secret is read in the transaction that writes the new settings, so no other
    // change slips in between. With nothing stored, the secret is mandatory.
    if (config.clientSecret.empty()) {
      auto stored = loadSSO(tx);
      if (!stored) return fail(stored.error());
      if (!*stored || (*stored)->clientSecret.empty())
        return fail(ErrorKind::InvalidRequest, "client_secret is required");
      config.clientSecret = (*stored)->clientSecret;
    }
    std::string text = json::encode(config);
    auto sealed = keys_.seal(view(std::string_view(text)), view(kConfigLabel));
    // The encoded text holds the client secret, so it is wiped before the sealing result is
    // examined; that way a failed seal clears it too.
    wipe(text.data(), text.size());
    if (!sealed) return fail(sealed.error());
    if (auto r = tx.exec("INSERT INTO meta VALUES ('sso', ?) ON CONFLICT(k) DO UPDATE SET v=excluded.v", {*sealed}); !r)
      return fail(r.error());
    return fmt::format("set issuer={} domains={} auto_provision={} default_role={}", config.issuer, domains,
                       config.autoProvision ? "true" : "false", config.defaultRole);
  });
}

Result<SSOConfig> SingleSignOn::GetSSO(const Actor& actor) {
  SSOConfig out;
  auto r = envelope_.run(actor, "sso", Need::unscoped("identity:admin"), [&](core::Tx& tx) -> Result<std::string> {
    auto config = loadSSO(tx);
    if (!config) return fail(config.error());
    if (!*config) return fail(ErrorKind::NotFound, "single sign-on is not configured");
    out = std::move(**config);
    // The secret's bytes are overwritten before the string is emptied, because clear() alone would
    // leave them in the buffer.
    wipe(out.clientSecret.data(), out.clientSecret.size());
    out.clientSecret.clear();
    return std::string("show");
  });
  if (!r) return fail(r.error());
  return out;
}

// Removes the stored settings and nothing else. Sessions already issued stay in the tokens table,
// while a pending command-line confirmation fails because SSOConfirmCLI loads the settings again.
Result<void> SingleSignOn::DisableSSO(const Actor& actor) {
  return envelope_.run(actor, "sso", Need::unscoped("identity:admin"), [&](core::Tx& tx) -> Result<std::string> {
    if (auto r = tx.exec("DELETE FROM meta WHERE k='sso'"); !r) return fail(r.error());
    return std::string("disable");
  });
}

// Answers false on any failure to read, open or decode the settings, so callers cannot tell "off"
// from "unreadable" here.
bool SingleSignOn::SSOEnabled() {
  bool enabled = false;
  (void)store_.read([&](db::Executor& q) -> Result<void> {
    auto config = loadSSO(q);
    enabled = config && config->has_value();
    return {};
  });
  return enabled;
}

Result<void> SingleSignOn::SetIdentityEmail(const Actor& actor, std::string_view name, std::string_view email) {
  // If folding gives no result, the trimmed, lowered text is used instead, so the error can still
  // quote what was typed. An empty text is allowed and takes the address away from the identity.
  const std::string folded = foldEmail(email).value_or(lower(trimSpace(email)));
  const std::optional<std::string> address = folded.empty() ? std::optional<std::string>("") : canonicalEmail(folded);
  if (!address) return fail(ErrorKind::InvalidRequest, quoteGo(folded) + " is not an email address");
  return envelope_.run(
      actor, "identity/" + std::string(name), Need::unscoped("identity:admin"), [&](core::Tx& tx) -> Result<std::string> {
        auto found = tx.queryRow("SELECT id, email FROM identities WHERE name=?", {name});
        if (!found) return fail(found.error());
        if (!*found) return fail(ErrorKind::NotFound, "identity " + std::string(name));
        const std::string id = (*found)->text(0);
        // Must be worked out before the update, while the row still has the old address. It
        // decides whether existing tokens are deleted.
        const bool changed = (*found)->text(1) != *address;
        // The link is cleared even when the address stays the same. That is how an administrator
        // lets a different provider account take over the email: holderOf links whichever account
        // signs in next.
        auto set = tx.exec("UPDATE identities SET email=?, sso_subject='' WHERE id=?", {*address, id});
        if (!set) {
          if (isUnique(set.error())) return fail(ErrorKind::AlreadyExists, "another identity already has that email");
          return fail(set.error());
        }
        if (!changed) return "email=" + *address + " (sign-in link reset)";
        // Deletes every token of this identity, not just those made by single sign-on, since the
        // old address may have belonged to someone else.
        if (auto r = tx.exec("DELETE FROM tokens WHERE identity_id=?", {id}); !r) return fail(r.error());
        return "email=" + *address + " (sign-in link reset, sessions ended)";
      });
}

// ---- the start ----------------------------------------------------------------------

Result<std::pair<std::string, std::string>> SingleSignOn::SSOStart(std::string_view cliRedirect,
                                                                   std::string_view cliChallenge) {
  Result<std::optional<SSOConfig>> config = settings();
  if (!config) return fail(config.error());
  if (!*config) return fail(ErrorKind::NotFound, "single sign-on is not configured");
  // The two command-line values come together or not at all; giving just one is refused, not
  // treated as a browser sign-in.
  const bool cli = !cliRedirect.empty() || !cliChallenge.empty();
  if (cli && (cliRedirect.empty() || cliChallenge.empty() || !validCLIRedirect(cliRedirect) || cliChallenge.size() != 43))
    return fail(ErrorKind::InvalidRequest, "bad command-line sign-in parameters");
  auto endpoints = issuers_.endpoints((*config)->issuer);
  if (!endpoints)
    return fail(Error{ErrorKind::ExternalFailure, "the sign-in provider " + (*config)->issuer + " could not be reached"});

  // Four independent secrets with different homes: state travels through the provider and back,
  // nonce returns inside the ID token, verifier is held back until the code exchange, and browser
  // is handed to the caller, to be presented again at the callback.
  const std::string state = bearer(), nonce = bearer(), verifier = bearer(), browser = bearer();
  auto started = envelope_.system([&](core::Tx& tx) -> Result<void> {
    const Instant t = tx.tick();
    // Clears out abandoned attempts. A row expiring exactly now survives this, but takeState
    // refuses it because it tests with ">=".
    if (auto r = tx.exec("DELETE FROM sso_states WHERE expires_at < ?", {t}); !r) return fail(r.error());
    // The row keeps hashes of the state and the browser secret. Nonce and verifier are stored as
    // they are, because later steps need their actual values.
    const auto hash = crypto::HashToken(state);
    if (auto r = tx.exec("INSERT INTO sso_states (state, nonce, verifier, cli_redirect, cli_challenge, expires_at,"
                         " browser_hash) VALUES (?,?,?,?,?,?,?)",
                         {ByteView(hash), nonce, verifier, cliRedirect, cliChallenge, t + kStateLife,
                          browserHash(browser)});
        !r)
      return fail(r.error());
    return {};
  });
  if (!started) return fail(started.error());
  auto url = withQuery(endpoints->first, {{"response_type", "code"},
                                          {"scope", "openid email"},
                                          {"code_challenge_method", "S256"},
                                          {"client_id", (*config)->clientID},
                                          {"redirect_uri", (*config)->publicURL + "/v1/sso/callback"},
                                          {"state", state},
                                          {"nonce", nonce},
                                          {"code_challenge", s256(verifier)}});
  if (!url) return fail(Error::internal("the provider's authorization endpoint has a malformed query"));
  return std::pair{*url, browser};
}

// ---- the callback -------------------------------------------------------------------

struct SingleSignOn::Started {
  // The stored half of an attempt, as takeState returns it. An empty cliRedirect marks a plain
  // browser sign-in, and browser is the hash of the secret, not the secret.
  std::string nonce, verifier, cliRedirect, cliChallenge, browser;
};

// Claims whose signature has been checked. As a type of its own it keeps unchecked claims from
// being handed to checkClaims by accident.
struct SingleSignOn::Verified {
  bj::object claims;
};

struct SingleSignOn::Person {
  std::string email;
  std::string subject;  // ssoSubject of the issuer and the provider's "sub"
};

Result<SSOResult> SingleSignOn::SSOCallback(std::string_view state, std::string_view code,
                                            std::string_view browserSecret, std::string_view address) {
  Result<std::optional<SSOConfig>> loaded = settings();
  // Missing and unreadable settings give the same bare answer, before an audit entry exists.
  if (!loaded || !*loaded) return fail(ErrorKind::Unauthenticated);
  const SSOConfig& config = **loaded;
  Entry entry{.actor = "unknown", .action = "auth:sso", .resource = "sso", .ip = std::string(address)};

  // The order matters. The state is used up before the provider is contacted, so a replayed
  // callback costs no request, and claims are judged after the signature is verified. The first
  // failure ends the chain.
  auto attempt = [&]() -> Result<SSOResult> {
    Result<Started> started = takeState(state, browserSecret);
    if (!started) return fail(started.error());
    Result<std::string> idToken = exchangeCode(config, code, *started);
    if (!idToken) return fail(idToken.error());
    Result<Verified> token = verifyToken(config, *idToken);
    if (!token) return fail(token.error());
    Result<Person> person = checkClaims(config, *token, *started);
    if (!person) return fail(person.error());
    return signIn(entry, config, *person, *started);
  };

  // A success has already been recorded by signIn inside its transaction, so only failures are
  // passed to refuse.
  Result<SSOResult> result = attempt();
  if (result) return result;
  return fail(envelope_.refuse(entry, result.error()));
}

Result<SingleSignOn::Started> SingleSignOn::takeState(std::string_view state, std::string_view browserSecret) {
  std::optional<Started> started;
  auto taken = envelope_.system([&](core::Tx& tx) -> Result<void> {
    const Instant t = tx.tick();
    const auto hash = crypto::HashToken(state);
    // Deleting and reading in one statement makes the attempt single-use: of two callbacks with
    // the same state, one gets the row and the other gets nothing.
    auto rows = tx.query(
        "DELETE FROM sso_states WHERE state=? RETURNING nonce, verifier, cli_redirect, cli_challenge, expires_at,"
        " browser_hash",
        {ByteView(hash)});
    if (!rows) return fail(rows.error());
    // An expired attempt is used up all the same.
    if (rows->empty() || t >= fromUnixNanos((*rows)[0].integer(4))) return {};
    const db::Row& row = (*rows)[0];
    // Follows the RETURNING order, skipping column 4, the expiry that was tested above. Changing
    // the column list means changing these indexes.
    started = Started{row.text(0), row.text(1), row.text(2), row.text(3), row.text(5)};
    return {};
  });
  if (!taken) return fail(taken.error());
  if (!started) return fail(refused("unknown, reused or expired sign-in attempt"));
  // Checked after the transaction has ended, so a callback from the wrong browser still uses the
  // attempt up.
  if (!sameBrowser(browserSecret, started->browser))
    return fail(refused("the sign-in was not finished in the browser that started it"));
  return std::move(*started);
}

// The code for the provider's ID token, without any vault lock.
Result<std::string> SingleSignOn::exchangeCode(const SSOConfig& config, std::string_view code,
                                               const Started& started) {
  auto endpoints = issuers_.endpoints(config.issuer);
  if (!endpoints) return fail(refused("could not reach the sign-in provider"));
  // The redirect address must equal the one SSOStart sent, as OAuth requires, so change both
  // together. The verifier is the value whose s256 went out as the code challenge, which lets the
  // provider tie this request to that start.
  const std::string form = encodeForm({{"grant_type", {"authorization_code"}},
                                       {"code", {std::string(code)}},
                                       {"redirect_uri", {config.publicURL + "/v1/sso/callback"}},
                                       {"client_id", {config.clientID}},
                                       {"client_secret", {config.clientSecret}},
                                       {"code_verifier", {started.verifier}}});
  auto answer = issuers_.send(net::OutboundRequest{
      .method = "POST",
      .url = endpoints->second,
      .headers = {"Content-Type: application/x-www-form-urlencoded", "Accept: application/json"},
      .body = form,
      .timeout = kTokenTimeout,
      .maxBody = kMaxTokenAnswer});
  // The two cases are told apart by the wording of the error message, so this branch depends on
  // the text that the sender produces.
  if (!answer) {
    // An answer over the size limit is a refusal; a transport failure is not.
    if (answer.error().message.starts_with("the answer is larger"))
      return fail(refused("the provider refused the code (status 200)"));
    return fail(refused("could not reach the sign-in provider"));
  }
  std::string idToken;
  // Leaves idToken empty for another status, unreadable JSON, a body that is not an object, or an
  // id_token that is not text. The single test below then covers every one of these.
  if (answer->status == 200) {
    boost::system::error_code ec;
    bj::value body = bj::parse(answer->body, ec);
    if (!ec && body.is_object())
      if (const bj::value* t = body.as_object().if_contains("id_token"); t && t->is_string()) idToken = t->as_string();
  }
  if (idToken.empty()) return fail(refused(fmt::format("the provider refused the code (status {})", answer->status)));
  return idToken;
}

Result<SingleSignOn::Verified> SingleSignOn::verifyToken(const SSOConfig& config, std::string_view idToken) {
  const std::optional<jose::JWS> jws = jose::parseCompact(idToken);
  if (!jws) return fail(refused("the provider's token is not signed with an accepted algorithm"));
  // The key set is requested with the token's key id. That id is still unverified at this point,
  // and it serves only to find a key.
  auto doc = issuers_.keySet(config.issuer, jws->kid);
  if (!doc) return fail(refused("could not fetch the provider's keys"));
  if (!signedBy((*doc)->set, *jws)) return fail(refused("the provider's token signature does not verify"));
  // Claims are parsed after the signature holds, so checkClaims works on content the provider
  // signed.
  std::optional<bj::object> claims = parseClaims(jws->payload);
  if (!claims) return fail(refused("the provider's token is malformed"));
  return Verified{std::move(*claims)};
}

Result<SingleSignOn::Person> SingleSignOn::checkClaims(const SSOConfig& config, const Verified& token,
                                                       const Started& started) {
  const bj::object& claims = token.claims;
  if (issuerURL(textClaim(claims, "iss")) != config.issuer) return fail(refused("token is from another issuer"));
  if (!audienceContains(claims.if_contains("aud"), config.clientID))
    return fail(refused("token is for another application"));
  const bj::value* exp = claims.if_contains("exp");
  // A missing or non-numeric expiry is treated as expired, so a token without a time limit is not
  // accepted.
  if (exp == nullptr || !exp->is_number()) return fail(refused("token is expired"));
  // Fractions are cut off: 1000.9 counts as 1000. The token is still accepted at exactly that
  // second plus the leeway and refused after it.
  const double expSeconds = std::trunc(exp->to_number<double>());
  const double nowSeconds = std::chrono::duration<double>(store_.clock().now().time_since_epoch()).count();
  if (expSeconds == 0 || nowSeconds > expSeconds + std::chrono::duration<double>(kClaimLeeway).count())
    return fail(refused("token is expired"));
  // Ties the token to this attempt. A properly signed token from another sign-in carries a
  // different nonce and stops here.
  if (!sameText(textClaim(claims, "nonce"), started.nonce))
    return fail(refused("token does not belong to this sign-in attempt"));
  const std::string sub = textClaim(claims, "sub");
  if (sub.empty()) return fail(refused("token names no account (no sub claim)"));
  const std::optional<std::string> email = canonicalEmail(textClaim(claims, "email"));
  if (!email || email->size() > 254) return fail(refused("token carries no usable email address"));
  const bj::value* verified = claims.if_contains("email_verified");
  // Only the JSON true: a text "true" is not the provider's word for it.
  const bool isVerified = verified && verified->is_bool() && verified->as_bool();
  if (!isVerified) return fail(refused("email " + *email + " is not verified by the provider"));
  // Takes what follows the last "@" and needs an exact entry in the list: allowing "example.com"
  // does not allow "mail.example.com".
  const std::string domain = email->substr(email->rfind('@') + 1);
  if (std::find(config.allowedDomains.begin(), config.allowedDomains.end(), domain) == config.allowedDomains.end())
    return fail(refused("email domain " + domain + " is not allowed"));
  return Person{*email, ssoSubject(config.issuer, sub)};
}

namespace {

// The identity that signs in as the person.
struct Holder {
  // provisioned is true only when this sign-in created the identity, and it ends up in the audit
  // detail.
  std::string id, name;
  bool provisioned = false;
};

// The identity with the person's address, made when provisioning is on,
// then linked to the provider's account; `entry` names it as soon as it is
// known.
Result<Holder> holderOf(core::Tx& tx, Entry& entry, const SSOConfig& config, std::string_view email,
                        std::string_view subject, Instant now) {
  auto found = tx.queryRow("SELECT id, name, disabled, sso_subject FROM identities WHERE email=?", {email});
  if (!found) return fail(found.error());
  Holder holder;
  std::string linked;
  if (!*found) {
    // With provisioning off, an administrator has to give an identity this email before the person
    // can sign in.
    if (!config.autoProvision) return fail(refused("no identity has the email " + std::string(email)));
    // The role may have gained administration since it was chosen.
    if (auto r = grantableDefaultRole(tx, config.defaultRole); !r)
      return fail(refused("cannot provision " + std::string(email) + ": " + r.error().message));
    auto made = provisionUser(tx, email, config.defaultRole, "sso", now);
    if (!made) return fail(made.error());
    std::tie(holder.id, holder.name) = *made;
    holder.provisioned = true;
  } else {
    holder.id = (*found)->text(0);
    holder.name = (*found)->text(1);
    linked = (*found)->text(3);
    // Set before the refusals below, so a disabled or wrongly linked identity is named in the
    // audit entry and not left as "unknown".
    entry.actor = holder.name;
    if ((*found)->integer(2) != 0) return fail(refused("identity is disabled"));
    // The email finds the identity, but the stored subject decides. If the provider gives the
    // address to another account, the subject differs and that account does not inherit the
    // identity.
    if (!linked.empty() && !sameText(linked, subject))
      return fail(refused("email " + std::string(email) +
                          " now belongs to a different account at the provider; an administrator must re-set the"
                          " identity's email to link it"));
  }
  entry.actor = holder.name;
  // True for a new identity, for a first sign-in and after SetIdentityEmail has reset the link.
  // From then on just this provider account can sign in.
  if (linked.empty())
    if (auto r = tx.exec("UPDATE identities SET sso_subject=? WHERE id=?", {subject, holder.id}); !r)
      return fail(r.error());
  return holder;
}

}  // namespace

Result<SSOResult> SingleSignOn::signIn(Entry& entry, const SSOConfig& config, const Person& person,
                                       const Started& started) {
  SSOResult result;
  auto signedIn = envelope_.system([&](core::Tx& tx) -> Result<void> {
    const Instant t = tx.tick();
    Result<Holder> holder = holderOf(tx, entry, config, person.email, person.subject, t);
    if (!holder) return fail(holder.error());
    const std::string provisioned = holder->provisioned ? "true" : "false";
    // A browser sign-in gets its session at once. For the command line no session exists yet; the
    // caller receives a confirmation with the identity's name and the port for the person to
    // check.
    if (started.cliRedirect.empty()) {
      auto session = newSession(tx, config, holder->id, holder->name, t);
      if (!session) return fail(session.error());
      result.session = std::move(*session);
      entry.detail = fmt::format("email={} provisioned={} cli=false", person.email, provisioned);
    } else {
      // The command line's sign-in awaits the person's confirmation in this browser.
      SSOConfirm confirm{bearer(), holder->name, portOf(started.cliRedirect)};
      if (auto r = tx.exec("DELETE FROM sso_confirms WHERE expires_at < ?", {t}); !r) return fail(r.error());
      const auto hash = crypto::HashToken(confirm.token);
      if (auto r = tx.exec("INSERT INTO sso_confirms (confirm, browser_hash, identity_id, cli_redirect,"
                           " cli_challenge, expires_at) VALUES (?,?,?,?,?,?)",
                           {ByteView(hash), started.browser, holder->id, started.cliRedirect, started.cliChallenge,
                            t + kConfirmLife});
          !r)
        return fail(r.error());
      entry.detail = fmt::format("email={} provisioned={} cli=true port={} awaiting confirmation in the browser",
                                 person.email, provisioned, confirm.port);
      result.confirm = std::move(confirm);
    }
    entry.outcome = "ok";
    // The audit record is written in the same transaction as the session or confirmation, so
    // neither is committed without it.
    return tx.append(entry);
  });
  if (!signedIn) {
    entry.detail.clear();
    return fail(signedIn.error());
  }
  return result;
}

// ---- the command line's confirmation and exchange --------------------------------------

Result<std::string> SingleSignOn::SSOConfirmCLI(std::string_view token, std::string_view browserSecret,
                                                std::string_view address) {
  Entry entry{.actor = "unknown", .action = "auth:sso", .resource = "sso", .ip = std::string(address)};
  std::string out;
  // A refusal that still uses the confirmation up: the transaction commits
  // its deletion, and the refusal is audited after it.
  std::optional<Error> refusal;
  // The confirmation and the record of its refusal share one store limit.
  const db::Deadline deadline(db::Clock::now() + store_.limit());
  auto confirmed = envelope_.system([&](core::Tx& tx) -> Result<void> {
    // The settings are loaded again because they may have changed since the callback, and
    // newSession takes the lifetime from them.
    auto loaded = loadSSO(tx);
    if (!loaded) return fail(loaded.error());
    if (!*loaded) return fail(refused("single sign-on is not configured"));
    const SSOConfig& config = **loaded;
    const Instant t = tx.tick();
    const auto hash = crypto::HashToken(token);
    auto rows = tx.query(
        "DELETE FROM sso_confirms WHERE confirm=? RETURNING browser_hash, identity_id, cli_redirect, cli_challenge,"
        " expires_at",
        {ByteView(hash)});
    if (!rows) return fail(rows.error());
    if (rows->empty() || t >= fromUnixNanos((*rows)[0].integer(4))) {
      // Sets the refusal and returns success on purpose: returning an error would undo the
      // deletion and leave the confirmation usable again.
      refusal = refused("unknown, reused or expired command-line sign-in confirmation");
      return {};
    }
    const db::Row row = (*rows)[0];
    const std::string id = row.text(1), redirect = row.text(2), challenge = row.text(3);
    // Looked up afresh, since the identity may have been disabled while the confirmation was
    // waiting.
    auto who = tx.queryRow("SELECT name, disabled FROM identities WHERE id=?", {id});
    if (!who) return fail(who.error());
    if (!*who) return fail(Error::internal("the identity of a confirmation is gone"));
    entry.actor = (*who)->text(0);
    const bool disabled = (*who)->integer(1) != 0;
    if (disabled || !sameBrowser(browserSecret, row.text(0))) {
      refusal = refused(disabled ? "identity is disabled"
                                 : "the command-line sign-in was not confirmed in the browser that started it");
      return {};
    }
    // The session's lifetime starts here, at confirmation, not at the callback or the later
    // exchange.
    auto session = newSession(tx, config, id, entry.actor, t);
    if (!session) return fail(session.error());
    const std::string code = bearer();
    std::string sessionJSON = json::encode(*session);
    // The table holds the session sealed and the code as a hash, so a copy of the row shows
    // neither in the clear. The wipe below clears the readable JSON on failure too.
    auto sealed = keys_.seal(view(std::string_view(sessionJSON)), view(kCodeLabel));
    wipe(sessionJSON.data(), sessionJSON.size());
    if (!sealed) return fail(sealed.error());
    if (auto r = tx.exec("DELETE FROM sso_codes WHERE expires_at < ?", {t}); !r) return fail(r.error());
    const auto codeHash = crypto::HashToken(code);
    if (auto r = tx.exec("INSERT INTO sso_codes (code, sealed_session, challenge, expires_at) VALUES (?,?,?,?)",
                         {ByteView(codeHash), *sealed, challenge, t + kCodeLife});
        !r)
      return fail(r.error());
    entry.outcome = "ok";
    entry.detail = "command-line sign-in confirmed in the browser port=" + portOf(redirect);
    if (auto r = tx.append(entry); !r) return r;
    out = redirect + "?code=" + formEscape(code);
    return {};
  });
  if (confirmed && !refusal) return out;
  // The transaction may have filled these in for a success before its last step failed, so they
  // are reset before the refusal is recorded. The actor is kept, as it names the identity
  // concerned.
  entry.outcome.clear();
  entry.detail.clear();
  return fail(envelope_.refuse(entry, refusal ? *refusal : confirmed.error()));
}

Result<Session> SingleSignOn::SSOExchange(std::string_view code, std::string_view verifier) {
  // The code is used up whether or not the verifier matches.
  std::optional<db::Row> found;
  // Filled in by the transaction and compared after it, so that the deletion stands even when the
  // expiry or verifier check fails.
  Instant t{};
  auto taken = envelope_.system([&](core::Tx& tx) -> Result<void> {
    t = tx.tick();
    const auto hash = crypto::HashToken(code);
    auto rows = tx.query("DELETE FROM sso_codes WHERE code=? RETURNING sealed_session, challenge, expires_at",
                         {ByteView(hash)});
    if (!rows) return fail(rows.error());
    if (!rows->empty()) found = std::move((*rows)[0]);
    return {};
  });
  if (!taken) return fail(taken.error());
  // An unknown, expired or wrongly proven code gives the same bare answer, so the caller cannot
  // tell which it was. The verifier must hash to the challenge given at SSOStart, so a code picked
  // up on its way to the command line is not enough.
  if (!found || t >= fromUnixNanos(found->integer(2)) || !sameText(s256(verifier), found->text(1)))
    return fail(ErrorKind::Unauthenticated);
  auto opened = keys_.open(found->blob(0), view(kCodeLabel));
  if (!opened) return fail(opened.error());
  return json::decode<Session>(std::string_view(reinterpret_cast<const char*>(opened->data()), opened->size()));
}

Result<Session> SingleSignOn::newSession(db::Executor& tx, const SSOConfig& config, std::string_view identityID,
                                         std::string_view name, Instant now) {
  // The plain token exists only in the returned session, while the table gets its hash. The expiry
  // is in Unix nanoseconds, and both copies use the same number. Running on the caller's
  // transaction means that a sign-in that fails later leaves no token behind.
  Session session{newBearer("cvt_"), unixNanos(now + sessionTTL(config)), std::string(name)};
  const auto hash = crypto::HashToken(session.token);
  if (auto r = tx.exec("INSERT INTO tokens (hash, identity_id, credential_id, cidrs, expires_at, created_at)"
                       " VALUES (?,?,'sso','',?,?)",
                       {ByteView(hash), identityID, session.expiresAt, now});
      !r)
    return fail(r.error());
  return session;
}

}  // namespace cv::vault
