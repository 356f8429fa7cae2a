#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "server/chat/hub.hpp"
#include "server/cluster/bus.hpp"
#include "server/cluster/roster.hpp"
#include "server/config/options.hpp"

namespace server::cluster {

// This instance's part in a cluster of instances that share rooms through a bus: it claims
// aliases in the shared bucket, tells the others about joins, leaves and messages, and
// applies what they tell. Runs on the I/O thread only; the bus brings everything there.
class Cluster {
 public:
  using Clock = std::chrono::steady_clock;

  // An HTTP refusal for a client that cannot join.
  struct Refusal {
    int status;
    std::string reason;
  };

  // Opens `bus`. `now` reads the time (tests pass their own clock).
  Cluster(const config::Options& options, chat::Hub& hub, std::unique_ptr<Bus> bus,
          std::function<Clock::time_point()> now = Clock::now);
  // Closes the bus: what is queued still goes out for a short while.
  ~Cluster();
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  // Cut off from the bus: new clients are refused until it is back.
  bool CutOff() const { return cut_off_; }
  // A room or alias too long to be named on the bus.
  std::optional<std::string> CheckNames(const std::string& room, const std::string& alias) const;
  // The largest message that still fits into one bus message with our framing.
  std::size_t MaxMessage(std::size_t wanted) const;
  const std::string& Address() const { return bus_->Address(); }

  // Claims `alias` in `room` for a client about to join. `done` gets none when the alias is
  // now this instance's and answers whether the client took it up (joined the Hub); when it
  // did not (it went away meanwhile), the claim is released again.
  void Claim(const std::string& room, const std::string& alias, bool quiet,
             std::function<bool(std::optional<Refusal>)> done);
  // A client that joined the Hub after its claim, one that left it, one that spoke.
  void Joined(const std::string& room, const std::string& alias, bool quiet);
  void Left(const chat::Seated& seat);
  void Said(const std::string& room, const std::string& alias, std::string_view body,
            const chat::Stamp& stamp = {});
  // This instance's id: 16 lowercase hexadecimal digits.
  const std::string& Instance() const { return instance_; }

  // Heartbeats, the expiry of silent instances, the refresh of claims, and asking again who
  // is where after messages were lost; about once a second.
  void Tick(Clock::time_point now);

 private:
  void onRoomEvent(const std::string& token, const std::string& payload);
  void onHeartbeat(const std::string& payload);
  void onLost();
  void onRecovered();
  void onMissed(std::uint64_t total);
  // Interest in a room: local members plus claims under way. Subscribed while above zero.
  bool addInterest(const std::string& room);
  void dropInterest(const std::string& room);
  void publish(const std::string& room, std::string payload);
  void announceGone(const std::vector<RemoteMembers::Change>& gone);
  void refresh();
  // Tells each room who is here (`tell`) and asks who is there (`ask`).
  void resync(bool tell, bool ask);
  // Says `text` now and then, never once per message: at most once per kDroppedReport.
  void report(std::optional<Clock::time_point>& said, const std::string& text);

  struct Room {
    std::string token;
    std::size_t interest = 0;
    // For messages from other instances: they may say here what their members may, as
    // many times --msg-rate and --msg-burst as they have members here (at least once).
    double allowance = -1;  // none yet: a full burst
    Clock::time_point allowed_at{};
  };
  bool allowRelay(const std::string& name, Room& room, Clock::time_point now);

  const config::Options& options_;
  chat::Hub& hub_;
  std::function<Clock::time_point()> now_;
  std::string instance_;
  std::unique_ptr<Bus> bus_;
  RemoteMembers remote_;
  std::unordered_map<std::string, Room> rooms_;          // by name
  std::unordered_map<std::string, std::string> tokens_;  // room token -> name
  std::map<std::string, Held> held_;                     // claims by key
  std::map<std::string, std::size_t> pending_;           // claims under way by key
  std::vector<Held> orphans_;  // released while cut off: released again once back
  bool cut_off_ = false;
  bool refreshing_ = false;
  // Messages were lost: on the way in (ask the others again), on the way out (tell again).
  bool ask_ = false;
  bool tell_ = false;
  Clock::time_point last_beat_{};
  Clock::time_point last_refresh_{};
  Clock::time_point last_resync_{};
  // Members in doubt after lost messages are given up at this time unless confirmed.
  std::optional<Clock::time_point> doubt_until_;
  std::size_t malformed_ = 0;
  std::uint64_t unsent_ = 0;
  std::uint64_t throttled_ = 0;
  std::optional<Clock::time_point> malformed_said_, missed_said_, unsent_said_, throttled_said_;
};

}  // namespace server::cluster
