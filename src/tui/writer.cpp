#include "tui/writer.hpp"

#include <string>
#include <vector>

#include "common/utf8.hpp"
#include "tui/color_map.hpp"
#include "tui/link_table.hpp"

namespace tui {
namespace {

// Writes one frame's difference; keeps track of the terminal's cursor and style.
class Writer {
 public:
  Writer(const Capabilities& caps, const Frame& next, std::string& out)
      : caps_(caps), next_(next), out_(out) {}

  void MoveTo(int x, int y) {
    if (known_ && x == curX_ && y == curY_) return;
    if (known_ && y == curY_) {
      moveInRow(x);
    } else {
      out_ += caps_.Format(caps_.cup, y, x);
    }
    known_ = true;
    curX_ = x;
    curY_ = y;
  }

  void Reset() {
    out_ += caps_.sgr0;
    style_ = Style{};
    styleKnown_ = true;
  }

  void SetStyle(const Style& s) {
    if (styleKnown_ && s == style_) return;
    const bool dropAttrs = (style_.attrs & ~s.attrs) != Attr::None;
    const bool fgOff = !style_.fg.IsDefault() && s.fg.IsDefault();
    const bool bgOff = !style_.bg.IsDefault() && s.bg.IsDefault();
    if (!styleKnown_ || dropAttrs) {
      Reset();
    } else if (fgOff || bgOff) {
      // Only a colour goes back to the default: ECMA-48's 39/49 cost less than sgr0 and a
      // rebuild of the attributes.
      if (fgOff && bgOff) {
        out_ += "\x1b[39;49m";
      } else {
        out_ += fgOff ? "\x1b[39m" : "\x1b[49m";
      }
      if (fgOff) style_.fg = Color();
      if (bgOff) style_.bg = Color();
    }
    const Attr add = s.attrs & ~style_.attrs;
    if (Has(add, Attr::Bold)) out_ += caps_.bold;
    if (Has(add, Attr::Dim)) out_ += caps_.dim;
    if (Has(add, Attr::Italic)) out_ += caps_.italic;
    if (Has(add, Attr::Underline)) out_ += caps_.underline;
    if (Has(add, Attr::Blink)) out_ += caps_.blink;
    if (Has(add, Attr::Reverse)) out_ += caps_.reverse;
    if (Has(add, Attr::Strike)) out_ += caps_.strike;
    if (s.fg != style_.fg) AppendColor(out_, caps_, s.fg, true);
    if (s.bg != style_.bg) AppendColor(out_, caps_, s.bg, false);
    style_ = s;
  }

  // Cells written from now on belong to link `id` (0: none). The target is checked once more
  // here, at the wire: nothing but a valid target ever goes out inside the sequence.
  void SetLink(std::uint32_t id) {
    if (id == link_) return;
    if (link_ != 0) out_ += kLinkEnd;
    link_ = 0;
    const std::string_view target = id == 0 ? std::string_view() : LinkTarget(id);
    if (!IsLinkTarget(target)) return;
    out_ += kLinkStart;
    out_ += "id=";
    out_ += std::to_string(id);
    out_ += ';';
    out_ += target;
    out_ += "\x1b\\";
    link_ = id;
  }

  void Put(int x, int y, const Cell& c) {
    MoveTo(x, y);
    SetStyle(c.GetStyle());
    SetLink(c.Link());
    const std::string_view text = next_.TextOf(c);
    out_ += text;
    curX_ += c.Width();
    // Terminals disagree on the width of clusters made of several code points (emoji
    // sequences, VS16): move explicitly after them.
    if (text.size() > 1 && common::DecodeUtf8(text).size != text.size()) known_ = false;
    if (curX_ >= width_) known_ = false;  // pending wrap state differs between terminals
  }

  void SetWidth(int w) { width_ = w; }
  bool StyleIs(const Style& s) const { return styleKnown_ && style_ == s; }
  void Forget() { known_ = false; }
  // Between frames the terminal is left in the default style (see Diff).
  void AssumeDefaultStyle() {
    style_ = Style{};
    styleKnown_ = true;
  }

