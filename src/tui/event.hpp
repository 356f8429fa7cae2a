#pragma once

#include <variant>

#include "common/error.hpp"
#include "tui/geometry.hpp"
#include "tui/key.hpp"

namespace tui {

// The terminal now has this size.
struct ResizeEvent {
  Size size;
};

// The terminal failed (read error, hang-up); the loop ends with this error.
struct ErrorEvent {
  common::Error error;
};

// The terminal window gained (true) or lost the focus; sent by terminals that report it.
struct FocusEvent {
  bool focused = true;
};

// What a screen delivers to the event loop.
using Event = std::variant<KeyEvent, ResizeEvent, ErrorEvent, FocusEvent>;

}  // namespace tui
