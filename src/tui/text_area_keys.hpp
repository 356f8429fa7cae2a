#pragma once

#include <cstdint>
#include <optional>

#include "tui/key.hpp"

namespace tui {

// What a key does in a text area. The keys are bound in one table (EditCommandFor), so that a
// key is added or looked up in one place.
enum class EditCommand : std::uint8_t {
  InsertRune,  // the key's character
  InsertLineFeed,
  InsertTab,
  CharLeft,
  CharRight,
  WordLeft,
  WordRight,
  LineStart,
  LineEnd,
  TextStart,
  TextEnd,
  RowUp,
  RowDown,
  PageUp,
  PageDown,
  DeleteBack,
  DeleteForward,
  KillLineBack,     // to the line's start
  KillLineForward,  // to the line's end, or its line feed there
  KillBlankBack,    // back to a blank
  KillWordBack,
  KillWordForward,
  Yank,
};
inline constexpr std::size_t kEditCommands = static_cast<std::size_t>(EditCommand::Yank) + 1;

// The command `key` stands for, or nothing when the text area does not use the key.
std::optional<EditCommand> EditCommandFor(const KeyEvent& key);

}  // namespace tui
