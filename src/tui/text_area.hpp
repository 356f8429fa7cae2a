#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tui/box.hpp"

namespace tui {

// A multi-line text field wrapping at grapheme clusters. Keys: text, Enter (line feed),
// Backspace, Delete, arrows across wrapped rows, Home/End and Ctrl+A/E (row start/end),
// Ctrl+U/K (delete to row start/end), Ctrl+W and Alt+Backspace (delete word before),
// Alt/Ctrl+Left/Right and Alt+B/F (word moves), PgUp/PgDn.
class TextArea : public Box {
 public:
  TextArea();
  ~TextArea() override;

  // Shown while the text is empty, in its own style.
  void SetPlaceholder(std::string text);
  void SetPlaceholderStyle(Style style);
  void SetTextStyle(Style style);

  const std::string& GetText() const;
  // Replaces the whole text, cursor at the start; runs the change callback.
  void SetText(std::string_view text);
  // Called after every change of the text, including SetText.
  void SetChangedFunc(std::function<void()> fn);
  // Sees every key before the editing does; returns true when it consumed the key.
  void SetInputCapture(std::function<bool(const KeyEvent&)> fn);

  // The first shown (wrapped) row and column. The view still follows the cursor when it moves.
  void SetOffset(int row, int col);
  std::pair<int, int> GetOffset() const;
  // Cursor as a byte offset into the text.
  std::size_t CursorByte() const;
  // Display width of the whole text in cells, summed over its grapheme clusters (as Width
  // measures it). Kept as the text changes: cheap after every key.
  std::int64_t TextWidth();

  bool HandleKey(const KeyEvent& key) override;
  void Draw(Frame& frame) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tui
