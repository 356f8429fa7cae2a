#include "tui/text_area.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "common/utf8.hpp"
#include "tui/text_area_keys.hpp"
#include "tui/text_area_layout.hpp"
#include "tui/text_area_words.hpp"
#include "tui/theme.hpp"
#include "tui/width.hpp"

namespace tui {
namespace {

using RowSpan = TextAreaLayout::Row;

std::size_t countLineFeeds(std::string_view s) {
  return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n'));
}

}  // namespace

struct TextArea::Impl {
  std::string text;
  std::size_t cursor = 0;  // byte offset, always at a cluster boundary
  int wantCol = -1;        // column kept while moving up and down
  std::string placeholder;
  Style placeholderStyle;
  Style textStyle;
  std::function<void()> changed;
  std::function<bool(const KeyEvent&)> capture;
  int offRow = 0, offCol = 0;
  int boxWidth = 1;  // the inner width the layout is for
  TextAreaLayout layout;
  std::size_t lineFeeds = 0;
  std::string killed;      // what Ctrl+Y yanks
  bool killChain = false;  // the last key killed: a kill now adds to `killed`

  // The rows at the box's inner width; laid out again only when that width changed.
  const TextAreaLayout& Rows() {
    if (!layout.Valid() || layout.WrapWidth() != boxWidth) layout.Reset(text, boxWidth);
    return layout;
  }

  // Start of the cluster before `at`.
  std::size_t Prev(std::size_t at) {
    if (at == 0) return 0;
    if (text[at - 1] == '\n') return at - 1;
    // Clusters are found from the start of the row, which is one of their boundaries.
    const TextAreaLayout& l = Rows();
    std::size_t p = l.Rows()[l.RowOf(at - 1)].start;
    std::size_t last = p;
    while (p < at) {
      last = p;
      p += NextGrapheme(std::string_view(text).substr(p)).text.size();
    }
    return last;
  }
  std::size_t Next(std::size_t at) const {
    if (at >= text.size()) return text.size();
    return at + NextGrapheme(std::string_view(text).substr(at)).text.size();
  }

  int ColumnOf(const RowSpan& row, std::size_t at) const {
    int col = 0;
    for (std::size_t i = row.start; i < at && i < row.end;) {
      const Grapheme g = NextGrapheme(std::string_view(text).substr(i));
      col += ShownWidth(g.text, g.width);
      i += g.text.size();
    }
    return col;
  }

  std::size_t ByteAtColumn(const RowSpan& row, int want) const {
    int col = 0;
    std::size_t i = row.start;
    while (i < row.end) {
      const Grapheme g = NextGrapheme(std::string_view(text).substr(i));
      const int w = ShownWidth(g.text, g.width);
      if (col + w > want) break;
      col += w;
      i += g.text.size();
    }
    return i;
  }

  void Changed() {
    if (changed) changed();
  }

  // `at`, or the end of the cluster that holds it inside.
  std::size_t ClusterEnd(std::size_t at) {
    if (at == 0 || at >= text.size() || text[at - 1] == '\n') return at;
    const TextAreaLayout& l = Rows();
    std::size_t p = l.Rows()[l.RowOf(at - 1)].start;
    while (p < at) p = Next(p);
    return p;
  }

  // An edit can join what meets at its place into one cluster (a letter typed in front of a
  // combining mark, a line feed deleted before one): the cursor then goes after that cluster,
  // never into it.
  void Erase(std::size_t from, std::size_t to) {
    if (from >= to) return;
    lineFeeds -= countLineFeeds(std::string_view(text).substr(from, to - from));
    text.erase(from, to - from);
    layout.Edit(text, from, to - from, 0);
    cursor = ClusterEnd(from);
    Changed();
  }

  void Insert(std::string_view s) {
    if (s.empty()) return;
    text.insert(cursor, s);
    lineFeeds += countLineFeeds(s);
    layout.Edit(text, cursor, 0, s.size());
    cursor = ClusterEnd(cursor + s.size());
    Changed();
  }

  // Removes [from, to) into the kill buffer; `chain`: the key before killed too, so this adds
  // to it, in front when killing backwards.
  void Kill(std::size_t from, std::size_t to, bool backwards, bool chain) {
    killChain = true;
    if (from >= to) return;
    const std::string_view s = std::string_view(text).substr(from, to - from);
    if (!chain) {
      killed = s;
    } else if (backwards) {
      killed.insert(0, s);
    } else {
      killed.append(s);
    }
    Erase(from, to);
  }

