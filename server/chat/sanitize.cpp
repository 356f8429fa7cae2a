/*
 * Checks text for well-formed UTF-8 and repairs it where needed, consuming the input from the
 * front one sequence at a time.
 */
#include "server/chat/sanitize.hpp"

namespace server::chat {

bool ValidUtf8(std::string_view s) {
  while (!s.empty()) {
    // ASCII runs are the common case in chat text.
    if (static_cast<unsigned char>(s[0]) < 0x80) {
      s.remove_prefix(1);
      continue;
    }
    const common::Decoded d = common::DecodeUtf8(s);
    if (!d.valid) return false;
    s.remove_prefix(d.size);
  }
  return true;
}

std::string SanitizeUtf8(std::string_view s) {
  if (ValidUtf8(s)) return std::string(s);
  std::string out;
  // A bad byte becomes three, growing the text by two, so the spare 16 bytes cover eight of them
  // without reallocating.
  out.reserve(s.size() + 16);
  while (!s.empty()) {
    const common::Decoded d = common::DecodeUtf8Subpart(s);
    if (d.valid)
      out.append(s.substr(0, d.size));
    else
      out += "\xEF\xBF\xBD";
    s.remove_prefix(d.size);
  }
  return out;
}

}  // namespace server::chat
