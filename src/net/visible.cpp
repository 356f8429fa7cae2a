/*
 * Escapes control characters and invalid UTF-8, one bad byte at a time, so that decoding resumes
 * at the next byte.
 */
#include "net/visible.hpp"

#include <fmt/format.h>

#include "common/utf8.hpp"

namespace net {

std::string Visible(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const common::Decoded d = common::DecodeUtf8(text);
    if (!d.valid || d.cp < 0x20 || d.cp == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    if (d.cp >= 0x80 && d.cp <= 0x9F) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(d.cp));
    } else {
      out.append(text.substr(0, d.size));
    }
    text.remove_prefix(d.size);
  }
  return out;
}

}  // namespace net
