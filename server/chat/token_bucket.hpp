#pragma once

#include <chrono>

namespace server::chat {

// Messages a connection may send: `rate` per second on average, `burst` at once.
class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;
  TokenBucket(double rate, double burst, Clock::time_point now)
      : rate_(rate), burst_(burst), tokens_(burst), last_(now) {}
  // Takes one token; false when none is left.
  bool Take(Clock::time_point now);
  // How long until one token is there.
  Clock::duration Wait(Clock::time_point now);

 private:
  void refill(Clock::time_point now);
  double rate_;
  double burst_;
  double tokens_;
  Clock::time_point last_;
};

}  // namespace server::chat
