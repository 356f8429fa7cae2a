#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tui/box.hpp"

namespace tui {

// A multi-line text field wrapping at grapheme clusters, edited with readline's keys. A
// character is a grapheme cluster; a line runs between line feeds; a word is a run of letters,
// digits and marks. Keys: text; Enter and Ctrl+J (line feed); Left/Right and Ctrl+B/F
// (character); Alt/Ctrl+Left/Right and Alt+B/F (word); Up/Down and PgUp/PgDn (wrapped rows);
// Home/End and Ctrl+A/E (line start/end); Ctrl+Home/End (text start/end); Backspace,
// Delete and Ctrl+D (character). Kills, which Ctrl+Y yanks back: Ctrl+W (back to a blank),
// Alt+Backspace (word before), Alt+D (word after), Ctrl+U/K (to line start/end; at the end of
// a line Ctrl+K takes its line feed). Kills in a row add up, as readline's do.
class TextArea : public Box {
 public:
  explicit TextArea(const Theme& theme = {});
  ~TextArea() override;

  // Shown while the text is empty, in its own style.
  void SetPlaceholder(std::string text);
  void SetPlaceholderStyle(Style style);
  void SetTextStyle(Style style);

  const std::string& GetText() const;
  // Replaces the whole text, cursor at the start; runs the change callback.
  void SetText(std::string_view text);
  // Replaces the whole text with the cursor at byte `cursor` (moved back to the start of the
  // cluster it falls in, and to the end at most); runs the change callback.
  void SetText(std::string_view text, std::size_t cursor);
  // Called after every change of the text, including SetText.
  void SetChangedFunc(std::function<void()> fn);
  // Sees every key before the editing does; returns true when it consumed the key.
  void SetInputCapture(std::function<bool(const KeyEvent&)> fn);

  // The first shown (wrapped) row and column. The view still follows the cursor when it moves.
  void SetOffset(int row, int col);
  std::pair<int, int> GetOffset() const;
  // Cursor as a byte offset into the text.
  std::size_t CursorByte() const;
  // The wrapped row of the cursor (0 is the first) and the number of rows, at the box's
  // inner width.
  std::size_t CursorRow();
  std::size_t RowCount();
  // Display width of the whole text in cells, summed over its grapheme clusters (as Width
  // measures it). Kept as the text changes: cheap after every key.
  std::int64_t TextWidth();
  // Calls fn with the display width of each line (the text between line feeds), in order;
  // once with TextWidth() for a text without line feeds.
  void ForEachLineWidth(const std::function<void(std::int64_t)>& fn);
  // The rows the text takes when each line takes its display width divided by the inner
  // width, plus one; counting stops once past `most`, so that it costs no more for a long text.
  std::int64_t LineRows(std::int64_t most);

  bool HandleKey(const KeyEvent& key) override;
  void Draw(Frame& frame) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tui
