/*
 * Keeps a room's seats in a list, in join order, with two hash maps of iterators into it that Add
 * and Remove change together.
 */
#include "server/chat/room.hpp"

namespace server::chat {

const Room::Seat* Room::Find(const Member* m) const {
  const auto it = by_member_.find(m);
  return it == by_member_.end() ? nullptr : &*it->second;
}

void Room::Add(Member* m, Seated where) {
  const auto seat = seats_.insert(seats_.end(), Seat{m, std::move(where)});
  by_member_.emplace(m, seat);
  // The key views the alias inside the list node, which stays put while other seats come and go.
  by_alias_.emplace(seat->where.alias, seat);
}

std::optional<Seated> Room::Remove(const Member* m) {
  const auto it = by_member_.find(m);
  if (it == by_member_.end()) return std::nullopt;
  const auto seat = it->second;
  by_member_.erase(it);
  // Erased before the alias is moved out, because the map's key is a view of it.
  by_alias_.erase(seat->where.alias);
  Seated gone = std::move(seat->where);
  seats_.erase(seat);
  return gone;
}

void Room::Broadcast(const wire::SharedFrame& frame, const Member* except,
                     const Stamp* stamp) const {
  for (const Seat& s : seats_) {
    if (s.member == except) continue;
    if (stamp != nullptr)
      s.member->DeliverSaid(frame, *stamp);
    else
      s.member->Deliver(frame);
  }
}

}  // namespace server::chat
