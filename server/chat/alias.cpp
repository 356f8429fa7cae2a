/*
 * Tests an alias against the rules in a fixed order and returns the text for the first one it
 * breaks.
 */
#include "server/chat/alias.hpp"

#include <fmt/format.h>

#include "server/chat/sanitize.hpp"

namespace server::chat {

std::optional<std::string> CheckAlias(std::string_view alias, std::size_t max_chars) {
  if (alias.empty()) return "alias is empty";
  if (!ValidUtf8(alias)) return "alias is not valid UTF-8";
  std::size_t chars = 0;
  bool control = false;
  // Counts code points, not bytes: a two-byte é is one character.
  ForEachCodePoint(alias, [&](char32_t c) {
    ++chars;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) control = true;
  });
  if (chars > max_chars) return fmt::format("alias is longer than {} characters", max_chars);
  if (control) return "alias contains control characters";
  // With "bob: x" as alias, the line "bob: x: hi" would read as bob saying "x: hi". back() relies
  // on the check for empty above.
  if (alias.find(": ") != std::string_view::npos || alias.back() == ':')
    return "alias may not contain \": \" or end with \":\"";
  return std::nullopt;
}

}  // namespace server::chat
