#pragma once

#include <functional>
#include <string_view>

#include "common/error.hpp"
#include "tui/event.hpp"
#include "tui/frame.hpp"

namespace tui {

// Receives input events; may block while the receiver's queue is full.
using EventSink = std::function<void(Event)>;

// Where frames are shown and events come from: a real terminal or, in tests, a SimScreen.
class Screen {
 public:
  virtual ~Screen() = default;

  // Enters full-screen mode and starts delivering events to `sink`, from another thread.
  virtual common::Result<void> Init(EventSink sink) = 0;
  // Stops the events and restores the terminal. Idempotent; callable from any thread.
  virtual void Fini() = 0;
  virtual Size GetSize() const = 0;
  // Makes the screen show `frame` (which has GetSize()'s size), in one write.
  virtual common::Result<void> Show(const Frame& frame) = 0;
  // The next Show repaints everything.
  virtual void Sync() = 0;
  // Rings the bell (BEL); failures are ignored.
  virtual void Bell() = 0;
  // Sets the terminal window's title where the terminal has one; control characters in it show
  // as in cells. The title the terminal had comes back when the screen is restored.
  virtual void SetTitle(std::string_view title) { (void)title; }
};

}  // namespace tui
