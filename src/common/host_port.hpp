#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace common {

// An address "host:port" or "[host]:port" taken apart: split at the last colon, with brackets
// allowed only around the whole host (which may then hold colons). The port may be empty and is
// not checked. None for anything else: no colon, "a:b:c", "[::1]", stray brackets.
struct HostPort {
  std::string_view host;  // without brackets
  std::string_view port;
};
std::optional<HostPort> SplitHostPort(std::string_view address);

// host:port, a host with a colon (an IPv6 literal) in brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);

// An IP address literal: dotted-quad IPv4 or IPv6 text, without brackets.
struct IpAddress {
  std::array<unsigned char, 16> bytes{};  // IPv4 as an IPv4-mapped IPv6 address
  bool v4 = false;                        // written as IPv4
};
std::optional<IpAddress> ParseIp(std::string_view text);
inline bool IsIpLiteral(std::string_view host) {
  return ParseIp(host).has_value();
}

}  // namespace common
