#include "tui/theme.hpp"

namespace tui {

Theme& DefaultTheme() {
  static Theme theme;
  return theme;
}

}  // namespace tui
