#include "tui/box.hpp"

#include <algorithm>
#include <vector>

#include "tui/frame.hpp"
#include "tui/markup.hpp"
#include "tui/width.hpp"

namespace tui {
namespace {

struct Piece {
  std::string_view text;
  int width;  // display width, as Frame::Put takes it
  Style style;
  int cells;  // what it takes as shown
};

// Cuts `pieces` to `avail` cells, ending them with "…" when cut; returns their width.
int fit(std::vector<Piece>& pieces, int total, int avail, Style base) {
  if (total <= avail) return total;
  int used = 0;
  std::size_t keep = 0;
  while (keep < pieces.size() && used + pieces[keep].cells <= avail - 1) {
    used += pieces[keep].cells;
    ++keep;
  }
  const Style last = keep < pieces.size() ? pieces[keep].style : base;
  pieces.resize(keep);
  pieces.push_back({"…", 1, last, 1});
  return used + 1;
}

}  // namespace

Box::Box(const Theme& t) {
  background_ = t.background;
  text_ = t.text;
  borderStyle_ = Style{t.border, t.background};
  titleColor_ = t.title;
}

void Box::DrawBox(Frame& frame, bool fillInner) const {
  const Rect r = GetRect();
  if (!border_ || r.width < 2 || r.height < 2) {
    if (fillInner) frame.Fill(r, Style{text_, background_});
    return;
  }
  if (fillInner) frame.Fill(r.Inset(1), Style{text_, background_});
  const bool dbl = HasFocus();
  Style bs = borderStyle_;
  bs.bg = background_;
  // The border's cells are made once and copied: a border is most of what a box draws.
  const Cell h(dbl ? "═" : "─", 1, bs);
  const Cell v(dbl ? "║" : "│", 1, bs);
  const Rect clip = frame.Bounds();
  const int left = std::max(r.x, 0);
  const int right = r.x + r.width - 1;
  const int bottom = r.y + r.height - 1;
  const auto set = [&](int x, int y, const Cell& c) {
    if (clip.Contains(x, y)) frame.At(x, y) = c;
  };
  for (int x = std::max(r.x + 1, left); x < std::min(right, clip.width); ++x) {
    set(x, r.y, h);
    set(x, bottom, h);
  }
  for (int y = r.y + 1; y < bottom; ++y) {
    set(r.x, y, v);
    set(right, y, v);
  }
  set(r.x, r.y, Cell(dbl ? "╔" : "┌", 1, bs));
  set(right, r.y, Cell(dbl ? "╗" : "┐", 1, bs));
  set(r.x, bottom, Cell(dbl ? "╚" : "└", 1, bs));
  set(right, bottom, Cell(dbl ? "╝" : "┘", 1, bs));

  if (title_.empty() || r.width <= 2) return;
  const Style base{titleColor_, background_};
  Style style = base;
  std::vector<MarkupRun> runs;
  ParseMarkup(title_, style, base, runs);
  std::vector<Piece> pieces;
  int total = 0;
  // By the cells each cluster takes as shown: a control character in a title (a room's name,
  // say) takes its picture's.
  for (const MarkupRun& run : runs) {
    ForEachGrapheme(run.text, [&](const Grapheme& g) {
      const int w = ShownWidth(g.text, g.width);
      pieces.push_back({g.text, g.width, run.style, w});
      total += w;
    });
  }
  const int avail = r.width - 2;
  total = fit(pieces, total, avail, base);
  int x = r.x + 1 + (avail - total) / 2;
  const Rect titleClip{r.x + 1, r.y, avail, 1};
  for (const Piece& p : pieces) x += frame.Put(x, r.y, p.text, p.width, p.style, titleClip);
}

void Box::DrawBottomLabel(Frame& frame, std::string_view text) const {
  const Rect r = GetRect();
  // Room for the corners and one border cell to the label's right.
  if (!border_ || r.width < 5 || r.height < 2 || text.empty()) return;
  Style style = borderStyle_;
  style.bg = background_;
  std::vector<Piece> pieces;
  int total = 0;
  ForEachGrapheme(text, [&](const Grapheme& g) {
    const int w = ShownWidth(g.text, g.width);
    pieces.push_back({g.text, g.width, style, w});
    total += w;
  });
  const int avail = r.width - 3;
  total = fit(pieces, total, avail, style);
  const int y = r.y + r.height - 1;
  int x = r.x + 1 + avail - total;
  const Rect clip{r.x + 1, y, avail, 1};
  for (const Piece& p : pieces) x += frame.Put(x, y, p.text, p.width, p.style, clip);
}

}  // namespace tui
