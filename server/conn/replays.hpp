#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "server/history/store.hpp"

namespace server::conn {

// Room history as a newcomer's connection sees it (the server's wiring of the store).
class Replays {
 public:
  virtual ~Replays() = default;
  // This instance's origin in message ids.
  virtual std::uint64_t Origin() const = 0;
  // `room`'s kept messages, holding everything the room delivered before the call; `done`
  // runs later on the I/O thread.
  virtual void Replay(const std::string& room, std::function<void(history::ReplayResult)> done) = 0;
};

}  // namespace server::conn
