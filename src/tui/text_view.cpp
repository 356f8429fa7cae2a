#include "tui/text_view.hpp"

#include <algorithm>
#include <deque>
#include <iterator>
#include <limits>
#include <optional>
#include <unordered_map>
#include <vector>

#include "tui/link_table.hpp"
#include "tui/text_store.hpp"
#include "tui/theme.hpp"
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

  // Unread writes, oldest first, by their last line; counted only while a label is wanted.
  std::function<std::string(const Unread&)> unreadLabel;
  struct Pending {
    std::size_t last;
    bool notable;
  };
  std::deque<Pending> unread;
  std::size_t notable = 0;
  // The line that a rule row precedes, so that the eye finds where the unread writes began.
  // It is that line's row 0 and counts in its rows; below, "text row" means a row without it.
  static constexpr std::size_t kNoRule = std::numeric_limits<std::size_t>::max();
  std::size_t rule = kNoRule;
  Style ruleStyle;
  Row ruleCells;
  bool away = false;

  // First lines of the notable writes, in order; and the links of the lines that have any.
  std::vector<std::size_t> notableLines;
  std::unordered_map<std::size_t, std::vector<LinkSpan>> links;

  // Lines are kept as text and laid out at the current width only as far as needed: a line's
  // row count, and for a long line where every so many rows start, so that drawing a few of its
  // rows lays out a few rows. A line of many megabytes never exists as cells.
  static constexpr int kMarkRows = 16;
  static constexpr std::size_t kMarkBytes = 1024;
  struct Mark {
    int row;
    WrapPos pos;
  };
  struct Wraps {
    std::uint32_t size = 0;
    int rows = 0;
    std::vector<Mark> marks;  // rows after the first where laying out may begin
  };
  // For recently shown lines, at the current width only.
  std::unordered_map<std::size_t, Wraps> wraps;
  int cacheWidth = -1;

  // The rows the last drawing showed, in order, as cells: most of them show again next time.
  struct ShownRow {
    std::size_t line;
    int row;
    std::uint32_t size;
    Row cells;
  };
  std::vector<ShownRow> shown;
  std::vector<ShownRow> showing;
  // The table the shown rows' long clusters went to, and its generation then.
  std::weak_ptr<ClusterTable> clusters;
  std::uint64_t clustersGeneration = 0;

  // Shown rows with long clusters are laid out again when their ids may no longer hold: in
  // another frame's table, or after the table dropped clusters.
  void CheckClusters(const Frame& frame) {
    const std::shared_ptr<ClusterTable>& table = frame.SharedClusters();
    const std::uint64_t generation = table->Generation();
    const std::shared_ptr<ClusterTable> old = clusters.lock();
    if (old == table && clustersGeneration == generation) return;
    clusters = table;
    // Rows made in a table that has held nothing name no long cluster (the common case, also
    // when frames take turns).
    if (old && old->Generation() == clustersGeneration && old->Size() == 0) {
      clustersGeneration = generation;
      return;
    }
    std::erase_if(shown, [](const ShownRow& s) {
      return std::any_of(s.cells.begin(), s.cells.end(), [](const Cell& c) { return c.IsLong(); });
    });
    clustersGeneration = generation;
  }

  const Wraps& LineWraps(std::size_t line) {
    const std::string_view text = store.Line(line);
    auto it = wraps.find(line);
    if (it != wraps.end() && it->second.size == text.size()) return it->second;
    Wraps& w = wraps[line];
    w.size = static_cast<std::uint32_t>(text.size());
    w.rows = 0;
    w.marks.clear();
    // No cluster shows wider than its bytes, a tab aside: a line of no more bytes than the
    // width is one row, whatever its markup.
    if (text.size() <= static_cast<std::size_t>(std::max(opt.width, 1)) &&
        text.find('\t') == std::string_view::npos) {
      w.rows = 1;
      return w;
    }
    LineWrapper wrapper(text, base, opt, LineStart(store.StartStyle(line), opt));
    std::size_t markAt = 0;
    bool more = true;
    while (more) {
      more = wrapper.NextRow(nullptr);
      ++w.rows;
      const int since = w.marks.empty() ? w.rows : w.rows - w.marks.back().row;
      if (more && since >= kMarkRows && wrapper.Pos().markup.at - markAt >= kMarkBytes) {
        w.marks.push_back({w.rows, wrapper.Pos()});
        markAt = wrapper.Pos().markup.at;
      }
    }
    w.marks.shrink_to_fit();
    return w;
  }
  int RowCount(std::size_t line) { return LineWraps(line).rows + (line == rule ? 1 : 0); }

  const Row& RuleCells() {
    const auto width = static_cast<std::size_t>(std::max(opt.width, 0));
    if (ruleCells.size() != width) ruleCells.assign(width, Cell("\u2500", 1, ruleStyle));
    return ruleCells;
  }

  void DropRule() {
    if (rule == kNoRule) return;
    // What shows at the top stays there.
    for (Pos* p : {&top, &lastTop}) {
      if (p->line == rule && p->row > 0) --p->row;
    }
    rule = kNoRule;
  }

  // The line's first row of text (below the rule row, if the rule precedes it).
  Pos FirstTextRow(std::size_t line) const { return {line, line == rule ? 1 : 0}; }

  // Links of a text written from byte `offset` of `line` on, by line and offset in it.
  void AddLinks(std::size_t line, std::size_t offset, std::string_view text,
                std::span<const Link> add) {
    std::size_t lineStart = 0;  // where `line` starts in `text` (it may have begun before)
    std::size_t counted = 0;    // the line feeds before this are counted in `line`
    for (const Link& l : add) {
      if (l.from < counted || l.to <= l.from || l.to > text.size()) continue;
      for (std::size_t nl = text.find('\n', counted); nl < l.from; nl = text.find('\n', nl + 1)) {
        ++line;
        lineStart = nl + 1;
        offset = 0;
      }
      counted = l.from;
      if (text.find('\n', l.from) < l.to) continue;
      const std::uint32_t id = AddLink(l.target);
      if (id == 0) continue;
      links[line].push_back({static_cast<std::uint32_t>(offset + l.from - lineStart),
                             static_cast<std::uint32_t>(offset + l.to - lineStart), id});
      counted = l.to;
    }
  }

  void ForgetUnread() {
    unread.clear();
    notable = 0;
    DropRule();
  }

  // True when the last drawing's rows, from `top` on, hold the last row of `line`.
  bool Shows(std::size_t line) {
    if (!drawn || innerHeight <= 0) return false;
    const Pos end{line, RowCount(line) - 1};
    return end < top || Distance(top, end, innerHeight - 1) >= 0;
  }

  void SeenThrough(std::size_t line) {
    while (!unread.empty() && unread.front().last <= line) {
      if (unread.front().notable) --notable;
      unread.pop_front();
    }
  }

  void Forget() {
    wraps.clear();
    shown.clear();
    shown.shrink_to_fit();
  }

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
    if (wraps.size() < static_cast<std::size_t>(4 * h + 64)) return;
    const std::size_t lo =
        from.line > static_cast<std::size_t>(h) ? from.line - static_cast<std::size_t>(h) : 0;
    const std::size_t hi = from.line + static_cast<std::size_t>(2 * h);
    std::erase_if(wraps, [&](const auto& kv) { return kv.first < lo || kv.first > hi; });
  }

  // Lays out the rows of one drawing in order, reusing the rows of the last one.
  class RowSource {
   public:
    RowSource(Impl& m, ClusterTable& clusters) : m_(m), clusters_(clusters) {}

    const Row& Get(std::size_t line, int row) {
      if (line == m_.rule) {
        if (row == 0) return m_.RuleCells();
        --row;  // a text row from here on
      }
      const auto size = static_cast<std::uint32_t>(m_.store.Line(line).size());
      const auto before = [&](const ShownRow& s) {
        return s.line < line || (s.line == line && s.row < row);
      };
      while (old_ < m_.shown.size() && before(m_.shown[old_])) ++old_;
      if (old_ < m_.shown.size() && m_.shown[old_].line == line && m_.shown[old_].row == row &&
          m_.shown[old_].size == size) {
        m_.showing.push_back(std::move(m_.shown[old_++]));
        return m_.showing.back().cells;
      }
      if (!wrapper_ || line_ != line || next_ > row) {
        // Start at the last mark at or before the row.
        const Wraps& w = m_.LineWraps(line);
        const auto mark = std::upper_bound(w.marks.begin(), w.marks.end(), row,
                                           [](int r, const Mark& k) { return r < k.row; });
        const bool first = mark == w.marks.begin();
        wrapper_.emplace(
            m_.store.Line(line), m_.base, m_.opt,
            first ? LineStart(m_.store.StartStyle(line), m_.opt) : std::prev(mark)->pos,
            &clusters_);
        if (!m_.links.empty()) {
          if (const auto it = m_.links.find(line); it != m_.links.end())
            wrapper_->SetLinks(it->second);
        }
        line_ = line;
        next_ = first ? 0 : std::prev(mark)->row;
      }
      for (; next_ < row; ++next_) wrapper_->NextRow(nullptr);
      m_.showing.push_back({line, row, size, {}});
      wrapper_->NextRow(&m_.showing.back().cells);
      ++next_;
      return m_.showing.back().cells;
    }

   private:
    Impl& m_;
    ClusterTable& clusters_;
    std::size_t old_ = 0;
    std::optional<LineWrapper> wrapper_;
    std::size_t line_ = 0;
    int next_ = 0;  // the row wrapper_ lays out next
  };
};

