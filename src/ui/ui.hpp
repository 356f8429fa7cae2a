#pragma once

// The chat window: a message pane with a title above an input box that grows with its text.

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "tui/app.hpp"
#include "tui/flex.hpp"
#include "tui/screen.hpp"
#include "tui/text_area.hpp"
#include "tui/text_view.hpp"
#include "ui/completion.hpp"
#include "ui/history.hpp"
#include "ui/history_search.hpp"
#include "ui/markup.hpp"
#include "ui/mention.hpp"

namespace ui {

// Called on the loop's thread with a typed message, exactly as typed.
using Send = std::function<void(const std::string&)>;

// What tests and benchmarks replace; the defaults are what the program uses.
struct Options {
  // Creates the screen Run shows the window on. Default: a terminal screen for TERM.
  std::function<common::Result<std::shared_ptr<tui::Screen>>()> screen;
  // The time of day for time stamps. Default: the local clock.
  std::function<ClockTime()> clock;
};

class UI {
 public:
  // Builds the window for `room` and `alias` (raw texts). `send` is called for each typed
  // message.
  static std::unique_ptr<UI> New(std::string_view room, std::string_view alias, Send send,
                                 Options options = {});
  ~UI();
  UI(const UI&) = delete;
  UI& operator=(const UI&) = delete;

  // Appends the welcome block: one row per drawing cell with the text at the same position,
  // then an empty line. Before Run, on the thread that will call it.
  void Welcome(std::span<const std::string> texts);
  // Appends one gray notice (which may span several rows). Before Run, on that same thread.
  void Notice(std::string_view text);

  // Shows one line received from the server: "sender: body" as a chat line (ringing the bell
  // when the body mentions the user), anything else as it is. Formats on the calling thread,
  // then waits until the line is on screen. Never call it on the loop's thread. Lines printed
  // before Run wait, with their callers, until the loop runs; after the loop has ended it
  // returns at once without showing anything.
  void Print(std::string_view line);

  // Creates the screen and runs the event loop on this thread until Ctrl+C or Stop (nothing)
  // or a terminal failure (its error). An error creating the screen is returned unchanged.
  // Run once.
  common::Result<void> Run();

  // Ends the loop and restores the terminal; callable from any thread. A Stop that comes
  // before Run makes the loop end as soon as it starts, so that a connection that ended early
  // still ends the window.
  void Stop();

  // Called on the terminal's input thread the moment Ctrl+C is typed, while the loop may still
  // be busy (in `send`, say): for releasing what holds it. The loop then ends as soon as it is
  // free and Run returns nothing. Set before Run.
  void OnInterrupt(std::function<void()> fn);

 private:
  UI() = default;
  void onChange();
  bool onKey(const tui::KeyEvent& key);
  bool recall(std::optional<std::string> text);
  bool complete(bool back);
  // Ctrl+R's search through the sent messages (ui_search.cpp).
  bool startSearch();
  bool searchKey(const tui::KeyEvent& key);
  void showSearch();

  std::unique_ptr<tui::App> app;
  std::shared_ptr<tui::TextView> messages;
  std::shared_ptr<tui::Screen> screen;
  Mention mention{""};

  std::shared_ptr<tui::TextArea> input_;
  std::shared_ptr<tui::Flex> layout_;
  std::string alias_;
  History history_;
  Completion completion_{""};
  HistorySearch search_;
  Send send_;
  Options options_;
};

}  // namespace ui
