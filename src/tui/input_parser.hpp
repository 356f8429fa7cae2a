#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tui/key.hpp"

namespace tui {

// Turns terminal input bytes into key events. Fed bytes and told the time, so the Escape
// time-out is testable without sleeping: a lone ESC becomes Escape when Timeout is called at
// or after Deadline(); ESC followed by a key is Alt+key. Recognises CSI and SS3 sequences
// (both cursor-key modes) with xterm modifiers, and the terminal's own terminfo key strings.
// Invalid UTF-8 becomes U+FFFD; nothing crashes it. A focus report (CSI I, CSI O) goes to the
// focus sink when there is one, and is never a key.
class InputParser {
 public:
  using Clock = std::chrono::steady_clock;
  using Sink = std::function<void(const KeyEvent&)>;
  using FocusSink = std::function<void(bool focused)>;
  static constexpr std::chrono::milliseconds kEscapeTimeout{50};

  InputParser() = default;
  // Extra key strings, e.g. Capabilities::keys.
  explicit InputParser(std::vector<std::pair<std::string, KeyEvent>> keys);

  void Feed(std::string_view bytes, Clock::time_point now, const Sink& sink,
            const FocusSink& focus = {});
  // Flushes pending bytes whose time is up.
  void Timeout(Clock::time_point now, const Sink& sink, const FocusSink& focus = {});
  // When Timeout should be called next; nothing when no bytes are pending.
  std::optional<Clock::time_point> Deadline() const;

 private:
  void Drain(bool final, const Sink& sink, const FocusSink& focus);
  std::vector<std::pair<std::string, KeyEvent>> keys_;
  std::string pending_;
  Clock::time_point pendingSince_{};
};

}  // namespace tui
