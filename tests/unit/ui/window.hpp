#pragma once

// A chat window on a SimScreen with its loop on a thread of its own, for tests.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tui/sim_screen.hpp"
#include "ui/ui.hpp"

namespace ui::testing {

inline constexpr ClockTime kNineOFive{9, 5};

const tui::Color kGray = tui::Color::Palette(8);
const tui::Color kMintColor = tui::Color::Rgb(0x72, 0xe3, 0xa6);
const tui::Color kAmberColor = tui::Color::Rgb(0xf2, 0xb0, 0x4f);

class Window {
 public:
  explicit Window(tui::Size size = {80, 24}, std::string room = "ops", std::string alias = "bob");
  ~Window();

  UI& ui() { return *ui_; }
  tui::SimScreen& sim() { return *sim_; }

  // Runs the loop on its own thread and waits for the first drawing.
  void Start();
  // Waits for Run to return and gives its result.
  common::Result<void> Join();
  bool Ended() const { return ended_; }

  // Delivers a key and waits until the loop has redrawn after it.
  void Key(tui::KeyEvent key);
  // Types each code point of `text` as a key.
  void Type(std::string_view text);
  // Resizes the terminal and waits for the redraw.
  void Resize(tui::Size size);
  // Waits up to `timeout` for Run to return.
  bool WaitEnded(std::chrono::milliseconds timeout);

  std::vector<std::string> Sent();
  // From now on `send` holds the loop, as a write to a stalled server does, until released.
  void HoldSends();
  void ReleaseSends();
  // Waits until a held `send` has started.
  bool WaitHeld(std::chrono::milliseconds timeout);

  // Rows of the frame now. Inner text of a boxed row: the cells between the borders, with
  // trailing blanks cut.
  tui::Frame Frame() const { return sim_->Contents(); }
  std::string Inner(const tui::Frame& f, int y) const;
  // The top border row of the input box (the lowest row starting with a double-line corner).
  int InputTop(const tui::Frame& f) const;
  // The pane's inner rows, top to bottom.
  std::vector<std::string> PaneRows(const tui::Frame& f) const;
  // Where `needle` starts on row y as a column, or -1.
  static int Column(const tui::Frame& f, int y, std::string_view needle);
  // The first row whose text holds `needle`, or -1.
  static int Row(const tui::Frame& f, std::string_view needle);

 private:
  void waitShows(int after);

  std::shared_ptr<tui::SimScreen> sim_;
  std::unique_ptr<UI> ui_;
  std::mutex mu_;
  std::condition_variable sendCv_;
  std::vector<std::string> sent_;
  bool hold_ = false;
  bool held_ = false;
  std::thread loop_;
  std::optional<common::Result<void>> result_;
  std::atomic<bool> ended_{false};
};

}  // namespace ui::testing
