#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// What a room keeps of what was said in it, and the bounds every store applies to it.
namespace server::history {

// Wall-clock time to the millisecond, as stored.
using Time = std::chrono::sys_time<std::chrono::milliseconds>;

// Names one message across instances and restarts: the instance that accepted it (a random
// number drawn at each start, so that no id from before a restart comes back) and that
// instance's count of accepted messages, which only grows.
struct MessageId {
  std::uint64_t origin = 0;
  std::uint64_t serial = 0;
  friend auto operator<=>(const MessageId&, const MessageId&) = default;
};

struct Record {
  std::string room;
  std::string line;  // "alias: body", the bytes the room's members received live
  Time time{};       // when the instance that accepted it did
  MessageId id;
};

struct Limits {
  // Messages kept per room; 0 keeps nothing.
  std::size_t per_room = 100;
  std::chrono::seconds max_age = std::chrono::days(7);
  // All rooms together (a record counts its room name and its line), oldest dropped first:
  // a client that makes thousands of rooms cannot fill the disk.
  std::uint64_t max_bytes = std::uint64_t{256} << 20;
  // What a record may be; anything larger is neither stored nor replayed. The server sets
  // these from its own bounds on room names, aliases and messages.
  std::size_t max_room = 1024;
  std::size_t max_line = (std::size_t{1} << 20) + 256;
  // One replay carries at most this many bytes of lines (the newest ones), so that it fits in
  // a client's send queue next to what is said meanwhile.
  std::size_t max_replay_bytes = std::size_t{2} << 20;
};

// The size a record counts for against Limits::max_bytes.
inline std::uint64_t Size(const Record& r) {
  return r.room.size() + r.line.size();
}

// True for a line a room could have delivered: not empty, at most `max_line` bytes, valid
// UTF-8, and "alias: body" with a non-empty alias.
bool LineFits(std::string_view line, std::size_t max_line);

// True when `r` may be stored under `limits`.
bool Fits(const Record& r, const Limits& limits);

// How far ahead of this instance's clock another instance's may run before its records count
// as forged.
inline constexpr std::chrono::hours kClockSkew{1};

struct Checked {
  std::vector<Record> records;  // oldest first
  std::size_t skipped = 0;      // malformed, forged, or repeated
};

// What a store gave back for `room`, read as if a client had sent it: records of another
// room, with a line that does not fit, dated in the future or repeating an id are skipped and
// counted; expired ones are dropped silently. Of the rest, the newest `per_room` are kept,
// then the newest that fit in `max_replay_bytes`. `got` is oldest first.
Checked Check(std::vector<Record> got, std::string_view room, const Limits& limits, Time now);

}  // namespace server::history
