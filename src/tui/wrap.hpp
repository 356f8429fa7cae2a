#pragma once

#include <string_view>
#include <vector>

#include "tui/cell.hpp"
#include "tui/style.hpp"

namespace tui {

// One shown row of a wrapped line: its cells from the left edge (wide clusters are followed by
// their continuation cell).
using Row = std::vector<Cell>;

struct WrapOptions {
  int width = 80;
  bool wrap = true;   // without it, a line is one row, cut at the width
  bool words = true;  // break after blanks where possible, else at any cluster
  bool markup = true;
  int tabWidth = 4;
};

// Lays out one line (markup, no line feeds) into rows. `start` is the style in force at the
// line's start, `base` the style "-" resets to. Control characters become visible pictures.
void WrapLine(std::string_view line, const Style& start, const Style& base, const WrapOptions& opt,
              std::vector<Row>& rows);

}  // namespace tui
