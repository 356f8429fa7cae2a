#include "tui/text_area.hpp"

#include <algorithm>
#include <vector>

#include "common/utf8.hpp"
#include "tui/text_area_layout.hpp"
#include "tui/theme.hpp"
#include "tui/width.hpp"

namespace tui {
namespace {

using RowSpan = TextAreaLayout::Row;

bool isWordByte(std::string_view text, std::size_t at) {
  const common::Decoded d = common::DecodeUtf8(text.substr(at));
  if (!d.valid) return true;
  if (d.cp < 0x80) {
    const auto c = static_cast<char>(d.cp);
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  }
  return d.cp > 0x7F && d.cp != 0xA0 && !(d.cp >= 0x2000 && d.cp <= 0x200A) && d.cp != 0x3000;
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

  RowSpan RowAt(std::size_t at) {
    const TextAreaLayout& l = Rows();
    return l.Rows()[l.RowOf(at)];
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

  void Erase(std::size_t from, std::size_t to) {
    if (from >= to) return;
    text.erase(from, to - from);
    layout.Edit(text, from, to - from, 0);
    cursor = from;
    Changed();
  }

  void Insert(std::string_view s) {
    text.insert(cursor, s);
    layout.Edit(text, cursor, 0, s.size());
    cursor += s.size();
    Changed();
  }

  std::size_t WordLeft(std::size_t at) {
    while (at > 0 && !isWordByte(text, Prev(at))) at = Prev(at);
    while (at > 0 && isWordByte(text, Prev(at))) at = Prev(at);
    return at;
  }
  std::size_t WordRight(std::size_t at) const {
    while (at < text.size() && !isWordByte(text, at)) at = Next(at);
    while (at < text.size() && isWordByte(text, at)) at = Next(at);
    return at;
  }
};

TextArea::TextArea() : impl_(std::make_unique<Impl>()) {
  const Theme& t = DefaultTheme();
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
  // A fresh string: the room a huge paste took is given back when the box is cleared.
  impl_->text = std::string(text);
  impl_->layout.Invalidate();
  impl_->cursor = 0;
  impl_->wantCol = -1;
  impl_->offRow = 0;
  impl_->offCol = 0;
  impl_->Changed();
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

std::int64_t TextArea::TextWidth() {
  impl_->boxWidth = std::max(InnerRect().width, 1);
  return impl_->Rows().TextWidth();
}

bool TextArea::HandleKey(const KeyEvent& key) {
  Impl& m = *impl_;
  if (m.capture && m.capture(key)) return true;
  m.boxWidth = std::max(InnerRect().width, 1);
  const bool ctrl = Has(key.mods, Mod::Ctrl);
  const bool alt = Has(key.mods, Mod::Alt);
  auto vertical = [&](int delta) {
    const TextAreaLayout& l = m.Rows();
    const std::vector<RowSpan>& rs = l.Rows();
    const std::size_t r = l.RowOf(m.cursor);
    if (m.wantCol < 0) m.wantCol = m.ColumnOf(rs[r], m.cursor);
    const long target =
        std::clamp(static_cast<long>(r) + delta, 0L, static_cast<long>(rs.size()) - 1);
    if (static_cast<std::size_t>(target) == r) {
      m.cursor = delta < 0 ? rs[r].start : rs[r].end;
      return;
    }
    m.cursor = m.ByteAtColumn(rs[static_cast<std::size_t>(target)], m.wantCol);
  };
  auto rowBounds = [&] { return m.RowAt(m.cursor); };
  const int keepCol = m.wantCol;
  m.wantCol = -1;
  switch (key.key) {
    case Key::Rune: {
      if (ctrl) {
        switch (key.rune) {
          case 'a':
            m.cursor = rowBounds().start;
            return true;
          case 'e':
            m.cursor = rowBounds().end;
            return true;
          case 'u':
            m.Erase(rowBounds().start, m.cursor);
            return true;
          case 'k': {
            const RowSpan r = rowBounds();
            if (m.cursor == r.end && r.end < m.text.size() && m.text[r.end] == '\n') {
              m.Erase(m.cursor, m.cursor + 1);
            } else {
              m.Erase(m.cursor, r.end);
            }
            return true;
          }
          case 'w':
            m.Erase(m.WordLeft(m.cursor), m.cursor);
            return true;
          case 'd':
            m.Erase(m.cursor, m.Next(m.cursor));
            return true;
          case 'b':
            m.cursor = m.Prev(m.cursor);
            return true;
          case 'f':
            m.cursor = m.Next(m.cursor);
            return true;
          case 'j':
            m.Insert("\n");
            return true;
          default:
            return false;
        }
      }
      if (alt) {
        switch (key.rune) {
          case 'b':
            m.cursor = m.WordLeft(m.cursor);
            return true;
          case 'f':
            m.cursor = m.WordRight(m.cursor);
            return true;
          default:
            return false;
        }
      }
      std::string s;
      common::AppendUtf8(s, key.rune);
      m.Insert(s);
      return true;
    }
    case Key::Enter:
      m.Insert("\n");
      return true;
    case Key::Tab:
      m.Insert("\t");
      return true;
    case Key::Backspace:
      if (alt || ctrl) {
        m.Erase(m.WordLeft(m.cursor), m.cursor);
      } else if (m.cursor > 0) {
        m.Erase(m.Prev(m.cursor), m.cursor);
      }
      return true;
    case Key::Delete:
      m.Erase(m.cursor, m.Next(m.cursor));
      return true;
    case Key::Left:
      m.cursor = (ctrl || alt) ? m.WordLeft(m.cursor) : m.Prev(m.cursor);
      return true;
    case Key::Right:
      m.cursor = (ctrl || alt) ? m.WordRight(m.cursor) : m.Next(m.cursor);
      return true;
    case Key::Up:
      m.wantCol = keepCol;
      vertical(-1);
      return true;
    case Key::Down:
      m.wantCol = keepCol;
      vertical(1);
      return true;
    case Key::PgUp:
      m.wantCol = keepCol;
      vertical(-std::max(InnerRect().height, 1));
      return true;
    case Key::PgDn:
      m.wantCol = keepCol;
      vertical(std::max(InnerRect().height, 1));
      return true;
    case Key::Home:
      m.cursor = ctrl ? 0 : rowBounds().start;
      return true;
    case Key::End:
      m.cursor = ctrl ? m.text.size() : rowBounds().end;
      return true;
    default:
      return false;
  }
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
