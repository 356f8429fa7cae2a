#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/error.hpp"

// The server's one connection to NATS (the C client), and nothing of the chat. libnats calls
// back on threads of its own; every callback here is handed to `post`, which runs it on the
// server's thread, so that no server state is touched from another thread.
namespace server::cluster {

struct NatsSettings {
  std::string urls;    // one or more, comma-separated
  std::string creds;   // a .creds file, or empty
  std::string prefix;  // of every subject, and the name of the KV bucket
  std::chrono::seconds alias_ttl{15};
};

class NatsLink {
 public:
  struct Handlers {
    std::function<void(std::function<void()>)> post;
    std::function<void(std::string room_token, std::string payload)> room_event;
    std::function<void(std::string payload)> heartbeat;
    std::function<void()> lost;
    std::function<void()> recovered;
  };

  // Connects and binds the aliases bucket (made when missing). The error names the servers
  // by host and port only.
  static common::Result<std::unique_ptr<NatsLink>> Connect(const NatsSettings& settings,
                                                           Handlers handlers);
  ~NatsLink();
  NatsLink(const NatsLink&) = delete;
  NatsLink& operator=(const NatsLink&) = delete;

  // Where NATS is, without credentials: "host:port[,host:port...]".
  const std::string& Address() const { return address_; }
  std::size_t MaxPayload() const;

  void Subscribe(const std::string& room_token);
  void Unsubscribe(const std::string& room_token);
  // Queued by the client library; lost when the connection stays down too long.
  bool PublishRoom(const std::string& room_token, std::string_view payload);
  bool PublishHeartbeat(std::string_view payload);

  // The bucket's entries. Each runs on a worker thread in the order asked; `done` is posted.
  enum class ClaimResult { kClaimed, kTaken, kFailed };
  struct ClaimOutcome {
    ClaimResult result = ClaimResult::kFailed;
    std::uint64_t revision = 0;
    // With a snapshot: the bucket's current keys and values under "<room_token>.".
    std::vector<std::pair<std::string, std::string>> room;
  };
  // Creates `key` only if it does not exist (or was deleted).
  void Claim(std::string key, std::string value, std::optional<std::string> snapshot_room,
             std::function<void(ClaimOutcome)> done);
  // Deletes `key` if it still holds `value`.
  void Release(std::string key, std::string value);
  struct Held {
    std::string key;
    std::string value;
    std::uint64_t revision = 0;
  };
  // Rewrites each entry so that it does not expire; revision 0 in the answer: lost to another.
  void Refresh(std::vector<Held> held, std::function<void(std::vector<Held>)> done);

 private:
  NatsLink() = default;
  void work(std::function<void()> task);
  void workerLoop();
  std::string roomSubject(const std::string& token) const;
  // Called by libnats on its own threads.
  void onMessage(std::string_view subject, std::string payload);
  void onLost();
  void onRecovered();
  friend struct NatsCallbacks;

  struct Native;
  std::unique_ptr<Native> n_;
  Handlers handlers_;
  std::string prefix_;
  std::string address_;
  std::string room_prefix_;  // "<prefix>.room."

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::chrono::steady_clock::time_point drain_until_;
  std::thread worker_;
};

// "host:port" of each URL in a comma-separated list, without scheme or credentials.
std::string NatsAddress(std::string_view urls);

}  // namespace server::cluster