  std::size_t LineStart(std::size_t at) const {
    if (at == 0) return 0;
    const std::size_t lf = text.rfind('\n', at - 1);
    return lf == std::string::npos ? 0 : lf + 1;
  }
  std::size_t LineEnd(std::size_t at) const {
    const std::size_t lf = text.find('\n', at);
    return lf == std::string::npos ? text.size() : lf;
  }

  std::string_view ClusterAt(std::size_t at) const {
    return NextGrapheme(std::string_view(text).substr(at)).text;
  }
  bool WordAt(std::size_t at) const { return IsWordCluster(ClusterAt(at)); }
  bool BlankAt(std::size_t at) const { return IsBlankCluster(ClusterAt(at)); }

  // readline's backward-word and forward-word: over what is not a word, then over the word.
  std::size_t WordLeft(std::size_t at) {
    while (at > 0 && !WordAt(Prev(at))) at = Prev(at);
    while (at > 0 && WordAt(Prev(at))) at = Prev(at);
    return at;
  }
  std::size_t WordRight(std::size_t at) const {
    while (at < text.size() && !WordAt(at)) at = Next(at);
    while (at < text.size() && WordAt(at)) at = Next(at);
    return at;
  }
  // readline's unix-word-rubout: back over blanks, then back to the blank before the word.
  std::size_t BlankLeft(std::size_t at) {
    while (at > 0 && BlankAt(Prev(at))) at = Prev(at);
    while (at > 0 && !BlankAt(Prev(at))) at = Prev(at);
    return at;
  }

  // Up or down by `delta` wrapped rows, keeping the column the moves in a row started from;
  // past the first or last row, to its start or end.
  void Vertical(int delta, int keepCol) {
    wantCol = keepCol;
    const TextAreaLayout& l = Rows();
    const std::vector<RowSpan>& rs = l.Rows();
    const std::size_t r = l.RowOf(cursor);
    if (wantCol < 0) wantCol = ColumnOf(rs[r], cursor);
    const long target =
        std::clamp(static_cast<long>(r) + delta, 0L, static_cast<long>(rs.size()) - 1);
    if (static_cast<std::size_t>(target) == r) {
      cursor = delta < 0 ? rs[r].start : rs[r].end;
      return;
    }
    cursor = ByteAtColumn(rs[static_cast<std::size_t>(target)], wantCol);
  }

  // What a command needs of the key and of the state before it.
  struct KeyContext {
    char32_t rune;  // the key's character
    bool chain;     // the key before killed
    int keepCol;    // the column kept by the moves up and down before
    int page;       // rows in the box
  };

  // The commands, one per EditCommand.
  void insertRune(const KeyContext& k) {
    std::string s;
    common::AppendUtf8(s, k.rune);
    Insert(s);
  }
  void insertLineFeed(const KeyContext&) { Insert("\n"); }
  void insertTab(const KeyContext&) { Insert("\t"); }
  void charLeft(const KeyContext&) { cursor = Prev(cursor); }
  void charRight(const KeyContext&) { cursor = Next(cursor); }
  void wordLeft(const KeyContext&) { cursor = WordLeft(cursor); }
  void wordRight(const KeyContext&) { cursor = WordRight(cursor); }
  void lineStart(const KeyContext&) { cursor = LineStart(cursor); }
  void lineEnd(const KeyContext&) { cursor = LineEnd(cursor); }
  void textStart(const KeyContext&) { cursor = 0; }
  void textEnd(const KeyContext&) { cursor = text.size(); }
  void rowUp(const KeyContext& k) { Vertical(-1, k.keepCol); }
  void rowDown(const KeyContext& k) { Vertical(1, k.keepCol); }
  void pageUp(const KeyContext& k) { Vertical(-k.page, k.keepCol); }
  void pageDown(const KeyContext& k) { Vertical(k.page, k.keepCol); }
  void deleteBack(const KeyContext&) {
    if (cursor > 0) Erase(Prev(cursor), cursor);
  }
  void deleteForward(const KeyContext&) { Erase(cursor, Next(cursor)); }
  void killLineBack(const KeyContext& k) { Kill(LineStart(cursor), cursor, true, k.chain); }
  void killLineForward(const KeyContext& k) {
    std::size_t end = LineEnd(cursor);
    // At the end of a line there is nothing else to take: join the next one.
    if (end == cursor && end < text.size()) ++end;
    Kill(cursor, end, false, k.chain);
  }
  void killBlankBack(const KeyContext& k) { Kill(BlankLeft(cursor), cursor, true, k.chain); }
  void killWordBack(const KeyContext& k) { Kill(WordLeft(cursor), cursor, true, k.chain); }
  void killWordForward(const KeyContext& k) { Kill(cursor, WordRight(cursor), false, k.chain); }
  void yank(const KeyContext&) { Insert(killed); }

