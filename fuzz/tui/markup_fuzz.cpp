// Markup from outside: parsing never fails, and escaped text shows exactly as written in the
// base style.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tui/markup.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  tui::Style style;
  std::vector<tui::MarkupRun> runs;
  tui::ParseMarkup(text, style, tui::Style{}, runs);

  runs.clear();
  style = tui::Style{};
  const std::string escaped = tui::EscapeMarkup(text);
  tui::ParseMarkup(escaped, style, tui::Style{}, runs);
  std::string shown;
  for (const tui::MarkupRun& r : runs) {
    if (!(r.style == tui::Style{})) std::abort();
    shown += r.text;
  }
  if (shown != text) std::abort();
  return 0;
}
