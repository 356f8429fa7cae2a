#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "server/cluster/bus.hpp"

namespace server::cluster {

// What arrives from the bus on other threads, on its way to the I/O thread: bounded in count
// and bytes, and taken by the I/O thread in batches, one post per batch. Past the bound,
// messages are dropped as if lost on the way, counted, and the I/O thread is told.
class Inbox {
 public:
  struct Limits {
    std::size_t messages;
    std::size_t bytes;
    std::size_t batch;        // messages per post
    std::size_t batch_bytes;  // bytes per post (at least one message)
  };
  struct Message {
    bool heartbeat = false;
    std::string room_token;
    std::string payload;
  };
  // On the I/O thread: each message of a batch, then, when some were dropped since the last
  // batch, `missed` with the count so far.
  struct Sink {
    std::function<void(Message&)> message;
    std::function<void(std::uint64_t total)> missed;
  };

  Inbox(Limits limits, Post post, Sink sink);
  // After this, nothing more is delivered, also from posts under way.
  ~Inbox();
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  // Any thread. False when the message did not fit and was dropped.
  bool Push(Message message);
  // Any thread: `count` messages were lost before they reached the inbox.
  void Lost(std::uint64_t count);

  std::uint64_t Dropped() const;

 private:
  struct State;
  static void schedule(const std::shared_ptr<State>& state);
  static void drain(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
};

}  // namespace server::cluster