  struct Command {
    EditCommand command;
    void (Impl::*run)(const KeyContext&);
  };
  static constexpr Command kCommands[] = {
      {EditCommand::InsertRune, &Impl::insertRune},
      {EditCommand::InsertLineFeed, &Impl::insertLineFeed},
      {EditCommand::InsertTab, &Impl::insertTab},
      {EditCommand::CharLeft, &Impl::charLeft},
      {EditCommand::CharRight, &Impl::charRight},
      {EditCommand::WordLeft, &Impl::wordLeft},
      {EditCommand::WordRight, &Impl::wordRight},
      {EditCommand::LineStart, &Impl::lineStart},
      {EditCommand::LineEnd, &Impl::lineEnd},
      {EditCommand::TextStart, &Impl::textStart},
      {EditCommand::TextEnd, &Impl::textEnd},
      {EditCommand::RowUp, &Impl::rowUp},
      {EditCommand::RowDown, &Impl::rowDown},
      {EditCommand::PageUp, &Impl::pageUp},
      {EditCommand::PageDown, &Impl::pageDown},
      {EditCommand::DeleteBack, &Impl::deleteBack},
      {EditCommand::DeleteForward, &Impl::deleteForward},
      {EditCommand::KillLineBack, &Impl::killLineBack},
      {EditCommand::KillLineForward, &Impl::killLineForward},
      {EditCommand::KillBlankBack, &Impl::killBlankBack},
      {EditCommand::KillWordBack, &Impl::killWordBack},
      {EditCommand::KillWordForward, &Impl::killWordForward},
      {EditCommand::Yank, &Impl::yank},
  };
  static constexpr bool inOrder() {
    std::size_t i = 0;
    for (const Command& c : kCommands) {
      if (static_cast<std::size_t>(c.command) != i++) return false;
    }
    return i == kEditCommands;
  }
};

TextArea::TextArea(const Theme& t) : Box(t), impl_(std::make_unique<Impl>()) {
  impl_->placeholderStyle = Style{t.secondaryText, t.background};
  impl_->textStyle = Style{t.text, t.background};
}

TextArea::~TextArea() = default;

void TextArea::SetPlaceholder(std::string text) {
  impl_->placeholder = std::move(text);
}
void TextArea::SetPlaceholderStyle(Style style) {
  impl_->placeholderStyle = style;
}
void TextArea::SetTextStyle(Style style) {
  impl_->textStyle = style;
}
const std::string& TextArea::GetText() const {
  return impl_->text;
}

void TextArea::SetText(std::string_view text) {
  SetText(text, 0);
}

void TextArea::SetText(std::string_view text, std::size_t cursor) {
  Impl& m = *impl_;
  // A fresh string: the room a huge paste took is given back when the box is cleared.
  m.text = std::string(text);
  m.lineFeeds = countLineFeeds(m.text);
  m.layout.Invalidate();
  cursor = std::min(cursor, m.text.size());
  // Clusters are found from the start of the line, one of their boundaries.
  std::size_t at = m.LineStart(cursor);
  while (m.Next(at) <= cursor && at < cursor) at = m.Next(at);
  m.cursor = at;
  m.wantCol = -1;
  m.killChain = false;
  m.offRow = 0;
  m.offCol = 0;
  m.Changed();
}

void TextArea::SetChangedFunc(std::function<void()> fn) {
  impl_->changed = std::move(fn);
}
void TextArea::SetInputCapture(std::function<bool(const KeyEvent&)> fn) {
  impl_->capture = std::move(fn);
}

void TextArea::SetOffset(int row, int col) {
  impl_->offRow = std::max(row, 0);
  impl_->offCol = std::max(col, 0);
}

std::pair<int, int> TextArea::GetOffset() const {
  return {impl_->offRow, impl_->offCol};
}
std::size_t TextArea::CursorByte() const {
  return impl_->cursor;
}

std::size_t TextArea::CursorRow() {
  impl_->boxWidth = std::max(InnerRect().width, 1);
  return impl_->Rows().RowOf(impl_->cursor);
}

std::size_t TextArea::RowCount() {
  impl_->boxWidth = std::max(InnerRect().width, 1);
  return impl_->Rows().Rows().size();
}

std::int64_t TextArea::TextWidth() {
  impl_->boxWidth = std::max(InnerRect().width, 1);
  return impl_->Rows().TextWidth();
}

void TextArea::ForEachLineWidth(const std::function<void(std::int64_t)>& fn) {
  const std::int64_t total = TextWidth();
  if (impl_->lineFeeds == 0) {
    fn(total);
    return;
  }
  // The rows already hold the widths; a line ends at a row that a line feed ends, which the
  // next row starts after.
  const std::vector<RowSpan>& rows = impl_->layout.Rows();
  std::int64_t line = 0;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    line += rows[r].width;
    if (r + 1 == rows.size() || rows[r + 1].start != rows[r].end) {
      fn(line);
      line = 0;
    }
  }
}

