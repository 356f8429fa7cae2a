/*
 * Splits and joins host:port text and reads IP literals. SplitHostPort returns views into its
 * argument, so the caller's text must outlive them, while JoinHostPort returns a string of its
 * own.
 */
#include "common/host_port.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace common {

std::optional<HostPort> SplitHostPort(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  HostPort out;
  std::size_t open_end = 0;   // no "[" may follow this offset
  std::size_t close_end = 0;  // no "]" may follow this offset
  if (address.front() == '[') {
    const std::size_t end = address.find(']');
    // The closing bracket must sit right before the last colon. In "[::1]:80" they are at 4 and 5,
    // giving host "::1"; in "[::1]" the last colon is at 2, so it is refused.
    if (end == std::string_view::npos || end + 1 != colon) return std::nullopt;
    out.host = address.substr(1, end - 1);
    open_end = 1;
    close_end = end + 1;
  } else {
    out.host = address.substr(0, colon);
    if (out.host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (address.find('[', open_end) != std::string_view::npos) return std::nullopt;
  if (address.find(']', close_end) != std::string_view::npos) return std::nullopt;
  out.port = address.substr(colon + 1);
  return out;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // Appended piece by piece: g++ 12 -O3 misreports operator+ chains under -Wrestrict.
  const bool v6 = host.find(':') != std::string_view::npos;
  std::string out;
  // The 3 covers two brackets and the colon.
  out.reserve(host.size() + port.size() + 3);
  if (v6) out += '[';
  out += host;
  if (v6) out += ']';
  out += ':';
  out += port;
  return out;
}

std::optional<IpAddress> ParseIp(std::string_view text) {
  // inet_pton wants a terminated string; no address literal is longer than this.
  char buf[64];
  // An embedded NUL would end the string early for inet_pton, which would then accept an address
  // followed by other bytes.
  if (text.size() >= sizeof buf || text.find('\0') != std::string_view::npos) return std::nullopt;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  IpAddress ip;
  unsigned char v4[4];
  if (::inet_pton(AF_INET, buf, v4) == 1) {
    // Ten zero bytes, two 0xFF and the four IPv4 bytes form ::ffff:a.b.c.d. That address written
    // as IPv6 gives the same bytes, but leaves v4 false.
    ip.bytes[10] = ip.bytes[11] = 0xFF;
    std::memcpy(ip.bytes.data() + 12, v4, 4);
    ip.v4 = true;
    return ip;
  }
  if (::inet_pton(AF_INET6, buf, ip.bytes.data()) == 1) return ip;
  return std::nullopt;
}

}  // namespace common
