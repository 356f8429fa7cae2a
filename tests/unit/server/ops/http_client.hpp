#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace opstest {

// A blocking TCP connection to 127.0.0.1:port; -1 when refused.
int Connect(std::uint16_t port);
bool SendAll(int fd, std::string_view bytes);
// Reads until the peer closes (or resets) the connection, or until `timeout`.
struct Received {
  std::string bytes;
  bool closed = false;  // false: still open at the time-out
};
Received ReadToEnd(int fd, std::chrono::milliseconds timeout);

// Sends `request` on a new connection and returns all that comes back; empty when refused.
std::string Exchange(std::uint16_t port, std::string_view request,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
// A GET of `target` with HTTP/1.0, so the answer is neither chunked nor kept alive.
std::string Get(std::uint16_t port, std::string_view target,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The descriptors this process has open.
std::size_t OpenFds();

}  // namespace opstest
