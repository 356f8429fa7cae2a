/*
 * Refills tokens from the time passed since the last call, capped at the burst, before each Take
 * or Wait looks at them.
 */
#include "server/chat/token_bucket.hpp"

#include <algorithm>

namespace server::chat {

void TokenBucket::refill(Clock::time_point now) {
  if (now <= last_) return;
  const double elapsed = std::chrono::duration<double>(now - last_).count();
  tokens_ = std::min(burst_, tokens_ + elapsed * rate_);
  last_ = now;
}

bool TokenBucket::Take(Clock::time_point now) {
  refill(now);
  if (tokens_ < 1.0) return false;
  tokens_ -= 1.0;
  return true;
}

TokenBucket::Clock::duration TokenBucket::Wait(Clock::time_point now) {
  refill(now);
  if (tokens_ >= 1.0) return Clock::duration::zero();
  const std::chrono::duration<double> secs((1.0 - tokens_) / rate_);
  // The cast truncates, so a millisecond is added: half a token at 2 per second waits 251 ms.
  return std::chrono::duration_cast<Clock::duration>(secs) + std::chrono::milliseconds(1);
}

}  // namespace server::chat
