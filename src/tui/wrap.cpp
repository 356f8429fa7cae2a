#include "tui/wrap.hpp"

#include "tui/frame.hpp"
#include "tui/markup.hpp"
#include "tui/width.hpp"

namespace tui {
namespace {

// Cells for one cluster, made safe the way Frame::Put does it.
void cellsFor(std::string_view cluster, int width, const Style& style, Row& out) {
  thread_local Frame scratch(Size{8, 1});
  const int used = scratch.Put(0, 0, cluster, width, style, scratch.Bounds());
  for (int x = 0; x < used; ++x) out.push_back(scratch.At(x, 0));
}

bool isBlank(const Cell& c) {
  return c.Text() == " ";
}

}  // namespace

void WrapLine(std::string_view line, const Style& start, const Style& base, const WrapOptions& opt,
              std::vector<Row>& rows) {
  thread_local std::vector<MarkupRun> runs;
  runs.clear();
  if (opt.markup) {
    Style s = start;
    ParseMarkup(line, s, base, runs);
  } else {
    runs.push_back({line, start});
  }
  const int width = opt.width < 1 ? 1 : opt.width;
  rows.emplace_back();
  Row* row = &rows.back();
  int col = 0;
  std::size_t breakAt = 0;  // cells before a possible break in the current row (0: none)
  Row cells;
  auto place = [&](const Cell* first, std::size_t n) {
    int w = 0;
    for (std::size_t i = 0; i < n; ++i) w += first[i].Width();
    if (col > 0 && col + w > width && opt.wrap) {
      if (n == 1 && isBlank(first[0]) && opt.words) {
        // A blank at the edge: the break itself.
        rows.emplace_back();
        row = &rows.back();
        col = 0;
        breakAt = 0;
        return;
      }
      Row carry;
      if (opt.words && breakAt > 0 && breakAt < row->size()) {
        carry.assign(row->begin() + static_cast<std::ptrdiff_t>(breakAt), row->end());
        row->resize(breakAt);
      }
      rows.emplace_back(std::move(carry));
      row = &rows.back();
      col = 0;
      for (const Cell& c : *row) col += c.IsContinuation() ? 1 : c.Width();
      breakAt = 0;
    }
    if (!opt.wrap && col + w > width) return;
    for (std::size_t i = 0; i < n; ++i) row->push_back(first[i]);
    col += w;
    if (n == 1 && isBlank(first[0])) breakAt = row->size();
  };
  for (const MarkupRun& run : runs) {
    ForEachGrapheme(run.text, [&](const Grapheme& g) {
      if (g.text == "\t") {
        const int n = opt.tabWidth - col % opt.tabWidth;
        const Cell blank(" ", 1, run.style);
        for (int i = 0; i < n; ++i) place(&blank, 1);
        return;
      }
      if (g.text.size() == 1 && static_cast<unsigned char>(g.text[0]) >= 0x20 &&
          static_cast<unsigned char>(g.text[0]) < 0x7F) {
        const Cell c(g.text, 1, run.style);
        place(&c, 1);
        return;
      }
      cells.clear();
      cellsFor(g.text, g.width, run.style, cells);
      // Wide clusters travel with their continuation cell; pictures may be several cells.
      std::size_t i = 0;
      while (i < cells.size()) {
        const std::size_t n = cells[i].Width() == 2 && i + 1 < cells.size() ? 2 : 1;
        place(&cells[i], n);
        i += n;
      }
    });
  }
}

}  // namespace tui
