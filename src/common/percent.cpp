/*
 * Decodes a single percent-escape at the start of a text, ignoring whatever follows it.
 */
#include "common/percent.hpp"

namespace common {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<unsigned char> PercentByte(std::string_view s) {
  // The length test comes first because both digits are read below.
  if (s.size() < 3 || s[0] != '%') return std::nullopt;
  const int hi = hexValue(s[1]);
  const int lo = hexValue(s[2]);
  if (hi < 0 || lo < 0) return std::nullopt;
  // "%2F" gives 2 * 16 + 15 = 47, a slash.
  return static_cast<unsigned char>(hi * 16 + lo);
}

}  // namespace common
