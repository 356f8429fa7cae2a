/*
 * Checks that a token bucket grants a burst, then refuses until its rate has refilled it, going by
 * the instants the caller passes in.
 */
#include "server/chat/token_bucket.hpp"

#include <gtest/gtest.h>

namespace server::chat {
namespace {

TEST(TokenBucket, AllowsABurstThenTheRateWithTimePassedIn) {
  const auto t0 = TokenBucket::Clock::now();
  TokenBucket bucket(2.0, 3.0, t0);
  EXPECT_TRUE(bucket.Take(t0));
  EXPECT_TRUE(bucket.Take(t0));
  EXPECT_TRUE(bucket.Take(t0));
  EXPECT_FALSE(bucket.Take(t0));
  EXPECT_GE(bucket.Wait(t0), std::chrono::milliseconds(500));
  // One token at two a second takes 500 ms; the bound leaves 2 ms for rounding.
  EXPECT_LE(bucket.Wait(t0), std::chrono::milliseconds(502));
  EXPECT_TRUE(bucket.Take(t0 + std::chrono::milliseconds(500)));
  // Half a second brought back one token, and the line above took it.
  EXPECT_FALSE(bucket.Take(t0 + std::chrono::milliseconds(500)));
}

}  // namespace
}  // namespace server::chat
