#include "server/hub.hpp"

#include <algorithm>

#include "server/alias.hpp"
#include "server/frame.hpp"
#include "server/utf8.hpp"

namespace server {
namespace {

// Beyond this the newcomer's list ends in "and N more".
constexpr std::size_t kListedNames = 20;

std::string textFrame(std::string_view text) {
  std::string frame;
  frame.reserve(text.size() + 10);
  ws::AppendFrame(frame, ws::Opcode::kText, text);
  return frame;
}

}  // namespace

std::optional<std::string> Hub::Join(Member* m, const std::string& room_name,
                                     const std::string& alias, bool quiet) {
  if (auto why = CheckAlias(alias, max_alias_chars_)) return why;
  Room& room = rooms_[room_name];
  const bool taken =
      std::any_of(room.begin(), room.end(), [&](const Seat& s) { return s.alias == alias; });
  if (taken) {
    if (room.empty()) rooms_.erase(room_name);
    return "alias already in use in this room";
  }
  if (!quiet) {
    broadcast(room, nullptr, alias + " joined");
    // No ": " in notices: clients would take the part before it for a sender.
    std::string welcome = "you joined as " + alias;
    if (room.empty()) {
      welcome += "; nobody else is here yet";
    } else {
      welcome += "; also here \u2014 ";
      for (std::size_t i = 0; i < room.size() && i < kListedNames; ++i) {
        if (i > 0) welcome += ", ";
        welcome += room[i].alias;
      }
      if (room.size() > kListedNames)
        welcome += " and " + std::to_string(room.size() - kListedNames) + " more";
    }
    m->Deliver(textFrame(welcome));
  }
  room.push_back({m, alias, quiet});
  room_of_[m] = room_name;
  return std::nullopt;
}

void Hub::Leave(Member* m, bool announce) {
  const auto where = room_of_.find(m);
  if (where == room_of_.end()) return;
  const auto it = rooms_.find(where->second);
  room_of_.erase(where);
  if (it == rooms_.end()) return;
  Room& room = it->second;
  const auto seat =
      std::find_if(room.begin(), room.end(), [m](const Seat& s) { return s.member == m; });
  if (seat == room.end()) return;
  const std::string alias = seat->alias;
  const bool quiet = seat->quiet;
  room.erase(seat);
  if (room.empty()) {
    rooms_.erase(it);
    return;
  }
  if (announce && !quiet) broadcast(room, nullptr, alias + " left");
}

void Hub::Say(Member* m, std::string_view body) {
  const auto where = room_of_.find(m);
  if (where == room_of_.end()) return;
  const Room& room = rooms_.at(where->second);
  const auto seat =
      std::find_if(room.begin(), room.end(), [m](const Seat& s) { return s.member == m; });
  std::string text = seat->alias;
  text += ": ";
  text += SanitizeUtf8(body);
  broadcast(room, m, text);
}

void Hub::broadcast(const Room& room, const Member* except, std::string_view text) {
  // Encoded once, copied into each member's queue.
  const std::string frame = textFrame(text);
  for (const Seat& s : room)
    if (s.member != except) s.member->Deliver(frame);
}

}  // namespace server