TextView::TextView(const Theme& theme) : Box(theme), impl_(std::make_unique<Impl>()) {
  impl_->base = Style{text_, background_};
  impl_->ruleStyle = Style{theme.secondaryText, background_};
  impl_->store.SetBase(impl_->base);
  impl_->store.Clear();
}

TextView::~TextView() = default;

void TextView::SetMarkup(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->opt.markup = on;
  impl_->store.SetMarkup(on);
  impl_->Forget();
}

void TextView::SetWrap(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->opt.wrap = on;
  impl_->Forget();
}

void TextView::SetWordWrap(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->opt.words = on;
  impl_->Forget();
}

void TextView::Write(std::string_view text, bool notable) {
  Write(text, notable, {});
}

void TextView::Write(std::string_view text, bool notable, std::span<const Link> links) {
  std::lock_guard lock(impl_->mu);
  Impl& m = *impl_;
  const std::size_t before = m.store.Count();
  const std::size_t first = before == 0 || m.store.EndsWithNewline() ? before : before - 1;
  const std::size_t offset = first < before ? m.store.Line(first).size() : 0;
  m.store.Append(text);
  if (!links.empty()) m.AddLinks(first, offset, text, links);
  if (notable && !text.empty()) m.notableLines.push_back(first);
  if (!m.unreadLabel || (m.follow && !m.away) || text.empty()) return;
  const std::size_t count = m.store.Count();
  if (count == 0 || (!m.away && m.Shows(count - 1))) return;
  if (m.unread.empty()) {
    m.DropRule();
    m.rule = first;
  }
  m.unread.push_back({count - 1, notable});
  if (notable) ++m.notable;
}

