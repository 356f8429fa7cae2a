#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/chat/remote_seats.hpp"
#include "server/chat/room.hpp"
#include "server/chat/room_events.hpp"

namespace server::chat {

// The rooms of this instance. Rooms appear on first join and vanish with their last member.
// Single-threaded: all calls come from the server's I/O thread.
class Hub {
 public:
  using Seated = chat::Seated;

  explicit Hub(std::size_t max_alias_chars) : max_alias_chars_(max_alias_chars) {}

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
  // join notice and the newcomer a list of who is there, unless `quiet`.
  std::optional<std::string> Join(Member* m, const std::string& room, const std::string& alias,
                                  bool quiet);
  // Removes `m`; the others see a leave notice when `announce` and `m` did not join quietly.
  // Where it sat, or none when it was not in a room.
  std::optional<Seated> Leave(Member* m, bool announce);
  // Sends "alias: body" to every other member of m's room, the body made valid UTF-8.
  void Say(Member* m, std::string_view body);

  // For what other instances report: a notice, or "alias: body" (body already valid UTF-8),
  // to every member of `room` here.
  void Announce(const std::string& room, std::string_view text);
  void Relay(const std::string& room, std::string_view alias, std::string_view body,
             const Stamp* stamp = nullptr);
  // The members here of `room`: alias and quiet flag.
  std::vector<std::pair<std::string, bool>> Members(const std::string& room) const;

  std::size_t Rooms() const { return rooms_.size(); }

 private:
  using RoomMap = std::unordered_map<std::string, Room>;

  std::size_t max_alias_chars_;
  const RemoteSeats* remote_ = nullptr;
  std::vector<RoomEvents*> subscribers_;
  std::function<Stamp()> stamper_;
  RoomMap rooms_;
  // Elements of an unordered_map stay where they are as it grows.
  std::unordered_map<const Member*, RoomMap::value_type*> room_of_;
};

}  // namespace server::chat
