#pragma once

#include <cstdint>

namespace tui {

// Keys other than text. Text (including Ctrl+letter and Alt+letter) is Key::Rune.
enum class Key : std::uint8_t {
  Rune,  // a character; see KeyEvent::rune
  Enter,
  Tab,
  Backtab,  // Shift+Tab
  Backspace,
  Escape,
  Up,
  Down,
  Left,
  Right,
  Home,
  End,
  PgUp,
  PgDn,
  Insert,
  Delete,
  F1,
  F2,
  F3,
  F4,
  F5,
  F6,
  F7,
  F8,
  F9,
  F10,
  F11,
  F12,
};

enum class Mod : std::uint8_t { None = 0, Shift = 1, Alt = 2, Ctrl = 4 };
constexpr Mod operator|(Mod a, Mod b) {
  return static_cast<Mod>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}
constexpr bool Has(Mod set, Mod m) {
  return (static_cast<std::uint8_t>(set) & static_cast<std::uint8_t>(m)) != 0;
}

// A key press. Ctrl+letter arrives as Key::Rune with the lower-case letter and Mod::Ctrl
// (except Ctrl+I, Ctrl+M and Ctrl+H, which terminals send as Tab, Enter and Backspace);
// Alt+x as Key::Rune 'x' with Mod::Alt.
struct KeyEvent {
  Key key = Key::Rune;
  char32_t rune = 0;
  Mod mods = Mod::None;

  static constexpr KeyEvent Of(Key k, Mod m = Mod::None) { return {k, 0, m}; }
  static constexpr KeyEvent Char(char32_t r, Mod m = Mod::None) { return {Key::Rune, r, m}; }
  static constexpr KeyEvent Ctrl(char letter) {
    return {Key::Rune, static_cast<char32_t>(letter), Mod::Ctrl};
  }
  constexpr bool IsCtrl(char letter) const {
    return key == Key::Rune && rune == static_cast<char32_t>(letter) && Has(mods, Mod::Ctrl);
  }
  friend constexpr bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

}  // namespace tui