void TextView::Clear() {
  std::lock_guard lock(impl_->mu);
  impl_->store.Clear();
  impl_->Forget();
  impl_->ForgetUnread();
  impl_->notableLines.clear();
  impl_->links.clear();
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
  Impl& m = *impl_;
  // While following already, a rule left from an absence goes once everything was seen.
  if (on && (!m.follow || (!m.away && m.unread.empty()))) m.ForgetUnread();
  m.follow = on;
}

bool TextView::Following() const {
  std::lock_guard lock(impl_->mu);
  return impl_->follow;
}

TextView::Unread TextView::Unseen() const {
  std::lock_guard lock(impl_->mu);
  return {impl_->unread.size(), impl_->notable};
}

void TextView::SetUnreadLabel(std::function<std::string(const Unread&)> label) {
  std::lock_guard lock(impl_->mu);
  impl_->unreadLabel = std::move(label);
  if (!impl_->unreadLabel) impl_->ForgetUnread();
}

std::optional<std::size_t> TextView::RuleLine() const {
  std::lock_guard lock(impl_->mu);
  if (impl_->rule == Impl::kNoRule) return std::nullopt;
  return impl_->rule;
}

void TextView::SetAway(bool away) {
  std::lock_guard lock(impl_->mu);
  impl_->away = away;
}

bool TextView::JumpToNotable(bool forward) {
  std::lock_guard lock(impl_->mu);
  Impl& m = *impl_;
  if (m.cacheWidth < 0 || m.notableLines.empty() || m.store.Count() == 0) return false;
  const Pos end = m.EndTop(m.innerHeight);
  if (m.follow) {
    m.top = end;
  } else {
    m.Clamp();
  }
  const std::vector<std::size_t>& lines = m.notableLines;
  Pos target = m.top;
  if (forward) {
    target = end;
    for (auto it = std::lower_bound(lines.begin(), lines.end(), m.top.line); it != lines.end();
         ++it) {
      if (const Pos p = m.FirstTextRow(*it); m.top < p) {
        target = std::min(p, end);
        break;
      }
    }
  } else {
    for (auto it = std::upper_bound(lines.begin(), lines.end(), m.top.line); it != lines.begin();) {
      if (const Pos p = m.FirstTextRow(*--it); p < m.top) {
        target = p;
        break;
      }
    }
  }
  if (target == m.top) return false;
  m.top = target;
  m.follow = false;
  return true;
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
    m.Forget();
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
  m.showing.clear();
  m.showing.reserve(static_cast<std::size_t>(height));
  m.CheckClusters(frame);
  Impl::RowSource source(m, frame.Clusters());
  std::optional<std::size_t> complete;  // the last line shown down to its last row
  // Every inner cell is painted here: rows of text, then blanks.
  while (y < height && p.line < n) {
    const int rows = m.RowCount(p.line);
    int r = p.row;
    for (; r < rows && y < height; ++r, ++y) {
      const Row& row = source.Get(p.line, r);
      Cell* out = &frame.At(inner.x, inner.y + y);
      const int used = std::min(static_cast<int>(row.size()), cols);
      std::copy(row.begin(), row.begin() + used, out);
      std::fill(out + used, out + cols, blank);
      // A wide cluster cut at the right edge would leave half a character.
      if (used > 0 && used < static_cast<int>(row.size()) && out[used - 1].Width() == 2) {
        out[used - 1] = blank;
      }
    }
    if (r == rows) complete = p.line;
    ++p.line;
    p.row = 0;
  }
  std::swap(m.shown, m.showing);
  m.showing.clear();
  for (; y < height; ++y) {
    Cell* out = &frame.At(inner.x, inner.y + y);
    std::fill(out, out + cols, blank);
  }
  m.lastInner = inner;
  m.lastTop = m.top;
  m.drawn = true;
  m.Prune(m.top, inner.height);
  if (complete && !m.away) m.SeenThrough(*complete);
  if (!m.unread.empty() && m.unreadLabel) {
    const std::string label = m.unreadLabel({m.unread.size(), m.notable});
    if (!label.empty()) DrawBottomLabel(frame, label);
  }
}

}  // namespace tui
