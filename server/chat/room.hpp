#pragma once

#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "server/chat/room_events.hpp"
#include "server/wire/shared_frame.hpp"

namespace server::chat {

// A connection as the rooms see it.
class Member {
 public:
  virtual ~Member() = default;
  // Queues one encoded WebSocket frame for this member. Must not call back into the Hub.
  virtual void Deliver(const wire::SharedFrame& frame) = 0;
  // A member's message with its stamp (for a newcomer's replay to place it).
  virtual void DeliverSaid(const wire::SharedFrame& frame, const Stamp& stamp) {
    static_cast<void>(stamp);
    Deliver(frame);
  }
};

// The members of one room on this instance, in the order they joined. Finding, adding and
// removing one costs the same in a room of three or of thousands.
class Room {
 public:
  struct Seat {
    Member* member;
    Seated where;
  };

  Room() = default;
  // The index points into the seats.
  Room(const Room&) = delete;
  Room& operator=(const Room&) = delete;

  bool Has(std::string_view alias) const { return by_alias_.contains(alias); }
  const Seat* Find(const Member* m) const;
  // Seats `m`; its alias must be free here.
  void Add(Member* m, Seated where);
  // Where `m` sat, or none when it was not here.
  std::optional<Seated> Remove(const Member* m);

  std::size_t Size() const { return seats_.size(); }
  bool Empty() const { return seats_.empty(); }
  auto begin() const { return seats_.begin(); }
  auto end() const { return seats_.end(); }

  // Queues `frame` for every member but `except`; a member's message with its `stamp`.
  void Broadcast(const wire::SharedFrame& frame, const Member* except,
                 const Stamp* stamp = nullptr) const;

 private:
  using Seats = std::list<Seat>;
  Seats seats_;
  std::unordered_map<const Member*, Seats::iterator> by_member_;
  std::unordered_map<std::string_view, Seats::iterator> by_alias_;  // views of seats' aliases
};

}  // namespace server::chat
