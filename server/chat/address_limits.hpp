#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace server::chat {

using Clock = std::chrono::steady_clock;

// Connections per remote address: how many hold a place (passed the check of their upgrade
// request) and how many requests came in the current minute. A place is taken when the request
// is checked, so that of a burst exactly the limit gets in. An IPv6 client is counted by its
// /64, the block one subscriber usually has. Time is passed in.
class AddressLimits {
 public:
  AddressLimits(std::size_t max_open, std::size_t max_per_minute)
      : max_open_(max_open), max_per_minute_(max_per_minute) {}

  // A new TCP connection. False when the address is so far over its limits that the connection
  // is not worth a TLS handshake and a reply; it is then not counted as open.
  bool Connected(std::string_view addr, Clock::time_point now);
  // The connection ended; `placed` when Take gave it a place.
  void Disconnected(std::string_view addr, bool placed);
  // An upgrade request from `addr`: none when it may go on, holding one of the address's places
  // until Disconnected; else the reason for a 429.
  std::optional<std::string> Take(std::string_view addr, Clock::time_point now);
  // Forgets addresses with nothing open and nothing in the current window.
  void Sweep(Clock::time_point now);
  std::size_t Size() const { return entries_.size(); }

  // What an address is counted under: IPv4 addresses (and any text that is no address) as
  // they are, IPv6 addresses by their /64.
  static std::string Key(std::string_view addr);

 private:
  struct Entry {
    std::size_t open = 0;      // TCP connections
    std::size_t placed = 0;    // of them, past the check of their request
    std::size_t connects = 0;  // in the window that began at window_start
    std::size_t requests = 0;  // likewise
    Clock::time_point window_start;
  };
  Entry& entry(std::string_view addr, Clock::time_point now);

  std::size_t max_open_;
  std::size_t max_per_minute_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace server::chat
