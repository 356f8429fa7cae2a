#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace server::ops {

// Holds back log lines for events a client can cause as often as it likes: at most one line
// per key per interval, and the line that goes out says how many were held back before it.
// Keys may come from peers (an address), so the table is bounded: past `max_keys`, keys whose
// interval has run out are forgotten (with their held-back counts), and while it is still full
// every new key shares one overflow key. Not thread-safe: one per thread.
class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RateLimiter(Clock::duration interval, std::size_t max_keys = 1024);

  // The number of lines held back for `key` since its last line, when a line may go out at
  // `now`; none when this one is to be held back.
  std::optional<std::uint64_t> Admit(std::string_view key, Clock::time_point now);

  std::size_t Keys() const { return entries_.size(); }

 private:
  struct Entry {
    Clock::time_point last;
    std::uint64_t held = 0;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  void sweep(Clock::time_point now);

  Clock::duration interval_;
  std::size_t max_keys_;
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> entries_;
  std::optional<Clock::time_point> next_sweep_;
};

}  // namespace server::ops
