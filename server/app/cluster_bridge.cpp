/*
 * Passes the rooms' events and alias claims on to the cluster, holding a delivered message back
 * behind the gate when one is set and turning a refused claim into the wire's form of refusal.
 */
#include "server/app/cluster_bridge.hpp"

namespace server::app {

void ClusterBridge::Joined(const chat::Seated& seat) {
  cluster_.Joined(seat.room, seat.alias, seat.quiet);
}

void ClusterBridge::Left(const chat::Seated& seat) {
  cluster_.Left(seat);
}

void ClusterBridge::Delivered(const chat::Seated& seat, std::string_view body, std::string_view,
                              const chat::Stamp& stamp) {
  if (!gate_) return cluster_.Said(seat.room, seat.alias, body, stamp);
  // The gate may run this later, so room, alias and body are copied: the seat is a reference and
  // the body a view, good only during this call.
  gate_([this, room = seat.room, alias = seat.alias, body = std::string(body), stamp] {
    cluster_.Said(room, alias, body, stamp);
  });
}

bool ClusterBridge::CutOff() const {
  return cluster_.CutOff();
}

std::optional<std::string> ClusterBridge::CheckNames(const std::string& room,
                                                     const std::string& alias) const {
  return cluster_.CheckNames(room, alias);
}

void ClusterBridge::Claim(const std::string& room, const std::string& alias, bool quiet,
                          std::function<bool(std::optional<wire::Refuse>)> done) {
  cluster_.Claim(room, alias, quiet,
                 [done = std::move(done)](std::optional<cluster::Cluster::Refusal> refusal) {
                   if (!refusal) return done(std::nullopt);
                   return done(wire::Refuse{refusal->status, refusal->reason, {}});
                 });
}

}  // namespace server::app
