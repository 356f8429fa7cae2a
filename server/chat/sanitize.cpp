#include "server/chat/sanitize.hpp"

namespace server::chat {
namespace detail {

std::size_t SequenceLength(std::string_view s, std::size_t& bad) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return 1;
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // past U+10FFFF
  } else {
    bad = 1;
    return 0;
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (i >= s.size()) {
      bad = i;
      return 0;
    }
    const auto b = static_cast<unsigned char>(s[i]);
    const unsigned char min = i == 1 ? lo : 0x80;
    const unsigned char max = i == 1 ? hi : 0xBF;
    if (b < min || b > max) {
      bad = i;
      return 0;
    }
  }
  return need + 1;
}

char32_t DecodeSequence(std::string_view s, std::size_t len) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (len == 1) return b0;
  char32_t cp = b0 & (len == 2 ? 0x1Fu : len == 3 ? 0x0Fu : 0x07u);
  for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3Fu);
  return cp;
}

}  // namespace detail

bool ValidUtf8(std::string_view s) {
  while (!s.empty()) {
    // ASCII runs are the common case in chat text.
    if (static_cast<unsigned char>(s[0]) < 0x80) {
      s.remove_prefix(1);
      continue;
    }
    std::size_t bad = 0;
    const std::size_t len = detail::SequenceLength(s, bad);
    if (len == 0) return false;
    s.remove_prefix(len);
  }
  return true;
}

std::string SanitizeUtf8(std::string_view s) {
  if (ValidUtf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 16);
  while (!s.empty()) {
    std::size_t bad = 0;
    const std::size_t len = detail::SequenceLength(s, bad);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      s.remove_prefix(bad);
    } else {
      out.append(s.substr(0, len));
      s.remove_prefix(len);
    }
  }
  return out;
}

}  // namespace server::chat
