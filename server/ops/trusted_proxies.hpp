#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/host_port.hpp"

namespace server::ops {

// The addresses of reverse proxies whose X-Forwarded-For is believed.
class TrustedProxies {
 public:
  // Adds a comma-separated list of IP addresses and CIDR ranges ("10.0.0.0/8", "fd00::/8").
  // Host bits below a range's prefix are ignored. The error names the first bad entry.
  common::Result<void> Add(std::string_view list);

  bool Empty() const { return ranges_.empty(); }
  // IPv4 addresses match in either form, dotted or IPv4-mapped IPv6.
  bool Contains(const common::IpAddress& address) const;

 private:
  struct Range {
    common::IpAddress base;  // with the bits past `prefix` cleared
    int prefix = 128;        // of the IPv6 form
  };
  std::vector<Range> ranges_;
};

// At most this many hops of X-Forwarded-For are looked at, from the right.
inline constexpr std::size_t kMaxForwardedHops = 32;

// The address a connection is taken to come from. A peer that is not a trusted proxy speaks
// for itself, whatever it sends. From a trusted proxy, the X-Forwarded-For hops (every header
// line's value, in order) are walked from the right past trusted proxies to the first that is
// not one. An entry that is not an address, or hops past kMaxForwardedHops (empty entries
// count), stop the walk at the last trusted hop, and so does the end of the list.
common::IpAddress ClientAddress(const TrustedProxies& trusted, const common::IpAddress& peer,
                                std::span<const std::string_view> forwarded_for);

// "192.0.2.1" for IPv4 (in either form), "2001:db8::1" for IPv6.
std::string IpText(const common::IpAddress& address);

}  // namespace server::ops
