#pragma once

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tui/cell.hpp"
#include "tui/cluster_table.hpp"
#include "tui/geometry.hpp"
#include "tui/style.hpp"

namespace tui {

// Cells that Frame::Put uses for a cluster of display width `width`: control characters take
// one cell per code point (their pictures), lone zero-width clusters one (see
// ForEachShownPiece).
int ShownWidth(std::string_view cluster, int width);

// A hint that rows [top, bottom) of the frame show what rows [top + lines, bottom + lines) of
// the previous frame showed (lines > 0: content moved up). The writer may use the terminal's
// scroll region for it; it is only a hint, the result is always checked cell by cell.
struct ScrollHint {
  int top = 0;
  int bottom = 0;
  int lines = 0;
};

// The whole screen as a value: what the terminal should show. Widgets draw into it; the
// writer compares two frames. Copies share the table of long clusters (see ClusterTable).
class Frame {
 public:
  Frame() = default;
  explicit Frame(Size size, Style fill = {});

  // Blank cells at the new size; the cluster table stays.
  void Resize(Size size);

  Size GetSize() const { return size_; }
  int Width() const { return size_.width; }
  int Height() const { return size_.height; }

  const Cell& At(int x, int y) const { return cells_[Index(x, y)]; }
  Cell& At(int x, int y) { return cells_[Index(x, y)]; }

  // A cell's text, also of a long cluster.
  std::string_view TextOf(const Cell& c) const { return c.Text(*clusters_); }
  std::string_view TextAt(int x, int y) const { return TextOf(At(x, y)); }

  // The table long clusters drawn into this frame go to.
  ClusterTable& Clusters() const { return *clusters_; }
  const std::shared_ptr<ClusterTable>& SharedClusters() const { return clusters_; }
  bool SharesClusters(const Frame& other) const { return clusters_ == other.clusters_; }
  // Drops the long clusters this frame does not use, once it is what the screen shows: the
  // next frame is compared with it, so their ids must keep meaning the same texts. Cells kept
  // aside since may name other clusters after it (see ClusterTable::Generation).
  void DropUnusedClusters() { clusters_->KeepOnly(cells_.data(), cells_.size()); }
  // A copy with a table of its own, which later drawing into this frame leaves alone.
  Frame Snapshot() const;

  // True when cell (x, y) shows the same as cell (otherX, otherY) of `other`: the same bytes,
  // and for a long cluster the same table.
  bool SameCell(int x, int y, const Frame& other, int otherX, int otherY) const {
    const Cell& c = At(x, y);
    return c == other.At(otherX, otherY) && (!c.IsLong() || SharesClusters(other));
  }
  // True when row y shows the same as row `otherY` of `other` (same width).
  bool SameRow(int y, const Frame& other, int otherY) const {
    if (std::memcmp(&At(0, y), &other.At(0, otherY),
                    static_cast<std::size_t>(size_.width) * sizeof(Cell)) != 0) {
      return false;
    }
    // Equal bytes name the same long clusters in one table; this frame's cells name none when
    // its table is empty.
    return SharesClusters(other) || clusters_->Size() == 0 || !hasLong(y);
  }

  // Fills every cell with a blank in `style` and forgets the cursor and the scroll hints.
  void Clear(Style style = {});

  // Puts one cluster at (x, y), clipped to `clip`; a wide cluster also takes x + 1, and one
  // that would be cut at the clip edge becomes a blank. Returns the cells used (0 when
  // clipped). Control characters in `text` are replaced by their visible form.
  int Put(int x, int y, std::string_view cluster, int width, Style style, const Rect& clip);

  // Puts plain text (no markup) starting at (x, y), clipped to `clip`; returns columns used.
  int Print(int x, int y, std::string_view text, Style style, const Rect& clip);

  // Fills a rectangle with blanks in `style`.
  void Fill(const Rect& r, Style style);

  // The text of row y (continuation cells left out), for tests.
  std::string RowText(int y) const;

  // The terminal cursor: shown at this cell, or hidden.
  std::optional<std::pair<int, int>> cursor;

  // Scrolls recorded by widgets while drawing this frame; see ScrollHint.
  std::vector<ScrollHint> scrolls;

  Rect Bounds() const { return {0, 0, size_.width, size_.height}; }

 private:
  std::size_t Index(int x, int y) const {
    return static_cast<std::size_t>(y) * static_cast<std::size_t>(size_.width) +
           static_cast<std::size_t>(x);
  }
  bool hasLong(int y) const;

  Size size_;
  std::vector<Cell> cells_;
  std::shared_ptr<ClusterTable> clusters_ = std::make_shared<ClusterTable>();
};

}  // namespace tui
