#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "server/chat/hub.hpp"
#include "server/chat/room_events.hpp"
#include "server/config/options.hpp"
#include "server/conn/observer.hpp"
#include "server/ops/log.hpp"
#include "server/ops/metrics.hpp"
#include "server/ops/notify.hpp"
#include "server/ops/rate_limit.hpp"
#include "server/ops/trusted_proxies.hpp"

namespace server::app {

// The operator's side of one server: the metrics, fed by the rooms' events and the
// connections' observations; the log; the service manager's notifications; the trusted
// proxies. The rooms and the connections see only the narrow interfaces they call.
class Operations final : public chat::RoomEvents, public conn::Observer, public conn::ProxyTrust {
 public:
  // The error names a bad --log-level or --trusted-proxy.
  static common::Result<std::unique_ptr<Operations>> Make(const config::Options& options,
                                                          const chat::Hub& hub);

  const ops::Logger& Log() const { return log_; }
  ops::Metrics& Metrics() { return metrics_; }
  const ops::Notifier& Notifier() const { return notifier_; }
  // Null without --trusted-proxy: every peer then speaks for itself.
  const conn::ProxyTrust* Proxies() const { return proxies_.Empty() ? nullptr : this; }

  // For the history store, from any thread: records written and failed, and why a write or a
  // replay failed (logged at most once every few seconds).
  void HistoryWrites(std::size_t written, std::size_t failed);
  void HistoryError(std::string_view what);

  // chat::RoomEvents
  void Joined(const chat::Seated& seat) override;
  void Left(const chat::Seated& seat) override;
  void Said(const chat::Seated& seat, std::string_view body) override;
  void Relayed(const std::string& room, std::size_t recipients) override;

  // conn::Observer
  void Opened(bool pipe) override;
  void Closed(bool pipe) override;
  void BytesRead(std::size_t n) override { metrics_.BytesReceived(n); }
  void BytesWritten(std::size_t n) override { metrics_.BytesSent(n); }
  void Refused(const std::string& addr, int status) override;
  void DroppedSlow(const std::string& addr) override;
  void ProtocolClose(const std::string& addr, int code) override;

  // conn::ProxyTrust
  bool Trusted(const std::string& peer) const override;
  std::string Client(const std::string& peer,
                     std::span<const std::string> forwarded_for) const override;

 private:
  Operations(ops::Level level, ops::TrustedProxies proxies, const chat::Hub& hub);

  const chat::Hub& hub_;
  ops::Logger log_;
  ops::Metrics metrics_;
  ops::Notifier notifier_;
  ops::TrustedProxies proxies_;
  std::size_t members_ = 0;
  // For lines a client can cause: on the I/O thread only.
  ops::RateLimiter peer_lines_;
  // For the history store's lines, which come from its worker.
  std::mutex history_mutex_;
  ops::RateLimiter history_lines_;
};

}  // namespace server::app
