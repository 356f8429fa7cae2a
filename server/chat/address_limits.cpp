#include "server/chat/address_limits.hpp"

#include <algorithm>

namespace server::chat {
namespace {
constexpr auto kWindow = std::chrono::minutes(1);
}  // namespace

bool AddressLimits::Connected(const std::string& addr, Clock::time_point now) {
  Entry& e = entries_[addr];
  if (e.attempts == 0 || now - e.window_start >= kWindow) {
    e.window_start = now;
    e.attempts = 0;
  }
  ++e.attempts;
  ++e.open;
  return e.open <= 2 * max_open_ && e.attempts <= 2 * max_per_minute_;
}

void AddressLimits::Disconnected(const std::string& addr) {
  const auto it = entries_.find(addr);
  if (it != entries_.end() && it->second.open > 0) --it->second.open;
}

std::optional<std::string> AddressLimits::Check(const std::string& addr) const {
  const auto it = entries_.find(addr);
  if (it == entries_.end()) return std::nullopt;
  if (it->second.open > max_open_) return "too many connections from your address";
  if (it->second.attempts > max_per_minute_)
    return "too many connection attempts from your address; try again in a minute";
  return std::nullopt;
}

void AddressLimits::Sweep(Clock::time_point now) {
  std::erase_if(entries_, [now](const auto& kv) {
    return kv.second.open == 0 && now - kv.second.window_start >= kWindow;
  });
}

}  // namespace server::chat
