#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/chat/remote_seats.hpp"

namespace server::cluster {

// The members other instances have in the rooms this instance serves, and when each instance
// was last heard from. Time is passed in. Single-threaded, like the Hub.
class RemoteMembers final : public chat::RemoteSeats {
 public:
  using Clock = std::chrono::steady_clock;

  // One member who came or went: the room, the alias and whether it joined quietly.
  struct Change {
    std::string room;
    std::string alias;
    bool quiet;
  };

  // Adds a member; false when that alias was already known in the room (then confirmed, when
  // of the same instance).
  bool Join(const std::string& room, const std::string& instance, const std::string& alias,
            bool quiet, Clock::time_point now);
  // Removes a member of `instance`; none when it was not known.
  std::optional<Change> Leave(const std::string& room, const std::string& instance,
                              const std::string& alias);
  // Sets `instance`'s members of `room` to `members` (which confirms them); what was added,
  // then what was removed. One pass over the room, whose unchanged seats stay as they are.
  std::pair<std::vector<Change>, std::vector<Change>> Replace(
      const std::string& room, const std::string& instance,
      const std::vector<std::pair<std::string, bool>>& members, Clock::time_point now);

  void Heard(const std::string& instance, Clock::time_point now);
  // Removes the members of every instance not heard from for `silence`.
  std::vector<Change> Expire(Clock::time_point now, Clock::duration silence);
  // Counts every known instance as heard now: after this instance was cut off itself, it
  // cannot tell who went quiet meanwhile.
  void Resume(Clock::time_point now);
  // Marks every member of `room` as in doubt until its instance confirms it: after messages
  // were lost, a leave may have been among them.
  void Doubt(const std::string& room);
  // Removes the members still in doubt.
  std::vector<Change> DropDoubted();
  // Drops a room this instance no longer serves.
  void Forget(const std::string& room);

  bool Has(const std::string& room, std::string_view alias) const override;
  std::vector<std::string> Names(const std::string& room, std::size_t most) const override;
  std::size_t Count(const std::string& room) const override { return Members(room); }
  std::size_t Members() const;
  std::size_t Members(const std::string& room) const;
  std::size_t Instances() const { return last_heard_.size(); }

 private:
  struct Seat {
    std::string instance;
    bool quiet;
    bool doubted = false;
  };
  // room -> alias -> seat; ordered by alias so that lists read the same on every instance.
  std::unordered_map<std::string, std::map<std::string, Seat, std::less<>>> rooms_;
  std::unordered_map<std::string, Clock::time_point> last_heard_;
};

}  // namespace server::cluster
