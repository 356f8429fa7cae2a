/*
 * Checks the mapping from a key event to an edit command on its own: a table pairs events with
 * expected results, and each pair goes through EditCommandFor with no text area or terminal
 * involved.
 */
#include "tui/text_area_keys.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace tui {
namespace {

// How the modifiers pick a command: Ctrl before Alt on letters, either for words on the
// arrows and Backspace, and Shift never looked at.
TEST(TextAreaKeys, ModifiersPickTheCommand) {
  using C = EditCommand;
  struct Case {
    KeyEvent key;
    // Empty when the key maps to no edit command, as for Alt+x, Ctrl+z or Escape.
    std::optional<EditCommand> command;
  };
  // Both modifiers held at once: only such rows can show which one wins.
  const Mod ctrlAlt = Mod::Ctrl | Mod::Alt;
  // Home needs Ctrl to reach the start of the text: Alt+Home stays LineStart, while Ctrl+Alt+Home
  // gives TextStart. On PgDn, Ctrl changes nothing.
  const Case cases[] = {
      {KeyEvent::Char('b'), C::InsertRune},
      {KeyEvent::Char('B', Mod::Shift), C::InsertRune},
      {KeyEvent::Char(0x65E5), C::InsertRune},
      {KeyEvent::Ctrl('b'), C::CharLeft},
      {KeyEvent::Char('b', Mod::Alt), C::WordLeft},
      {KeyEvent::Char('b', ctrlAlt), C::CharLeft},
      {KeyEvent::Char('d', ctrlAlt), C::DeleteForward},
      {KeyEvent::Char('x', Mod::Alt), std::nullopt},
      {KeyEvent::Ctrl('z'), std::nullopt},
      {KeyEvent::Char('z', ctrlAlt), std::nullopt},
      {KeyEvent::Ctrl('j'), C::InsertLineFeed},
      {KeyEvent::Of(Key::Enter, Mod::Alt), C::InsertLineFeed},
      {KeyEvent::Of(Key::Tab, Mod::Shift), C::InsertTab},
      {KeyEvent::Of(Key::Backspace), C::DeleteBack},
      {KeyEvent::Of(Key::Backspace, Mod::Shift), C::DeleteBack},
      {KeyEvent::Of(Key::Backspace, Mod::Alt), C::KillWordBack},
      {KeyEvent::Of(Key::Backspace, Mod::Ctrl), C::KillWordBack},
      {KeyEvent::Of(Key::Left, ctrlAlt), C::WordLeft},
      {KeyEvent::Of(Key::Right, Mod::Shift), C::CharRight},
      {KeyEvent::Of(Key::Home, Mod::Alt), C::LineStart},
      {KeyEvent::Of(Key::Home, ctrlAlt), C::TextStart},
      {KeyEvent::Of(Key::End, Mod::Ctrl), C::TextEnd},
      {KeyEvent::Of(Key::PgDn, Mod::Ctrl), C::PageDown},
      {KeyEvent::Of(Key::Escape), std::nullopt},
      {KeyEvent::Of(Key::F5), std::nullopt},
      {KeyEvent::Of(Key::Backtab), std::nullopt},
  };
  for (const Case& c : cases) {
    // Rows have no names, so a failure prints the event as numbers; rune 0x65E5 appears as 26085.
    // EXPECT lets the remaining rows run.
    EXPECT_EQ(EditCommandFor(c.key), c.command)
        << "key " << static_cast<int>(c.key.key) << " rune " << static_cast<int>(c.key.rune)
        << " mods " << static_cast<int>(c.key.mods);
  }
}

}  // namespace
}  // namespace tui
