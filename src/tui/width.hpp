#pragma once

#include <cstddef>
#include <string_view>

namespace tui {

// One grapheme cluster at the start of a text.
struct Grapheme {
  std::string_view text;  // the cluster's bytes (one byte for an invalid UTF-8 byte)
  int width = 0;          // display width in cells: 0, 1 or 2
};

// The grapheme cluster at the start of `text` (which must not be empty). East Asian wide and
// fullwidth characters and emoji count 2, as do clusters holding VS16 (U+FE0F) and pairs of
// regional indicators; control characters and combining marks count 0; everything else 1.
// An invalid byte is a cluster of its own, of width 1 (it is shown as U+FFFD).
Grapheme NextGrapheme(std::string_view text);

// Display width of `text` in terminal cells, summed over its grapheme clusters.
int Width(std::string_view text);

// Calls fn(Grapheme) for each cluster of `text`, in order.
template <class Fn>
void ForEachGrapheme(std::string_view text, Fn&& fn) {
  while (!text.empty()) {
    Grapheme g = NextGrapheme(text);
    text.remove_prefix(g.text.size());
    fn(g);
  }
}

}  // namespace tui
