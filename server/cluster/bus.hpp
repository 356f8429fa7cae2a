#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// What the cluster needs of the bus between instances: a subject per room, heartbeats, and a
// bucket of alias claims with revisions. NATS in production; in memory for tests.
namespace server::cluster {

// Runs a function on the server's I/O thread.
using Post = std::function<void(std::function<void()>)>;

// A claim this instance holds: the key, the value it wrote there, and the revision it wrote.
struct Held {
  std::string key;
  std::string value;
  std::uint64_t revision = 0;
};

enum class ClaimResult { kClaimed, kTaken, kFailed };

struct ClaimOutcome {
  ClaimResult result = ClaimResult::kFailed;
  std::uint64_t revision = 0;
  // With a snapshot: the bucket's current keys and values under "<room_token>.".
  std::vector<std::pair<std::string, std::string>> room;
};

// Nothing here waits for the network: every call queues its work (bounded) and returns. All
// calls and all handlers run on the I/O thread.
class Bus {
 public:
  struct Handlers {
    std::function<void(std::string room_token, std::string payload)> room_event;
    std::function<void(std::string payload)> heartbeat;
    // The connection is gone (reconnecting), and back.
    std::function<void()> lost;
    std::function<void()> recovered;
    // Messages for this instance were dropped before it could take them; `total` so far.
    std::function<void(std::uint64_t total)> missed;
  };

  virtual ~Bus() = default;

  // Starts delivering to `handlers`: heartbeats at once, a room's events once subscribed.
  virtual void Open(Handlers handlers) = 0;
  // Where the bus is, without credentials: "host:port[,host:port...]".
  virtual const std::string& Address() const = 0;
  // The largest payload one message can carry.
  virtual std::size_t MaxPayload() const = 0;

  virtual void Subscribe(const std::string& room_token) = 0;
  virtual void Unsubscribe(const std::string& room_token) = 0;
  // False when the payload was dropped because too much waits to be sent already.
  virtual bool PublishRoom(const std::string& room_token, std::string payload) = 0;
  virtual bool PublishHeartbeat(std::string payload) = 0;

  // The bucket. Requests run one at a time; `done` runs on the I/O thread. A claim with a
  // snapshot (the room's first member here) is answered only once the room's subscription,
  // asked before it, is in place: requests asked meanwhile may run first. The rest keep their
  // order. Creates `key` only where it holds nothing (absent, deleted or expired).
  virtual void Claim(std::string key, std::string value, std::optional<std::string> snapshot_room,
                     std::function<void(ClaimOutcome)> done) = 0;
  // Deletes the key only while it is still this claim (its revision, or a later one of ours).
  virtual void Release(Held held) = 0;
  // Rewrites each claim so that it does not expire; revision 0 in the answer: lost to another.
  virtual void Refresh(std::vector<Held> held, std::function<void(std::vector<Held>)> done) = 0;

  // Sends what is queued (for a short while at most), then closes this bus's connection only.
  // No handler runs after it returns.
  virtual void Close() = 0;
};

}  // namespace server::cluster
