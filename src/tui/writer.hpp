#pragma once

#include <string>

#include "tui/capabilities.hpp"
#include "tui/frame.hpp"

namespace tui {

// The bytes that turn a terminal showing `prev` into one showing `next`. A pure function:
// no I/O. With no `prev` (first frame, or after a resize) the whole screen is repainted.
// Only changed cells are written, with few cursor moves and style changes; scroll hints in
// `next` are used with the terminal's scroll region or line insert/delete when that saves
// bytes. Cell text never carries control characters (Frame::Put makes them visible); a cell's
// link goes out as an OSC 8 hyperlink around its text, with its id and a target that passed
// IsLinkTarget. Nothing is written when the frames are equal. The bytes for a change expect
// the terminal in the default style with no link open and leave it so; a scroll region they
// set stays set (whoever restores the terminal resets it).
std::string Diff(const Frame* prev, const Frame& next, const Capabilities& caps);

}  // namespace tui
