#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "server/cluster/bus.hpp"

namespace server::ops {
class Logger;
class Metrics;
}  // namespace server::ops

namespace server::app {

// The bus to the other instances, counted and logged on its way: what is published, received
// and dropped, whether NATS is connected, when it is lost and when it is back. Everything else
// passes through unchanged.
class ObservedBus final : public cluster::Bus {
 public:
  ObservedBus(std::unique_ptr<cluster::Bus> inner, ops::Metrics& metrics, const ops::Logger& log);

  void Open(Handlers handlers) override;
  const std::string& Address() const override { return inner_->Address(); }
  std::size_t MaxPayload() const override { return inner_->MaxPayload(); }
  void Subscribe(const std::string& room_token) override { inner_->Subscribe(room_token); }
  void Unsubscribe(const std::string& room_token) override { inner_->Unsubscribe(room_token); }
  bool PublishRoom(const std::string& room_token, std::string payload) override;
  bool PublishHeartbeat(std::string payload) override;
  void Claim(std::string key, std::string value, std::optional<std::string> snapshot_room,
             std::function<void(cluster::ClaimOutcome)> done) override {
    inner_->Claim(std::move(key), std::move(value), std::move(snapshot_room), std::move(done));
  }
  void Release(cluster::Held held) override { inner_->Release(std::move(held)); }
  void Refresh(std::vector<cluster::Held> held,
               std::function<void(std::vector<cluster::Held>)> done) override {
    inner_->Refresh(std::move(held), std::move(done));
  }
  void Close() override { inner_->Close(); }

 private:
  bool published(bool ok);

  std::unique_ptr<cluster::Bus> inner_;
  ops::Metrics& metrics_;
  const ops::Logger& log_;
  std::uint64_t missed_ = 0;  // as last reported by the bus
};

}  // namespace server::app
