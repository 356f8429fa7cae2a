// The chat window's Ctrl+R: searching the messages sent, shown in the input box, with the query
// on its top border.
#include <string>
#include <utility>

#include "common/utf8.hpp"
#include "ui/markup.hpp"
#include "ui/ui.hpp"

namespace ui {

bool UI::startSearch() {
  search_.Start(history_, input_->GetText(), input_->CursorByte());
  showSearch();
  return true;
}

// Keys while searching: true when the search took the key. Any other key ends the search with
// the match in the box, then does what it does; Enter only ends it, sending nothing.
bool UI::searchKey(const tui::KeyEvent& key) {
  const bool ctrl = Has(key.mods, tui::Mod::Ctrl);
  const bool alt = Has(key.mods, tui::Mod::Alt);
  if (key.IsCtrl('g') || key.key == tui::Key::Escape) {
    search_.Cancel();
    input_->SetTitle("");
    showSearch();  // the draft as it was
    return true;
  }
  if (key.IsCtrl('r')) {
    search_.Older();
  } else if (key.key == tui::Key::Backspace && !ctrl && !alt) {
    search_.Backspace();
  } else if (key.key == tui::Key::Rune && !ctrl && !alt) {
    std::string text;
    common::AppendUtf8(text, key.rune);
    search_.Type(text);
  } else {
    if (const auto entry = search_.Accept()) history_.Recall(*entry, search_.Draft());
    input_->SetTitle("");
    return key.key == tui::Key::Enter;
  }
  showSearch();
  return true;
}

void UI::showSearch() {
  if (search_.Active()) {
    std::string title = " ";
    title += escapeTags(search_.Label());
    title += ' ';
    input_->SetTitle(std::move(title));
  }
  const std::string_view text = search_.Text();
  const std::size_t cursor = search_.Cursor();
  // Unchanged, the box keeps still: a change would also bring the pane back to the newest line.
  if (input_->GetText() != text || input_->CursorByte() != cursor) input_->SetText(text, cursor);
}

}  // namespace ui
