#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tui {

// The rows of a text area's text, wrapped at grapheme clusters to a width, and the display
// width of the whole text, kept up to date edit by edit: an edit lays out again only the rows
// it touches (typing at the end: the last cluster), so typing and pasting cost the same per key
// whatever the length of the text.
//
// Rows follow the text: a line feed ends a row (and belongs to none), a cluster that does not
// fit starts the next one, and a last row that is full is followed by an empty one for the
// cursor. Clusters are found greedily from the start of the text, as Width finds them.
class TextAreaLayout {
 public:
  struct Row {
    std::size_t start;
    std::size_t end;     // excludes the line feed of a hard break
    std::int64_t width;  // display width of the row's clusters (control characters count 0)
  };

  // Lays out all of `text` at `width` cells (at least 1).
  void Reset(std::string_view text, int width);
  // Forgets the rows: the next user lays out again.
  void Invalidate() { valid_ = false; }
  bool Valid() const { return valid_; }
  int WrapWidth() const { return width_; }

  // `text` is the text after an edit that replaced `removed` bytes at byte `at` with
  // `inserted` bytes; `at` and the edit's end were cluster boundaries before it.
  void Edit(std::string_view text, std::size_t at, std::size_t removed, std::size_t inserted);

  const std::vector<Row>& Rows() const { return rows_; }
  // The row showing a cursor at byte `at`; a soft break belongs to the row after it.
  std::size_t RowOf(std::size_t at) const;
  // Display width of the whole text in cells, summed over its clusters.
  std::int64_t TextWidth() const { return total_; }

 private:
  // Where laying out stands: the row being filled and the byte at which to go on.
  struct Cursor {
    std::size_t row = 0;  // index of the row being filled
    std::size_t start = 0;
    int col = 0;
    std::int64_t width = 0;
    std::size_t pos = 0;
  };
  // Lays out from `from` into rows_[from.row...), replacing the old rows there until the new
  // rows meet the old ones again at a row start at or after `settled` (moved by `delta`), or
  // to the end of the text.
  void layFrom(std::string_view text, Cursor from, std::size_t settled, std::ptrdiff_t delta);

  std::vector<Row> rows_;
  std::int64_t total_ = 0;
  int width_ = 1;
  bool valid_ = false;
  // The state just before the last cluster of the text: text added at the end is laid out
  // from here, since it may join that cluster.
  Cursor tail_;
  bool tailValid_ = false;
};

}  // namespace tui
