#include "vault/forward/destination.h"

#include <algorithm>

#include "vault/forward/collector.h"
#include "vault/forward/json_lines.h"

namespace cv::vault::forward {

int Limit::remainingMillis() {
  const auto now = Clock::now();
  if (!stopSeen_ && stop_.stop_requested()) {
    stopSeen_ = true;
    end_ = std::min(end_, now + grace_);
  }
  if (now >= end_) return 0;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(end_ - now).count();
  return static_cast<int>(std::min<int64_t>(left, 1'000'000));
}

Result<std::unique_ptr<Destination>> openDestination(const Target& target, const DestinationOptions& options) {
  switch (target.kind) {
    case Target::Kind::file: return std::make_unique<JSONLines>(target.path);
    case Target::Kind::stdoutLines: return std::make_unique<JSONLines>("");
    case Target::Kind::syslogTCP:
    case Target::Kind::syslogTLS: {
      auto collector = Collector::Open(target, options);
      if (!collector) return fail(collector.error());
      return std::unique_ptr<Destination>(std::move(*collector));
    }
  }
  return fail(Error::internal("unknown kind of destination"));
}

}  // namespace cv::vault::forward
