#include "tui/markup.hpp"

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

// Walks the markup, reporting shown text pieces (emit) and style changes.
template <class Emit>
void walk(std::string_view text, Style& style, const Style& base, Emit&& emit) {
  std::size_t runStart = 0;
  std::size_t i = 0;
  const std::size_t n = text.size();
  auto flush = [&](std::size_t end) {
    if (end > runStart) emit(text.substr(runStart, end - runStart), style);
  };
  while (i < n) {
    const std::size_t open = text.find('[', i);
    if (open == std::string_view::npos) break;
    std::size_t j = open + 1;
    while (j < n && inTagClass(text[j])) ++j;
    if (j == open + 1 || j >= n) {
      i = open + 1;
      continue;
    }
    if (text[j] == ']') {
      Style next = style;
      if (applyTag(text.substr(open + 1, j - open - 1), next, base)) {
        flush(open);
        style = next;
        runStart = j + 1;
      }
      i = j + 1;
      continue;
    }
    if (text[j] == '[') {
      std::size_t k = j;
      while (k < n && text[k] == '[') ++k;
      if (k < n && text[k] == ']') {
        // Escape form: one "[" fewer before the closing "]".
        flush(k - 1);
        runStart = k;
        i = k + 1;
        continue;
      }
      i = j;  // the next "[" may begin something itself
      continue;
    }
    i = j;
  }
  flush(n);
}

}  // namespace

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

std::string EscapeMarkup(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t copied = 0;
  // Only a "[" can start a piece and a class run holds no "[", so rescanning after a miss stays
  // linear; text between pieces is copied in chunks.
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
    out.append(text.substr(copied, close - copied));
    out.push_back('[');
    copied = close;  // the "]" itself goes out with the next chunk
    i = close + 1;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace tui
