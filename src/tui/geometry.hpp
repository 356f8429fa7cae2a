#pragma once

namespace tui {

// A size in terminal cells.
struct Size {
  int width = 0;
  int height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// A rectangle of cells; x and y are the top-left cell, counted from 0.
struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;

  bool Empty() const { return width <= 0 || height <= 0; }
  bool Contains(int col, int row) const {
    return col >= x && col < x + width && row >= y && row < y + height;
  }
  // This rectangle shrunk by `n` cells on every side (never negative in size).
  Rect Inset(int n) const {
    Rect r{x + n, y + n, width - 2 * n, height - 2 * n};
    if (r.width < 0) r.width = 0;
    if (r.height < 0) r.height = 0;
    return r;
  }
};

}  // namespace tui
