// Outbound HTTPS to the systems the vault calls on its own: sync APIs and
// OpenID providers. One request at a time per call, no redirects followed
// (a 3xx comes back as an answer for the caller to refuse), only http and
// https, a whole-request time-out and a cap on the answer's size. Extra
// root certificates (a private CA) are trusted in addition to the
// system's. Connections stay open between calls of one Outbound (and its
// copies) and are reused for the next request to the same host. A request
// given a stop token ends soon (within about a second) once a stop is
// requested. Failures to connect or to complete the exchange are internal
// errors whose text is libcurl's; callers turn them into safe texts.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace cv::net {

struct OutboundRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;                  // sent when not empty, or for POST/PUT/PATCH
  std::chrono::milliseconds timeout{10'000};
  std::size_t maxBody = 4 << 20;     // a longer answer is a failure
  std::stop_token stop;              // a requested stop ends the request
};

struct OutboundResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lowercase
  std::string body;
  // The first header of that name (any case), or empty.
  std::string header(std::string_view name) const;
};

struct OutboundOptions {
  // A PEM file of root certificates trusted beside the system's; empty for
  // the system's alone.
  std::string caFile;
};

class Outbound {
 public:
  explicit Outbound(OutboundOptions options = {});
  // Safe to call from several threads at once.
  Result<OutboundResponse> send(const OutboundRequest& request) const;
  const OutboundOptions& options() const { return options_; }

  class Pool;  // idle handles with their open connections (internal)

 private:
  OutboundOptions options_;
  std::shared_ptr<Pool> pool_;
};

// The failure of a request whose stop token was triggered.
inline constexpr std::string_view kOutboundCancelled = "the request was cancelled";

}  // namespace cv::net
