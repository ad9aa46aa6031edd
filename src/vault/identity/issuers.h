// The OpenID Connect issuers that token login and single sign-on trust: the
// checks an issuer's or endpoint's URL must pass, the fetch of an issuer's
// discovery document and key set, and the cache of those documents with the
// few threads that fetch them.
//
// Issuers never touches the store and takes no vault lock: the sign-in
// steps call it between their system() calls. Its settings, taken from the
// vault's Options when it opens, never change afterwards.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/time.h"
#include "jose/jose.h"

namespace cv::net {
class Outbound;
struct OutboundRequest;
struct OutboundResponse;
}  // namespace cv::net

namespace cv::vault {

namespace core {
class Clock;
}  // namespace core

// An issuer's metadata and keys as fetched at one instant; replaced whole,
// never changed in place.
struct IssuerDoc {
  jose::KeySet set;
  Instant fetched{};  // the vault clock
  std::string authURL;
  std::string tokenURL;
};

// An issuer's URL as issuers are compared: without trailing slashes.
std::string issuerURL(std::string_view url);

// The issuers' documents, one entry per issuer URL, and the few threads
// that fetch them, so that a slow or silent issuer never holds the threads
// of the callers.
//
// A caller that finds no fresh document has one fetched (at most one fetch
// per issuer at a time) and waits for it at most Limits::wait, and only
// while fewer than Limits::waiters callers wait; past either it is refused.
// A document younger than a minute serves whatever key is asked for, and a
// failed fetch leaves the issuer alone for a minute, so a burst of tokens
// naming unknown keys cannot make the issuer be asked again. The cache's
// lock is never held across a fetch, nor together with the vault's lock.
class IssuerCache {
 public:
  // Discovery and key download for one issuer, ending soon once `stop` is
  // requested; the cache stamps the document's `fetched`.
  using Fetch = std::function<Result<IssuerDoc>(const std::string& issuer, std::stop_token stop)>;
  using Clock = std::function<Instant()>;
  struct Limits {
    std::chrono::milliseconds wait{2'000};
    std::size_t waiters = 16;
    std::size_t fetchers = 4;
  };

  IssuerCache(Fetch fetch, Clock now, Limits limits);
  ~IssuerCache();  // stop()
  IssuerCache(const IssuerCache&) = delete;
  IssuerCache& operator=(const IssuerCache&) = delete;

  // The issuer's document for a token signed with the key `kid` (empty:
  // keys without an ID): a fresh one from the cache, or one fetched within
  // the wait; otherwise the reason there is none.
  Result<std::shared_ptr<const IssuerDoc>> keySet(std::string_view issuer, std::string_view kid);
  // The cached document, without fetching; null when there is none.
  std::shared_ptr<const IssuerDoc> cached(std::string_view issuer);
  // Refuses the callers waiting and every later one, ends the fetches in
  // flight (within about a second) and joins their threads. Idempotent.
  void stop();

 private:
  struct Entry {
    std::shared_ptr<const IssuerDoc> doc;
    std::optional<Instant> failed;  // when the last fetch failed
    bool fetching = false;          // queued or running
    uint64_t finished = 0;          // fetches ended so far
  };
  struct Job {
    std::string issuer;
    Instant queued;  // the clock when the fetch was asked for
  };
  void serve(std::stop_token stop);

  const Fetch fetch_;
  const Clock now_;
  const Limits limits_;
  // Never held across a fetch, nor with the vault lock; stop() takes
  // joinMu_ after releasing it.
  std::mutex mu_;
  std::condition_variable_any queued_;  // a job was queued (under mu_)
  std::condition_variable ended_;       // a fetch ended, or stop (under mu_)
  std::map<std::string, Entry, std::less<>> entries_;  // under mu_
  std::deque<Job> jobs_;                               // under mu_
  std::size_t waiting_ = 0;                            // under mu_: callers waiting for a fetch
  bool stopped_ = false;                               // under mu_
  std::mutex joinMu_;                                  // serialises stop()
  std::vector<std::jthread> fetchers_;                 // under joinMu_
};

struct IssuerSettings {
  // When true, http URLs pass the issuer and endpoint checks too (tests).
  bool allowInsecure = false;
  // How long a sign-in waits for its issuer's document, and how many may
  // wait at once (IssuerCache::Limits).
  std::chrono::milliseconds wait{2'000};
  std::size_t waiters = 16;
  // The client for outbound HTTP; when unset, one that trusts the PEM file
  // caFile (if any) beside the system's roots.
  std::shared_ptr<net::Outbound> client;
  std::string caFile;
};

class Issuers {
 public:
  // `clock` outlives the Issuers.
  Issuers(IssuerSettings settings, const core::Clock& clock) : settings_(std::move(settings)), clock_(clock) {}
  ~Issuers() { stop(); }
  Issuers(const Issuers&) = delete;
  Issuers& operator=(const Issuers&) = delete;

  // An https URL with a host and no query or fragment (http too where the
  // settings allow insecure issuers); else "issuer must be an https URL".
  Result<void> checkIssuer(std::string_view url) const;
  // The same for an endpoint, which may carry a query.
  Result<void> checkEndpoint(std::string_view url) const;

  // The issuer cache's document for a key (IssuerCache::keySet), and the
  // cached one without fetching; the cache is made when first used.
  Result<std::shared_ptr<const IssuerDoc>> keySet(std::string_view issuer, std::string_view kid);
  std::shared_ptr<const IssuerDoc> cached(std::string_view issuer);
  // The authorization and token endpoints of an issuer, from a document
  // fetched within the last ten minutes.
  Result<std::pair<std::string, std::string>> endpoints(std::string_view issuer);

  // One fetch on the caller's thread, outside the cache.
  Result<std::shared_ptr<const IssuerDoc>> fetch(std::string_view issuer);
  // Discovery and key download: the document the cache stores.
  Result<IssuerDoc> fetchDoc(std::string_view issuer, std::stop_token stop) const;

  // One request with the settings' outbound client.
  Result<net::OutboundResponse> send(const net::OutboundRequest& request) const;

  // Ends the cache's fetches (IssuerCache::stop). Idempotent.
  void stop();

 private:
  // One GET answered 200 with JSON (at most 1 MiB, 10 s); the value re-serialised.
  Result<std::string> getJSON(std::string_view url, std::stop_token stop) const;
  IssuerCache& cache();

  const IssuerSettings settings_;
  const core::Clock& clock_;
  // Taken to make the cache or mark it stopped; the cache's own locks are
  // taken under it only to stop a cache made after stop(). Never held with
  // the vault lock.
  std::mutex cacheMu_;
  std::unique_ptr<IssuerCache> cache_;  // under cacheMu_: made when first used, then kept
  bool stopped_ = false;                // under cacheMu_
};

}  // namespace cv::vault
