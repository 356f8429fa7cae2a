// Any keys on the input box keep the cursor on a cluster boundary inside the text, and the
// widths and rows the box keeps as it is edited agree with the text.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tui/capabilities.hpp"
#include "tui/input_parser.hpp"
#include "tui/text_area.hpp"
#include "tui/width.hpp"

namespace {

void check(tui::TextArea& area) {
  const std::string& text = area.GetText();
  const std::size_t cursor = area.CursorByte();
  if (cursor > text.size()) std::abort();
  const std::size_t lf = cursor == 0 ? std::string::npos : text.rfind('\n', cursor - 1);
  std::size_t at = lf == std::string::npos ? 0 : lf + 1;
  while (at < cursor) at += tui::NextGrapheme(std::string_view(text).substr(at)).text.size();
  if (at != cursor) std::abort();
  std::int64_t sum = 0;
  std::size_t lines = 0;
  std::int64_t rows = 0;  // each line its width over the box's, plus one
  const std::int64_t width = std::max(area.InnerRect().width, 1);
  area.ForEachLineWidth([&](std::int64_t w) {
    sum += w;
    ++lines;
    rows += w / width + 1;
  });
  if (sum != area.TextWidth()) std::abort();
  // Counted only up to a bound, the rows agree below it and pass it above.
  if (area.LineRows(INT64_MAX) != rows) std::abort();
  const std::int64_t upTo5 = area.LineRows(5);
  if (rows <= 5 ? upTo5 != rows : upTo5 <= 5) std::abort();
  if (text.find('\r') == std::string::npos &&
      lines != static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1)
    std::abort();
  if (area.CursorRow() >= area.RowCount()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const tui::Capabilities caps = tui::Capabilities::Xterm();
  tui::TextArea area;
  area.SetBorder(true);
  area.SetRect({0, 0, 3 + data[0] % 12, 6});
  area.SetFocused(true);
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  tui::InputParser parser(caps.keys);
  const auto sink = [&](const tui::KeyEvent& key) {
    area.HandleKey(key);
    check(area);
  };
  const auto now = tui::InputParser::Clock::now();
  parser.Feed(bytes, now, sink);
  parser.Timeout(now + tui::InputParser::kEscapeTimeout, sink);
  // The same text set at once, with the cursor anywhere.
  const std::string text = area.GetText();
  area.SetText(text, data[0] * text.size() / 255);
  check(area);
  return 0;
}
