#pragma once

#include <string>
#include <string_view>

#include "tui/style.hpp"
#include "tui/theme.hpp"
#include "tui/widget.hpp"

namespace tui {

// A widget with an optional border (single line, double line while focused) and a title
// centred on the top border, rendered as markup and cut with "…" when it does not fit.
// Colours come from the theme it is created with.
class Box : public Widget {
 public:
  explicit Box(const Theme& theme = {});

  void SetBorder(bool on) { border_ = on; }
  bool Border() const { return border_; }
  // Title markup, shown in the theme's title colour unless its tags say otherwise.
  void SetTitle(std::string markup) { title_ = std::move(markup); }
  const std::string& Title() const { return title_; }
  void SetBorderStyle(Style s) { borderStyle_ = s; }
  void SetBackground(Color c) { background_ = c; }

  // The rectangle inside the border.
  Rect InnerRect() const { return border_ ? GetRect().Inset(1) : GetRect(); }

 protected:
  // Draws border and title and, unless the widget paints every inner cell itself, fills the
  // background; call first from Draw.
  void DrawBox(Frame& frame, bool fillInner = true) const;
  // Writes plain `text` on the bottom border in the border's colours, right-aligned one cell
  // before the corner, cut with "…" when it does not fit. After DrawBox.
  void DrawBottomLabel(Frame& frame, std::string_view text) const;
  Color background_;
  Color text_;

 private:
  bool border_ = false;
  std::string title_;
  Style borderStyle_;
  Color titleColor_;
};

}  // namespace tui
