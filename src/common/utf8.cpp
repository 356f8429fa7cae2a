#include "common/utf8.hpp"

namespace common {

namespace {

// Decodes by the table of well-formed sequences, so that a malformed one ends at the first
// byte that cannot continue it: a lead byte that starts none, a byte outside the range its
// place allows (which excludes overlong forms, surrogates and values past U+10FFFF), or the
// end of the input.
Decoded decode(std::string_view s) {
  const Decoded bad{0xFFFD, 1, false};
  if (s.empty()) return bad;
  const auto c0 = static_cast<unsigned char>(s[0]);
  if (c0 < 0x80) return {c0, 1, true};
  std::size_t need;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    need = 1, cp = c0 & 0x1Fu;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    need = 2, cp = c0 & 0x0Fu;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    need = 3, cp = c0 & 0x07u;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return bad;
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (i >= s.size()) return {0xFFFD, i, false};
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < (i == 1 ? lo : 0x80) || c > (i == 1 ? hi : 0xBF)) return {0xFFFD, i, false};
    cp = (cp << 6) | (c & 0x3Fu);
  }
  return {cp, need + 1, true};
}

}  // namespace

Decoded DecodeUtf8(std::string_view s) {
  Decoded d = decode(s);
  if (!d.valid) d.size = 1;
  return d;
}

Decoded DecodeUtf8Subpart(std::string_view s) {
  return decode(s);
}

Decoded DecodeLastUtf8(std::string_view s) {
  // A code point is at most four bytes: walk back over continuation bytes to the nearest lead
  // byte; the last code point is valid only if it starts there and ends at the end.
  const std::size_t limit = s.size() < 4 ? s.size() : 4;
  for (std::size_t n = 1; n <= limit; ++n) {
    const auto c = static_cast<unsigned char>(s[s.size() - n]);
    if ((c & 0xC0) != 0x80) {
      Decoded d = DecodeUtf8(s.substr(s.size() - n));
      if (d.valid && d.size == n) return d;
      break;
    }
  }
  return {0xFFFD, 1, false};
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace common
