#pragma once

#include "tui/style.hpp"

namespace tui {

// The colours widgets start with. Each widget copies the ones it uses when it is created;
// changing a theme later does not touch existing widgets.
struct Theme {
  Color background;                         // widget background
  Color text;                               // ordinary text
  Color border;                             // box borders
  Color title;                              // box titles
  Color secondaryText = Color::Palette(8);  // placeholders and other quiet text
};

}  // namespace tui
