#include "tui/text_area_keys.hpp"

namespace tui {
namespace {

// Which modifiers a binding asks for. Shift is never looked at.
enum class Held : std::uint8_t {
  Any,        // whatever is held
  Plain,      // neither Ctrl nor Alt
  Ctrl,       // Ctrl, with or without Alt
  Alt,        // Alt without Ctrl
  CtrlOrAlt,  // either or both
};

struct Binding {
  Key key;
  char32_t rune;  // for Key::Rune; 0 is any character
  Held held;
  EditCommand command;
};

// The first binding that fits a key wins, so a narrower one goes before a wider one. Typing
// comes first: a paste is a key per character, and the search runs for each.
constexpr Binding kBindings[] = {
    {Key::Rune, 0, Held::Plain, EditCommand::InsertRune},
    {Key::Rune, 'a', Held::Ctrl, EditCommand::LineStart},
    {Key::Rune, 'e', Held::Ctrl, EditCommand::LineEnd},
    {Key::Rune, 'b', Held::Ctrl, EditCommand::CharLeft},
    {Key::Rune, 'f', Held::Ctrl, EditCommand::CharRight},
    {Key::Rune, 'd', Held::Ctrl, EditCommand::DeleteForward},
    {Key::Rune, 'j', Held::Ctrl, EditCommand::InsertLineFeed},
    {Key::Rune, 'u', Held::Ctrl, EditCommand::KillLineBack},
    {Key::Rune, 'k', Held::Ctrl, EditCommand::KillLineForward},
    {Key::Rune, 'w', Held::Ctrl, EditCommand::KillBlankBack},
    {Key::Rune, 'y', Held::Ctrl, EditCommand::Yank},
    {Key::Rune, 'b', Held::Alt, EditCommand::WordLeft},
    {Key::Rune, 'f', Held::Alt, EditCommand::WordRight},
    {Key::Rune, 'd', Held::Alt, EditCommand::KillWordForward},
    {Key::Enter, 0, Held::Any, EditCommand::InsertLineFeed},
    {Key::Tab, 0, Held::Any, EditCommand::InsertTab},
    {Key::Backspace, 0, Held::CtrlOrAlt, EditCommand::KillWordBack},
    {Key::Backspace, 0, Held::Any, EditCommand::DeleteBack},
    {Key::Delete, 0, Held::Any, EditCommand::DeleteForward},
    {Key::Left, 0, Held::CtrlOrAlt, EditCommand::WordLeft},
    {Key::Left, 0, Held::Any, EditCommand::CharLeft},
    {Key::Right, 0, Held::CtrlOrAlt, EditCommand::WordRight},
    {Key::Right, 0, Held::Any, EditCommand::CharRight},
    {Key::Up, 0, Held::Any, EditCommand::RowUp},
    {Key::Down, 0, Held::Any, EditCommand::RowDown},
    {Key::PgUp, 0, Held::Any, EditCommand::PageUp},
    {Key::PgDn, 0, Held::Any, EditCommand::PageDown},
    {Key::Home, 0, Held::Ctrl, EditCommand::TextStart},
    {Key::Home, 0, Held::Any, EditCommand::LineStart},
    {Key::End, 0, Held::Ctrl, EditCommand::TextEnd},
    {Key::End, 0, Held::Any, EditCommand::LineEnd},
};

bool fits(Held held, Mod mods) {
  const bool ctrl = Has(mods, Mod::Ctrl);
  const bool alt = Has(mods, Mod::Alt);
  switch (held) {
    case Held::Any:
      return true;
    case Held::Plain:
      return !ctrl && !alt;
    case Held::Ctrl:
      return ctrl;
    case Held::Alt:
      return alt && !ctrl;
    case Held::CtrlOrAlt:
      return ctrl || alt;
  }
  return false;
}

}  // namespace

std::optional<EditCommand> EditCommandFor(const KeyEvent& key) {
  for (const Binding& b : kBindings) {
    if (b.key != key.key) continue;
    if (b.key == Key::Rune && b.rune != 0 && b.rune != key.rune) continue;
    if (fits(b.held, key.mods)) return b.command;
  }
  return std::nullopt;
}

}  // namespace tui
