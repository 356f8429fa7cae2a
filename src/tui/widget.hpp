#pragma once

#include "tui/frame.hpp"
#include "tui/geometry.hpp"
#include "tui/key.hpp"

namespace tui {

// Something drawn in a rectangle of the screen that may take keys. Widgets are used on the
// loop's thread only, unless a widget says otherwise.
class Widget {
 public:
  virtual ~Widget() = default;

  void SetRect(const Rect& r) { rect_ = r; }
  const Rect& GetRect() const { return rect_; }

  // Draws the widget into its rectangle of `frame`.
  virtual void Draw(Frame& frame) = 0;
  // Handles a key sent to this widget; true when it used it.
  virtual bool HandleKey(const KeyEvent&) { return false; }
  // The widget that gets the keys when this one is given the focus; containers pass it on.
  virtual Widget* FocusTarget() { return this; }

  bool HasFocus() const { return focused_; }
  void SetFocused(bool f) { focused_ = f; }

 private:
  Rect rect_;
  bool focused_ = false;
};

}  // namespace tui
