/*
 * Checks the two parsers that turn limit settings written as text into numbers: durations into
 * seconds and sizes into bytes. Both tests walk a table in which an empty optional means the text
 * must be refused. They first compare whether there is a value at all, and only then look at the
 * value or at the error message. A refusal must quote the text it was given, so a message that
 * names only the rule would fail.
 */
#include "server/history/units.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace {

using server::history::ParseBytes;
using server::history::ParseDuration;

// The longest duration accepted is 36600 days, or 3162240000 seconds, and it holds in either unit;
// one day more is refused. In the last row the number itself still fits 64 bits, but multiplying
// it by 86400 does not, so the product needs its own overflow check.
TEST(ParseDuration, AWholeNumberAndOneUnit) {
  const struct {
    std::string_view text;
    std::optional<long> seconds;  // none: refused
  } cases[] = {
      {"90s", 90},
      {"30m", 1800},
      {"12h", 43200},
      {"7d", 604800},
      {"1s", 1},
      {"36600d", 36600L * 86400},  // a century
      {"3162240000s", 3162240000L},
      {"36601d", std::nullopt},
      {"0s", std::nullopt},
      {"0d", std::nullopt},
      {"", std::nullopt},
      {"s", std::nullopt},
      {"10", std::nullopt},  // the unit is not optional
      {"10x", std::nullopt},
      {"10S", std::nullopt},
      {"10ms", std::nullopt},
      {"1.5h", std::nullopt},
      {"-5m", std::nullopt},
      {"+5m", std::nullopt},
      {" 5m", std::nullopt},
      {"5m ", std::nullopt},
      {"5 m", std::nullopt},
      {"1h30m", std::nullopt},
      {"99999999999999999999s", std::nullopt},  // past 64 bits
      {"18446744073709551615d", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = ParseDuration(c.text);
    // Stops unless both sides agree on having a value, which makes the dereferences below valid.
    ASSERT_EQ(got.has_value(), c.seconds.has_value()) << (got ? "" : got.error().Message());
    if (got) {
      EXPECT_EQ(got->count(), *c.seconds);
    } else {
      // One line that quotes what was given.
      EXPECT_NE(got.error().Message().find("\"" + std::string(c.text) + "\""), std::string::npos);
      EXPECT_EQ(got.error().Message().find('\n'), std::string::npos);
    }
  }
}

// Suffixes ignore case and may end in B or iB, always meaning powers of 1024: 256mb is 256 * 2^20.
TEST(ParseBytes, BytesOrPowersOf1024) {
  // This is 2^63 - 1. The largest whole T below it is 8388607, giving 2^63 - 2^40; one more makes
  // exactly 2^63 and is refused.
  constexpr std::uint64_t kMax = 9223372036854775807ULL;
  const struct {
    std::string_view text;
    std::optional<std::uint64_t> bytes;
  } cases[] = {
      {"1", 1},
      {"65536", 65536},
      {"10B", 10},
      {"10b", 10},
      {"512K", 512ULL << 10},
      {"512k", 512ULL << 10},
      {"512KiB", 512ULL << 10},
      {"256M", 256ULL << 20},
      {"256MiB", 256ULL << 20},
      {"256mb", 256ULL << 20},
      {"1G", 1ULL << 30},
      {"1gib", 1ULL << 30},
      {"2T", 2ULL << 40},
      {"9223372036854775807", kMax},
      {"8388607T", 8388607ULL << 40},
      {"8388608T", std::nullopt},  // 2^63: past what a stream limit can hold
      {"9223372036854775808", std::nullopt},
      {"0", std::nullopt},
      {"0M", std::nullopt},
      {"", std::nullopt},
      {"M", std::nullopt},
      {"1.5G", std::nullopt},
      {"-1", std::nullopt},
      {"1 M", std::nullopt},
      {"1P", std::nullopt},
      {"1MM", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = ParseBytes(c.text);
    ASSERT_EQ(got.has_value(), c.bytes.has_value()) << (got ? "" : got.error().Message());
    if (got) {
      EXPECT_EQ(*got, *c.bytes);
    } else {
      EXPECT_NE(got.error().Message().find("\"" + std::string(c.text) + "\""), std::string::npos);
    }
  }
}

}  // namespace
