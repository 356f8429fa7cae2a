#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "server/chat/admission.hpp"
#include "server/chat/room_events.hpp"
#include "server/cluster/cluster.hpp"

namespace server::app {

// The cluster as the rooms see it: it hears of their events and keeps the aliases claimed
// across instances.
class ClusterBridge final : public chat::RoomEvents, public chat::Claims {
 public:
  explicit ClusterBridge(cluster::Cluster& cluster) : cluster_(cluster) {}

  // With history across instances: a message goes to the others through `gate`, which runs
  // the relay once the shared store has it.
  void SetGate(std::function<void(std::function<void()>)> gate) { gate_ = std::move(gate); }

  void Joined(const chat::Seated& seat) override;
  void Left(const chat::Seated& seat) override;
  void Said(const chat::Seated&, std::string_view) override {}
  void Delivered(const chat::Seated& seat, std::string_view body, std::string_view line,
                 const chat::Stamp& stamp) override;

  bool CutOff() const override;
  std::optional<std::string> CheckNames(const std::string& room,
                                        const std::string& alias) const override;
  void Claim(const std::string& room, const std::string& alias, bool quiet,
             std::function<bool(std::optional<wire::Refuse>)> done) override;

 private:
  cluster::Cluster& cluster_;
  std::function<void(std::function<void()>)> gate_;
};

}  // namespace server::app
