#include "tui/width.hpp"

#include <utf8proc.h>

#include "common/utf8.hpp"

namespace tui {
namespace {

bool isRegionalIndicator(char32_t cp) {
  return cp >= 0x1F1E6 && cp <= 0x1F1FF;
}

int codePointWidth(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return 0;
  if (cp < 0x7F) return 1;
  const int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp));
  return w > 2 ? 2 : w;
}

}  // namespace

Grapheme NextGrapheme(std::string_view text) {
  common::Decoded first = common::DecodeUtf8(text);
  if (!first.valid) return {text.substr(0, 1), 1};
  // ASCII fast path: printable ASCII followed by ASCII never joins a cluster, except CR LF.
  if (first.cp < 0x80 && (text.size() == 1 || static_cast<unsigned char>(text[1]) < 0x80)) {
    if (first.cp == '\r' && text.size() > 1 && text[1] == '\n') return {text.substr(0, 2), 0};
    return {text.substr(0, 1), codePointWidth(first.cp)};
  }
  utf8proc_int32_t state = 0;
  std::size_t size = first.size;
  char32_t prev = first.cp;
  int width = codePointWidth(first.cp);
  int regional = isRegionalIndicator(first.cp) ? 1 : 0;
  bool vs16 = false;
  while (size < text.size()) {
    common::Decoded next = common::DecodeUtf8(text.substr(size));
    if (!next.valid) break;
    if (utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev),
                                         static_cast<utf8proc_int32_t>(next.cp), &state)) {
      break;
    }
    if (next.cp == 0xFE0F) vs16 = true;
    if (isRegionalIndicator(next.cp)) ++regional;
    size += next.size;
    prev = next.cp;
  }
  if (vs16 || regional >= 2) width = 2;
  return {text.substr(0, size), width};
}

int Width(std::string_view text) {
  int total = 0;
  ForEachGrapheme(text, [&](const Grapheme& g) { total += g.width; });
  return total;
}

}  // namespace tui
