#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "server/cluster/bus.hpp"
#include "server/cluster/inbox.hpp"
#include "server/cluster/memory_store.hpp"
#include "server/config/limits.hpp"

namespace server::cluster {

// Several instances' buses in one process, without NATS, for tests: room subjects, heartbeats
// and a bucket whose entries expire by a clock the test moves. Nothing runs by itself: what
// the buses post (deliveries, bucket requests, their answers) waits in one queue until the
// test calls Run(), so every interleaving is the test's choice. Messages published reach the
// other buses' inboxes at once; their batches are delivered by Run().
class MemoryNetwork {
 public:
  using Clock = std::chrono::steady_clock;

  struct Settings {
    Clock::duration ttl = limits::kAliasTtl;
    Inbox::Limits inbox{1024, 1024 * 1024, 64, 64 * 1024};
    std::size_t max_payload = 1024 * 1024;
  };

  MemoryNetwork() : MemoryNetwork(Settings{}) {}
  explicit MemoryNetwork(Settings settings);
  ~MemoryNetwork();
  MemoryNetwork(const MemoryNetwork&) = delete;
  MemoryNetwork& operator=(const MemoryNetwork&) = delete;

  // A new instance's bus. The network must outlive it.
  std::unique_ptr<Bus> Connect();

  // Runs queued work, also what it queues, until none is left or `most` tasks ran; how many
  // tasks ran.
  std::size_t Run(std::size_t most = std::numeric_limits<std::size_t>::max());
  Clock::time_point Now() const { return now_; }
  void Advance(Clock::duration by);

  // Cuts a bus off (its bucket requests fail, what it sends and what is sent to it is lost,
  // and it is told it lost the connection) and brings it back (it is told so).
  void Cut(const Bus& bus);
  void Restore(const Bus& bus);
  // As a killed instance: from now on nothing of it reaches anyone, and it is told nothing.
  void Kill(const Bus& bus);

  // A peer that is no instance publishing onto a room's subject.
  void PublishRoom(const std::string& room_token, const std::string& payload);

  MemoryStore& Bucket() { return store_; }

 private:
  class MemoryBus;
  struct Endpoint;
  friend class MemoryBus;

  void post(const std::shared_ptr<Endpoint>& to, std::function<void()> f);
  void work(std::function<void()> f) { tasks_.push_back(std::move(f)); }
  void deliver(const Endpoint* from, bool heartbeat, const std::string& token,
               const std::string& payload);
  std::shared_ptr<Endpoint> endpointOf(const Bus& bus) const;

  Settings settings_;
  Clock::time_point now_;
  MemoryStore store_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::weak_ptr<Endpoint>> endpoints_;
  std::string address_ = "memory";
};

}  // namespace server::cluster
