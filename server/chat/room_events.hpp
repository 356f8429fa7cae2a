#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace server::chat {

// Where a member sits.
struct Seated {
  std::string room;
  std::string alias;
  bool quiet = false;  // joined without notices (pipe mode)
};

// Names a member's message across instances and restarts, and says when it was accepted: the
// accepting instance's origin and count of messages, and its wall clock in ms since 1970.
// Serial 0: no stamp (a message from an instance that does not stamp).
struct Stamp {
  std::uint64_t origin = 0;
  std::uint64_t serial = 0;
  std::int64_t time_ms = 0;
};

// What happens in this instance's rooms, for those who keep or pass it on (other instances).
// Called on the I/O thread, after the room has changed; must not call back into the Hub.
class RoomEvents {
 public:
  virtual ~RoomEvents() = default;
  virtual void Joined(const Seated& seat) = 0;
  // Also when the server stops, though no notice is shown then.
  virtual void Left(const Seated& seat) = 0;
  // `body` as the member sent it, at most the largest message; not yet made valid UTF-8.
  virtual void Said(const Seated& seat, std::string_view body) = 0;
  // The same message as the room delivered it ("alias: body", valid UTF-8) with its stamp;
  // right after Said.
  virtual void Delivered(const Seated& seat, std::string_view body, std::string_view line,
                         const Stamp& stamp) {
    static_cast<void>(seat), static_cast<void>(body), static_cast<void>(line);
    static_cast<void>(stamp);
  }
  // A message from another instance, now queued for the `recipients` members of `room` here.
  virtual void Relayed(const std::string& room, std::size_t recipients) {
    static_cast<void>(room), static_cast<void>(recipients);
  }
};

}  // namespace server::chat
