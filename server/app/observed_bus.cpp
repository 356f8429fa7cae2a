/*
 * Wraps another bus and counts its traffic. Open() puts counting handlers in front of the
 * caller's, and both publish calls pass their result through one helper that counts it. Metrics
 * and log are updated before the caller's handler runs.
 */
#include "server/app/observed_bus.hpp"

#include "server/ops/log.hpp"
#include "server/ops/metrics.hpp"

namespace server::app {

ObservedBus::ObservedBus(std::unique_ptr<cluster::Bus> inner, ops::Metrics& metrics,
                         const ops::Logger& log)
    : inner_(std::move(inner)), metrics_(metrics), log_(log) {
  // Connect() came back: NATS is there.
  metrics_.SetNatsConnected(true);
}

void ObservedBus::Open(Handlers handlers) {
  Handlers h;
  h.room_event = [this, next = std::move(handlers.room_event)](std::string token,
                                                               std::string payload) {
    metrics_.NatsReceived();
    // An empty std::function throws when called, so a handler the caller left out is skipped,
    // after the message has been counted.
    if (next) next(std::move(token), std::move(payload));
  };
  h.heartbeat = [this, next = std::move(handlers.heartbeat)](std::string payload) {
    metrics_.NatsReceived();
    if (next) next(std::move(payload));
  };
  h.lost = [this, next = std::move(handlers.lost)] {
    metrics_.SetNatsConnected(false);
    log_.Warn("NATS connection lost", {{"nats", inner_->Address()}});
    if (next) next();
  };
  h.recovered = [this, next = std::move(handlers.recovered)] {
    metrics_.SetNatsConnected(true);
    log_.Info("NATS connection back", {{"nats", inner_->Address()}});
    if (next) next();
  };
  h.missed = [this, next = std::move(handlers.missed)](std::uint64_t total) {
    // The bus reports a running total, so only the growth is counted: totals of 3 and then 5 add 3
    // and then 2.
    if (total > missed_) metrics_.NatsDropped(total - missed_);
    missed_ = total;
    if (next) next(total);
  };
  inner_->Open(std::move(h));
}

bool ObservedBus::published(bool ok) {
  if (ok)
    metrics_.NatsPublished();
  else
    metrics_.NatsDropped();
  return ok;
}

bool ObservedBus::PublishRoom(const std::string& room_token, std::string payload) {
  return published(inner_->PublishRoom(room_token, std::move(payload)));
}

bool ObservedBus::PublishHeartbeat(std::string payload) {
  return published(inner_->PublishHeartbeat(std::move(payload)));
}

}  // namespace server::app
