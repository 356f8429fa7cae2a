#include "tui/text_view.hpp"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "tui/text_store.hpp"
#include "tui/wrap.hpp"

namespace tui {
namespace {

// A shown row: line index and wrapped row within the line.
struct Pos {
  std::size_t line = 0;
  int row = 0;
  friend bool operator==(const Pos&, const Pos&) = default;
  friend auto operator<=>(const Pos&, const Pos&) = default;
};

}  // namespace

struct TextView::Impl {
  mutable std::mutex mu;
  TextStore store;
  Style base;
  WrapOptions opt;
  bool follow = true;
  Pos top;
  int innerHeight = 0;
  // What the last drawing showed, for the scroll hint.
  Rect lastInner;
  Pos lastTop;
  bool drawn = false;

  struct Cached {
    std::uint32_t size;
    std::vector<Row> rows;
  };
  // Wrapped rows of recently shown lines, for the current width only.
  std::unordered_map<std::size_t, Cached> cache;
  int cacheWidth = -1;

  const std::vector<Row>& Rows(std::size_t line) {
    const std::string_view text = store.Line(line);
    auto it = cache.find(line);
    if (it != cache.end() && it->second.size == text.size()) return it->second.rows;
    Cached& c = cache[line];
    c.size = static_cast<std::uint32_t>(text.size());
    c.rows.clear();
    WrapLine(text, store.StartStyle(line), base, opt, c.rows);
    return c.rows;
  }
  int RowCount(std::size_t line) { return static_cast<int>(Rows(line).size()); }

  // The top row that shows the last `h` rows of the text.
  Pos EndTop(int h) {
    const std::size_t n = store.Count();
    if (n == 0) return {};
    std::size_t line = n - 1;
    int need = h;
    while (true) {
      const int rows = RowCount(line);
      if (rows >= need) return {line, rows - need};
      need -= rows;
      if (line == 0) return {};
      --line;
    }
  }

  // `p` moved by `delta` rows (negative: up), not before the first row.
  Pos Move(Pos p, int delta) {
    const std::size_t n = store.Count();
    if (n == 0) return {};
    if (p.line >= n) p = {n - 1, 0};
    while (delta < 0) {
      if (p.row > 0) {
        const int step = std::min(p.row, -delta);
        p.row -= step;
        delta += step;
        continue;
      }
      if (p.line == 0) break;
      --p.line;
      p.row = RowCount(p.line) - 1;
      ++delta;
    }
    while (delta > 0) {
      const int rows = RowCount(p.line);
      if (p.row + delta < rows) {
        p.row += delta;
        break;
      }
      if (p.line + 1 >= n) {
        p.row = rows - 1;
        break;
      }
      delta -= rows - p.row;
      ++p.line;
      p.row = 0;
    }
    return p;
  }

  // Rows from a to b (a <= b), counting at most `limit`; -1 when further.
  int Distance(Pos a, Pos b, int limit) {
    int d = 0;
    while (a < b) {
      if (a.line == b.line) return d + (b.row - a.row) <= limit ? d + (b.row - a.row) : -1;
      d += RowCount(a.line) - a.row;
      if (d > limit) return -1;
      ++a.line;
      a.row = 0;
    }
    return d;
  }

  void Clamp() {
    const std::size_t n = store.Count();
    if (n == 0) {
      top = {};
      return;
    }
    if (top.line >= n) top = {n - 1, 0};
    const int rows = RowCount(top.line);
    if (top.row >= rows) top.row = rows - 1;
  }

  void Prune(Pos from, int h) {
    if (cache.size() < static_cast<std::size_t>(4 * h + 64)) return;
    const std::size_t lo =
        from.line > static_cast<std::size_t>(h) ? from.line - static_cast<std::size_t>(h) : 0;
    const std::size_t hi = from.line + static_cast<std::size_t>(2 * h);
    std::erase_if(cache, [&](const auto& kv) { return kv.first < lo || kv.first > hi; });
  }
};

TextView::TextView() : impl_(std::make_unique<Impl>()) {
  impl_->base = Style{text_, background_};
  impl_->store.SetBase(impl_->base);
  impl_->store.Clear();
}

TextView::~TextView() = default;

void TextView::SetMarkup(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->opt.markup = on;
  impl_->store.SetMarkup(on);
  impl_->cache.clear();
}

void TextView::SetWrap(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->opt.wrap = on;
  impl_->cache.clear();
}

void TextView::SetWordWrap(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->opt.words = on;
  impl_->cache.clear();
}

void TextView::Write(std::string_view text) {
  std::lock_guard lock(impl_->mu);
  impl_->store.Append(text);
}

void TextView::Clear() {
  std::lock_guard lock(impl_->mu);
  impl_->store.Clear();
  impl_->cache.clear();
  impl_->top = {};
  impl_->drawn = false;
}

std::string TextView::Text() const {
  std::lock_guard lock(impl_->mu);
  std::string out;
  const std::size_t n = impl_->store.Count();
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += '\n';
    out += impl_->store.Line(i);
  }
  if (impl_->store.EndsWithNewline()) out += '\n';
  return out;
}

