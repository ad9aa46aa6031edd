// Audit entries as RFC 5424 syslog messages, in the octet-counted frame
// that RFC 6587 (section 3.4.1) and RFC 5425 (section 4.3) share.
//
//   <PRI>1 TIMESTAMP HOSTNAME cindervale PROCID MSGID [cindervale@32473 seq="…" time_unix_nano="…"
//       actor="…" action="…" resource="…" ip="…" outcome="…" detail="…" hash="…"] actor action resource outcome
//
// The structured data carries every field of the entry as stored, so that
// a collector can check each entry's hash against the one before it; the
// message text after it is a short summary for people. The facility is
// "log audit" (13); the severity follows the outcome: informational for
// "ok", warning for "denied", notice for anything else. TIMESTAMP is the
// entry's time in UTC to the microsecond (the nanoseconds are in
// time_unix_nano); MSGID is the action when it is a valid MSGID, else "-".
// 32473 is the enterprise number RFC 5612 sets aside for examples.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vault/core/entry.h"

namespace cv::vault::forward {

inline constexpr std::string_view kStructuredDataID = "cindervale@32473";
inline constexpr int kFacilityLogAudit = 13;

// Who sends: the header's HOSTNAME, APP-NAME and PROCID, each "-" when it
// is empty or not printable ASCII of at most its length.
struct SyslogOrigin {
  std::string hostname;
  std::string appName = "cindervale";
  std::string procID;
};

// This machine's name and this process's id.
SyslogOrigin localOrigin();

class SyslogFormat {
 public:
  explicit SyslogFormat(SyslogOrigin origin);

  std::string message(const Entry& entry) const;
  // "LENGTH SP MESSAGE", LENGTH the message's size in octets.
  std::string frame(const Entry& entry) const;

 private:
  std::string header_;  // " HOSTNAME APP-NAME PROCID", checked once
};

// The PRI value of an entry with this outcome.
int syslogPriority(std::string_view outcome);
// RFC 3339 in UTC with six fractional digits: "2024-05-06T07:08:09.123456Z".
std::string syslogTimestamp(int64_t unixNanos);
// A PARAM-VALUE: the text with '"', '\' and ']' escaped by a backslash.
std::string paramValue(std::string_view text);

}  // namespace cv::vault::forward
