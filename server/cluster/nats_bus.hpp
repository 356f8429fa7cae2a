#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "server/cluster/bus.hpp"
#include "server/config/limits.hpp"

// The bus through NATS (the C client library). libnats calls back on threads of its own;
// what it delivers goes through a bounded inbox to the I/O thread, and everything that talks
// to NATS (publishing, subscribing, the bucket) runs on two threads of this bus, behind
// bounded queues, so that the I/O thread never waits for NATS.
namespace server::cluster {

struct NatsSettings {
  std::string urls;    // one or more, comma-separated
  std::string creds;   // a .creds file, or empty
  std::string prefix;  // of every subject, and the name of the KV bucket
  std::chrono::seconds alias_ttl = limits::kAliasTtl;
};

class NatsBus final : public Bus {
 public:
  // Connects and binds the aliases bucket (made when missing). The error names the servers
  // by host and port only. `post` runs a function on the I/O thread.
  static common::Result<std::unique_ptr<NatsBus>> Connect(const NatsSettings& settings, Post post);
  ~NatsBus() override;
  NatsBus(const NatsBus&) = delete;
  NatsBus& operator=(const NatsBus&) = delete;

  void Open(Handlers handlers) override;
  const std::string& Address() const override { return address_; }
  std::size_t MaxPayload() const override { return max_payload_; }
  void Subscribe(const std::string& room_token) override;
  void Unsubscribe(const std::string& room_token) override;
  bool PublishRoom(const std::string& room_token, std::string payload) override;
  bool PublishHeartbeat(std::string payload) override;
  void Claim(std::string key, std::string value, std::optional<std::string> snapshot_room,
             std::function<void(ClaimOutcome)> done) override;
  void Release(Held held) override;
  void Refresh(std::vector<Held> held, std::function<void(std::vector<Held>)> done) override;
  void Close() override;

 private:
  NatsBus() = default;
  // Runs `f` on the I/O thread unless the bus closed before it got there.
  void post(std::function<void()> f);
  bool publish(std::string subject, std::string payload);

  struct Native;
  struct Hooks;
  // Destroys the unsubscribed subscriptions whose grace ended by `now`; on the publisher
  // thread, or on the closing one once it stopped.
  static void destroyRetired(Native& n, Hooks& hooks, std::chrono::steady_clock::time_point now);
  std::unique_ptr<Native> n_;
  // What libnats's callbacks reach; outlives the bus when libnats does not let go in time.
  Hooks* hooks_ = nullptr;
  Post post_;
  std::shared_ptr<Handlers> handlers_;  // on the I/O thread; reset when closed
  std::string address_;
  std::string heartbeat_subject_;
  std::string room_prefix_;  // "<prefix>.room."
  std::size_t max_payload_ = 0;
  bool closed_ = false;
};

// "host:port" of each URL in a comma-separated list, without scheme or credentials.
std::string NatsAddress(std::string_view urls);

}  // namespace server::cluster
