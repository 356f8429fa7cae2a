#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/wire/shared_frame.hpp"

namespace server {

// Members of rooms on other instances, as far as this one knows them.
class Remote {
 public:
  virtual ~Remote() = default;
  virtual bool Has(const std::string& room, std::string_view alias) const = 0;
  virtual std::vector<std::string> Names(const std::string& room) const = 0;
};

// A connection as the rooms see it.
class Member {
 public:
  virtual ~Member() = default;
  // Queues one encoded WebSocket frame for this member. Must not call back into the Hub.
  virtual void Deliver(const wire::SharedFrame& frame) = 0;
};

// The rooms and their members. Rooms appear on first join and vanish with their last member.
// Single-threaded: all calls come from the server's I/O thread.
class Hub {
 public:
  explicit Hub(std::size_t max_alias_chars) : max_alias_chars_(max_alias_chars) {}

  // Members of the room on other instances: they count as taken aliases and appear in the
  // newcomer's list. Null on a server of its own.
  void SetRemote(const Remote* remote) { remote_ = remote; }

  // Why `alias` may not join `room` now (the text of a 403), or none.
  std::optional<std::string> Check(const std::string& room, const std::string& alias) const;

  // Adds `m` to `room` as `alias`, or says why not (the text of a 403). Other members see a
  // join notice and the newcomer a list of who is there, unless `quiet`.
  std::optional<std::string> Join(Member* m, const std::string& room, const std::string& alias,
                                  bool quiet);
  // Where a member sits.
  struct Seated {
    std::string room;
    std::string alias;
    bool quiet = false;
  };
  // Removes `m`; the others see a leave notice when `announce` and `m` did not join quietly.
  // Where it sat, or none when it was not in a room.
  std::optional<Seated> Leave(Member* m, bool announce);
  // Sends "alias: body" to every other member of m's room, the body made valid UTF-8.
  void Say(Member* m, std::string_view body);

  // For what other instances report: a notice, or "alias: body" (body already valid UTF-8),
  // to every member of `room` here.
  void Announce(const std::string& room, std::string_view text);
  void Relay(const std::string& room, std::string_view alias, std::string_view body);
  // The members here of `room`: alias and quiet flag.
  std::vector<std::pair<std::string, bool>> Members(const std::string& room) const;

  std::size_t Rooms() const { return rooms_.size(); }

 private:
  struct Seat {
    Member* member;
    std::string alias;
    bool quiet;
  };
  using Room = std::vector<Seat>;

  void broadcast(const Room& room, const Member* except, std::string_view text);

  std::size_t max_alias_chars_;
  const Remote* remote_ = nullptr;
  std::unordered_map<std::string, Room> rooms_;
  std::unordered_map<const Member*, std::string> room_of_;
};

}  // namespace server
