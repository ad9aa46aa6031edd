// The matching primitives of access control: glob patterns and address
// ranges. Standard library only (the fuzz build compiles rules.cpp with
// clang 14, which cannot build libstdc++'s <expected>); access.h includes
// it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cv::vault {

// "*" matches any run of characters, "/" included; nothing else is special.
bool glob(std::string_view pattern, std::string_view text);
bool anyGlob(const std::vector<std::string>& patterns, std::string_view text);
// A named value must glob one of the patterns; an empty one is covered when
// `loose`, when the patterns hold the exact pattern "*", or when there are
// no patterns.
bool covers(const std::vector<std::string>& patterns, std::string_view value, bool loose);

// One address range in CIDR notation (an IPv4 or IPv6 address, "/", a prefix
// length in decimal without leading zeros), reduced to its network address
// and written canonically: 10.1.2.3/8 gives 10.0.0.0/8, 2001:0db8::1/32
// gives 2001:db8::/32. Nullopt for anything else, a bare address included.
std::optional<std::string> canonicalCIDR(std::string_view text);

// Empty ranges allow any address. Otherwise the address must be a plain
// IPv4 or IPv6 address (an IPv4-mapped one counts as IPv4) inside one of the
// comma-separated ranges that parse.
bool ipAllowed(std::string_view ranges, std::string_view address);

}  // namespace cv::vault
