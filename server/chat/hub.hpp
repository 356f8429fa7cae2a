#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <queue>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/chat/notice_pacer.hpp"
#include "server/chat/remote_seats.hpp"
#include "server/chat/room.hpp"
#include "server/chat/room_events.hpp"

namespace server::chat {

// The rooms of this instance. Rooms appear on first join and vanish with their last member.
// Single-threaded: all calls come from the server's I/O thread.
class Hub {
 public:
  using Seated = chat::Seated;
  using Clock = std::chrono::steady_clock;

  // `now` reads the time (tests pass their own clock).
  explicit Hub(std::size_t max_alias_chars, std::function<Clock::time_point()> now = Clock::now)
      : max_alias_chars_(max_alias_chars), now_(std::move(now)) {}

  // Members of the rooms on other instances: they count as taken aliases and appear in the
  // newcomer's list. Null on a server of its own.
  void SetRemote(const RemoteSeats* remote) { remote_ = remote; }
  // `events` hears of every join, leave and message here, until Unsubscribe.
  void Subscribe(RoomEvents* events) { subscribers_.push_back(events); }
  void Unsubscribe(RoomEvents* events);
  // Stamps each message said here before the room delivers it; none: no stamps.
  void SetStamper(std::function<Stamp()> stamper) { stamper_ = std::move(stamper); }

  // Why `alias` may not join `room` now (the text of a 403), or none.
  std::optional<std::string> Check(const std::string& room, const std::string& alias) const;

  // Adds `m` to `room` as `alias`, or says why not (the text of a 403). Other members see a
  // join notice (paced: NoticePacer) and the newcomer a list of who is there, unless `quiet`.
  std::optional<std::string> Join(Member* m, const std::string& room, const std::string& alias,
                                  bool quiet);
  // Removes `m`; the others see a leave notice when `announce` and `m` did not join quietly.
  // Where it sat, or none when it was not in a room.
  std::optional<Seated> Leave(Member* m, bool announce);
  // Sends "alias: body" to every other member of m's room, the body made valid UTF-8.
  void Say(Member* m, std::string_view body);

  // For what other instances report: a member who joined or left there (told as paced as
  // those here), or "alias: body" (body already valid UTF-8), to every member of `room` here.
  void AnnounceJoined(const std::string& room, std::string_view alias);
  void AnnounceLeft(const std::string& room, std::string_view alias);
  void Relay(const std::string& room, std::string_view alias, std::string_view body,
             const Stamp* stamp = nullptr);

  // Paced notices wait for a time: `alarm` hears of the earliest whenever it changes, and
  // Flush is to be called then.
  void SetAlarm(std::function<void(Clock::time_point)> alarm) { alarm_ = std::move(alarm); }
  void Flush(Clock::time_point now);
  // The members here of `room`: alias and quiet flag.
  std::vector<std::pair<std::string, bool>> Members(const std::string& room) const;

  std::size_t Rooms() const { return rooms_.size(); }
  // Members here of `room`.
  std::size_t Size(const std::string& room) const {
    const auto it = rooms_.find(room);
    return it == rooms_.end() ? 0 : it->second.Size();
  }

 private:
  using RoomMap = std::unordered_map<std::string, Room>;

  void notice(const std::string& room_name, const Room& room, NoticePacer::Kind kind,
              std::string_view alias);

  std::size_t max_alias_chars_;
  std::function<Clock::time_point()> now_;
  std::function<void(Clock::time_point)> alarm_;
  const RemoteSeats* remote_ = nullptr;
  std::vector<RoomEvents*> subscribers_;
  std::function<Stamp()> stamper_;
  RoomMap rooms_;
  // Elements of an unordered_map stay where they are as it grows.
  std::unordered_map<const Member*, RoomMap::value_type*> room_of_;
  // Rooms with notices collected, by when they are due; a room may be in twice, or gone.
  using Due = std::pair<Clock::time_point, std::string>;
  std::priority_queue<Due, std::vector<Due>, std::greater<>> due_;
  std::unordered_map<std::string, NoticePacer> pacers_;  // of the rooms that had notices
};

}  // namespace server::chat
