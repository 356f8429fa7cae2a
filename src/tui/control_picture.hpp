#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tui {

// The visible stand-in for a control character in cell content: the Control Pictures block
// for C0 (U+2400 + code, so ESC shows as "␛", BEL as "␇", CR as "␍") and DEL (U+2421 "␡"), and
// U+FFFD for C1 (0x80-0x9F, which terminals may take as CSI, OSC, ...). Empty when `cp` is not
// a control character.
std::string_view ControlPicture(char32_t cp);

// True when the cluster holds a control character or a byte that is not UTF-8: such a cluster
// is never written as it is.
bool NeedsPicture(std::string_view cluster);

// `text` with each control character replaced by its picture and each byte that is not UTF-8 by
// U+FFFD: a text to hand to the terminal outside cells (a window title) that cannot end or
// start an escape sequence.
std::string WithPictures(std::string_view text);

// How a cluster of display width `width` is shown, as the pieces that each take cells of their
// own, left to right: `piece(text, cells)` with cells 1 or 2. A control character becomes its
// picture and a byte that is not UTF-8 U+FFFD, one cell each; a zero-width cluster stands on a
// blank of its own (none when longer than 31 bytes); anything else is itself.
void ForEachShownPiece(std::string_view cluster, int width,
                       const std::function<void(std::string_view, int)>& piece);

}  // namespace tui
