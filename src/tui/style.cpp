/*
 * Turns a colour's text into a Color: "#" and six hex digits give an RGB value, "default" the
 * default colour and a name from the table a palette entry, while anything else gives nothing.
 */
#include "tui/style.hpp"

#include <array>
#include <string>

namespace tui {
namespace {

struct Named {
  std::string_view name;
  std::uint8_t index;
};

// The 16 standard colours under their usual (W3C/VGA) names.
constexpr std::array<Named, 18> kNames{{{"black", 0},
                                        {"maroon", 1},
                                        {"green", 2},
                                        {"olive", 3},
                                        {"navy", 4},
                                        {"purple", 5},
                                        {"teal", 6},
                                        {"silver", 7},
                                        {"gray", 8},
                                        {"grey", 8},
                                        {"red", 9},
                                        {"lime", 10},
                                        {"yellow", 11},
                                        {"blue", 12},
                                        {"fuchsia", 13},
                                        {"aqua", 14},
                                        {"white", 15},
                                        {"navy", 4}}};

// Gives -1 for a character that is no hex digit, which keeps it apart from the digit 0.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<Color> Color::Parse(std::string_view text) {
  if (text.size() == 7 && text[0] == '#') {
    std::uint32_t v = 0;
    for (std::size_t i = 1; i < 7; ++i) {
      const int d = hexDigit(text[i]);
      if (d < 0) return std::nullopt;
      // Each digit shifts the earlier ones up by four bits: "#ff8000" goes through 0xf, 0xff and
      // 0xff8 to 0xff8000, red in the top byte.
      v = (v << 4) | static_cast<std::uint32_t>(d);
    }
    return Color(Kind::Rgb, v);
  }
  if (text == "default") return Color::Default();
  // The view cannot be changed in place, so a copy is lowered: "Red" becomes "red" and gives
  // palette entry 9. Only ASCII letters change, whatever the locale.
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const Named& n : kNames) {
    if (n.name == lower) return Color::Palette(n.index);
  }
  return std::nullopt;
}

}  // namespace tui
