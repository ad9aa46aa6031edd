// The destinations --audit-forward takes.
#include <gtest/gtest.h>

#include "vault/forward/target.h"

namespace cv::vault::forward {
namespace {

// Each row gives parseTarget a destination and checks either the fields of the parsed target or
// the reason in the error. Accepted forms are compared field by field, refused ones by a fragment
// of the message, so wording around the fragment may change freely.
TEST(Target, ParsesEachKind) {
  using K = Target::Kind;
  struct Case {
    std::string_view url;
    K kind;
    std::string_view host;
    uint16_t port;
    std::string_view path;
  };
  const Case cases[] = {
      {"stdout", K::stdoutLines, "", 0, ""},
      {"file:/var/log/cindervale/audit.jsonl", K::file, "", 0, "/var/log/cindervale/audit.jsonl"},
      {"file:audit.jsonl", K::file, "", 0, "audit.jsonl"},
      {"file:///var/log/audit.jsonl", K::file, "", 0, "/var/log/audit.jsonl"},
      {"syslog+tcp://collector.example:601", K::syslogTCP, "collector.example", 601, ""},
      {"syslog+tls://10.1.2.3:6514", K::syslogTLS, "10.1.2.3", 6514, ""},
      {"syslog+tls://[2001:db8::1]:6514", K::syslogTLS, "2001:db8::1", 6514, ""},
  };
  for (const Case& c : cases) {
    auto t = parseTarget(c.url);
    ASSERT_TRUE(t) << c.url << ": " << t.error().message;
    EXPECT_EQ(t->kind, c.kind) << c.url;
    // The target keeps the text as given, brackets and scheme included.
    EXPECT_EQ(t->url, c.url);
    EXPECT_EQ(t->host, c.host) << c.url;
    EXPECT_EQ(t->port, c.port) << c.url;
    EXPECT_EQ(t->path, c.path) << c.url;
  }
}

TEST(Target, RefusesWhatItCannotReach) {
  // Ports are tested at both edges: 0 and 65536, the first value that no longer fits a uint16_t.
  // An IPv6 address without brackets is refused because its colons can't be told from the one
  // before the port.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "want syslog+tcp://HOST:PORT, syslog+tls://HOST:PORT, file:PATH or stdout"},
      {"syslog://h:514", "want syslog+tcp://HOST:PORT"},
      {"stdout:", "want syslog+tcp://HOST:PORT"},
      {"syslog+tcp://collector", "the port is missing"},
      {"syslog+tcp://collector:", "the port must be a number from 1 to 65535"},
      {"syslog+tcp://collector:0", "the port must be a number from 1 to 65535"},
      {"syslog+tcp://collector:65536", "the port must be a number from 1 to 65535"},
      {"syslog+tcp://collector:514/x", "the port must be a number"},
      {"syslog+tls://user@collector:6514", "without a user or a path"},
      {"syslog+tls://::1:6514", "without a user or a path"},
      {"syslog+tls://[::1]", "the port is missing"},
      {"syslog+tls://[zz]:6514", "an IPv6 address goes in brackets"},
      {"file:", "the path is missing"},
      {"file://host/var/log/a", "file:///PATH"},
  };
  for (const auto& [url, why] : cases) {
    auto t = parseTarget(url);
    // An accepted URL has no error to read, so the test has to stop here.
    ASSERT_FALSE(t) << url;
    EXPECT_NE(t.error().message.find(why), std::string::npos) << url << ": " << t.error().message;
  }
}

}  // namespace
}  // namespace cv::vault::forward
