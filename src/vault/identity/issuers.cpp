/*
 * Checks issuer URLs, downloads an issuer's discovery document and key set, and keeps the results
 * in a cache fed by worker threads. Issuers builds the cache on first use and hands it fetchDoc
 * and the clock as callbacks. A caller in IssuerCache::keySet queues a job and waits on ended_; a
 * thread in serve takes the job, fetches without the lock, stores the outcome in the issuer's
 * entry and wakes the waiters, who then judge the entry afresh. Entries, jobs, the waiter count
 * and the stopped flag are shared under mu_. Stopping is final: later keySet calls are refused.
 */
#include "vault/identity/issuers.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>

#include <boost/beast/http/status.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include "common/log.h"
#include "json/json.h"
#include "net/outbound.h"
#include "vault/core/clock.h"

namespace cv::vault {
namespace {

namespace bj = boost::json;

// A document that holds the wanted key serves for kFresh; any document,
// whatever key is asked for, for kRetry, which is also the pause after a
// failed fetch.
constexpr Duration kFresh = minutes(10);
constexpr Duration kRetry = minutes(1);
constexpr std::size_t kMaxIssuerAnswer = 1 << 20;
// Applies to each request. A fetch makes two in turn, so it can occupy its thread for about 20
// seconds, well past the 2 seconds a caller waits by default.
constexpr auto kIssuerTimeout = seconds(10);

struct URLParts {
  std::string scheme, host;
  bool query = false, fragment = false;
};

// The parts of an absolute URL as libcurl reads it; nullopt when it does not parse.
std::optional<URLParts> urlParts(std::string_view text) {
  // The explicit length 5 keeps the NUL in the set. A NUL must be refused here because c_str()
  // below would end at it, and only the front of the text would be checked.
  if (text.find_first_of(std::string_view("\0 \t\r\n", 5)) != std::string_view::npos) return std::nullopt;
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  const std::string copy(text);
  std::optional<URLParts> out;
  // The flag lets schemes unknown to libcurl parse, so the callers' own comparison decides which
  // are allowed. No default scheme is supplied, so a bare host name does not parse.
  if (curl_url_set(u, CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    URLParts parts;
    auto get = [&](CURLUPart part, std::string* into) {
      char* value = nullptr;
      const bool ok = curl_url_get(u, part, &value, 0) == CURLUE_OK && value != nullptr;
      if (ok && into) *into = value;
      curl_free(value);
      return ok;
    };
    get(CURLUPART_SCHEME, &parts.scheme);
    get(CURLUPART_HOST, &parts.host);
    // libcurl can report an empty query or fragment as absent, so the text is searched too: a URL
    // ending in a bare "?" counts as having a query.
    parts.query = get(CURLUPART_QUERY, nullptr) || copy.find('?') != std::string::npos;
    parts.fragment = get(CURLUPART_FRAGMENT, nullptr) || copy.find('#') != std::string::npos;
    std::transform(parts.scheme.begin(), parts.scheme.end(), parts.scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    out = std::move(parts);
  }
  curl_url_cleanup(u);
  return out;
}

std::string reasonPhrase(long status) {
  const auto text = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  return std::string(text.data(), text.size());
}

struct Discovery {
  std::string issuer, jwksURI, authorizationEndpoint, tokenEndpoint;
  static constexpr auto jsonFields = std::make_tuple(
      json::field("issuer", &Discovery::issuer), json::field("jwks_uri", &Discovery::jwksURI),
      json::field("authorization_endpoint", &Discovery::authorizationEndpoint),
      json::field("token_endpoint", &Discovery::tokenEndpoint));
};

}  // namespace

std::string issuerURL(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

// ---- the cache -----------------------------------------------------------------

IssuerCache::IssuerCache(Fetch fetch, Clock now, Limits limits)
    : fetch_(std::move(fetch)), now_(std::move(now)), limits_(limits) {
  // At least one thread is started even when the limit is 0, or queued jobs would wait for ever.
  // The members are all initialised by now, so serve may use them at once.
  for (std::size_t i = 0; i < std::max<std::size_t>(limits_.fetchers, 1); ++i)
    fetchers_.emplace_back([this](std::stop_token stop) { serve(stop); });
}

IssuerCache::~IssuerCache() { stop(); }

void IssuerCache::stop() {
  {
    // Released before the join below: a fetcher needs mu_ to store its result, so joining under it
    // would deadlock.
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  ended_.notify_all();
  std::lock_guard join(joinMu_);
  // Every thread is asked to stop before clear() joins the first, so the fetches wind down side by
  // side. A second call finds the vector empty.
  for (std::jthread& t : fetchers_) t.request_stop();
  fetchers_.clear();
}

void IssuerCache::serve(std::stop_token stop) {
  std::unique_lock lock(mu_);
  // Once stop is requested the wait returns whether jobs remain, so leftover jobs are still taken,
  // each with a stop token that has already fired.
  while (queued_.wait(lock, stop, [&] { return !jobs_.empty(); })) {
    const Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    // Time spent in the queue is not counted. A job that queued for 3 seconds gives a document
    // stamped 3 seconds too old, which expires early rather than late.
    const auto began = std::chrono::steady_clock::now();
    Result<IssuerDoc> fetched = fetch_(job.issuer, stop);
    // The caller's clock when it was asked for, moved on by the time it took.
    const Instant at = job.queued + std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - began);
    if (!fetched) logTimestamped("could not fetch issuer " + job.issuer + ": " + fetched.error().message);
    lock.lock();
    Entry& entry = entries_[job.issuer];
    if (fetched) {
      fetched->fetched = at;
      entry.doc = std::make_shared<const IssuerDoc>(std::move(*fetched));
    } else {
      // The previous document stays in place, so keys it holds are still served until it is ten
      // minutes old.
      entry.failed = at;
    }
    entry.fetching = false;
    ++entry.finished;
    ended_.notify_all();
  }
}

Result<std::shared_ptr<const IssuerDoc>> IssuerCache::keySet(std::string_view issuer, std::string_view kid) {
  std::unique_lock lock(mu_);
  // Map nodes do not move when others are inserted, so this reference stays good while the wait
  // below releases the lock.
  Entry& entry = entries_.try_emplace(std::string(issuer)).first->second;
  const auto deadline = std::chrono::steady_clock::now() + limits_.wait;
  bool waiting = false;
  // Declared after the lock and so destroyed before it: the count is lowered under mu_ on every
  // way out.
  struct Leave {
    bool& waiting;
    std::size_t& count;
    ~Leave() {
      if (waiting) --count;
    }
  } leave{waiting, waiting_};
  for (;;) {
    if (stopped_) return fail(Error::internal("the issuer cache is closed"));
    const Instant now = now_();
    if (entry.doc) {
      const auto& keys = entry.doc->set.keys;
      const bool matched = std::any_of(keys.begin(), keys.end(), [&](const jose::Key& k) { return k.kid == kid; });
      const Duration age = now - entry.doc->fetched;
      // At 5 minutes old, a document is returned if it holds the key and refetched if not. At 30
      // seconds it is returned either way, so the caller must still look for its key in it.
      if ((age < kFresh && matched) || age < kRetry) return entry.doc;
    }
    if (entry.failed && now - *entry.failed < kRetry)
      return fail(Error::internal("the issuer could not be reached a moment ago"));
    // The flag is set under the lock, so callers that arrive during a fetch join its wait instead
    // of queueing another.
    if (!entry.fetching) {
      entry.fetching = true;
      jobs_.push_back(Job{std::string(issuer), now});
      queued_.notify_one();
    }
    // Counted once per call, however often the loop turns. The job is queued before this limit is
    // tested, so a refused caller may still have started a fetch that serves later ones.
    if (!waiting) {
      if (waiting_ >= limits_.waiters) return fail(Error::internal("too many sign-ins are waiting for their issuers"));
      ++waiting_;
      waiting = true;
    }
    // A counter rather than the fetching flag: another caller may queue a new fetch before this
    // one wakes, and the flag would then still read true.
    const uint64_t seen = entry.finished;
    // The deadline was set once, before the loop, so further rounds do not extend it. Timing out
    // ends only this wait; the fetch goes on and its document is still cached.
    if (!ended_.wait_until(lock, deadline, [&] { return entry.finished != seen || stopped_; }))
      return fail(Error::internal("the issuer did not answer in time"));
  }
}

std::shared_ptr<const IssuerDoc> IssuerCache::cached(std::string_view issuer) {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(issuer);
  return it == entries_.end() ? nullptr : it->second.doc;
}

// ---- the checks -----------------------------------------------------------------

Result<void> Issuers::checkIssuer(std::string_view url) const {
  const auto parts = urlParts(url);
  const bool scheme = parts && (parts->scheme == "https" || (settings_.allowInsecure && parts->scheme == "http"));
  if (!scheme || parts->host.empty() || parts->query || parts->fragment)
    return fail(ErrorKind::InvalidRequest, "issuer must be an https URL");
  return {};
}

Result<void> Issuers::checkEndpoint(std::string_view url) const {
  const auto parts = urlParts(url);
  const bool scheme = parts && (parts->scheme == "https" || (settings_.allowInsecure && parts->scheme == "http"));
  if (!scheme || parts->host.empty()) return fail(ErrorKind::InvalidRequest, "endpoint must be an https URL");
  return {};
}

// ---- the documents ---------------------------------------------------------------

IssuerCache& Issuers::cache() {
  std::lock_guard lock(cacheMu_);
  if (!cache_) {
    // The callbacks hold `this`, so the fetchers must be joined before the Issuers' members go;
    // its destructor does that through stop().
    cache_ = std::make_unique<IssuerCache>(
        [this](const std::string& issuer, std::stop_token stop) { return fetchDoc(issuer, stop); },
        [this] { return clock_.now(); },
        IssuerCache::Limits{.wait = settings_.wait, .waiters = settings_.waiters});
    // Made after stop(): it refuses every caller.
    if (stopped_) cache_->stop();
  }
  return *cache_;
}

void Issuers::stop() {
  IssuerCache* made = nullptr;
  {
    std::lock_guard lock(cacheMu_);
    stopped_ = true;
    made = cache_.get();
  }
  // Called without cacheMu_, so cache() is not blocked during the join. The pointer stays good
  // because cache_ is not replaced once made.
  if (made) made->stop();
}

Result<net::OutboundResponse> Issuers::send(const net::OutboundRequest& request) const {
  if (settings_.client) return settings_.client->send(request);
  const net::Outbound fallback(net::OutboundOptions{.caFile = settings_.caFile});
  return fallback.send(request);
}

Result<std::string> Issuers::getJSON(std::string_view url, std::stop_token stop) const {
  Result<net::OutboundResponse> answer = send(net::OutboundRequest{.method = "GET",
                                                                   .url = std::string(url),
                                                                   .headers = {"Accept: application/json"},
                                                                   .timeout = kIssuerTimeout,
                                                                   .maxBody = kMaxIssuerAnswer,
                                                                   .stop = std::move(stop)});
  if (!answer) return fail(answer.error());
  if (answer->status != 200)
    return fail(Error::internal(fmt::format("{} answered {} {}", url, answer->status, reasonPhrase(answer->status))));
  Result<bj::value> value = json::parse(answer->body, {.allowTrailingData = true});
  if (!value) return fail(value.error());
  // Only the parsed value is passed on; trailing data tolerated above is dropped here.
  return bj::serialize(*value);
}

Result<IssuerDoc> Issuers::fetchDoc(std::string_view issuer, std::stop_token stop) const {
  Result<std::string> text = getJSON(std::string(issuer) + "/.well-known/openid-configuration", stop);
  if (!text) return fail(text.error());
  Result<Discovery> meta = json::decode<Discovery>(*text, {.allowUnknownKeys = true});
  if (!meta) return fail(meta.error());
  // Only the metadata's side is stripped of slashes, so `issuer` must already be in issuerURL
  // form: one ending in "/" can never match.
  if (issuerURL(meta->issuer) != issuer) return fail(Error::internal("issuer metadata names a different issuer"));
  if (!checkIssuer(meta->jwksURI)) return fail(Error::internal("issuer's key location is not acceptable"));
  // An absent token endpoint does not fail the fetch, since the keys alone serve token checks;
  // endpoints() refuses such a document later.
  if (!meta->tokenEndpoint.empty() && !checkEndpoint(meta->tokenEndpoint))
    return fail(Error::internal("issuer's token endpoint is not acceptable"));

  IssuerDoc doc;
  // Stored unchecked; endpoints() checks it before handing it out.
  doc.authURL = meta->authorizationEndpoint;
  doc.tokenURL = meta->tokenEndpoint;
  Result<std::string> keys = getJSON(meta->jwksURI, stop);
  if (!keys) return fail(keys.error());
  std::string why;
  std::optional<jose::KeySet> set = jose::parseKeySet(*keys, &why);
  if (!set) return fail(Error::internal("issuer's key set cannot be read: " + why));
  doc.set = std::move(*set);
  return doc;
}

Result<std::shared_ptr<const IssuerDoc>> Issuers::fetch(std::string_view issuer) {
  // An empty stop token can never fire, so only the request timeouts cut this fetch short.
  Result<IssuerDoc> doc = fetchDoc(issuer, {});
  if (!doc) return fail(doc.error());
  doc->fetched = clock_.now();
  return std::make_shared<const IssuerDoc>(std::move(*doc));
}

Result<std::shared_ptr<const IssuerDoc>> Issuers::keySet(std::string_view issuer, std::string_view kid) {
  return cache().keySet(issuer, kid);
}

std::shared_ptr<const IssuerDoc> Issuers::cached(std::string_view issuer) { return cache().cached(issuer); }

Result<std::pair<std::string, std::string>> Issuers::endpoints(std::string_view issuer) {
  std::shared_ptr<const IssuerDoc> doc = cached(issuer);
  if (!doc || clock_.now() - doc->fetched > kFresh) {
    // The empty key ID has no effect on the outcome: the document is missing or over ten minutes
    // old, and the one a fetch brings is under a minute old, which serves any key.
    if (auto r = keySet(issuer, ""); !r) return fail(r.error());
    doc = cached(issuer);
  }
  if (doc && checkEndpoint(doc->authURL) && checkEndpoint(doc->tokenURL)) return std::pair{doc->authURL, doc->tokenURL};
  return fail(Error::internal("issuer does not publish usable sign-in endpoints"));
}

}  // namespace cv::vault
