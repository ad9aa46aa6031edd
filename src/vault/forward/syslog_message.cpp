/*
 * Turns an entry into one syslog message and its length-prefixed frame. The header fields that
 * belong to the sender are checked and joined once in the constructor; message() adds what differs
 * for each entry, and frame() puts the size in front. An unfit header field becomes "-", whereas
 * structured data values are escaped and kept whole.
 */
#include "vault/forward/syslog_message.h"

#include <time.h>
#include <unistd.h>

#include <array>
#include <climits>

#include <fmt/format.h>

namespace cv::vault::forward {
namespace {

// PRINTUSASCII (%d33-126) of 1 to `most` octets, or "-" (the NILVALUE).
std::string headerField(std::string_view text, std::size_t most) {
  // A text that is too long is replaced, not cut, so a shortened name is not taken for a real one.
  if (text.empty() || text.size() > most) return "-";
  for (char c : text)
    if (c < 33 || c > 126) return "-";
  return std::string(text);
}

}  // namespace

SyslogOrigin localOrigin() {
  // Zero-filled, with the last byte withheld from gethostname, so the name is terminated even if
  // it was truncated.
  std::array<char, HOST_NAME_MAX + 1> name{};
  std::string hostname;
  if (::gethostname(name.data(), name.size() - 1) == 0) hostname = name.data();
  return SyslogOrigin{.hostname = hostname, .procID = std::to_string(::getpid())};
}

SyslogFormat::SyslogFormat(SyslogOrigin origin)
    : header_(fmt::format(" {} {} {}", headerField(origin.hostname, 255), headerField(origin.appName, 48),
                          headerField(origin.procID, 128))) {}

int syslogPriority(std::string_view outcome) {
  constexpr int kWarning = 4, kNotice = 5, kInformational = 6;
  const int severity = outcome == "ok" ? kInformational : outcome == "denied" ? kWarning : kNotice;
  // The severity fills the lowest three bits: 13 * 8 + 6 gives 110 for "ok", 108 for "denied" and
  // 109 for the rest.
  return kFacilityLogAudit * 8 + severity;
}

std::string syslogTimestamp(int64_t unixNanos) {
  int64_t seconds = unixNanos / 1'000'000'000;
  int64_t nanos = unixNanos % 1'000'000'000;
  // Division truncates toward zero, so times before 1970 can leave a negative remainder: -1 ns
  // becomes second -1 and 999,999,999 ns, printed as 23:59:59.999999 on 1969-12-31.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --seconds;
  }
  const time_t t = static_cast<time_t>(seconds);
  struct tm utc {};
  gmtime_r(&t, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec, nanos / 1000);
}

std::string paramValue(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // These three are ASCII, so going byte by byte never splits a UTF-8 character.
    if (c == '"' || c == '\\' || c == ']') out += '\\';
    out += c;
  }
  return out;
}

std::string SyslogFormat::message(const Entry& e) const {
  // header_ begins with its own space, hence none between the timestamp and it.
  return fmt::format(
      "<{}>1 {}{} {} [{} seq=\"{}\" time_unix_nano=\"{}\" actor=\"{}\" action=\"{}\" resource=\"{}\" ip=\"{}\""
      " outcome=\"{}\" detail=\"{}\" hash=\"{}\"] {} {} {} {}",
      syslogPriority(e.outcome), syslogTimestamp(e.time), header_, headerField(e.action, 32), kStructuredDataID,
      e.seq, e.time, paramValue(e.actor), paramValue(e.action), paramValue(e.resource), paramValue(e.ip),
      paramValue(e.outcome), paramValue(e.detail), paramValue(e.hash), e.actor, e.action, e.resource, e.outcome);
}

std::string SyslogFormat::frame(const Entry& entry) const {
  const std::string m = message(entry);
  // size() counts bytes, as the frame requires: an "é" in UTF-8 adds two.
  return fmt::format("{} {}", m.size(), m);
}

}  // namespace cv::vault::forward
