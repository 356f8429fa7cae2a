#include "tui/box.hpp"

#include <vector>

#include "tui/markup.hpp"
#include "tui/theme.hpp"
#include "tui/width.hpp"

namespace tui {
namespace {

struct Piece {
  std::string_view text;
  int width;
  Style style;
};

}  // namespace

Box::Box() {
  const Theme& t = DefaultTheme();
  background_ = t.background;
  text_ = t.text;
  borderStyle_ = Style{t.border, t.background};
  titleColor_ = t.title;
}

void Box::DrawBox(Frame& frame) const {
  const Rect r = GetRect();
  frame.Fill(r, Style{text_, background_});
  if (!border_ || r.width < 2 || r.height < 2) return;
  const bool dbl = HasFocus();
  const char* h = dbl ? "═" : "─";
  const char* v = dbl ? "║" : "│";
  Style bs = borderStyle_;
  bs.bg = background_;
  const int right = r.x + r.width - 1;
  const int bottom = r.y + r.height - 1;
  for (int x = r.x + 1; x < right; ++x) {
    frame.Put(x, r.y, h, 1, bs, r);
    frame.Put(x, bottom, h, 1, bs, r);
  }
  for (int y = r.y + 1; y < bottom; ++y) {
    frame.Put(r.x, y, v, 1, bs, r);
    frame.Put(right, y, v, 1, bs, r);
  }
  frame.Put(r.x, r.y, dbl ? "╔" : "┌", 1, bs, r);
  frame.Put(right, r.y, dbl ? "╗" : "┐", 1, bs, r);
  frame.Put(r.x, bottom, dbl ? "╚" : "└", 1, bs, r);
  frame.Put(right, bottom, dbl ? "╝" : "┘", 1, bs, r);

  if (title_.empty() || r.width <= 2) return;
  const Style base{titleColor_, background_};
  Style style = base;
  std::vector<MarkupRun> runs;
  ParseMarkup(title_, style, base, runs);
  std::vector<Piece> pieces;
  int total = 0;
  for (const MarkupRun& run : runs) {
    ForEachGrapheme(run.text, [&](const Grapheme& g) {
      pieces.push_back({g.text, g.width, run.style});
      total += g.width;
    });
  }
  const int avail = r.width - 2;
  bool cut = false;
  if (total > avail) {
    int used = 0;
    std::size_t keep = 0;
    while (keep < pieces.size() && used + pieces[keep].width <= avail - 1) {
      used += pieces[keep].width;
      ++keep;
    }
    const Style last = keep < pieces.size() ? pieces[keep].style : base;
    pieces.resize(keep);
    pieces.push_back({"…", 1, last});
    total = used + 1;
    cut = true;
  }
  int x = r.x + 1 + (avail - total) / 2;
  (void)cut;
  const Rect clip{r.x + 1, r.y, avail, 1};
  for (const Piece& p : pieces) x += frame.Put(x, r.y, p.text, p.width, p.style, clip);
}

}  // namespace tui
