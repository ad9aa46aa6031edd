// Workload trust: the records of trusts (an issuer, an audience and claim
// patterns that may sign in as an identity) and the issuer cache shared by
// token login and single sign-on. The operations are members of Vault
// (vault.h); this header holds their types.
//
// The cache keeps one entry per issuer URL, guarded by its own lock, which
// is never held across a network request nor together with the vault's
// lock. At most one discovery-and-keys fetch per issuer runs at a time;
// callers that find one running wait for it and look again.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/json/value.hpp>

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

class IssuerCache {
 public:
  struct Entry {
    std::shared_ptr<const IssuerDoc> doc;
    int64_t failed = 0;     // the last failed fetch; 0 if none
    bool fetching = false;  // a fetch is in flight; `done` fires when it ends
  };

  std::mutex mu;
  std::condition_variable done;
  std::map<std::string, Entry, std::less<>> entries;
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
