#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tui {

// A colour as the program asks for it; the screen maps it to what the terminal can show
// (24-bit, nearest of 256, nearest of 16, or nothing under NO_COLOR).
class Color {
 public:
  enum class Kind : std::uint8_t { Default, Palette, Rgb };

  // The terminal's own default colour.
  constexpr Color() = default;
  static constexpr Color Default() { return Color(); }
  // One of the terminal's 256 palette colours (0–15 are the standard 16).
  static constexpr Color Palette(std::uint8_t index) { return Color(Kind::Palette, index); }
  static constexpr Color Rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return Color(Kind::Rgb, (std::uint32_t{r} << 16) | (std::uint32_t{g} << 8) | b);
  }
  // "#rrggbb" (exactly six hex digits) or a standard colour name such as "gray" (palette 8),
  // "red" (9), "black" (0); "default" is the terminal default. Nothing for anything else.
  static std::optional<Color> Parse(std::string_view text);

  constexpr Kind kind() const { return static_cast<Kind>(bits_ >> 24); }
  // The palette index or the 0xRRGGBB value.
  constexpr std::uint32_t value() const { return bits_ & 0xFFFFFFu; }
  constexpr bool IsDefault() const { return bits_ == 0; }

  friend constexpr bool operator==(const Color&, const Color&) = default;

 private:
  constexpr Color(Kind kind, std::uint32_t value)
      : bits_((static_cast<std::uint32_t>(kind) << 24) | (value & 0xFFFFFFu)) {}
  // Kind in the top byte, value below: one word, so cells compare as plain memory.
  std::uint32_t bits_ = 0;
};

// Text attributes, combinable with |.
enum class Attr : std::uint16_t {
  None = 0,
  Bold = 1 << 0,
  Dim = 1 << 1,
  Italic = 1 << 2,
  Underline = 1 << 3,
  Blink = 1 << 4,
  Reverse = 1 << 5,
  Strike = 1 << 6,
};
constexpr Attr operator|(Attr a, Attr b) {
  return static_cast<Attr>(static_cast<std::uint16_t>(a) | static_cast<std::uint16_t>(b));
}
constexpr Attr operator&(Attr a, Attr b) {
  return static_cast<Attr>(static_cast<std::uint16_t>(a) & static_cast<std::uint16_t>(b));
}
constexpr Attr operator~(Attr a) {
  return static_cast<Attr>(~static_cast<std::uint16_t>(a));
}
constexpr bool Has(Attr set, Attr a) {
  return (set & a) != Attr::None;
}

// Foreground, background and attributes of a cell.
struct Style {
  Color fg;
  Color bg;
  Attr attrs = Attr::None;
  std::uint16_t reserved = 0;  // keeps the struct free of padding bytes

  constexpr Style Foreground(Color c) const { return {c, bg, attrs, 0}; }
  constexpr Style Background(Color c) const { return {fg, c, attrs, 0}; }
  constexpr Style Attributes(Attr a) const { return {fg, bg, a, 0}; }

  friend constexpr bool operator==(const Style&, const Style&) = default;
};

}  // namespace tui
