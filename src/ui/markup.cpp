#include "ui/markup.hpp"

#include <fmt/format.h>

#include <ctime>

namespace ui {
namespace {

bool inTagClass(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '_':
    case ',':
    case ';':
    case ':':
    case ' ':
    case '-':
    case '.':
    case '"':
    case '#':
      return true;
    default:
      return false;
  }
}

// Where the tag-shaped piece starting with the "[" at `open` ends (the index of its "]"), or
// npos. Only a "[" can start a scan and the class run holds no "[", so rescanning after a miss
// stays linear overall.
std::size_t pieceEnd(std::string_view text, std::size_t open) {
  std::size_t i = open + 1;
  while (i < text.size() && inTagClass(text[i])) ++i;
  if (i == open + 1) return std::string_view::npos;
  while (i < text.size() && text[i] == '[') ++i;
  if (i < text.size() && text[i] == ']') return i;
  return std::string_view::npos;
}

}  // namespace

std::string escapeTags(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t copied = 0;
  for (std::size_t i = text.find('['); i != std::string_view::npos; i = text.find('[', i)) {
    const std::size_t close = pieceEnd(text, i);
    if (close == std::string_view::npos) {
      ++i;
      continue;
    }
    out.append(text.substr(copied, close - copied));
    out.push_back('[');
    copied = close;  // the "]" itself goes out with the next chunk
    i = close + 1;
  }
  out.append(text.substr(copied));
  return out;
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
  std::string line = fmt::format("[gray]{:02}:{:02}[-] ", at.hour, at.minute);
  if (self) {
    line += "[::b]";
  } else {
    line += '[';
    line += aliasColor(sender);
    line += ']';
  }
  line += escapeTags(sender);
  line += "[-::-]: ";
  if (mention) {
    line += "[#f2b04f::b]";
    line += escapeTags(body);
    line += "[-::-]";
  } else {
    line += escapeTags(body);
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

}  // namespace ui
