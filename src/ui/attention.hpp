#pragma once

// What brings the user back to the window: the terminal's title counts the lines not yet seen,
// lines that arrive while the terminal is in the background count as not seen even where the
// view shows them, and Alt+P / Alt+N jump between the lines that mention the user.

#include <cstddef>
#include <string>
#include <string_view>

#include "tui/app.hpp"
#include "tui/key.hpp"
#include "tui/text_view.hpp"

namespace ui {

// "murmurino · ROOM", and while lines are unread " · 12 new", then " · 1 mention" (or
// "mentions") when some of them mention the user. The room is raw: the screen shows control
// characters in a title as pictures.
std::string WindowTitle(std::string_view room, std::size_t lines, std::size_t mentions);

// Keeps the terminal's title to WindowTitle of `messages`' unread count, and counts the lines
// written while the terminal has lost the focus as unread. `app` and `messages` must outlive the
// loop.
void AttendTo(tui::App& app, tui::TextView& messages, std::string_view room);

// Alt+P and Alt+N: the view's top goes to the line before (after) it that mentions the user.
// True when `key` is one of them (it is then used up, whether the view moved or not).
bool JumpToMention(tui::TextView& messages, const tui::KeyEvent& key);

}  // namespace ui
