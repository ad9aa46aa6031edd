// Workload trusts and the login with an OIDC ID token.
//
// A login checks the token in a fixed order: the form of the JWS, the
// issuer it names, the trusts of that identity and issuer, the issuer's
// keys (from the cache, fetched at most once at a time per issuer), the
// signature, the time claims, the audience and claim patterns, and finally,
// under the vault's lock and in one transaction, the replay table, the
// trust once more, the new session and the audit entry. The network and
// the signature check run without any vault lock. Every refusal is audited
// with the precise reason and answered with the bare "unauthenticated".
#include <curl/curl.h>
#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <boost/beast/http/status.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include "common/log.h"
#include "common/text.h"
#include "crypto/crypto.h"
#include "db/database.h"
#include "net/outbound.h"
#include "vault/core/envelope.h"
#include "vault/core/ids.h"
#include "vault/vault.h"

namespace cv::vault {
namespace {

namespace bj = boost::json;

// Durations and instants here are plain int64 nanoseconds, while claims and the token_ttl column
// are in seconds; values cross over by multiplying or dividing by kSecond.
constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kMinute = 60 * kSecond;
constexpr int64_t kHour = 60 * kMinute;
constexpr int64_t kDefaultTrustTTL = 15 * kMinute;
constexpr int64_t kFresh = 10 * kMinute;  // a document that holds the wanted key
constexpr int64_t kRetry = kMinute;       // any document; and the pause after a failure
constexpr int64_t kLeeway = 60;           // seconds of clock skew allowed on time claims
constexpr std::size_t kMaxIssuerAnswer = 1 << 20;
// Applies to one request. Fetching an issuer takes two, the metadata and the key set, so a fetch
// may use this allowance twice.
constexpr auto kIssuerTimeout = std::chrono::seconds(10);

// Removes every trailing slash, so "a/b//" becomes "a/b". Stored issuers, the token's iss and the
// issuer in the metadata all pass through here, which lets them be compared as exact text.
std::string trimSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// The flags record just the presence of a query or fragment, because the checks refuse them
// whatever they contain.
struct URLParts {
  std::string scheme, host;
  bool query = false, fragment = false;
};

// The parts of an absolute URL as libcurl reads it; nullopt when it does not parse.
std::optional<URLParts> urlParts(std::string_view text) {
  // The length 5 is given because the set begins with a zero byte. A zero byte in the input must
  // be refused here: c_str() would end there and libcurl would judge only the part before it.
  if (text.find_first_of(std::string_view("\0 \t\r\n", 5)) != std::string_view::npos) return std::nullopt;
  // The handle is released at the end of the function, so no return may be added between here and
  // the cleanup.
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  const std::string copy(text);
  std::optional<URLParts> out;
  // The flag lets libcurl parse schemes it has no support for; deciding which schemes are
  // acceptable is left to checkIssuer and checkEndpoint.
  if (curl_url_set(u, CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    URLParts parts;
    // With a null target this only tests whether the part exists. libcurl allocates the value, so
    // it is freed after copying; curl_free accepts null.
    auto get = [&](CURLUPart part, std::string* into) {
      char* value = nullptr;
      const bool ok = curl_url_get(u, part, &value, 0) == CURLUE_OK && value != nullptr;
      if (ok && into) *into = value;
      curl_free(value);
      return ok;
    };
    get(CURLUPART_SCHEME, &parts.scheme);
    get(CURLUPART_HOST, &parts.host);
    // The search in the text catches a bare "?" with nothing after it, which libcurl may report as
    // having no query. The fragment is treated the same way.
    parts.query = get(CURLUPART_QUERY, nullptr) || copy.find('?') != std::string::npos;
    parts.fragment = get(CURLUPART_FRAGMENT, nullptr) || copy.find('#') != std::string::npos;
    // The checks compare with lowercase names, so HTTPS has to become https first. The unsigned
    // char parameter matters because tolower is undefined for negative values.
    std::transform(parts.scheme.begin(), parts.scheme.end(), parts.scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    out = std::move(parts);
  }
  curl_url_cleanup(u);
  return out;
}

// Whether the text holds a Unicode letter or decimal digit.
bool hasLetterOrDigit(std::string_view text) {
  // A function-local static, so concurrent first calls create it once. It is deliberately
  // independent of the process locale; when it is null, non-ASCII characters are skipped.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  while (!text.empty()) {
    const Rune r = decodeRune(text);
    // The loop ends because each pass takes the decoded bytes off the front, so decodeRune must
    // report a size of at least one.
    text.remove_prefix(r.size);
    if (r.value < 0x80) {
      const char c = static_cast<char>(r.value);
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
      continue;
    }
    if (r.value == 0xFFFD || utf8 == static_cast<locale_t>(nullptr)) continue;
    if (iswalpha_l(static_cast<wint_t>(r.value), utf8) || iswdigit_l(static_cast<wint_t>(r.value), utf8)) return true;
  }
  return false;
}

// A cut of at most `limit` bytes that does not split a UTF-8 sequence.
std::string_view cutUTF8(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return s;
  // With limit 128 and a three-byte character at bytes 126 to 128, s[128] and s[127] are
  // continuation bytes; end stops at 126 and the character is left out whole.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

// A time claim truncated to whole seconds: nullopt when absent, an error
// when present but not a JSON number.
Result<std::optional<int64_t>> timeClaim(const bj::object& claims, std::string_view name) {
  const bj::value* v = claims.if_contains(name);
  if (v == nullptr) return std::optional<int64_t>();
  // Leaves room for the callers' arithmetic: 9223372036 minus 120 is 9223371916, so a clamped
  // claim can have the 60 seconds added or subtracted and still be multiplied by kSecond without
  // overflowing int64.
  constexpr int64_t limit = std::numeric_limits<int64_t>::max() / kSecond - 2 * kLeeway;
  if (v->is_int64()) return std::clamp<int64_t>(v->as_int64(), -limit, limit);
  // An unsigned value has no lower bound to clamp, and comparing as uint64 avoids a wrap to a
  // negative number.
  if (v->is_uint64()) return std::min<uint64_t>(v->as_uint64(), static_cast<uint64_t>(limit));
  if (v->is_double()) {
    // Truncation goes towards zero: 1700000000.9 becomes 1700000000. The range is tested before
    // the cast because converting an out-of-range double to int64 is undefined.
    const double d = std::trunc(v->as_double());
    if (d >= static_cast<double>(limit)) return limit;
    if (d <= -static_cast<double>(limit)) return -limit;
    return static_cast<int64_t>(d);
  }
  return fail(Error::internal(std::string(name) + " is not a number"));
}

// The payload as a JSON object, or nullopt.
std::optional<bj::object> parseClaims(std::string_view payload) {
  // With the error code, malformed JSON is reported through ec instead of an exception. An array
  // or a bare number is turned away as well, since claims are looked up by name.
  boost::system::error_code ec;
  bj::value v = bj::parse(bj::string_view(payload.data(), payload.size()), ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.as_object());
}

// A missing claim and one that is not a string both give empty text, so callers test once. A
// numeric jti therefore counts as absent and leads to the claims-based replay key.
std::string textClaim(const bj::object& claims, std::string_view name) {
  const bj::value* v = claims.if_contains(name);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

std::string reasonPhrase(long status) {
  const auto text = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  return std::string(text.data(), text.size());
}

// Decoded with unknown keys allowed, because providers publish many more fields. fetchIssuerDoc
// tolerates an empty token endpoint; issuerEndpoints does not.
struct Discovery {
  std::string issuer, jwksURI, authorizationEndpoint, tokenEndpoint;
  static constexpr auto jsonFields = std::make_tuple(
      json::field("issuer", &Discovery::issuer), json::field("jwks_uri", &Discovery::jwksURI),
      json::field("authorization_endpoint", &Discovery::authorizationEndpoint),
      json::field("token_endpoint", &Discovery::tokenEndpoint));
};

// A login refusal: the audit detail, answered as "unauthenticated".
Error refused(std::string_view detail) { return Error{ErrorKind::Unauthenticated, std::string(detail)}; }

// The zero byte fixes the boundary between the two parts: without it issuer "x1" with id "2" and
// issuer "x" with id "12" would share a key. Including the issuer lets two issuers use the same
// jti.
std::string replayKey(std::string_view issuer, std::string_view jti) {
  std::string input(issuer);
  input.push_back('\0');
  input.append(jti);
  const auto hash = crypto::HashToken(input);
  return jose::base64urlEncode(std::string_view(reinterpret_cast<const char*>(hash.data()), hash.size()));
}

}  // namespace

// ---- claims ---------------------------------------------------------------------

std::optional<std::string> claimString(const bj::value& value) {
  if (value.is_string()) return std::string(value.as_string());
  if (value.is_bool()) return std::string(value.as_bool() ? "true" : "false");
  // Null, arrays and objects have no text form, so a pattern on such a claim cannot match.
  if (!value.is_number()) return std::nullopt;
  // Integers go through double as well, so digits beyond 2^53 are rounded: 9007199254740993 reads
  // as 9007199254740992.
  const double d = value.to_number<double>();
  char buf[64];
  // The shortest digits that read back to the same double, and their exponent.
  auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view s(buf, static_cast<std::size_t>(sci.ptr - buf));
  const std::size_t e = s.find('e');
  int exponent = 0;
  // from_chars does not accept a plus sign, so it is stepped over, while a minus sign is kept. For
  // 1.5e+06 the digits read are 06, giving 6.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exponent);
  // Patterns have to be written for this form: 123456 has exponent 5 and stays 123456, but 1234567
  // has exponent 6 and becomes 1.234567e+06. At the small end 0.0001 stays fixed and 0.00001
  // becomes 1e-05.
  if (exponent < -4 || exponent >= 6) return std::string(s);  // 1e+06, 1.5e+06, 1e-05
  // Overwrites the buffer that s still views, so s must not be used from here on.
  auto fixed = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, static_cast<std::size_t>(fixed.ptr - buf));
}

// The claim may be one string or an array of them. The comparison is exact, without patterns or
// case folding, and array elements that are not strings are passed over.
bool audienceContains(const bj::value* aud, std::string_view audience) {
  if (aud == nullptr) return false;
  if (aud->is_string()) return std::string_view(aud->as_string()) == audience;
  if (!aud->is_array()) return false;
  return std::any_of(aud->as_array().begin(), aud->as_array().end(), [&](const bj::value& v) {
    return v.is_string() && std::string_view(v.as_string()) == audience;
  });
}

// ---- issuer checks ----------------------------------------------------------------

Result<void> Vault::checkIssuer(std::string_view url) const {
  const auto parts = urlParts(url);
  const bool scheme = parts && (parts->scheme == "https" || (options_.allowInsecureIssuers && parts->scheme == "http"));
  // A query or fragment is refused because fetchIssuerDoc appends a path to the issuer text, and
  // the path would end up inside that part.
  if (!scheme || parts->host.empty() || parts->query || parts->fragment)
    return fail(ErrorKind::InvalidRequest, "issuer must be an https URL");
  return {};
}

Result<void> Vault::checkEndpoint(std::string_view url) const {
  // Differs from checkIssuer in allowing a query and a fragment: an endpoint is used as published,
  // with no path appended to it.
  const auto parts = urlParts(url);
  const bool scheme = parts && (parts->scheme == "https" || (options_.allowInsecureIssuers && parts->scheme == "http"));
  if (!scheme || parts->host.empty()) return fail(ErrorKind::InvalidRequest, "endpoint must be an https URL");
  return {};
}

// ---- the issuer cache ------------------------------------------------------------

IssuerCache::IssuerCache(Fetch fetch, Clock now, Limits limits)
    : fetch_(std::move(fetch)), now_(std::move(now)), limits_(limits) {
  // At least one thread is started even when the limit is zero, since queued jobs would otherwise
  // find no one to serve them. This happens in the constructor's body, after the members that
  // serve uses exist.
  for (std::size_t i = 0; i < std::max<std::size_t>(limits_.fetchers, 1); ++i)
    fetchers_.emplace_back([this](std::stop_token stop) { serve(stop); });
}

// Harmless after an explicit stop(): the second call finds no threads left to join.
IssuerCache::~IssuerCache() { stop(); }

void IssuerCache::stop() {
  {
    // Held only to set the flag. The fetchers need mu_ to finish their work, so joining them while
    // holding it would deadlock.
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  // Wakes callers waiting in keySet, which then see stopped_ and return an error instead of
  // sitting out their deadline.
  ended_.notify_all();
  // Makes concurrent calls to stop() take turns, so that two of them do not join the same threads.
  std::lock_guard join(joinMu_);
  // All threads are asked first and joined afterwards by clear(), so they wind down side by side
  // rather than one after another.
  for (std::jthread& t : fetchers_) t.request_stop();
  fetchers_.clear();
}

void IssuerCache::serve(std::stop_token stop) {
  std::unique_lock lock(mu_);
  // The wait returns the condition's value even after a stop, so jobs still queued are taken too,
  // with a token that already asks for a stop. The loop ends when a stop was requested and the
  // queue is empty.
  while (queued_.wait(lock, stop, [&] { return !jobs_.empty(); })) {
    const Job job = std::move(jobs_.front());
    jobs_.pop_front();
    // The fetch runs unlocked, so other issuers can be served from the cache and new callers can
    // join the wait meanwhile.
    lock.unlock();
    // The steady clock is unaffected by changes to the wall clock. Time the job spent queued is
    // not included, which makes the result look slightly older than it is, not newer.
    const auto began = std::chrono::steady_clock::now();
    Result<IssuerDoc> fetched = fetch_(job.issuer, stop);
    // The caller's clock when it was asked for, moved on by the time it took.
    const int64_t at = job.queued + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now() - began)
                                        .count();
    if (!fetched) logTimestamped("could not fetch issuer " + job.issuer + ": " + fetched.error().message);
    lock.lock();
    Entry& entry = entries_[job.issuer];
    if (fetched) {
      // Must be set before the next line, where the document becomes const and shared.
      fetched->fetched = at;
      // Installs a new object instead of changing the old one, so callers still holding the
      // previous document keep a consistent key set.
      entry.doc = std::make_shared<const IssuerDoc>(std::move(*fetched));
    } else {
      // A failure leaves the previous document in place; keySet may still return it while its age
      // allows.
      entry.failed = at;
    }
    entry.fetching = false;
    // A counter rather than a flag: a waiter sees that its fetch ended even if the next one began
    // before it woke. Failures count too, so waiters learn of them at once.
    ++entry.finished;
    ended_.notify_all();
  }
}

Result<std::shared_ptr<const IssuerDoc>> IssuerCache::keySet(std::string_view issuer, std::string_view kid) {
  std::unique_lock lock(mu_);
  // The reference is used across waits that release the lock, so entries must not be erased or
  // relocated while callers may be waiting.
  Entry& entry = entries_.try_emplace(std::string(issuer)).first->second;
  // Fixed once for the whole call, so going round the loop again does not extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + limits_.wait;
  bool waiting = false;
  // Gives the waiter's place back on every return path. It is declared after the lock and so
  // destroyed before it, which means the count changes while mu_ is still held.
  struct Leave {
    bool& waiting;
    std::size_t& count;
    ~Leave() {
      if (waiting) --count;
    }
  } leave{waiting, waiting_};
  for (;;) {
    if (stopped_) return fail(Error::internal("the issuer cache is closed"));
    // Read anew on each pass, since a wait may have lasted seconds.
    const int64_t now = now_();
    if (entry.doc) {
      const auto& keys = entry.doc->set.keys;
      const bool matched = std::any_of(keys.begin(), keys.end(), [&](const jose::Key& k) { return k.kid == kid; });
      const int64_t age = now - entry.doc->fetched;
      // A document five minutes old is returned if it holds the key and fetched again if not,
      // which picks up newly published keys. One that is 30 seconds old is returned even without
      // the key, so unknown key ids cannot cause a fetch each; the caller then fails to verify.
      if ((age < kFresh && matched) || age < kRetry) return entry.doc;
    }
    // Zero stands for no failure so far. Callers that waited for a fetch that failed come round to
    // this line and leave with this error.
    if (entry.failed != 0 && now - entry.failed < kRetry)
      return fail(Error::internal("the issuer could not be reached a moment ago"));
    // The flag is tested and set under one lock, so concurrent callers for an issuer share a
    // single job.
    if (!entry.fetching) {
      entry.fetching = true;
      jobs_.push_back(Job{std::string(issuer), now});
      queued_.notify_one();
    }
    // Each caller is counted once, however many passes it makes. The job is queued before this
    // test, so even a caller turned away here has started the fetch that later ones benefit from.
    if (!waiting) {
      if (waiting_ >= limits_.waiters) return fail(Error::internal("too many sign-ins are waiting for their issuers"));
      ++waiting_;
      waiting = true;
    }
    // All issuers share ended_, so a wake-up may concern another one. If finished was 4, the wait
    // ends when it is no longer 4, on a stop or at the deadline. After a timeout the job carries
    // on and can still fill the cache.
    const uint64_t seen = entry.finished;
    if (!ended_.wait_until(lock, deadline, [&] { return entry.finished != seen || stopped_; }))
      return fail(Error::internal("the issuer did not answer in time"));
  }
}

// Ignores age and starts no fetch. Null means that the issuer is unknown or has not been fetched
// successfully yet; callers that care about freshness must look at fetched themselves.
std::shared_ptr<const IssuerDoc> IssuerCache::cached(std::string_view issuer) {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(issuer);
  return it == entries_.end() ? nullptr : it->second.doc;
}

// ---- issuer documents ---------------------------------------------------------

IssuerCache& Vault::issuers() {
  // Built on first use, once even when several threads arrive together. Its threads call back
  // through this, so they must have ended before the Vault members they read are destroyed.
  std::call_once(issuersOnce_, [this] {
    issuers_ = std::make_shared<IssuerCache>(
        [this](const std::string& issuer, std::stop_token stop) { return fetchIssuerDoc(issuer, stop); },
        [this] { return nowNanos(); },
        IssuerCache::Limits{.wait = options_.issuerWait, .waiters = options_.issuerWaiters});
  });
  return *issuers_;
}

Result<std::string> Vault::getJSON(std::string_view url, std::stop_token stop) const {
  // The vault's own client when one is set, else one trusting the outbound CA file.
  const net::Outbound fallback(net::OutboundOptions{.caFile = options_.outboundCACert});
  // The fallback is a local of this function, so the reference is valid for this one request but
  // must not be kept.
  const net::Outbound& client = options_.httpClient ? *options_.httpClient : fallback;
  net::OutboundRequest request{.method = "GET",
                               .url = std::string(url),
                               .headers = {"Accept: application/json"},
                               .timeout = kIssuerTimeout,
                               .maxBody = kMaxIssuerAnswer,
                               .stop = std::move(stop)};
  Result<net::OutboundResponse> answer = client.send(request);
  if (!answer) return fail(answer.error());
  // Only 200 is a success; another 2xx, or a redirect that gets this far, is an error.
  if (answer->status != 200)
    return fail(Error::internal(fmt::format("{} answered {} {}", url, answer->status, reasonPhrase(answer->status))));
  Result<bj::value> value = json::parse(answer->body, {.allowTrailingData = true});
  if (!value) return fail(value.error());
  // Serialising the parsed value drops anything that followed it, so the decoders that read this
  // text next see a single JSON value.
  return bj::serialize(*value);
}

// The issuer must already be without trailing slashes, because a path is appended to it and the
// metadata's trimmed name is compared with it.
Result<IssuerDoc> Vault::fetchIssuerDoc(std::string_view issuer, std::stop_token stop) const {
  Result<std::string> text = getJSON(std::string(issuer) + "/.well-known/openid-configuration", stop);
  if (!text) return fail(text.error());
  Result<Discovery> meta = json::decode<Discovery>(*text, {.allowUnknownKeys = true});
  if (!meta) return fail(meta.error());
  // Without this test the keys of one issuer could be cached under the name of another.
  if (trimSlashes(meta->issuer) != issuer) return fail(Error::internal("issuer metadata names a different issuer"));
  if (!checkIssuer(meta->jwksURI)) return fail(Error::internal("issuer's key location is not acceptable"));
  // An empty token endpoint is accepted because a login with an ID token needs only the keys; one
  // that is present must be acceptable.
  if (!meta->tokenEndpoint.empty() && !checkEndpoint(meta->tokenEndpoint))
    return fail(Error::internal("issuer's token endpoint is not acceptable"));

  IssuerDoc doc;
  // Copied without a check; issuerEndpoints tests both URLs before it hands them out.
  doc.authURL = meta->authorizationEndpoint;
  doc.tokenURL = meta->tokenEndpoint;
  Result<std::string> keys = getJSON(meta->jwksURI, stop);
  if (!keys) return fail(keys.error());
  std::string why;
  std::optional<jose::KeySet> set = jose::parseKeySet(*keys, &why);
  if (!set) return fail(Error::internal("issuer's key set cannot be read: " + why));
  doc.set = std::move(*set);
  // The fetch time is not set here. The caller stamps it: serve for the cache, fetchIssuer for a
  // direct fetch.
  return doc;
}

// Goes straight to the issuer on the calling thread and does not put the result in the cache. The
// empty stop token means the fetch cannot be cancelled.
Result<std::shared_ptr<const IssuerDoc>> Vault::fetchIssuer(std::string_view issuer) {
  Result<IssuerDoc> doc = fetchIssuerDoc(issuer, {});
  if (!doc) return fail(doc.error());
  doc->fetched = nowNanos();
  return std::make_shared<const IssuerDoc>(std::move(*doc));
}

// May block for up to the configured wait while the issuer is fetched, so it is called without the
// vault's lock.
Result<std::shared_ptr<const IssuerDoc>> Vault::issuerKeySet(std::string_view issuer, std::string_view kid) {
  return issuers().keySet(issuer, kid);
}

std::shared_ptr<const IssuerDoc> Vault::issuerCached(std::string_view issuer) { return issuers().cached(issuer); }

Result<std::pair<std::string, std::string>> Vault::issuerEndpoints(std::string_view issuer) {
  std::shared_ptr<const IssuerDoc> doc = issuerCached(issuer);
  const int64_t now = nowNanos();
  // A document nine minutes old is used as it is; one eleven minutes old is renewed first.
  if (!doc || now - doc->fetched > kFresh) {
    // No particular key is wanted here, hence the empty id. The call serves to renew the cache,
    // which is read again below.
    if (auto r = issuerKeySet(issuer, ""); !r) return fail(r.error());
    doc = issuerCached(issuer);
  }
  // An issuer that publishes no authorization or token endpoint ends here, though its keys may
  // still serve logins with an ID token.
  if (doc && checkEndpoint(doc->authURL) && checkEndpoint(doc->tokenURL)) return std::pair{doc->authURL, doc->tokenURL};
  return fail(Error::internal("issuer does not publish usable sign-in endpoints"));
}

// ---- trusts -----------------------------------------------------------------------

Result<Trust> Vault::AddTrust(const Actor& actor, std::string_view identity, std::string_view issuerURL,
                              std::string_view audience, const std::map<std::string, std::string>& claims,
                              int64_t tokenTTL) {
  // Trimmed before it is checked and stored, because LoginOIDC looks trusts up by the trimmed
  // name.
  const std::string issuer = trimSlashes(issuerURL);
  if (auto r = checkIssuer(issuer); !r) return fail(r.error());
  if (audience.empty()) return fail(ErrorKind::InvalidRequest, "audience is required");
  if (claims.empty())
    return fail(ErrorKind::InvalidRequest, "at least one claim pattern is required, for example sub or repository");
  // A pattern needs at least one letter or digit: *:* is refused, ref* is accepted. An empty claim
  // name could not be looked up and is refused too.
  for (const auto& [name, pattern] : claims)
    if (name.empty() || !hasLetterOrDigit(pattern))
      return fail(ErrorKind::InvalidRequest, "claim " + quoteGo(name) + " needs a pattern more specific than *");
  const int64_t ttl = tokenTTL == 0 ? kDefaultTrustTTL : tokenTTL;
  // Zero was replaced by the default just above, so a negative lifetime is what remains to be
  // caught below a minute. Both limits are themselves allowed.
  if (ttl < kMinute || ttl > kHour)
    return fail(ErrorKind::InvalidRequest, "token lifetime for federated login must be between 1m and 1h");

  Trust trust{newID("trust"), std::string(identity), issuer, std::string(audience), claims, formatDuration(ttl)};
  const std::string claimsJSON = json::encode(claims);
  auto r = do_(actor, "identity/" + trust.identity + "/trust/" + trust.id, Need::unscoped("identity:admin"),
               [&](core::Tx& tx) -> Result<std::string> {
                 // Looked up in the same transaction as the insert, so the identity's id is
                 // current when the trust is stored.
                 auto found = tx.queryRow("SELECT id FROM identities WHERE name=?", {trust.identity});
                 if (!found) return fail(found.error());
                 if (!*found) return fail(ErrorKind::NotFound, "identity " + trust.identity);
                 auto inserted = tx.exec(
                     "INSERT INTO oidc_trusts (id, identity_id, issuer, audience, claims, token_ttl, created_at)"
                     " VALUES (?,?,?,?,?,?,?)",
                     {trust.id, (*found)->text(0), trust.issuer, trust.audience, claimsJSON, ttl / kSecond,
                      unixNanos(tx.tick())});
                 if (!inserted) return fail(inserted.error());
                 return fmt::format("add issuer={} audience={} claims={}", trust.issuer, trust.audience, claimsJSON);
               });
  if (!r) return fail(r.error());
  return trust;
}

namespace {

// The indexes in trustsOf depend on this order of columns. The text ends without a space, so each
// appended clause brings its own.
constexpr std::string_view kTrustColumns =
    "SELECT t.id, i.name, t.issuer, t.audience, t.claims, t.token_ttl FROM oidc_trusts t"
    " JOIN identities i ON i.id=t.identity_id";

Result<std::vector<Trust>> trustsOf(const std::vector<db::Row>& rows) {
  std::vector<Trust> out;
  out.reserve(rows.size());
  for (const db::Row& row : rows) {
    // Claims that cannot be decoded fail the call; leaving the row out would hide a trust from the
    // listing.
    auto claims = json::decode<std::map<std::string, std::string>>(row.text(4));
    if (!claims) return fail(claims.error());
    // Stored seconds become nanoseconds for formatting: 3600 is shown as 1h0m0s.
    out.push_back(Trust{row.text(0), row.text(1), row.text(2), row.text(3), std::move(*claims),
                        formatDuration(row.integer(5) * kSecond)});
  }
  // Identity names in byte order whatever the store's collation; creation order within.
  std::stable_sort(out.begin(), out.end(), [](const Trust& a, const Trust& b) { return a.identity < b.identity; });
  return out;
}

}  // namespace

Result<std::vector<Trust>> Vault::ListTrusts(const Actor& actor) {
  std::vector<Trust> out;
  auto r = do_(actor, "trust", Need::unscoped("identity:admin"), [&](core::Tx& tx) -> Result<std::string> {
    // The query supplies creation order within a name, which the stable sort in trustsOf preserves
    // while it reorders the names.
    auto rows = tx.query(std::string(kTrustColumns) + " ORDER BY i.name, t.created_at");
    if (!rows) return fail(rows.error());
    auto trusts = trustsOf(*rows);
    if (!trusts) return fail(trusts.error());
    out = std::move(*trusts);
    return std::string("list");
  });
  if (!r) return fail(r.error());
  return out;
}

Result<void> Vault::RemoveTrust(const Actor& actor, std::string_view id) {
  return do_(actor, "trust/" + std::string(id), Need::unscoped("identity:admin"),
             [&](core::Tx& tx) -> Result<std::string> {
               auto removed = tx.exec("DELETE FROM oidc_trusts WHERE id=?", {id});
               if (!removed) return fail(removed.error());
               // An unknown id is reported before the tokens table is touched.
               if (*removed == 0) return fail(ErrorKind::NotFound, "trust " + std::string(id));
               // Every session the trust granted ends with it.
               if (auto ended = tx.exec("DELETE FROM tokens WHERE credential_id=?", {id}); !ended)
                 return fail(ended.error());
               return std::string("remove");
             });
}

// ---- token login ------------------------------------------------------------------

Result<Session> Vault::LoginOIDC(std::string_view identity, std::string_view token, std::string_view address) {
  Entry entry;
  // The entry is written for refused logins too, so a malformed name is replaced by a fixed word
  // instead of being copied into it.
  entry.actor = validName("identity", identity) ? std::string(identity) : std::string("invalid-identity");
  entry.action = "auth:oidc";
  entry.resource = "identity/" + entry.actor;
  entry.ip = address;

  // Refusals inside are plain returns; the code after the lambda turns them into one audited
  // answer.
  auto attempt = [&]() -> Result<Session> {
    // The form of the token and the issuer it names (not yet trusted).
    const std::optional<jose::JWS> jws = jose::parseCompact(token);
    if (!jws) return fail(refused("token is not a JWT signed with an accepted algorithm"));
    std::optional<bj::object> unverified = parseClaims(jws->payload);
    if (!unverified) return fail(refused("token has no issuer"));
    const std::string rawIssuer = textClaim(*unverified, "iss");
    if (rawIssuer.empty()) return fail(refused("token has no issuer"));
    // Has to match the form AddTrust stored, since the query below compares the issuer exactly.
    const std::string issuer = trimSlashes(rawIssuer);

    // The trusts of this identity and issuer, read on a read connection
    // without the vault's lock.
    std::vector<Trust> trusts;
    auto found = readOnly([&](db::Executor& q) -> Result<void> {
      auto rows = q.query(std::string(kTrustColumns) +
                              " WHERE i.name=? AND t.issuer=? AND i.disabled=0 ORDER BY i.name, t.created_at",
                          {identity, issuer});
      if (!rows) return fail(rows.error());
      auto read = trustsOf(*rows);
      if (!read) return fail(read.error());
      trusts = std::move(*read);
      return {};
    });
    if (!found) return fail(found.error());
    // Comes before the key lookup, so an issuer that this identity does not trust causes no
    // network request. Missing and disabled identities end here as well.
    if (trusts.empty()) return fail(refused("no trust for this identity and issuer"));

    // The issuer's keys and the signature, without any vault lock.
    Result<std::shared_ptr<const IssuerDoc>> doc = issuerKeySet(issuer, jws->kid);
    // The audit gets this fixed reason; the cause of a failed fetch is in the log line written by
    // serve.
    if (!doc) return fail(refused("could not fetch the issuer's keys"));
    const auto& keys = (*doc)->set.keys;
    // A key must carry the token's kid and verify the signature. If several keys share a kid, each
    // is tried.
    const bool verified = std::any_of(keys.begin(), keys.end(), [&](const jose::Key& key) {
      return key.kid == jws->kid && jose::verify(*jws, key);
    });
    if (!verified) return fail(refused("signature does not verify against the issuer's keys"));

    // The verified claims and their times.
    const std::optional<bj::object> claims = parseClaims(jws->payload);
    if (!claims) return fail(refused("token payload is not JSON"));
    // Taken after the key lookup, which may have waited, so that the claims are judged at the
    // present time.
    const int64_t now = nowNanos();
    const auto expClaim = timeClaim(*claims, "exp");
    // With exp 1000 the token passes up to and including second 1060. timeClaim has bounded the
    // value, so the multiplication cannot overflow.
    if (!expClaim || !*expClaim || now > (**expClaim + kLeeway) * kSecond)
      return fail(refused("token is expired or has no expiry"));
    const int64_t exp = **expClaim;
    const auto nbf = timeClaim(*claims, "nbf");
    if (!nbf) return fail(refused("token's nbf claim is not a number"));
    // With nbf 1000 the token passes from second 940 on. A missing nbf sets no limit.
    if (*nbf && now < (**nbf - kLeeway) * kSecond) return fail(refused("token is not valid yet"));
    const auto iat = timeClaim(*claims, "iat");
    if (!iat) return fail(refused("token's iat claim is not a number"));
    if (*iat && now < (**iat - kLeeway) * kSecond) return fail(refused("token is issued in the future"));
    if (exp * kSecond - now > 24 * kHour) return fail(refused("token lifetime is implausibly long"));

    // The first trust whose audience and claim patterns the token meets.
    const Trust* chosen = nullptr;
    // Trusts come oldest first, so when several match, the oldest one decides the lifetime and the
    // id in the audit entry.
    for (const Trust& trust : trusts) {
      if (!audienceContains(claims->if_contains("aud"), trust.audience)) continue;
      const bool all = std::all_of(trust.claims.begin(), trust.claims.end(), [&](const auto& pair) {
        const bj::value* v = claims->if_contains(pair.first);
        // A claim the trust names but the token lacks counts as a mismatch, whatever the pattern.
        if (v == nullptr) return false;
        const std::optional<std::string> text = claimString(*v);
        return text && glob(pair.second, *text);
      });
      if (all) {
        chosen = &trust;
        break;
      }
    }
    if (chosen == nullptr) return fail(refused("token claims match no trust"));

    // The replay key: the issuer and "jti", or the claims that make the token unique.
    const std::string sub = textClaim(*claims, "sub");
    std::string jti = textClaim(*claims, "jti");
    if (jti.empty()) {
      bj::array raw;
      // The fixed order, with null for absent claims, gives the same token the same text each time
      // and keeps differing claims apart.
      for (const std::string_view name : {"iss", "sub", "aud", "iat", "exp", "nbf"}) {
        const bj::value* v = claims->if_contains(name);
        raw.push_back(v ? *v : bj::value(nullptr));
      }
      // The explicit length keeps the zero bytes: one, six letters and another make 8. A plain C
      // string would end before its first letter.
      jti = std::string("\0claims\0", 8) + bj::serialize(raw);
    }
    const std::string seenKey = replayKey(issuer, jti);

    // Under the vault's lock, in one transaction.
    Session session{newBearer("cvt_"), 0, std::string(identity)};
    // Only now is the vault's lock taken; the network request and the signature check are already
    // done.
    auto signedIn = envelope().system([&](core::Tx& tx) -> Result<void> {
      const int64_t t = unixNanos(tx.tick());
      if (auto r = tx.exec("DELETE FROM oidc_seen WHERE expires_at < ?", {t}); !r) return fail(r.error());
      // The primary evidence of reuse is this insert failing on uniqueness; other errors are
      // passed on as they are. The row's expiry includes the same leeway that exp was granted
      // above.
      if (auto r =
              tx.exec("INSERT INTO oidc_seen (jti, expires_at) VALUES (?,?)", {seenKey, (exp + kLeeway) * kSecond});
          !r) {
        if (isUnique(r.error())) return fail(refused("token was already used"));
        return fail(r.error());
      }
      // The first lookup ran without the lock, so the trust may have been removed or the identity
      // disabled since. Identity and lifetime are therefore taken from this row.
      auto again = tx.queryRow(
          "SELECT t.identity_id, t.token_ttl FROM oidc_trusts t JOIN identities i ON i.id=t.identity_id"
          " WHERE t.id=? AND i.disabled=0",
          {chosen->id});
      if (!again) return fail(again.error());
      if (!*again) return fail(refused("trust was removed"));
      const int64_t ttl = (*again)->integer(1) * kSecond;
      // Counted from the transaction's instant and not from the token's exp; a stored lifetime of
      // 60 gives a one-minute session.
      session.expiresAt = t + ttl;
      const auto tokenHash = crypto::HashToken(session.token);
      // Stores the token's hash, so the plain text exists only in the returned session. The
      // trust's id as credential_id is what RemoveTrust deletes by.
      if (auto r = tx.exec("INSERT INTO tokens (hash, identity_id, credential_id, cidrs, expires_at, created_at)"
                           " VALUES (?,?,?,'',?,?)",
                           {ByteView(tokenHash), (*again)->text(0), chosen->id, session.expiresAt, t});
          !r)
        return fail(r.error());
      entry.outcome = "ok";
      entry.detail = fmt::format("trust={} sub={}", chosen->id, quoteGo(cutUTF8(sub, 128)));
      // The success entry belongs to the same transaction as the session, so if it cannot be
      // appended the login fails.
      return tx.append(entry);
    });
    if (!signedIn) {
      // Success text may already be in the entry when a later statement fails, and it must not
      // accompany the refusal.
      entry.detail.clear();
      return fail(signedIn.error());
    }
    return session;
  };

  Result<Session> session = attempt();
  if (session) return session;
  return fail(envelope().refuse(entry, session.error()));
}

}  // namespace cv::vault
