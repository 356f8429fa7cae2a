#pragma once

#include <string>
#include <string_view>

namespace server::chat {

// Where a member sits.
struct Seated {
  std::string room;
  std::string alias;
  bool quiet = false;  // joined without notices (pipe mode)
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
};

}  // namespace server::chat
