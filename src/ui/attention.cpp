/*
 * Feeds a message view's unread counts into the terminal title, passes focus changes to that view,
 * and turns two Alt chords into jumps.
 */
#include "ui/attention.hpp"

#include <fmt/format.h>

namespace ui {

std::string WindowTitle(std::string_view room, std::size_t lines, std::size_t mentions) {
  std::string title = fmt::format("murmurino \u00b7 {}", room);
  if (lines == 0) return title;
  title += fmt::format(" \u00b7 {} new", lines);
  if (mentions > 0)
    title += fmt::format(" \u00b7 {} mention{}", mentions, mentions == 1 ? "" : "s");
  return title;
}

void AttendTo(tui::App& app, tui::TextView& messages, std::string_view room) {
  tui::TextView* view = &messages;
  // The callback outlives this call, so it owns a copy of the room but only points to the view.
  app.SetTitleFunc([view, room = std::string(room)] {
    const tui::TextView::Unread unread = view->Unseen();
    return WindowTitle(room, unread.writes, unread.notable);
  });
  app.SetTerminalFocusFunc([view](bool focused) { view->SetAway(!focused); });
}

bool JumpToMention(tui::TextView& messages, const tui::KeyEvent& key) {
  // Exact match: Alt together with another modifier is not taken.
  if (key.key != tui::Key::Rune || key.mods != tui::Mod::Alt) return false;
  if (key.rune != 'p' && key.rune != 'n') return false;
  messages.JumpToNotable(key.rune == 'n');
  return true;
}

}  // namespace ui
