// canonicalCIDR (the core of parseCIDRs) and ipAllowed on any range and
// address text. The input is a range text, a line feed, then an address.
//  - a canonical form parses to itself and admits the same addresses as the
//    text it came from;
//  - a range holds its own network address, and an address its /32 or /128;
//  - an IPv4-mapped address counts as its IPv4 address;
//  - empty ranges admit anything.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "vault/core/rules.h"

namespace {

using cv::vault::canonicalCIDR;
using cv::vault::ipAllowed;

void check(bool condition) {
  if (!condition) std::abort();
}

// The dotted IPv4 part of a canonical IPv4-mapped address, else empty.
std::string_view mappedPart(std::string_view canonicalAddress) {
  constexpr std::string_view prefix = "::ffff:";
  if (!canonicalAddress.starts_with(prefix) || canonicalAddress.find('.') == std::string_view::npos) return {};
  return canonicalAddress.substr(prefix.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size > 1024) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = in.find('\n');
  const std::string_view range = in.substr(0, cut);
  const std::string_view address = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);

  check(ipAllowed("", address));
  const bool allowed = ipAllowed(range, address);

  if (const auto canonical = canonicalCIDR(range)) {
    check(canonicalCIDR(*canonical) == canonical);
    check(canonical->find(',') == std::string::npos);
    if (range.find(',') == std::string_view::npos) check(ipAllowed(*canonical, address) == allowed);
    const std::string_view network = std::string_view(*canonical).substr(0, canonical->rfind('/'));
    if (mappedPart(network).empty()) check(ipAllowed(*canonical, network));
  }

  // The address on its own, as the narrowest range of its family.
  if (const auto single = canonicalCIDR(std::string(address) + "/32");
      single && single->find(':') == std::string::npos)
    check(ipAllowed(*single, address));
  if (const auto single = canonicalCIDR(std::string(address) + "/128")) {
    const std::string_view v4 = mappedPart(std::string_view(*single).substr(0, single->rfind('/')));
    if (v4.empty()) {
      check(ipAllowed(*single, address));
    } else {
      check(!ipAllowed(*single, address));  // the address is IPv4 once unmapped
      check(ipAllowed(std::string(v4) + "/32", address));
    }
  }
  return 0;
}
