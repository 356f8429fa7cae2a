/*
 * Works out which address a connection should be attributed to when it may have come through
 * reverse proxies. Add turns configured text into masked ranges, Contains tests an address against
 * them, and ClientAddress uses that test on the peer first and then on the forwarded hops.
 * Comparison is done on the 16-byte IPv6 form, so an IPv4 prefix is counted from bit 96. ranges_
 * is the only state, and while it is empty the peer's own address is the answer.
 */
#include "server/ops/trusted_proxies.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <optional>

#include "common/quote.hpp"

namespace server::ops {
namespace {

// An X-Forwarded-For entry longer than this is no address, with or without a port.
constexpr std::size_t kMaxHopText = 64;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Ten zero bytes and then ff ff mark ::ffff:a.b.c.d, whose last four bytes are the IPv4 address.
bool isMappedV4(const common::IpAddress& a) {
  static constexpr unsigned char kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::equal(std::begin(kPrefix), std::end(kPrefix), a.bytes.begin());
}

void clearBelow(common::IpAddress& a, int prefix) {
  for (std::size_t i = 0; i < a.bytes.size(); ++i) {
    const int bit = static_cast<int>(i) * 8;
    if (bit >= prefix)
      a.bytes[i] = 0;
    else if (prefix - bit < 8)
      a.bytes[i] &= static_cast<unsigned char>(0xff << (8 - (prefix - bit)));
  }
}

// Checks only the shape of a port, one to five digits; the port is then dropped and its value
// never used.
bool allDigits(std::string_view s) {
  return !s.empty() && s.size() <= 5 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// One X-Forwarded-For entry: an address, in brackets or not, with a port or not.
std::optional<common::IpAddress> parseHop(std::string_view hop) {
  if (hop.size() > kMaxHopText) return std::nullopt;
  if (!hop.empty() && hop.front() == '[') {
    const auto close = hop.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view rest = hop.substr(close + 1);
    // After the bracket there may be nothing, or a colon and a port: "[2001:db8::1]:443" passes,
    // "[2001:db8::1]x" does not.
    if (!rest.empty() && !(rest.front() == ':' && allDigits(rest.substr(1)))) return std::nullopt;
    const auto ip = common::ParseIp(hop.substr(1, close - 1));
    if (!ip || ip->v4) return std::nullopt;
    return ip;
  }
  if (auto ip = common::ParseIp(hop)) return ip;
  // IPv4 with a port; a bare IPv6 address has more than one colon and parsed above.
  const auto colon = hop.find(':');
  if (colon == std::string_view::npos || hop.find(':', colon + 1) != std::string_view::npos ||
      !allDigits(hop.substr(colon + 1)))
    return std::nullopt;
  auto ip = common::ParseIp(hop.substr(0, colon));
  if (!ip || !ip->v4) return std::nullopt;
  return ip;
}

}  // namespace

common::Result<void> TrustedProxies::Add(std::string_view list) {
  // Collected apart from ranges_, so that a bad entry late in the list leaves the object as it
  // was.
  std::vector<Range> added;
  while (true) {
    const auto comma = list.find(',');
    const std::string_view item = trim(list.substr(0, comma));
    const auto bad = [&] {
      return common::Fail("trusted proxy " + common::Quote(item) +
                          " is not an IP address or CIDR range");
    };
    const auto slash = item.find('/');
    auto ip = common::ParseIp(item.substr(0, slash));
    if (!ip) return bad();
    Range r{*ip, 128};
    if (slash != std::string_view::npos) {
      const std::string_view bits = item.substr(slash + 1);
      int prefix = -1;
      const auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
      const int max = ip->v4 ? 32 : 128;
      // from_chars stops at the first character it cannot use, so the end is compared to refuse
      // "8x"; it also accepts a minus sign, hence the test for a negative prefix.
      if (bits.empty() || ec != std::errc() || end != bits.data() + bits.size() || prefix < 0 ||
          prefix > max)
        return bad();
      r.prefix = ip->v4 ? 96 + prefix : prefix;
    }
    // Contains compares whole addresses after masking its argument, so the base has to be masked
    // in the same way here.
    clearBelow(r.base, r.prefix);
    added.push_back(r);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  ranges_.insert(ranges_.end(), added.begin(), added.end());
  return {};
}

bool TrustedProxies::Contains(const common::IpAddress& address) const {
  return std::any_of(ranges_.begin(), ranges_.end(), [&](const Range& r) {
    common::IpAddress masked = address;
    clearBelow(masked, r.prefix);
    return masked.bytes == r.base.bytes;
  });
}

common::IpAddress ClientAddress(const TrustedProxies& trusted, const common::IpAddress& peer,
                                std::span<const std::string_view> forwarded_for) {
  if (!trusted.Contains(peer)) return peer;
  common::IpAddress nearest = peer;
  std::size_t hops = 0;
  for (auto line = forwarded_for.rbegin(); line != forwarded_for.rend(); ++line) {
    std::string_view rest = *line;
    while (true) {
      const auto comma = rest.rfind(',');
      const std::string_view hop =
          trim(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
      // Counted before the entry is looked at, so the 33rd one ends the walk unread.
      if (++hops > kMaxForwardedHops) return nearest;
      if (!hop.empty()) {
        const auto ip = parseHop(hop);
        if (!ip) return nearest;
        if (!trusted.Contains(*ip)) return *ip;
        nearest = *ip;
      }
      if (comma == std::string_view::npos) break;
      rest = rest.substr(0, comma);
    }
  }
  return nearest;
}

std::string IpText(const common::IpAddress& address) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (address.v4 || isMappedV4(address)) {
    ::inet_ntop(AF_INET, address.bytes.data() + 12, buf, sizeof buf);
  } else {
    ::inet_ntop(AF_INET6, address.bytes.data(), buf, sizeof buf);
  }
  return buf;
}

}  // namespace server::ops
