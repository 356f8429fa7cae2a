#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>

namespace server::chat {

using Clock = std::chrono::steady_clock;

// Connections per remote address: how many are open and how many were opened in the current
// minute. Time is passed in so that tests need not wait.
class AddressLimits {
 public:
  AddressLimits(std::size_t max_open, std::size_t max_per_minute)
      : max_open_(max_open), max_per_minute_(max_per_minute) {}

  // A new TCP connection. False when the address is so far over its limit that the
  // connection is not worth a TLS handshake and a reply.
  bool Connected(const std::string& addr, Clock::time_point now);
  void Disconnected(const std::string& addr);
  // The reason for a 429 to an upgrade request from this address, or none.
  std::optional<std::string> Check(const std::string& addr) const;
  // Forgets addresses with nothing open and no attempts in the current window.
  void Sweep(Clock::time_point now);
  std::size_t Size() const { return entries_.size(); }

 private:
  struct Entry {
    std::size_t open = 0;
    std::size_t attempts = 0;  // in the window that began at window_start
    Clock::time_point window_start;
  };
  std::size_t max_open_;
  std::size_t max_per_minute_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace server::chat
