/*
 * Seats connections in named rooms and turns what they say, and who comes and goes, into WebSocket
 * text frames for the others. Two maps describe the same state: one lists the seats of each room,
 * the other finds a member's room, and joining and leaving must change both. Text for a room goes
 * through one broadcast, which encodes it once and delivers it to the seats. Names on other
 * instances are only read here, for the alias check and the newcomer's list.
 */
#include "server/hub.hpp"

#include <algorithm>

#include "server/alias.hpp"
#include "server/utf8.hpp"
#include "server/wire/frame.hpp"

namespace server {
namespace {

// Beyond this the newcomer's list ends in "and N more".
constexpr std::size_t kListedNames = 20;

wire::SharedFrame textFrame(std::string_view text) {
  std::string frame;
  // Ten bytes cover the longest unmasked WebSocket header, two bytes plus an eight-byte length, so
  // the string need not grow while the frame is built.
  frame.reserve(text.size() + 10);
  wire::AppendFrame(frame, wire::Opcode::kText, text);
  return wire::Share(std::move(frame));
}

}  // namespace

std::optional<std::string> Hub::Check(const std::string& room_name,
                                      const std::string& alias) const {
  if (auto why = CheckAlias(alias, max_alias_chars_)) return why;
  const auto it = rooms_.find(room_name);
  const bool taken =
      (it != rooms_.end() && std::any_of(it->second.begin(), it->second.end(),
                                         [&](const Seat& s) { return s.alias == alias; })) ||
      (remote_ != nullptr && remote_->Has(room_name, alias));
  if (taken) return "alias already in use in this room";
  return std::nullopt;
}

std::optional<std::string> Hub::Join(Member* m, const std::string& room_name,
                                     const std::string& alias, bool quiet) {
  // The check comes before `rooms_[room_name]`, which creates the room: a refused join must not
  // leave an empty one behind.
  if (auto why = Check(room_name, alias)) return why;
  Room& room = rooms_[room_name];
  if (!quiet) {
    // The newcomer gets its seat only at the end, so this notice does not reach it and the list
    // below does not name it.
    broadcast(room, nullptr, alias + " joined");
    // No ": " in notices: clients would take the part before it for a sender.
    std::string welcome = "you joined as " + alias;
    std::vector<std::string> others;
    for (const Seat& s : room) others.push_back(s.alias);
    if (remote_ != nullptr)
      for (auto& name : remote_->Names(room_name)) others.push_back(std::move(name));
    if (others.empty()) {
      welcome += "; nobody else is here yet";
    } else {
      welcome += "; also here \u2014 ";
      for (std::size_t i = 0; i < others.size() && i < kListedNames; ++i) {
        if (i > 0) welcome += ", ";
        welcome += others[i];
      }
      // With 23 others, 20 are named and the text ends in "and 3 more".
      if (others.size() > kListedNames)
        welcome += " and " + std::to_string(others.size() - kListedNames) + " more";
    }
    m->Deliver(textFrame(welcome));
  }
  room.push_back({m, alias, quiet});
  // Holds one room per member, so a member has to leave before it joins again; otherwise its
  // earlier seat would stay in `rooms_` with nothing pointing to it.
  room_of_[m] = room_name;
  return std::nullopt;
}

std::optional<Hub::Seated> Hub::Leave(Member* m, bool announce) {
  const auto where = room_of_.find(m);
  if (where == room_of_.end()) return std::nullopt;
  const auto it = rooms_.find(where->second);
  room_of_.erase(where);
  if (it == rooms_.end()) return std::nullopt;
  Room& room = it->second;
  const auto seat =
      std::find_if(room.begin(), room.end(), [m](const Seat& s) { return s.member == m; });
  if (seat == room.end()) return std::nullopt;
  // Copied out first, because the erasures below destroy the seat and perhaps the room's key as
  // well.
  Seated gone{it->first, seat->alias, seat->quiet};
  room.erase(seat);
  if (room.empty()) {
    rooms_.erase(it);
    return gone;
  }
  if (announce && !gone.quiet) broadcast(room, nullptr, gone.alias + " left");
  return gone;
}

void Hub::Announce(const std::string& room, std::string_view text) {
  const auto it = rooms_.find(room);
  if (it != rooms_.end()) broadcast(it->second, nullptr, text);
}

void Hub::Relay(const std::string& room, std::string_view alias, std::string_view body) {
  const auto it = rooms_.find(room);
  if (it == rooms_.end()) return;
  std::string text;
  text.reserve(alias.size() + 2 + body.size());
  text += alias;
  text += ": ";
  text += body;
  broadcast(it->second, nullptr, text);
}

std::vector<std::pair<std::string, bool>> Hub::Members(const std::string& room) const {
  std::vector<std::pair<std::string, bool>> out;
  const auto it = rooms_.find(room);
  if (it != rooms_.end())
    for (const Seat& s : it->second) out.emplace_back(s.alias, s.quiet);
  return out;
}

void Hub::Say(Member* m, std::string_view body) {
  const auto where = room_of_.find(m);
  if (where == room_of_.end()) return;
  const Room& room = rooms_.at(where->second);
  const auto seat =
      std::find_if(room.begin(), room.end(), [m](const Seat& s) { return s.member == m; });
  // The seat is used unchecked: Join and Leave keep both maps in step, so a member found in
  // `room_of_` has a seat in that room.
  std::string text = seat->alias;
  text += ": ";
  text += SanitizeUtf8(body);
  broadcast(room, m, text);
}

void Hub::broadcast(const Room& room, const Member* except, std::string_view text) {
  // Encoded once, copied into each member's queue.
  const wire::SharedFrame frame = textFrame(text);
  for (const Seat& s : room)
    if (s.member != except) s.member->Deliver(frame);
}

}  // namespace server
