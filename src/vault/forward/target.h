// The destinations --audit-forward names, as written:
//
//   syslog+tcp://HOST:PORT   RFC 5424 messages in octet-counted frames (RFC 6587)
//   syslog+tls://HOST:PORT   the same over TLS (RFC 5425)
//   file:PATH                one JSON object a line, appended (file:///PATH too)
//   stdout                   one JSON object a line on standard output
//
// HOST is a name, an IPv4 address or an IPv6 address in brackets; PORT is
// required. The text as written is the destination's name: its key in the
// store of positions, its session lock and its metrics label.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace cv::vault::forward {

struct Target {
  enum class Kind { syslogTCP, syslogTLS, file, stdoutLines };
  Kind kind = Kind::stdoutLines;
  std::string url;   // as written
  std::string host;  // syslog: without brackets
  uint16_t port = 0;
  std::string path;  // file

  bool syslog() const { return kind == Kind::syslogTCP || kind == Kind::syslogTLS; }
};

// The destination `url` names, or an error that says what is accepted.
Result<Target> parseTarget(std::string_view url);

}  // namespace cv::vault::forward
