#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace server::chat {

// The join and leave notices of one room, paced so that a storm costs one line per second
// rather than one per member. Per kind, a window opens with a notice and lasts
// limits::kNoticeWindow: its first limits::kNoticesAtOnce notices go out at once, as single
// lines; the rest are collected and go out as one line when it ends ("ann, bob, cy and 47
// others joined"). A window opened within kNoticeWindow of the end of one that overflowed
// collects from its first notice: a storm that goes on is told once a second. Every notice is
// either sent at once or collected, once; a member collected as joining who leaves before the
// line goes out (or collected as leaving who comes back) cancels out: the room never hears of
// either.
// Without I/O: time is passed in.
class NoticePacer {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Kind { kJoined, kLeft };

  struct Outcome {
    std::vector<std::string> send;              // lines for the room now, in order
    std::optional<Clock::time_point> flush_at;  // call Due() then: collecting has begun
  };

  Outcome Add(Kind kind, std::string_view alias, Clock::time_point now);
  // The collected lines of the windows that have ended by `now`.
  std::vector<std::string> Due(Clock::time_point now);

 private:
  struct Window {
    std::optional<Clock::time_point> end;  // none: no window open
    std::size_t notices = 0;               // in this window, sent or collected
    bool collecting = false;               // from its first notice on
    std::vector<std::string> order;        // collected, in order; may hold cancelled ones
    std::unordered_set<std::string> collected;
    // The window before: whether it overflowed, and when it ended.
    bool overflowed = false;
    Clock::time_point ended{};
  };

  static std::optional<std::string> close(Window& w, Kind kind);
  Window& of(Kind kind) { return kind == Kind::kJoined ? joined_ : left_; }

  Window joined_;
  Window left_;
};

}  // namespace server::chat
