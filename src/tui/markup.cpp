#include "tui/markup.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

namespace tui {
namespace {

bool inTagClass(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == ',' || c == ';' || c == ':' || c == ' ' || c == '-' || c == '.' || c == '"' ||
         c == '#';
}

std::optional<Attr> attrLetter(char c) {
  switch (c) {
    case 'b':
      return Attr::Bold;
    case 'd':
      return Attr::Dim;
    case 'i':
      return Attr::Italic;
    case 'u':
      return Attr::Underline;
    case 'l':
      return Attr::Blink;
    case 'r':
      return Attr::Reverse;
    case 's':
      return Attr::Strike;
    default:
      return std::nullopt;
  }
}

// Applies the tag body (between the brackets) to `style`; false when it is not a valid tag.
bool applyTag(std::string_view body, Style& style, const Style& base) {
  std::string_view fields[3];
  int count = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= body.size(); ++i) {
    if (i == body.size() || body[i] == ':') {
      if (count == 3) return false;
      fields[count++] = body.substr(start, i - start);
      start = i + 1;
    }
  }
  Style s = style;
  for (int f = 0; f < 2 && f < count; ++f) {
    const std::string_view v = fields[f];
    Color& target = f == 0 ? s.fg : s.bg;
    if (v.empty()) continue;
    if (v == "-") {
      target = f == 0 ? base.fg : base.bg;
      continue;
    }
    const std::optional<Color> c = Color::Parse(v);
    if (!c) return false;
    target = *c;
  }
  if (count == 3 && !fields[2].empty()) {
    const std::string_view v = fields[2];
    if (v == "-") {
      s.attrs = base.attrs;
    } else {
      for (char c : v) {
        const bool upper = c >= 'A' && c <= 'Z';
        const std::optional<Attr> a = attrLetter(upper ? static_cast<char>(c - 'A' + 'a') : c);
        if (!a) return false;
        s.attrs = upper ? (s.attrs & ~*a) : (s.attrs | *a);
      }
    }
  }
  style = s;
  return true;
}

// Walks the markup, reporting shown text pieces (emit) and their styles.
template <class Emit>
void walk(std::string_view text, Style& style, const Style& base, Emit&& emit) {
  MarkupCursor c = MarkupCursor::Start(style);
  while (c.Fill(text, base)) {
    emit(text.substr(c.at, c.end - c.at), c.style);
    c.at = c.end;
  }
  style = c.style;
}

// How far one piece reaches into text without a "[": pieces stay short enough that laying out
// a few rows of a long line never looks at all of it.
constexpr std::size_t kScan = 16 * 1024;

}  // namespace

bool MarkupCursor::Fill(std::string_view text, const Style& base) {
  if (at < end) return true;
  if (!soft) {
    at = resume;
    style = next;
  }
  soft = false;
  if (at >= text.size()) {
    end = resume = at;
    next = style;
    return false;
  }
  scan(text, base, at);
  return at < end;
}

void MarkupCursor::Extend(std::string_view text, const Style& base) {
  if (soft) scan(text, base, end);
}

// Finds where the piece that starts at `at` ends; [at, from) is already known to be shown.
// Every "[" is looked at in order, as the markup's rules read; the "["s of an escape form's
// run are part of it and never begin anything themselves.
void MarkupCursor::scan(std::string_view text, const Style& base, std::size_t from) {
  const std::size_t n = text.size();
  soft = false;
  next = style;
  if (!markup) {
    end = resume = n;
    return;
  }
  std::size_t i = from;
  std::size_t limit = std::min(n, from + kScan);
  while (true) {
    const void* hit = i < limit ? std::memchr(text.data() + i, '[', limit - i) : nullptr;
    if (hit == nullptr) {
      end = resume = std::max(i, limit);
      soft = end < n;
      return;
    }
    const std::size_t open = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
    std::size_t j = open + 1;
    while (j < n && inTagClass(text[j])) ++j;
    if (j == open + 1 || j >= n) {
      i = j;
      continue;
    }
    if (text[j] == ']') {
      Style s = style;
      if (applyTag(text.substr(open + 1, j - open - 1), s, base)) {
        if (open > at) {
          end = open;
          resume = j + 1;
          next = s;
          return;
        }
        // A tag right at the start: nothing shows before it.
        style = next = s;
        at = i = j + 1;
        limit = std::min(n, i + kScan);
        continue;
      }
      i = j + 1;
      continue;
    }
    if (text[j] == '[') {
      std::size_t k = j;
      while (k < n && text[k] == '[') ++k;
      if (k < n && text[k] == ']') {
        // Escape form: one "[" fewer before the closing "]".
        end = k - 1;
        resume = k;
        return;
      }
    }
    i = j;  // a "[" there may begin something itself
  }
}

void ParseMarkup(std::string_view text, Style& style, const Style& base,
                 std::vector<MarkupRun>& out) {
  walk(text, style, base, [&](std::string_view t, const Style& s) {
    if (!out.empty() && out.back().style == s &&
        out.back().text.data() + out.back().text.size() == t.data()) {
      out.back().text = std::string_view(out.back().text.data(), out.back().text.size() + t.size());
      return;
    }
    out.push_back({t, s});
  });
}

Style StyleAfter(std::string_view text, Style style, const Style& base) {
  if (text.find('[') == std::string_view::npos) return style;
  walk(text, style, base, [](std::string_view, const Style&) {});
  return style;
}

std::string ShownText(std::string_view markup) {
  std::string out;
  Style style;
  walk(markup, style, Style{}, [&](std::string_view t, const Style&) { out += t; });
  return out;
}

namespace {

// Calls fn(close) for the "]" of every tag-shaped piece, in order: one "[" goes in before each.
template <class Fn>
void forEachEscape(std::string_view text, Fn&& fn) {
  // Only a "[" can start a piece and a class run holds no "[", so rescanning after a miss stays
  // linear.
  for (std::size_t i = text.find('['); i != std::string_view::npos; i = text.find('[', i)) {
    std::size_t close = i + 1;
    while (close < text.size() && inTagClass(text[close])) ++close;
    if (close == i + 1) {
      ++i;
      continue;
    }
    while (close < text.size() && text[close] == '[') ++close;
    if (close >= text.size() || text[close] != ']') {
      ++i;
      continue;
    }
    fn(close);
    i = close + 1;
  }
}

}  // namespace

std::size_t EscapedSize(std::string_view text) {
  std::size_t n = text.size();
  forEachEscape(text, [&](std::size_t) { ++n; });
  return n;
}

void AppendEscaped(std::string& out, std::string_view text) {
  std::size_t copied = 0;
  // Text between pieces is copied in chunks; the "]" itself goes out with the next one.
  forEachEscape(text, [&](std::size_t close) {
    out.append(text.substr(copied, close - copied));
    out.push_back('[');
    copied = close;
  });
  out.append(text.substr(copied));
}

std::string EscapeMarkup(std::string_view text) {
  // Sized exactly: a text of many megabytes is not copied into a buffer twice its size.
  std::string out;
  out.reserve(EscapedSize(text));
  AppendEscaped(out, text);
  return out;
}

}  // namespace tui
