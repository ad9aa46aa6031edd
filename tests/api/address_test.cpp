// Address texts: parsing and canonical forms, host:port splitting, loopback
// names and the throttle's keys.
#include <gtest/gtest.h>

#include "api/address.h"
#include "api/server.h"
#include "api/throttle.h"

namespace cv::api {
namespace {

// The two expected texts differ only for mapped and zoned addresses, since normalised() removes
// just those two features and leaves other addresses as they are.
TEST(Address, ParseAndCanonicalText) {
  struct Case {
    std::string text;
    std::string canonical;   // text() of the parsed address
    std::string normalised;  // text() after unmapping and dropping the zone
  };
  const Case cases[] = {
      {"192.0.2.7", "192.0.2.7", "192.0.2.7"},
      {"0.0.0.0", "0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255", "255.255.255.255"},
      {"::ffff:192.0.2.7", "::ffff:192.0.2.7", "192.0.2.7"},
      {"::FFFF:c000:0207", "::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:DB8::1", "2001:db8::1", "2001:db8::1"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", "2001:db8::1:0:0:1"},  // the first longest run
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1", "2001:db8:0:1::1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"fe80::1%eth0", "fe80::1%eth0", "fe80::1"},
      {"::", "::", "::"},
      {"::1", "::1", "::1"},
      {"1::", "1::", "1::"},
      {"::1.2.3.4", "::102:304", "::102:304"},
  };
  for (const Case& c : cases) {
    const std::optional<Addr> a = parseAddr(c.text);
    // Has to be an ASSERT, because the next lines dereference the result.
    ASSERT_TRUE(a) << c.text;
    EXPECT_EQ(a->text(), c.canonical) << c.text;
    EXPECT_EQ(normalised(*a).text(), c.normalised) << c.text;
  }
  // Each text is a near miss: too few or too many parts, an octet above 255, a leading zero, a
  // zone on IPv4 or an empty one, two "::", a group of five digits, surrounding spaces, or
  // brackets and ports, which belong to splitHostPort.
  for (const std::string bad : {"", "1.2.3", "1.2.3.4.5", "1.2.3.256", "01.2.3.4", "1.2.3.4%eth0", "1.2.3.-4",
                                "fe80::1%", "host", "1::2::3", "12345::1", " 1.2.3.4", "1.2.3.4 ", "[::1]",
                                "::g", "1.2.3.4:80"}) {
    EXPECT_FALSE(parseAddr(bad)) << bad;
  }
}

TEST(Address, LoopbackAddresses) {
  const std::pair<std::string, bool> cases[] = {
      {"127.0.0.1", true}, {"127.255.0.9", true}, {"::1", true},        {"::ffff:127.0.0.1", false},
      {"128.0.0.1", false}, {"::2", false},       {"10.0.0.1", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parseAddr(text)->loopback(), want) << text;
  EXPECT_TRUE(parseAddr("::ffff:127.0.0.1")->unmapped().loopback());
}

// The colon before the port is required but the port itself may be empty, as may the host.
// Brackets are removed from the result, and an IPv6 host needs them, since "::1" alone does not
// show where the port starts.
TEST(Address, SplitHostPort) {
  struct Case {
    std::string text;
    bool ok;
    std::string host, port;
  };
  const Case cases[] = {
      {"127.0.0.1:80", true, "127.0.0.1", "80"},
      {"[::1]:8200", true, "::1", "8200"},
      {"[fe80::1%eth0]:1", true, "fe80::1%eth0", "1"},
      {"localhost:", true, "localhost", ""},
      {":80", true, "", "80"},
      {"localhost", false, "", ""},
      {"::1", false, "", ""},       // too many colons
      {"[::1]", false, "", ""},     // no port
      {"[::1]x:1", false, "", ""},
      {"a]:1", false, "", ""},
      {"[a:1", false, "", ""},
      {"a[b:1", false, "", ""},
  };
  for (const Case& c : cases) {
    const std::optional<HostPort> hp = splitHostPort(c.text);
    EXPECT_EQ(hp.has_value(), c.ok) << c.text;
    // The parts are compared only when splitting succeeded as expected; the empty strings in the
    // refused rows are fillers.
    if (hp && c.ok) {
      EXPECT_EQ(hp->host, c.host) << c.text;
      EXPECT_EQ(hp->port, c.port) << c.text;
    }
  }
}

// Unlike splitHostPort, loopback() takes names with or without a port, and bare IPv6. Unlike
// Addr::loopback(), it accepts the mapped form. Names are matched by case, and "localhost" must be
// the last label: "app.localhost" passes, "localhost.example" does not.
TEST(Address, LoopbackNames) {
  const std::pair<std::string, bool> cases[] = {
      {"localhost", true},
      {"localhost:8200", true},
      {"app.localhost:1", true},
      {"127.0.0.1", true},
      {"127.8.9.1:80", true},
      {"[::1]:8200", true},
      {"[::1]", true},
      {"::1", true},
      {"[::ffff:127.0.0.1]:1", true},
      {"LOCALHOST", false},
      {"localhost.example:80", false},
      {"example.com:8200", false},
      {"10.0.0.1", false},
      {"[2001:db8::1]:443", false},
      {"", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(loopback(text), want) << text;
}

// IPv6 addresses are counted by their first four groups, so ::9 and ffff:ffff:ffff:ffff under
// 2001:db8:1:2 share one key and changing the lower half gains nothing. Mapped addresses stay
// whole, because cut to 64 bits they would all fall under "::/64". Text that is no address is used
// as it stands.
TEST(Address, ThrottleKeys) {
  const std::pair<std::string, std::string> cases[] = {
      {"192.0.2.7", "login 192.0.2.7"},
      {"2001:db8:1:2::9", "login 2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "login 2001:db8:1:2::/64"},
      {"2001:db8::1", "login 2001:db8::/64"},
      {"fe80::1%eth0", "login fe80::/64"},
      {"::1", "login ::/64"},
      {"::ffff:192.0.2.7", "login ::ffff:192.0.2.7"},  // mapped: the text unchanged
      {"not-an-address", "login not-an-address"},
  };
  for (const auto& [address, want] : cases) EXPECT_EQ(throttleKey("login", address), want) << address;
}

}  // namespace
}  // namespace cv::api
