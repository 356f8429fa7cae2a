/*
 * Pins the text FatalLine builds for a given time and, in a death test, that Fatal writes such a
 * line to stderr and exits with status 1.
 */
#include "cli/fatal.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace cli {
namespace {

TEST(Fatal, LocalTimeStampThenMessageAndOneLineFeed) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const std::time_t t = 1781688905;  // 2026-06-17 09:35:05 UTC
  EXPECT_EQ(FatalLine("connection closed: x", t), "2026/06/17 09:35:05 connection closed: x\n");
  // A line feed that already ends the message is not doubled.
  EXPECT_EQ(FatalLine("two\nlines\n", t), "2026/06/17 09:35:05 two\nlines\n");
  EXPECT_EQ(FatalLine("", t), "2026/06/17 09:35:05 \n");
  ::setenv("TZ", "Asia/Kolkata", 1);  // +05:30: the stamp is local time
  ::tzset();
  EXPECT_EQ(FatalLine("m", t), "2026/06/17 15:05:05 m\n");
  ::unsetenv("TZ");
  ::tzset();
}

TEST(FatalDeathTest, ExitsWithStatusOne) {
  EXPECT_EXIT(Fatal("boom"), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} boom\n$");
}

}  // namespace
}  // namespace cli
