/*
 * Keeps per-address counts in entries_: Connected and Take add to them, and Disconnected gives
 * open connections and places back. The window counts restart lazily in entry(), when the address
 * is next seen, while open and placed carry over from one window to the next.
 */
#include "server/chat/address_limits.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include "common/host_port.hpp"
#include "server/config/limits.hpp"

namespace server::chat {

std::string AddressLimits::Key(std::string_view addr) {
  auto ip = common::ParseIp(addr);
  if (!ip || ip->v4) return std::string(addr);
  // Zeroes the lower 64 bits, so 2001:db8:1:2:3:4:5:6 is counted as 2001:db8:1:2::/64 together
  // with its whole block.
  std::fill(ip->bytes.begin() + 8, ip->bytes.end(), 0);
  char text[INET6_ADDRSTRLEN];
  if (::inet_ntop(AF_INET6, ip->bytes.data(), text, sizeof text) == nullptr)
    return std::string(addr);
  return std::string(text) + "/64";
}

AddressLimits::Entry& AddressLimits::entry(std::string_view addr, Clock::time_point now) {
  Entry& e = entries_[Key(addr)];
  if ((e.connects == 0 && e.requests == 0) || now - e.window_start >= limits::kAdmissionWindow) {
    e.window_start = now;
    e.connects = 0;
    e.requests = 0;
  }
  return e;
}

bool AddressLimits::Connected(std::string_view addr, Clock::time_point now) {
  Entry& e = entry(addr, now);
  // Counted before the check, so refused attempts use up the window too. If kHopelessFactor were 2
  // and max_per_minute_ 30, the 61st connect would be refused.
  ++e.connects;
  if (e.open >= limits::kHopelessFactor * max_open_ ||
      e.connects > limits::kHopelessFactor * max_per_minute_)
    return false;
  ++e.open;
  return true;
}

void AddressLimits::Disconnected(std::string_view addr, bool placed) {
  const auto it = entries_.find(Key(addr));
  if (it == entries_.end()) return;
  Entry& e = it->second;
  if (e.open > 0) --e.open;
  if (placed && e.placed > 0) --e.placed;
}

std::optional<std::string> AddressLimits::Take(std::string_view addr, Clock::time_point now) {
  Entry& e = entry(addr, now);
  // Requests refused below count as well, even those that only lacked a place.
  ++e.requests;
  if (e.placed >= max_open_) return "too many connections from your address";
  if (e.requests > max_per_minute_)
    return "too many connection attempts from your address; try again in a minute";
  ++e.placed;
  return std::nullopt;
}

void AddressLimits::Sweep(Clock::time_point now) {
  std::erase_if(entries_, [now](const auto& kv) {
    // Once the window is over, entry() would reset these counts anyway, so dropping them loses
    // nothing.
    return kv.second.open == 0 && now - kv.second.window_start >= limits::kAdmissionWindow;
  });
}

}  // namespace server::chat