std::size_t TextView::LineCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->store.Count();
}

void TextView::SetFollow(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->follow = on;
}

bool TextView::Following() const {
  std::lock_guard lock(impl_->mu);
  return impl_->follow;
}

int TextView::InnerHeight() const {
  std::lock_guard lock(impl_->mu);
  return impl_->innerHeight;
}

std::pair<std::size_t, int> TextView::TopRow() const {
  std::lock_guard lock(impl_->mu);
  return {impl_->top.line, impl_->top.row};
}

bool TextView::HandleKey(const KeyEvent& key) {
  if (key.key != Key::PgUp && key.key != Key::PgDn) return false;
  std::lock_guard lock(impl_->mu);
  Impl& m = *impl_;
  const int page = m.innerHeight;
  if (m.cacheWidth < 0) return true;  // never drawn: nothing to page through yet
  if (m.follow) m.top = m.EndTop(page);
  if (key.key == Key::PgUp) {
    m.follow = false;
    m.top = m.Move(m.top, -page);
  } else {
    const Pos end = m.EndTop(page);
    if (m.top < end) m.top = std::min(m.Move(m.top, page), end);
  }
  return true;
}

void TextView::Draw(Frame& frame) {
  DrawBox(frame, false);
  std::lock_guard lock(impl_->mu);
  Impl& m = *impl_;
  const Rect inner = InnerRect();
  m.innerHeight = inner.height;
  if (inner.Empty()) return;
  if (m.cacheWidth != inner.width) {
    m.cache.clear();
    m.cacheWidth = inner.width;
    m.opt.width = inner.width;
    m.drawn = false;
  }
  if (m.follow) {
    m.top = m.EndTop(inner.height);
  } else {
    m.Clamp();
  }
  // Tell the writer when the rows merely moved, so it can scroll instead of repainting.
  if (m.drawn && m.lastInner == inner && m.lastTop != m.top) {
    const bool down = m.lastTop < m.top;
    const int d = down ? m.Distance(m.lastTop, m.top, inner.height - 1)
                       : m.Distance(m.top, m.lastTop, inner.height - 1);
    if (d > 0) frame.scrolls.push_back({inner.y, inner.y + inner.height, down ? d : -d});
  }
  const std::size_t n = m.store.Count();
  const Cell blank(" ", 1, m.base);
  if (inner.x < 0 || inner.y < 0 || !frame.Bounds().Contains(inner.x, inner.y)) return;
  const int cols = std::min(inner.width, frame.Width() - inner.x);
  const int height = std::min(inner.height, frame.Height() - inner.y);
  Pos p = m.top;
  int y = 0;
  // Every inner cell is painted here: rows of text, then blanks.
  while (y < height && p.line < n) {
    const std::vector<Row>& rows = m.Rows(p.line);
    for (int r = p.row; r < static_cast<int>(rows.size()) && y < height; ++r, ++y) {
      const Row& row = rows[static_cast<std::size_t>(r)];
      Cell* out = &frame.At(inner.x, inner.y + y);
      const int used = std::min(static_cast<int>(row.size()), cols);
      std::copy(row.begin(), row.begin() + used, out);
      std::fill(out + used, out + cols, blank);
      // A wide cluster cut at the right edge would leave half a character.
      if (used > 0 && used < static_cast<int>(row.size()) && out[used - 1].Width() == 2) {
        out[used - 1] = blank;
      }
    }
    ++p.line;
    p.row = 0;
  }
  for (; y < height; ++y) {
    Cell* out = &frame.At(inner.x, inner.y + y);
    std::fill(out, out + cols, blank);
  }
  m.lastInner = inner;
  m.lastTop = m.top;
  m.drawn = true;
  m.Prune(m.top, inner.height);
}

}  // namespace tui
