#pragma once

#include "tui/style.hpp"

namespace tui {

// Global default colours. Widgets copy the ones they use when they are created, so set these
// before building the widget tree; changing them later does not touch existing widgets.
// Not synchronised: set them on one thread before any widget exists.
struct Theme {
  Color background;                         // widget background
  Color text;                               // ordinary text
  Color border;                             // box borders
  Color title;                              // box titles
  Color secondaryText = Color::Palette(8);  // placeholders and other quiet text
};

// The theme new widgets read.
Theme& DefaultTheme();

}  // namespace tui
