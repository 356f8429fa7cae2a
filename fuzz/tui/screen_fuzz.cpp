// Widget text from outside never makes the screen writer emit a control character or an
// escape sequence of its own: the bytes written hold only the writer's sequences and text, and a
// link goes out only with a target of printable ASCII, whatever text it was given.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tui/capabilities.hpp"
#include "tui/text_area.hpp"
#include "tui/text_view.hpp"
#include "tui/writer.hpp"

namespace {

constexpr std::string_view kLinkOpen = "\x1b]8;id=";
constexpr std::string_view kLinkEnd = "\x1b]8;;\x1b\\";

// The writer's sequences for xterm: CSI ..., ESC ( B, ESC M, links; and "\n" (index) in scrolls.
void checkOutput(const std::string& out) {
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(out[k]); };
  while (i < out.size()) {
    const unsigned char c = byte(i);
    if (c == 0x1b) {
      if (i + 1 >= out.size()) std::abort();
      if (out[i + 1] == '[') {
        std::size_t j = i + 2;
        while (j < out.size() &&
               ((byte(j) >= '0' && byte(j) <= '9') || out[j] == ';' || out[j] == '?'))
          ++j;
        if (j >= out.size() || byte(j) < 0x40 || byte(j) > 0x7e) std::abort();
        i = j + 1;
      } else if (out[i + 1] == '(') {
        i += 3;
      } else if (out[i + 1] == 'M') {
        i += 2;
      } else if (out.compare(i, kLinkEnd.size(), kLinkEnd) == 0) {
        i += kLinkEnd.size();
      } else if (out.compare(i, kLinkOpen.size(), kLinkOpen) == 0) {
        // A link: its id, then a target of printable ASCII only, then ST.
        std::size_t j = i + kLinkOpen.size();
        if (j >= out.size() || byte(j) < '0' || byte(j) > '9') std::abort();
        while (j < out.size() && byte(j) >= '0' && byte(j) <= '9') ++j;
        if (j >= out.size() || out[j] != ';') std::abort();
        const std::size_t target = ++j;
        while (j < out.size() && byte(j) > 0x20 && byte(j) < 0x7f) ++j;
        if (j == target || out.compare(j, 2, "\x1b\\") != 0) std::abort();
        i = j + 2;
      } else {
        std::abort();
      }
      continue;
    }
    if (c == '\n') {
      ++i;
      continue;
    }
    if (c < 0x20 || c == 0x7f) std::abort();
    // Text must be valid UTF-8 without C1 controls.
    std::size_t len = c < 0x80 ? 1 : c >= 0xf0 && c < 0xf5 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
    if (len == 0 || c >= 0xf5) std::abort();
    for (std::size_t k = 1; k < len; ++k) {
      if (i + k >= out.size() || (byte(i + k) & 0xc0) != 0x80) std::abort();
    }
    if (c == 0xc2 && byte(i + 1) < 0xa0) std::abort();
    i += len;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Without a carriage return for moves, any CR in the output would come from content.
  static const tui::Capabilities caps = [] {
    tui::Capabilities c = tui::Capabilities::Xterm();
    c.cr.clear();
    return c;
  }();
  auto view = std::make_shared<tui::TextView>();
  auto area = std::make_shared<tui::TextArea>();
  view->SetBorder(true);
  view->SetTitle(std::string(text.substr(0, 40)));
  view->SetRect({0, 0, 24, 7});
  area->SetBorder(true);
  area->SetRect({0, 7, 24, 4});
  area->SetFocused(true);
  std::optional<tui::Frame> prev;
  // Also drawn again and again into one frame, as the event loop does, dropping the long
  // clusters it no longer shows: it must show what a fresh frame shows.
  tui::Frame kept({24, 11});
  std::optional<tui::Frame> keptPrev;
  // Written in pieces, with a drawing after each, so the writer also works on differences.
  for (std::size_t at = 0; at <= text.size(); at += 64) {
    const std::string_view piece = text.substr(at, 64);
    if (at == 0 && piece.size() >= 4) {
      // A link over the middle of the first piece, to the bytes it covers: anything at all, which
      // only the link table's check keeps off the wire. One per input: the table only grows.
      const std::size_t from = piece.size() / 4;
      const std::size_t to = piece.size() - from;
      const tui::TextView::Link link{from, to, piece.substr(from, to - from)};
      view->Write(piece, false, std::span(&link, 1));
    } else {
      view->Write(piece);
    }
    area->SetText(text.substr(0, at + 64));
    tui::Frame frame({24, 11});
    view->Draw(frame);
    area->Draw(frame);
    checkOutput(tui::Diff(prev ? &*prev : nullptr, frame, caps));
    kept.Clear();
    view->Draw(kept);
    area->Draw(kept);
    checkOutput(tui::Diff(keptPrev ? &*keptPrev : nullptr, kept, caps));
    for (int y = 0; y < kept.Height(); ++y) {
      if (kept.RowText(y) != frame.RowText(y)) std::abort();
    }
    keptPrev = kept;
    kept.DropUnusedClusters();
    prev = std::move(frame);
  }
  return 0;
}
