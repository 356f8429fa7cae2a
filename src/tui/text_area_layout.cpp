#include "tui/text_area_layout.hpp"

#include <algorithm>
#include <optional>

#include "tui/frame.hpp"
#include "tui/width.hpp"

namespace tui {

void TextAreaLayout::Reset(std::string_view text, int width) {
  // Dropped rather than cleared, so that the rows of a huge text do not stay allocated.
  rows_ = std::vector<Row>();
  total_ = 0;
  width_ = std::max(width, 1);
  valid_ = true;
  layFrom(text, Cursor{}, text.size(), 0);
}

void TextAreaLayout::Edit(std::string_view text, std::size_t at, std::size_t removed,
                          std::size_t inserted) {
  if (!valid_) return;
  const auto delta = static_cast<std::ptrdiff_t>(inserted) - static_cast<std::ptrdiff_t>(removed);
  const std::size_t oldSize = text.size() - inserted + removed;
  if (removed == 0 && at == oldSize && tailValid_) {
    layFrom(text, tail_, text.size(), delta);
    return;
  }
  // From the start of the row before the edit's: a cluster that the edit narrows or widens at
  // the start of a row may move it into the row above, or out of it.
  const auto after = std::lower_bound(rows_.begin(), rows_.end(), at,
                                      [](const Row& r, std::size_t b) { return r.start < b; });
  std::size_t row =
      after == rows_.begin() ? 0 : static_cast<std::size_t>(after - rows_.begin()) - 1;
  if (row > 0) --row;
  Cursor from;
  from.row = row;
  from.start = from.pos = rows_[row].start;
  layFrom(text, from, at + inserted, delta);
}

std::size_t TextAreaLayout::RowOf(std::size_t at) const {
  const auto after = std::upper_bound(rows_.begin(), rows_.end(), at,
                                      [](std::size_t b, const Row& r) { return b < r.start; });
  return after == rows_.begin() ? 0 : static_cast<std::size_t>(after - rows_.begin()) - 1;
}

void TextAreaLayout::layFrom(std::string_view text, Cursor from, std::size_t settled,
                             std::ptrdiff_t delta) {
  const std::size_t first = from.row;
  std::vector<Row> fresh;
  std::size_t start = from.start;
  int col = from.col;
  std::int64_t width = from.width;
  std::size_t i = from.pos;
  Cursor last = from;

  // Puts `fresh` in place of the old rows [first, end) and keeps the total and the tail.
  auto replace = [&](std::size_t end) {
    for (std::size_t r = first; r < end; ++r) total_ -= rows_[r].width;
    for (const Row& r : fresh) total_ += r.width;
    const std::size_t common = std::min(fresh.size(), end - first);
    std::copy_n(fresh.begin(), common, rows_.begin() + static_cast<std::ptrdiff_t>(first));
    const auto at = rows_.begin() + static_cast<std::ptrdiff_t>(first + common);
    if (fresh.size() > common) {
      rows_.insert(at, fresh.begin() + static_cast<std::ptrdiff_t>(common), fresh.end());
    } else {
      rows_.erase(at, rows_.begin() + static_cast<std::ptrdiff_t>(end));
    }
  };

  // At a new row starting at byte p: the index of the old row that started at the same text,
  // when it lies past the edit, so that every row from there on is the old one moved.
  auto meets = [&](std::size_t p) -> std::optional<std::size_t> {
    if (p < settled || p >= text.size()) return std::nullopt;
    const auto old = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(p) - delta);
    const auto it =
        std::lower_bound(rows_.begin() + static_cast<std::ptrdiff_t>(first), rows_.end(), old,
                         [](const Row& r, std::size_t b) { return r.start < b; });
    if (it == rows_.end() || it->start != old) return std::nullopt;
    const auto k = static_cast<std::size_t>(it - rows_.begin());
    if (!tailValid_ || tail_.row < k) return std::nullopt;
    return k;
  };
  auto join = [&](std::size_t k) {
    const std::size_t tailRow = tail_.row - k;
    for (std::size_t r = k; r < rows_.size(); ++r) {
      rows_[r].start =
          static_cast<std::size_t>(static_cast<std::ptrdiff_t>(rows_[r].start) + delta);
      rows_[r].end = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(rows_[r].end) + delta);
    }
    replace(k);
    tail_.row = first + fresh.size() + tailRow;
    tail_.start = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(tail_.start) + delta);
    tail_.pos = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(tail_.pos) + delta);
  };

  while (i < text.size()) {
    if (text[i] == '\n') {
      fresh.push_back({start, i, width});
      start = ++i;
      col = 0;
      width = 0;
      last = {first + fresh.size(), start, 0, 0, i};
      if (const auto k = meets(i)) return join(*k);
      continue;
    }
    const Grapheme g = NextGrapheme(text.substr(i));
    const int w = ShownWidth(g.text, g.width);
    if (col > 0 && col + w > width_) {
      fresh.push_back({start, i, width});
      start = i;
      col = 0;
      width = 0;
      if (const auto k = meets(i)) return join(*k);
    }
    last = {first + fresh.size(), start, col, width, i};
    col += w;
    width += g.width;
    i += g.text.size();
  }
  fresh.push_back({start, text.size(), width});
  if (col >= width_) fresh.push_back({text.size(), text.size(), 0});
  replace(rows_.size());
  tail_ = last;
  tailValid_ = true;
}

}  // namespace tui
