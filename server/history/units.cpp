/*
 * Turns durations and sizes written as text into seconds and bytes, or into an error that quotes
 * the text. Both parsers take the leading digits off a copy of the input, read what is left as the
 * unit, and refuse zero. Each compares the number with its limit scaled down by the unit before
 * scaling the number up, so the result cannot overflow.
 */
#include "server/history/units.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <optional>
#include <string>

namespace server::history {
namespace {

// The digits at the start of `text`, taken off it; none when there are none or they overflow.
std::optional<std::uint64_t> leadingNumber(std::string_view& text) {
  std::uint64_t n = 0;
  std::size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const auto digit = static_cast<std::uint64_t>(text[i] - '0');
    // Tested before multiplying, since unsigned overflow would wrap unnoticed. With n at
    // 1844674407370955161, a next digit of 5 still fits (the 64-bit maximum), while 6 lowers the
    // bound to 1844674407370955160 and is refused.
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  if (i == 0) return std::nullopt;
  // Only success shortens the caller's view; on either failure it stays as it was.
  text.remove_prefix(i);
  return n;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) {
    // std::tolower is undefined for negative values other than EOF, which a plain char above 127
    // can be.
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  });
  return out;
}

}  // namespace

common::Result<std::chrono::seconds> ParseDuration(std::string_view text) {
  const auto bad = [&] {
    return common::Fail(
        fmt::format("invalid duration \"{}\": use a whole number and s, m, h or d (90s, 30m, "
                    "12h, 7d)",
                    text));
  };
  std::string_view rest = text;
  const auto n = leadingNumber(rest);
  // Exactly one character must follow the digits, so "90", "1h30m" and "5 m" are all refused.
  if (!n || rest.size() != 1) return bad();
  std::uint64_t unit = 0;
  switch (rest[0]) {
    case 's':
      unit = 1;
      break;
    case 'm':
      unit = 60;
      break;
    case 'h':
      unit = 3600;
      break;
    case 'd':
      unit = 86400;
      break;
    default:
      return bad();
  }
  if (*n == 0)
    return common::Fail(fmt::format("invalid duration \"{}\": must be more than 0", text));
  // JetStream keeps ages in nanoseconds in 64 bits; a century is far inside that.
  constexpr std::uint64_t kMax = std::uint64_t{100} * 366 * 86400;
  // Days allow up to 3162240000 / 86400 = 36600, so "36600d" passes and "36601d" does not.
  if (*n > kMax / unit)
    return common::Fail(fmt::format("invalid duration \"{}\": at most 100 years", text));
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(*n * unit));
}

common::Result<std::uint64_t> ParseBytes(std::string_view text) {
  const auto bad = [&] {
    return common::Fail(
        fmt::format("invalid size \"{}\": use a whole number of bytes, or of K, M, G or T "
                    "(256M, 1G)",
                    text));
  };
  std::string_view rest = text;
  const auto n = leadingNumber(rest);
  if (!n) return bad();
  const std::string unit = lower(rest);
  unsigned shift = 0;
  if (unit.empty() || unit == "b") {
    shift = 0;
  } else if (unit == "k" || unit == "kb" || unit == "kib") {
    shift = 10;
  } else if (unit == "m" || unit == "mb" || unit == "mib") {
    shift = 20;
  } else if (unit == "g" || unit == "gb" || unit == "gib") {
    shift = 30;
  } else if (unit == "t" || unit == "tb" || unit == "tib") {
    shift = 40;
  } else {
    return bad();
  }
  if (*n == 0) return common::Fail(fmt::format("invalid size \"{}\": must be more than 0", text));
  // Stream limits are signed 64-bit numbers.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // For "256M" the shift is 20 and the result 268435456. With T the bound is 8388607, so
  // "8388608T", exactly 2^63, is refused.
  if (*n > (kMax >> shift))
    return common::Fail(fmt::format("invalid size \"{}\": too large", text));
  return *n << shift;
}

}  // namespace server::history
