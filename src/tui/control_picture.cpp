/*
 * Replaces characters that could act on the terminal with visible ones. ControlPicture alone
 * decides which code points count as controls; the other functions decode the text one code point
 * at a time and ask it, treating undecodable input as U+FFFD. ForEachShownPiece hands over a
 * cluster whole when it needs no picture and takes it apart otherwise.
 */
#include "tui/control_picture.hpp"

#include <array>
#include <cstring>
#include <string>

#include "common/utf8.hpp"
#include "tui/width.hpp"

namespace tui {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
// The longest zero-width cluster shown, the blank before it included.
constexpr std::size_t kMaxZeroWidth = 32;

// Pictures for C0 (U+2400..U+241F) and DEL (U+2421), as UTF-8.
const std::array<std::string, 33>& pictures() {
  // Built on first use and kept until the program ends, because ControlPicture returns views into
  // these strings.
  static const std::array<std::string, 33> table = [] {
    std::array<std::string, 33> t;
    for (unsigned i = 0; i < 33; ++i)
      common::AppendUtf8(t[i], static_cast<char32_t>(i < 32 ? 0x2400 + i : 0x2421));
    return t;
  }();
  return table;
}

void plainPiece(std::string_view cluster, int width,
                const std::function<void(std::string_view, int)>& piece) {
  if (width != 0) {
    piece(cluster, width);
    return;
  }
  // A lone combining mark or format character: on a blank of its own.
  if (cluster.size() + 1 > kMaxZeroWidth) return;
  char buf[kMaxZeroWidth];
  buf[0] = ' ';
  std::memcpy(buf + 1, cluster.data(), cluster.size());
  // The view points into a local buffer, so `piece` has to use or copy the text before it returns.
  piece(std::string_view(buf, cluster.size() + 1), 1);
}

}  // namespace

std::string_view ControlPicture(char32_t cp) {
  if (cp < 0x20) return pictures()[cp];
  // Slot 32 is DEL, right after the 32 pictures for C0.
  if (cp == 0x7F) return pictures()[32];
  if (cp >= 0x80 && cp < 0xA0) return kReplacement;
  return {};
}

bool NeedsPicture(std::string_view cluster) {
  while (!cluster.empty()) {
    const common::Decoded d = common::DecodeUtf8(cluster);
    if (!d.valid || !ControlPicture(d.cp).empty()) return true;
    cluster.remove_prefix(d.size);
  }
  return false;
}

std::string WithPictures(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const common::Decoded d = common::DecodeUtf8(text);
    const std::string_view pic = d.valid ? ControlPicture(d.cp) : kReplacement;
    out += pic.empty() ? text.substr(0, d.size) : pic;
    // Invalid input must report a size above 0 too, or this loop would not end.
    text.remove_prefix(d.size);
  }
  return out;
}

void ForEachShownPiece(std::string_view cluster, int width,
                       const std::function<void(std::string_view, int)>& piece) {
  if (!NeedsPicture(cluster)) {
    plainPiece(cluster, width, piece);
    return;
  }
  // The width passed in plays no part here, as each code point is measured by itself: CR LF gives
  // two pictures of one cell each.
  while (!cluster.empty()) {
    const common::Decoded d = common::DecodeUtf8(cluster);
    const std::string_view code = cluster.substr(0, d.size);
    cluster.remove_prefix(d.size);
    const std::string_view pic = d.valid ? ControlPicture(d.cp) : kReplacement;
    if (pic.empty()) {
      // A printable code point inside a cluster that also holds a control.
      plainPiece(code, NextGrapheme(code).width, piece);
    } else {
      piece(pic, 1);
    }
  }
}

}  // namespace tui
