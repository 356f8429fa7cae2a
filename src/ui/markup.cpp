#include "ui/markup.hpp"

#include <fmt/format.h>

#include <ctime>
#include <iterator>

#include "tui/markup.hpp"

namespace ui {

// The toolkit's escape form is this one; the chat screen keeps its own name for it.
std::string escapeTags(std::string_view text) {
  return tui::EscapeMarkup(text);
}

std::string_view aliasColor(std::string_view name) {
  std::uint32_t hash = 2166136261u;
  for (const char c : name) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619u;
  }
  return aliasPalette[hash % aliasPalette.size()];
}

ClockTime localTime() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return ClockTime{tm.tm_hour, tm.tm_min};
}

std::string format(std::string_view sender, std::string_view body, bool self, bool mention,
                   ClockTime at) {
  // Sized once, with room for the line feed the pane adds: a body of many megabytes is neither
  // copied through growing buffers nor kept in one twice its size.
  std::string line;
  line.reserve(64 + tui::EscapedSize(sender) + tui::EscapedSize(body));
  fmt::format_to(std::back_inserter(line), "[gray]{:02}:{:02}[-] ", at.hour, at.minute);
  if (self) {
    line += "[::b]";
  } else {
    line += '[';
    line += aliasColor(sender);
    line += ']';
  }
  tui::AppendEscaped(line, sender);
  line += "[-::-]: ";
  if (mention) {
    line += "[#f2b04f::b]";
    tui::AppendEscaped(line, body);
    line += "[-::-]";
  } else {
    tui::AppendEscaped(line, body);
  }
  return line;
}

std::string format(std::string_view sender, std::string_view body, bool self, bool mention) {
  return format(sender, body, self, mention, localTime());
}

std::string noticeLine(std::string_view text) {
  return "[gray]" + escapeTags(text) + "[-]";
}

std::string welcomeBlock(std::span<const std::string> texts) {
  std::string block;
  for (std::size_t row = 0; row < welcomeArt.size(); ++row) {
    block += welcomeArt[row];
    block += "  [gray]";
    if (row < texts.size()) block += escapeTags(texts[row]);
    block += "[-]\n";
  }
  block += '\n';
  return block;
}

std::string unreadLabel(std::size_t lines, std::size_t mentions) {
  std::string label = fmt::format(" \u25bc {} new", lines);
  if (mentions > 0)
    label += fmt::format(" \u00b7 {} mention{}", mentions, mentions == 1 ? "" : "s");
  return label + " ";
}

}  // namespace ui
