#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tui/capabilities.hpp"
#include "tui/input_parser.hpp"
#include "tui/screen.hpp"

namespace tui {

// A screen in memory for tests: frames are kept, the writer's bytes recorded, and keys,
// bytes and resizes injected from the test's thread. Thread-safe.
class SimScreen : public Screen {
 public:
  explicit SimScreen(Size size = {80, 24}, Capabilities caps = Capabilities::Xterm());

  common::Result<void> Init(EventSink sink) override;
  void Fini() override;
  Size GetSize() const override;
  common::Result<void> Show(const Frame& frame) override;
  void Sync() override;
  void Bell() override;
  void SetTitle(std::string_view title) override;

  // --- test side ---
  // Delivers a key as the terminal would (blocks while the app's queue is full).
  void InjectKey(KeyEvent key);
  // Feeds raw bytes through the input decoder; a lone ESC is flushed at once. Focus reports
  // are delivered as focus events.
  void InjectBytes(std::string_view bytes);
  // Changes the size and delivers a resize event.
  void Resize(Size size);
  // Makes the next Show fail with this error (a terminal failure).
  void FailNextShow(common::Error error);

  // What is on screen now; later frames leave the copy alone.
  Frame Contents() const;
  std::string RowText(int y) const;
  // Bytes the writer produced since the start or the last ClearOutput.
  std::string Output() const;
  void ClearOutput();
  int Bells() const;
  // The titles set so far, oldest first.
  std::vector<std::string> Titles() const;
  int ShowCount() const;
  bool Active() const;
  // Waits until Show has been called `count` times in all; false on time-out.
  bool WaitForShows(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until pred(Contents()) holds after a Show; false on time-out.
  bool WaitFor(const std::function<bool(const Frame&)>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  Size size_;
  Capabilities caps_;
  EventSink sink_;
  InputParser parser_;
  std::optional<Frame> shown_;
  bool sync_ = true;
  bool active_ = false;
  std::string output_;
  int bells_ = 0;
  std::vector<std::string> titles_;
  int shows_ = 0;
  std::optional<common::Error> failNext_;
};

}  // namespace tui
