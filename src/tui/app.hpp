#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "common/error.hpp"
#include "tui/event.hpp"
#include "tui/screen.hpp"
#include "tui/theme.hpp"
#include "tui/widget.hpp"

namespace tui {

// The event loop: input events and updates (a queue of 100 entries whose producers wait while
// it is full), a redraw after every key and every update, Ctrl+C as stop. Keys that are
// already waiting are handled together and drawn once, after the last of them: the same screen
// as a drawing per key, at a fraction of the cost for a paste.
class App {
 public:
  static constexpr std::size_t kQueueSize = 100;

  // `theme` colours what no widget covers.
  explicit App(const Theme& theme = {});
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
  // Ends the loop; callable from any thread, also before Run and after it. A loop in the
  // middle of a run of keys stops before the next one.
  void Stop();
  // Called once, on the input thread, as soon as Ctrl+C arrives, whatever the loop is busy
  // with: to release what may hold it, such as a write blocked by a stalled peer. The loop
  // then ends as soon as it is free, dropping the keys still waiting.
  void SetInterruptFunc(std::function<void()> fn);
  // Called on the loop when the terminal reports that it gained (true) or lost the focus; a
  // drawing follows. Set before Run.
  void SetTerminalFocusFunc(std::function<void(bool focused)> fn);
  // Asked after each drawing for the terminal's title; the screen gets it when it changed. Set
  // before Run.
  void SetTitleFunc(std::function<std::string()> fn);

  // Queues fn to run on the loop (waits while the queue is full); returns false, without
  // running fn, once the loop has ended.
  bool QueueUpdate(std::function<void()> fn);
  // Queues fn, then waits until it has run and the screen was redrawn. Returns false without
  // running fn when the loop ends first. Never call it on the loop's thread.
  bool QueueUpdateDraw(std::function<void()> fn);
  // Delivers an input event, as the screen does; never waits. Keys queue without a bound (a
  // paste costs about its own size), so the input thread keeps reading and a Ctrl+C behind
  // them is seen at once; Ctrl+C itself is not queued but stops the loop.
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
