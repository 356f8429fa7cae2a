#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "common/error.hpp"
#include "tui/event.hpp"
#include "tui/screen.hpp"
#include "tui/widget.hpp"

namespace tui {

// The event loop: input events and updates, each from a queue of 100 entries (producers wait
// while a queue is full), a redraw after every key and every update, Ctrl+C as stop.
class App {
 public:
  static constexpr std::size_t kQueueSize = 100;

  App();
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The screen Run uses; without one Run creates a terminal screen from TERM.
  void SetScreen(std::shared_ptr<Screen> screen);
  // The widget tree; with fullscreen it fills the screen. Focus goes to root->FocusTarget().
  void SetRoot(std::shared_ptr<Widget> root, bool fullscreen = true);
  void SetFocus(Widget* w);

  // Runs the loop on this thread until Stop, Ctrl+C or a terminal failure; restores the
  // terminal before returning. A Stop that came before Run ends the loop as it starts.
  common::Result<void> Run();
  // Ends the loop; callable from any thread, also before Run and after it.
  void Stop();

  // Queues fn to run on the loop (waits while the queue is full); returns false, without
  // running fn, once the loop has ended.
  bool QueueUpdate(std::function<void()> fn);
  // Queues fn, then waits until it has run and the screen was redrawn. Returns false without
  // running fn when the loop ends first. Never call it on the loop's thread.
  bool QueueUpdateDraw(std::function<void()> fn);
  // Queues an input event (waits while the queue is full).
  void QueueEvent(Event e);

  // Redraws now; on the loop's thread.
  void Draw();
  // Rings the screen's bell, when there is a screen.
  void Bell();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tui
