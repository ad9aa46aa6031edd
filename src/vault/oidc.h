// Workload trust: the records of trusts (an issuer, an audience and claim
// patterns that may sign in as an identity) and the issuer cache shared by
// token login and single sign-on. The operations are members of Vault
// (vault.h); this header holds their types.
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
#include <string>
#include <stop_token>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/json/value.hpp>

#include "common/error.h"
#include "jose/jose.h"
#include "json/json.h"

namespace cv::vault {

struct Trust {
  std::string id;
  std::string identity;
  std::string issuer;
  std::string audience;
  std::map<std::string, std::string> claims;
  std::string tokenTTL;  // duration text: 15m0s, 1h0m0s

  static constexpr auto jsonFields = std::make_tuple(
      json::field("id", &Trust::id), json::field("identity", &Trust::identity), json::field("issuer", &Trust::issuer),
      json::field("audience", &Trust::audience), json::field("claims", &Trust::claims),
      json::field("token_ttl", &Trust::tokenTTL));
};

// An issuer's metadata and keys as fetched at one instant; replaced whole,
// never changed in place.
struct IssuerDoc {
  jose::KeySet set;
  int64_t fetched = 0;  // the vault clock, Unix nanoseconds
  std::string authURL;
  std::string tokenURL;
};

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
  using Clock = std::function<int64_t()>;  // Unix nanoseconds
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
    int64_t failed = 0;      // when the last fetch failed; 0 if none
    bool fetching = false;   // queued or running
    uint64_t finished = 0;   // fetches ended so far
  };
  struct Job {
    std::string issuer;
    int64_t queued;  // the clock when the fetch was asked for
  };
  void serve(std::stop_token stop);

  const Fetch fetch_;
  const Clock now_;
  const Limits limits_;
  std::mutex mu_;
  std::condition_variable_any queued_;  // a job was queued (under mu_)
  std::condition_variable ended_;       // a fetch ended, or stop (under mu_)
  std::map<std::string, Entry, std::less<>> entries_;  // mu_
  std::deque<Job> jobs_;                               // mu_
  std::size_t waiting_ = 0;                            // mu_: callers waiting for a fetch
  bool stopped_ = false;                               // mu_
  std::mutex joinMu_;                                  // serialises stop()
  std::vector<std::jthread> fetchers_;                 // joinMu_
};

// A claim's value as the text its pattern is matched against: texts as they
// are, true and false, numbers in their shortest form (plain digits for
// decimal exponents -4 to 5, else 1e+06 style); nullopt for null, arrays
// and objects.
std::optional<std::string> claimString(const boost::json::value& value);

// Whether "aud" (null when absent) is the audience, or an array holding it
// as one of its texts. Exact comparison.
bool audienceContains(const boost::json::value* aud, std::string_view audience);

}  // namespace cv::vault
