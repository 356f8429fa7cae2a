/*
 * Recognises Unicode white space and trims it from both ends of UTF-8 text, returning a view into
 * the caller's bytes.
 */
#include "common/unicode_space.hpp"

#include "common/utf8.hpp"

namespace common {

bool IsUnicodeSpace(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // U+2000 to U+200A is an unbroken run of spaces; the zero-width space U+200B just after it
      // does not count.
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty()) {
    const Decoded d = DecodeUtf8(text);
    if (!d.valid || !IsUnicodeSpace(d.cp)) break;
    text.remove_prefix(d.size);
  }
  // Text that was all white space is already empty here, which keeps DecodeLastUtf8 from being
  // called on empty input.
  while (!text.empty()) {
    const Decoded d = DecodeLastUtf8(text);
    if (!d.valid || !IsUnicodeSpace(d.cp)) break;
    text.remove_suffix(d.size);
  }
  return text;
}

bool IsBlank(std::string_view text) {
  return TrimSpace(text).empty();
}

}  // namespace common
