/*
 * Seats members in rooms and turns what they do into frames for the others. Join records a member
 * both in its Room and in room_of_, and Say and Leave find the room through the latter. Chat lines
 * are broadcast at once, while join and leave notices pass through the room's pacer, which may
 * hold them until the alarm leads to Flush. Subscribers are told after the room's state has
 * changed or the line has gone out.
 */
#include "server/chat/hub.hpp"

#include <algorithm>

#include "server/chat/alias.hpp"
#include "server/chat/notices.hpp"
#include "server/chat/sanitize.hpp"
#include "server/config/limits.hpp"
#include "server/wire/frame.hpp"

namespace server::chat {
namespace {

wire::SharedFrame textFrame(std::string_view text) {
  // Encoded once, shared by every member's queue.
  std::string frame;
  // 10 bytes is the largest header of an unmasked WebSocket frame: 2 bytes and a 64-bit length.
  frame.reserve(text.size() + 10);
  wire::AppendFrame(frame, wire::Opcode::kText, text);
  return wire::Share(std::move(frame));
}

}  // namespace

void Hub::Unsubscribe(RoomEvents* events) {
  std::erase(subscribers_, events);
}

std::optional<std::string> Hub::Check(const std::string& room_name,
                                      const std::string& alias) const {
  if (auto why = CheckAlias(alias, max_alias_chars_)) return why;
  const auto it = rooms_.find(room_name);
  const bool taken = (it != rooms_.end() && it->second.Has(alias)) ||
                     (remote_ != nullptr && remote_->Has(room_name, alias));
  if (taken) return "alias already in use in this room";
  return std::nullopt;
}

std::optional<std::string> Hub::Join(Member* m, const std::string& room_name,
                                     const std::string& alias, bool quiet) {
  // Checked before try_emplace, so a refused join leaves no empty room behind.
  if (auto why = Check(room_name, alias)) return why;
  auto& entry = *rooms_.try_emplace(room_name).first;
  Room& room = entry.second;
  if (!quiet) {
    // Sent before the newcomer is added, so it does not get its own notice, and the sizes and
    // names in its welcome cover only those already there.
    notice(room_name, room, NoticePacer::Kind::kJoined, alias);
    // The first names only: the welcome costs the same in any room.
    std::vector<std::string_view> listed;
    for (const Room::Seat& s : room) {
      if (listed.size() == limits::kListedNames) break;
      listed.push_back(s.where.alias);
    }
    std::vector<std::string> remote;
    std::size_t elsewhere = 0;
    if (remote_ != nullptr) {
      // The subtraction cannot wrap, as the loop above stops at kListedNames. Were that 20, with
      // 15 listed here, up to 5 remote names would be asked for; the total still counts everyone.
      remote = remote_->Names(room_name, limits::kListedNames - listed.size());
      elsewhere = remote_->Count(room_name);
    }
    for (const std::string& name : remote) listed.push_back(name);
    m->Deliver(textFrame(Welcome(alias, listed, room.Size() + elsewhere)));
  }
  room.Add(m, Seated{room_name, alias, quiet});
  // Points into rooms_, where the entry stays put until it is erased; Leave erases it only when
  // the last member has gone.
  room_of_[m] = &entry;
  const Seated& seat = room.Find(m)->where;
  for (RoomEvents* e : subscribers_) e->Joined(seat);
  return std::nullopt;
}

std::optional<Hub::Seated> Hub::Leave(Member* m, bool announce) {
  const auto where = room_of_.find(m);
  if (where == room_of_.end()) return std::nullopt;
  auto& entry = *where->second;
  room_of_.erase(where);
  auto gone = entry.second.Remove(m);
  if (!gone) return std::nullopt;
  if (entry.second.Empty()) {
    // Nobody is left to hear what was collected.
    pacers_.erase(gone->room);
    // Ends the life of `entry`, so the code below uses only `gone`, which holds its own copy of
    // the seat. Subscribers hear of the departure when the room no longer exists.
    rooms_.erase(gone->room);
  } else if (announce && !gone->quiet) {
    notice(gone->room, entry.second, NoticePacer::Kind::kLeft, gone->alias);
  }
  for (RoomEvents* e : subscribers_) e->Left(*gone);
  return gone;
}

void Hub::Say(Member* m, std::string_view body) {
  const auto where = room_of_.find(m);
  if (where == room_of_.end()) return;
  const Room& room = where->second->second;
  const Seated& seat = room.Find(m)->where;
  std::string text = seat.alias;
  text += ": ";
  text += SanitizeUtf8(body);
  const Stamp stamp = stamper_ ? stamper_() : Stamp{};
  // Without a stamper the room gets null rather than an empty stamp.
  room.Broadcast(textFrame(text), m, stamper_ ? &stamp : nullptr);
  // The body as sent: repairing it can triple its size, past what other instances take.
  for (RoomEvents* e : subscribers_) e->Said(seat, body);
  // A second loop, so every subscriber has had Said before any gets Delivered, which also carries
  // the repaired line as broadcast.
  for (RoomEvents* e : subscribers_) e->Delivered(seat, body, text, stamp);
}

void Hub::AnnounceJoined(const std::string& room, std::string_view alias) {
  const auto it = rooms_.find(room);
  // A room with nobody here is skipped, not created, so remote notices leave no pacer behind for
  // it.
  if (it != rooms_.end()) notice(room, it->second, NoticePacer::Kind::kJoined, alias);
}

void Hub::AnnounceLeft(const std::string& room, std::string_view alias) {
  const auto it = rooms_.find(room);
  if (it != rooms_.end()) notice(room, it->second, NoticePacer::Kind::kLeft, alias);
}

void Hub::notice(const std::string& room_name, const Room& room, NoticePacer::Kind kind,
                 std::string_view alias) {
  auto out = pacers_[room_name].Add(kind, alias, now_());
  for (const std::string& line : out.send) room.Broadcast(textFrame(line), nullptr);
  if (!out.flush_at) return;
  // Must be worked out before the emplace, which may change the top. With the top due at 5 s, a
  // room due at 7 s leaves the alarm alone and one due at 3 s moves it forward. Run keeps a single
  // timer, so passing on the later time would delay the earlier room.
  const bool earliest = due_.empty() || *out.flush_at < due_.top().first;
  due_.emplace(*out.flush_at, room_name);
  if (earliest && alarm_) alarm_(*out.flush_at);
}

void Hub::Flush(Clock::time_point now) {
  if (due_.empty() || now < due_.top().first) return;  // an early call: the alarm stays
  while (!due_.empty() && due_.top().first <= now) {
    // Copied, because pop destroys the element.
    const std::string room = due_.top().second;
    due_.pop();
    const auto r = rooms_.find(room);
    const auto p = pacers_.find(room);
    // Leave does not clean up due_, so an entry can outlast its room or pacer.
    if (r == rooms_.end() || p == pacers_.end()) continue;
    for (const std::string& line : p->second.Due(now))
      r->second.Broadcast(textFrame(line), nullptr);
  }
  // Sets the alarm for what remains: with rooms due at 1, 2 and 4 s, a call at 2 s serves two and
  // asks for 4 s.
  if (!due_.empty() && alarm_) alarm_(due_.top().first);
}

void Hub::Relay(const std::string& room, std::string_view alias, std::string_view body,
                const Stamp* stamp) {
  const auto it = rooms_.find(room);
  if (it == rooms_.end()) return;
  std::string text;
  text.reserve(alias.size() + 2 + body.size());
  text += alias;
  text += ": ";
  text += body;
  // Nobody is left out, as the sender sits on another instance. The body goes out as it came,
  // without the repair that Say does.
  it->second.Broadcast(textFrame(text), nullptr, stamp);
  for (RoomEvents* e : subscribers_) e->Relayed(room, it->second.Size());
}

std::vector<std::pair<std::string, bool>> Hub::Members(const std::string& room) const {
  std::vector<std::pair<std::string, bool>> out;
  const auto it = rooms_.find(room);
  if (it != rooms_.end())
    for (const Room::Seat& s : it->second) out.emplace_back(s.where.alias, s.where.quiet);
  return out;
}

}  // namespace server::chat
