#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server_process.hpp"
#include "ws_client.hpp"

// What the history tests share: joining, reading lines, and reading a newcomer's replay.
namespace servertest::history {

// Limits out of the tests' way: they send fast and connect often.
std::vector<std::string> LooseLimits();

inline const std::string kEnd = "\u2500\u2500 end of earlier messages \u2500\u2500";
inline const std::string kUnavailable = "\u2500\u2500 earlier messages unavailable \u2500\u2500";

// "── N earlier messages, from YYYY-MM-DD HH:MM UTC ──" for each minute from `from` to `to`.
std::vector<std::string> Headers(std::size_t n, std::chrono::system_clock::time_point from,
                                 std::chrono::system_clock::time_point to);

// What a newcomer read after its welcome line.
struct Replay {
  std::string welcome;
  std::optional<std::string> header;  // none: nothing was replayed
  std::vector<std::string> lines;     // between the notices
  std::string first_live;             // the first line after the replay (may be "<time-out>")
};
// Reads the welcome, the replay (when the next line is a header or the unavailable notice,
// which lands in `header`), and the line after it, waiting `quiet` for it.
Replay ReadReplay(WsClient& c, std::chrono::milliseconds quiet);

// A pipe member sending "0", "1", "2", … to its room, `pause` apart, on a thread of its own
// until destroyed or the connection fails.
class Flood {
 public:
  Flood(std::unique_ptr<WsClient> sender, std::chrono::microseconds pause);
  // Returns once `n` messages have gone out.
  void AtLeast(int n) const;

 private:
  std::unique_ptr<WsClient> sender_;
  std::atomic<int> sent_{0};
  std::jthread thread_;  // last: stopped and joined before the sender goes
};

// Whether a quiet member of `room` on `s` heard the flood reach message `n` within 10 s. Across
// instances, what one hears the other's store has acknowledged.
bool Heard(const RunningServer& s, std::string_view room, int n);

}  // namespace servertest::history