std::int64_t TextArea::LineRows(std::int64_t most) {
  const std::int64_t width = std::max(InnerRect().width, 1);
  const std::int64_t total = TextWidth();
  if (impl_->lineFeeds == 0) return total / width + 1;
  // As ForEachLineWidth, counting a line's rows as its width grows, so that a long first line
  // stops it as early as many short ones do.
  const std::vector<RowSpan>& rows = impl_->layout.Rows();
  std::int64_t counted = 0;
  std::int64_t line = 0;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    line += rows[r].width;
    const std::int64_t sum = counted + line / width + 1;
    if (sum > most) return sum;
    if (r + 1 == rows.size() || rows[r + 1].start != rows[r].end) {
      counted = sum;
      line = 0;
    }
  }
  return counted;
}

bool TextArea::HandleKey(const KeyEvent& key) {
  static_assert(Impl::inOrder(), "one command per EditCommand, in its order");
  Impl& m = *impl_;
  const bool chain = std::exchange(m.killChain, false);
  if (m.capture && m.capture(key)) return true;
  m.boxWidth = std::max(InnerRect().width, 1);
  const int keepCol = std::exchange(m.wantCol, -1);
  const auto command = EditCommandFor(key);
  if (!command) return false;
  const Impl::KeyContext context{key.rune, chain, keepCol, std::max(InnerRect().height, 1)};
  (m.*Impl::kCommands[static_cast<std::size_t>(*command)].run)(context);
  return true;
}

void TextArea::Draw(Frame& frame) {
  DrawBox(frame);
  Impl& m = *impl_;
  const Rect inner = InnerRect();
  if (inner.Empty()) return;
  if (m.text.empty()) {
    if (!m.placeholder.empty())
      frame.Print(inner.x, inner.y, m.placeholder, m.placeholderStyle, inner);
    if (HasFocus()) frame.cursor = std::make_pair(inner.x, inner.y);
    return;
  }
  m.boxWidth = inner.width;
  const TextAreaLayout& layout = m.Rows();
  const std::vector<RowSpan>& rows = layout.Rows();
  const std::size_t cur = layout.RowOf(m.cursor);
  const int curRow = static_cast<int>(cur);
  const int curCol = m.ColumnOf(rows[cur], m.cursor);
  // Follow the cursor.
  if (curRow < m.offRow) m.offRow = curRow;
  if (curRow >= m.offRow + inner.height) m.offRow = curRow - inner.height + 1;
  if (curCol < m.offCol) m.offCol = curCol;
  if (curCol >= m.offCol + inner.width) m.offCol = curCol - inner.width + 1;
  const std::string_view t = m.text;
  for (int y = 0; y < inner.height; ++y) {
    const std::size_t r = static_cast<std::size_t>(m.offRow + y);
    if (r >= rows.size()) break;
    int col = 0;
    for (std::size_t i = rows[r].start; i < rows[r].end;) {
      const Grapheme g = NextGrapheme(t.substr(i));
      const int w = ShownWidth(g.text, g.width);
      if (col >= m.offCol) {
        frame.Put(inner.x + col - m.offCol, inner.y + y, g.text, g.width, m.textStyle, inner);
      }
      col += w;
      i += g.text.size();
    }
  }
  if (HasFocus()) {
    frame.cursor = std::make_pair(inner.x + curCol - m.offCol, inner.y + curRow - m.offRow);
  }
}

}  // namespace tui
