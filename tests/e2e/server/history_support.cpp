/*
 * Helpers for the history tests: they read a client's lines, predict a replay's header and keep a
 * room busy with numbered messages. A line that begins with "<", such as "<time-out>", means no
 * message came, and it ends both reading loops here. The numbers let a reader tell how far the
 * flood has come.
 */
#include "history_support.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

namespace servertest::history {

using namespace std::chrono_literals;

std::vector<std::string> LooseLimits() {
  return {"--no-tls", "--msg-rate",
          "100000",   "--msg-burst",
          "100000",   "--max-joins-per-minute",
          "100000",   "--max-conns-per-addr",
          "1000"};
}

std::vector<std::string> Headers(std::size_t n, std::chrono::system_clock::time_point from,
                                 std::chrono::system_clock::time_point to) {
  std::vector<std::string> out;
  using std::chrono::minutes;
  // Both ends are cut to the minute and included: 10:00:59 to 10:01:01 yields headers for 10:00
  // and 10:01, so a minute that turns mid-test still matches.
  for (auto m = std::chrono::floor<minutes>(from); m <= std::chrono::floor<minutes>(to);
       m += minutes(1))
    out.push_back(
        fmt::format("\u2500\u2500 {} earlier message{}, from {:%Y-%m-%d %H:%M} UTC "
                    "\u2500\u2500",
                    n, n == 1 ? "" : "s", m));
  return out;
}

Replay ReadReplay(WsClient& c, std::chrono::milliseconds quiet) {
  Replay r;
  r.welcome = Next(c);
  std::string line = Next(c, quiet);
  if (line == kUnavailable) {
    r.header = line;
    r.first_live = Next(c, quiet);
    return r;
  }
  if (line.starts_with("\u2500\u2500 ") && line.find(" earlier message") != std::string::npos) {
    r.header = line;
    for (line = Next(c); line != kEnd; line = Next(c)) {
      // Without this check a lost connection would leave the loop waiting for an end notice that
      // never comes.
      if (line.starts_with("<")) {
        ADD_FAILURE() << "the replay broke off: " << line;
        return r;
      }
      r.lines.push_back(line);
    }
    line = Next(c, quiet);
  }
  r.first_live = line;
  return r;
}

Flood::Flood(std::unique_ptr<WsClient> sender, std::chrono::microseconds pause)
    : sender_(std::move(sender)), thread_([this, pause](std::stop_token stop) {
        for (int i = 0; !stop.stop_requested(); ++i) {
          if (!sender_->SendText(std::to_string(i))) break;
          // Set after the send: AtLeast(200) returns once number 200, the 201st message, is out.
          sent_ = i;
          std::this_thread::sleep_for(pause);
        }
      }) {}

void Flood::AtLeast(int n) const {
  while (sent_ < n) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

bool Heard(const RunningServer& s, std::string_view room, int n) {
  auto watcher = Join(s, "watcher", room, true);
  // At or past n counts, as the watcher may join after message n went by.
  for (std::string l = Next(*watcher); !l.starts_with("<"); l = Next(*watcher))
    if (l.starts_with("f: ") && std::stoi(l.substr(3)) >= n) return true;
  return false;
}

}  // namespace servertest::history
