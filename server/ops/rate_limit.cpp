#include "server/ops/rate_limit.hpp"

#include <algorithm>

namespace server::ops {
namespace {

// Shared by every new key while the table is full of live ones; no peer text can be this.
constexpr std::string_view kOverflowKey = "\x01overflow";

}  // namespace

RateLimiter::RateLimiter(Clock::duration interval, std::size_t max_keys)
    : interval_(interval), max_keys_(std::max<std::size_t>(max_keys, 1)) {}

std::optional<std::uint64_t> RateLimiter::Admit(std::string_view key, Clock::time_point now) {
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    if (entries_.size() >= max_keys_) sweep(now);
    if (entries_.size() >= max_keys_) {
      key = kOverflowKey;
      it = entries_.find(key);
    }
  }
  if (it == entries_.end()) {
    entries_.emplace(std::string(key), Entry{now, 0});
    return 0;
  }
  Entry& e = it->second;
  if (now - e.last < interval_) {
    ++e.held;
    return std::nullopt;
  }
  const std::uint64_t held = e.held;
  e = Entry{now, 0};
  return held;
}

void RateLimiter::sweep(Clock::time_point now) {
  // Walking a full table costs as much as it holds: at most once per interval.
  if (next_sweep_ && now < *next_sweep_) return;
  next_sweep_ = now + interval_;
  std::erase_if(entries_, [&](const auto& kv) { return now - kv.second.last >= interval_; });
}

}  // namespace server::ops
