#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace cli {

// The batch of pipe mode: the non-blank lines taken from the input, joined by line feeds into
// one message. The window opens with the first line and is never extended; a line that would
// make the message longer than kLimit first sends what is held, so a long line travels alone
// and is never split. The clock is read only when a window opens and can be replaced in tests.
class Batcher {
 public:
  using Clock = std::chrono::steady_clock;
  // May take the message, leaving another string in its place: the batcher clears and reuses
  // whatever it is given back, so two buffers can take turns without a copy.
  using Send = std::function<void(std::string& message)>;
  using Now = std::function<Clock::time_point()>;

  static constexpr std::size_t kLimit = 65536;
  static constexpr std::chrono::milliseconds kWindow{100};

  explicit Batcher(Send send, Now now = Clock::now);

  // A line as taken from the input; blank lines are left out. `terminated` tells that
  // line.data()[line.size()] is the line feed that ended it: neighbouring lines of a read are
  // then copied together, by Flush, rather than one by one.
  void Take(std::string_view line, bool terminated = false);
  // Copies the lines taken so far into the message: before the bytes they were taken from go.
  void Flush();
  // When the window of the lines held closes; none while nothing is held.
  std::optional<Clock::time_point> Deadline() const;
  // Sends what is held, if anything: the window has closed or the input has ended.
  void SendHeld();

 private:
  // The batch's byte count: each line's length plus 1.
  std::size_t count() const { return text_.size() + run_size_; }

  Send send_;
  Now now_;
  std::string text_;  // the lines copied so far, each followed by a line feed
  // Lines taken and not yet copied: neighbours in the caller's bytes, each with its line feed.
  const char* run_ = nullptr;
  std::size_t run_size_ = 0;
  Clock::time_point opened_{};
};

}  // namespace cli
