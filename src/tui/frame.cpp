/*
 * Keeps the screen's cells and writes text into them so that wide clusters stay paired with their
 * continuation cells. Print splits text into graphemes and gives each to Put, which clips it,
 * stores it and returns the columns used. A cluster with control characters or without width is
 * first split into pieces, which go through Put again.
 */
#include "tui/frame.hpp"

#include <algorithm>

#include "tui/control_picture.hpp"
#include "tui/width.hpp"

namespace tui {

// Splits clusters the same way as Put, so that measured and drawn widths agree when nothing is
// clipped.
int ShownWidth(std::string_view cluster, int width) {
  if (width != 0 && !NeedsPicture(cluster)) return width;
  int n = 0;
  ForEachShownPiece(cluster, width, [&](std::string_view, int cells) { n += cells; });
  return n;
}

// A negative width or height counts as 0 for the number of cells.
Frame::Frame(Size size, Style fill)
    : size_(size),
      cells_(static_cast<std::size_t>(size.width < 0 ? 0 : size.width) *
                 static_cast<std::size_t>(size.height < 0 ? 0 : size.height),
             Cell(" ", 1, fill)) {}

void Frame::Resize(Size size) {
  size_ = size;
  cells_.assign(static_cast<std::size_t>(size.width < 0 ? 0 : size.width) *
                    static_cast<std::size_t>(size.height < 0 ? 0 : size.height),
                Cell());
  cursor.reset();
  scrolls.clear();
}

Frame Frame::Snapshot() const {
  Frame copy = *this;
  // The cloned table keeps the same ids, so the copied cells name the same texts without being
  // rewritten.
  copy.clusters_ = std::make_shared<ClusterTable>(*clusters_);
  return copy;
}

bool Frame::hasLong(int y) const {
  const Cell* row = &At(0, y);
  return std::any_of(row, row + size_.width, [](const Cell& c) { return c.IsLong(); });
}

void Frame::Clear(Style style) {
  std::fill(cells_.begin(), cells_.end(), Cell(" ", 1, style));
  cursor.reset();
  scrolls.clear();
}

int Frame::Put(int x, int y, std::string_view cluster, int width, Style style, const Rect& clip) {
  if (width == 0 || NeedsPicture(cluster)) {
    int used = 0;
    ForEachShownPiece(cluster, width, [&](std::string_view piece, int cells) {
      // Each piece has a width and needs no picture, so this goes only one level deep. A clipped
      // piece adds 0 and does not move the column.
      used += Put(x + used, y, piece, cells, style, clip);
    });
    return used;
  }
  const Rect r{clip.x < 0 ? 0 : clip.x, clip.y < 0 ? 0 : clip.y, 0, 0};
  const int right = std::min(clip.x + clip.width, size_.width);
  const int bottom = std::min(clip.y + clip.height, size_.height);
  if (y < r.y || y >= bottom || x < r.x || x >= right) return 0;
  // Writing over half of a wide cluster leaves its other half as a blank.
  Cell& target = At(x, y);
  if (target.IsContinuation() && x > 0) At(x - 1, y).Set(" ", 1, At(x - 1, y).GetStyle());
  if (width == 2) {
    if (x + 1 >= right) {
      target.Set(" ", 1, style);
      return 1;
    }
    Cell& next = At(x + 1, y);
    // The right cell may itself begin a wide cluster, whose other half must not stay behind: a
    // wide cluster put at 4 over one at 5 and 6 blanks cell 6.
    if (next.Width() == 2 && x + 2 < size_.width) At(x + 2, y).Set(" ", 1, next.GetStyle());
    target.Set(cluster, 2, style, clusters_.get());
    next = Cell::Continuation(style);
    return 2;
  }
  // Has to come before Set, which overwrites the old width and style read here.
  if (target.Width() == 2 && x + 1 < size_.width) At(x + 1, y).Set(" ", 1, target.GetStyle());
  target.Set(cluster, 1, style, clusters_.get());
  return 1;
}

// Once the column reaches the right edge, Put returns 0 for each cluster that follows, so the rest
// of the text is dropped and the count stays put.
int Frame::Print(int x, int y, std::string_view text, Style style, const Rect& clip) {
  int col = x;
  ForEachGrapheme(text,
                  [&](const Grapheme& g) { col += Put(col, y, g.text, g.width, style, clip); });
  return col - x;
}

void Frame::Fill(const Rect& r, Style style) {
  const Cell blank(" ", 1, style);
  const int x0 = std::max(r.x, 0);
  const int x1 = std::min(r.x + r.width, size_.width);
  // std::fill needs a start that is not after its end, so an empty or outside rectangle stops
  // here.
  if (x0 >= x1) return;
  for (int y = std::max(r.y, 0); y < std::min(r.y + r.height, size_.height); ++y) {
    Cell* row = &At(0, y);
    std::fill(row + x0, row + x1, blank);
  }
}

std::string Frame::RowText(int y) const {
  std::string out;
  for (int x = 0; x < size_.width; ++x) {
    const Cell& c = At(x, y);
    if (!c.IsContinuation()) out += TextOf(c);
  }
  return out;
}

}  // namespace tui