 private:
  // Along the row a move costs 1-7 bytes instead of the 6-9 of a full position: it brings a
  // new line's border within the byte budget of a scroll.
  void moveInRow(int x) {
    if (x == 0 && !caps_.cr.empty()) {
      out_ += caps_.cr;
      return;
    }
    if (x == curX_ + 1 && !caps_.cuf1.empty()) {
      out_ += caps_.cuf1;
      return;
    }
    const std::string cup = caps_.Format(caps_.cup, curY_, x);
    const std::string hpa = caps_.Format(caps_.hpa, x);
    out_ += !hpa.empty() && hpa.size() < cup.size() ? hpa : cup;
  }

  const Capabilities& caps_;
  const Frame& next_;
  std::string& out_;
  bool known_ = false;
  int curX_ = 0, curY_ = 0;
  int width_ = 0;
  Style style_;
  bool styleKnown_ = false;
  std::uint32_t link_ = 0;
};

// Unchanged cells worth rewriting instead of moving past them (a move takes ~6-8 bytes).
constexpr int kGap = 4;

// Which row of `prev` each row of the terminal holds after the scrolls (-1: blank).
using RowMap = std::vector<int>;

bool rowsEqual(const Frame& a, int ya, const Frame& b, int yb) {
  return a.SameRow(ya, b, yb);
}

bool rowIsBlank(const Frame& f, int y) {
  static const Cell blank;
  for (int x = 0; x < f.Width(); ++x) {
    if (!(f.At(x, y) == blank)) return false;
  }
  return true;
}

bool rowMatches(const Frame* prev, const RowMap& map, const Frame& next, int y) {
  const int src = map[static_cast<std::size_t>(y)];
  return src < 0 ? rowIsBlank(next, y) : rowsEqual(*prev, src, next, y);
}

// Applies the scroll hints that pay off; appends their bytes.
// Each scroll sets its own region and leaves it set: resetting it would home the cursor and
// cost a move back, and nothing else the writer sends depends on the region.
void applyScrolls(const Frame& prev, const Frame& next, const Capabilities& caps, RowMap& map,
                  Writer& w, std::string& out) {
  const bool region = !caps.csr.empty() && !caps.ind.empty() && !caps.ri.empty();
  const bool lines = !caps.il.empty() && !caps.dl.empty();
  if (!region && !lines) return;
  const int h = next.Height();
  for (const ScrollHint& s : next.scrolls) {
    const int n = s.lines < 0 ? -s.lines : s.lines;
    if (s.top < 0 || s.bottom > h || s.top >= s.bottom || n == 0 || n >= s.bottom - s.top) {
      continue;
    }
    RowMap moved = map;
    for (int y = s.top; y < s.bottom; ++y) {
      const int from = y + s.lines;
      moved[static_cast<std::size_t>(y)] =
          from >= s.top && from < s.bottom ? map[static_cast<std::size_t>(from)] : -1;
    }
    // Whether the hint pays off, judged on a few rows: the cell-by-cell pass that follows
    // keeps the result right either way.
    int gain = 0;
    const int span = s.bottom - s.top;
    for (int y : {s.top, s.top + span / 3, s.top + 2 * span / 3, s.bottom - 1}) {
      gain += rowMatches(&prev, moved, next, y) ? 1 : 0;
      gain -= rowMatches(&prev, map, next, y) ? 1 : 0;
    }
    if (gain <= 0) continue;
    w.SetStyle(Style{});  // rows scrolled in take the current background
    if (region) {
      out += caps.Format(caps.csr, s.top, s.bottom - 1);
      w.Forget();
      w.MoveTo(0, s.lines > 0 ? s.bottom - 1 : s.top);
      // Index and reverse index leave the cursor where it was (no carriage return in raw
      // mode), so its position stays known.
      for (int i = 0; i < n; ++i) out += s.lines > 0 ? caps.ind : caps.ri;
    } else {
      w.MoveTo(0, s.lines > 0 ? s.top : s.bottom - n);
      out += n == 1 ? caps.dl1 : caps.Format(caps.dl, n);
      w.Forget();
      w.MoveTo(0, s.lines > 0 ? s.bottom - n : s.top);
      out += n == 1 ? caps.il1 : caps.Format(caps.il, n);
      w.Forget();
    }
    map = std::move(moved);
  }
}

}  // namespace

std::string Diff(const Frame* prev, const Frame& next, const Capabilities& caps) {
  std::string out;
  Writer w(caps, next, out);
  w.SetWidth(next.Width());
  const int h = next.Height();
  const int width = next.Width();
  RowMap map(static_cast<std::size_t>(h), -1);
  const bool full = prev == nullptr || prev->GetSize() != next.GetSize();
  if (full) {
    w.Reset();
    out += caps.clear;
    w.Forget();
  } else {
    for (int y = 0; y < h; ++y) map[static_cast<std::size_t>(y)] = y;
    w.AssumeDefaultStyle();
    applyScrolls(*prev, next, caps, map, w, out);
  }
  static const Cell blank;
  // The cells to write in one row, left to right, and their runs of one style.
  struct Op {
    int x;
    Cell cell;
    int End() const { return x + (cell.Width() == 2 ? 2 : 1); }
  };
  thread_local std::vector<Op> ops;
  thread_local std::vector<std::pair<std::size_t, std::size_t>> runs;
  for (int y = 0; y < h; ++y) {
    const int src = map[static_cast<std::size_t>(y)];
    if (src >= 0 && next.SameRow(y, *prev, src)) continue;
    // Whether cell x shows what the terminal has there.
    auto same = [&](int x) {
      return src < 0 ? next.At(x, y) == blank : next.SameCell(x, y, *prev, x, src);
    };
    ops.clear();
    int x = 0;
    while (x < width) {
      const Cell& c = next.At(x, y);
      if (same(x)) {
        // A short gap of unchanged cells costs fewer bytes rewritten than a cursor move.
        if (!ops.empty() && ops.back().End() == x) {
          const Style& style = ops.back().cell.GetStyle();
          int k = 0;
          while (x + k < width && k <= kGap && same(x + k)) ++k;
          bool cheap = x + k < width && k <= kGap;
          for (int i = 0; cheap && i < k; ++i) {
            const Cell& g = next.At(x + i, y);
            cheap = g.Width() == 1 && next.TextOf(g).size() == 1 && g.GetStyle() == style;
          }
          if (cheap) {
            for (int i = 0; i < k; ++i) ops.push_back({x + i, next.At(x + i, y)});
            x += k;
            continue;
          }
        }
        ++x;
        continue;
      }
      if (c.IsContinuation()) {
        // The wide cluster to the left owns this cell: redraw it.
        if (x > 0 && next.At(x - 1, y).Width() == 2) {
          if (ops.empty() || ops.back().x != x - 1) ops.push_back({x - 1, next.At(x - 1, y)});
        } else {
          ops.push_back({x, Cell(" ", 1, c.GetStyle())});
        }
        ++x;
        continue;
      }
      ops.push_back({x, c});
      x += c.Width() == 2 ? 2 : 1;
    }
    runs.clear();
    for (std::size_t i = 0; i < ops.size(); ++i) {
      if (i > 0 && ops[i - 1].End() == ops[i].x &&
          ops[i - 1].cell.GetStyle() == ops[i].cell.GetStyle()) {
        runs.back().second = i + 1;
      } else {
        runs.emplace_back(i, i + 1);
      }
    }
    // With few runs, those in the style in force go first: a style change usually costs more
    // than the cursor move it saves (a border in 24-bit colour on both sides of a line).
    const bool reorder = runs.size() <= 8;
    std::uint32_t done = 0;
    for (std::size_t k = 0; k < runs.size(); ++k) {
      std::size_t pick = k;
      if (reorder) {
        pick = runs.size();
        for (std::size_t i = 0; i < runs.size() && pick == runs.size(); ++i) {
          if ((done & (1u << i)) == 0 && w.StyleIs(ops[runs[i].first].cell.GetStyle())) pick = i;
        }
        for (std::size_t i = 0; i < runs.size() && pick == runs.size(); ++i) {
          if ((done & (1u << i)) == 0) pick = i;
        }
        done |= 1u << pick;
      }
      for (std::size_t i = runs[pick].first; i < runs[pick].second; ++i) {
        w.Put(ops[i].x, y, ops[i].cell);
      }
    }
  }
  // Leave the default style behind, and no link, so the next frame can start from them.
  w.SetStyle(Style{});
  w.SetLink(0);
  const bool hadCursor = !full && prev->cursor.has_value();
  if (next.cursor) {
    const bool moved = !hadCursor || *prev->cursor != *next.cursor;
    if (moved || !out.empty()) {
      w.Forget();
      w.MoveTo(next.cursor->first, next.cursor->second);
    }
    if (!hadCursor) out += caps.showCursor;
  } else if (hadCursor || full) {
    out += caps.hideCursor;
  }
  return out;
}

}  // namespace tui
