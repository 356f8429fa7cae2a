#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/error.hpp"
#include "server/cluster/nats_bus.hpp"
#include "server/cluster/roster.hpp"
#include "server/hub.hpp"
#include "server/options.hpp"

namespace server::cluster {

// This instance's part in a cluster of instances that share rooms through NATS: it claims
// aliases in the shared bucket, tells the others about joins, leaves and messages, and
// applies what they tell. Everything but the NATS link's own threads runs on the server's
// thread; `post` brings work there.
class Cluster {
 public:
  using Clock = std::chrono::steady_clock;

  // An HTTP refusal for a client that cannot join.
  struct Refusal {
    int status;
    std::string reason;
  };

  static common::Result<std::unique_ptr<Cluster>> Start(
      const Options& options, Hub& hub, std::function<void(std::function<void()>)> post);
  ~Cluster();

  // Cut off from NATS: new clients are refused until it is back.
  bool CutOff() const { return cut_off_; }
  // A room or alias too long to be named in NATS.
  std::optional<std::string> CheckNames(const std::string& room, const std::string& alias) const;
  // The largest message that still fits into one NATS message with our framing.
  std::size_t MaxMessage(std::size_t wanted) const;
  const std::string& Address() const { return link_->Address(); }

  // Claims `alias` in `room` for a client about to join. `done` gets none when the alias is
  // now this instance's and answers whether the client took it up (joined the Hub); when it
  // did not (it went away meanwhile), the claim is released again.
  void Claim(const std::string& room, const std::string& alias, bool quiet,
             std::function<bool(std::optional<Refusal>)> done);
  // A client that joined the Hub after its claim, one that left it, one that spoke.
  void Joined(const std::string& room, const std::string& alias, bool quiet);
  void Left(const Hub::Seated& seat);
  void Said(const std::string& room, const std::string& alias, std::string_view body);

  // Heartbeats, the expiry of silent instances and the refresh of claims; about once a second.
  void Tick(Clock::time_point now);

 private:
  Cluster(const Options& options, Hub& hub);
  void onRoomEvent(const std::string& token, const std::string& payload);
  void onHeartbeat(const std::string& payload);
  void onLost();
  void onRecovered();
  // Interest in a room: local members plus claims under way. Subscribed while above zero.
  bool addInterest(const std::string& room);
  void dropInterest(const std::string& room);
  void publish(const std::string& room, const std::string& payload);
  void announceGone(const std::vector<Roster::Change>& gone);
  void refresh();
  // Counts what came from NATS malformed; says so now and then, never once per message.
  void dropped();

  struct Room {
    std::string token;
    std::size_t interest = 0;
  };

  const Options& options_;
  Hub& hub_;
  std::string instance_;
  std::unique_ptr<NatsLink> link_;
  Roster roster_;
  std::unordered_map<std::string, Room> rooms_;          // by name
  std::unordered_map<std::string, std::string> tokens_;  // room token -> name
  std::map<std::string, NatsLink::Held> held_;           // claims by key
  std::map<std::string, std::size_t> pending_;           // claims under way by key
  bool cut_off_ = false;
  bool refreshing_ = false;
  Clock::time_point last_beat_{};
  Clock::time_point last_refresh_{};
  std::size_t dropped_ = 0;
  std::optional<Clock::time_point> dropped_said_;
};

}  // namespace server::cluster
