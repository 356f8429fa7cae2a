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

// What a screen delivers to the event loop.
using Event = std::variant<KeyEvent, ResizeEvent, ErrorEvent>;

}  // namespace tui
