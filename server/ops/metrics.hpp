#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>

namespace prometheus {
class Counter;
class Gauge;
class Registry;
}  // namespace prometheus

namespace server::ops {

enum class ConnMode { kChat, kPipe };

// The server's figures in Prometheus form. Every label value is one of a fixed set written
// here, never text a client sent, so no client can grow what a scrape returns.
//
// The counters are atomic and may be moved from any thread (the I/O thread, NATS and history
// workers); each call is a pointer dereference and an atomic add. Text() may run on any thread.
class Metrics {
 public:
  // The refusal statuses and protocol close codes counted under their own label; any other
  // counts under "other".
  static constexpr std::array kRefusalStatuses{400, 403, 429, 503};
  static constexpr std::array kCloseCodes{1002, 1003, 1007, 1008, 1009, 1011};

  Metrics();
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // Open client connections, after their upgrade, by mode.
  void ConnectionOpened(ConnMode mode);
  void ConnectionClosed(ConnMode mode);
  void SetRooms(std::size_t rooms);
  void SetMembers(std::size_t members);

  void MessagesReceived(std::size_t n = 1);
  void MessagesDelivered(std::size_t n);  // one per recipient
  void BytesReceived(std::size_t n);      // read from clients' sockets
  void BytesSent(std::size_t n);          // written to clients' sockets
  void UpgradeRefused(int status);
  void ClientDroppedSlow();
  void ProtocolClose(int code);  // a close the server sends for what the client did

  void SetNatsConnected(bool connected);
  void NatsPublished(std::size_t n = 1);
  void NatsReceived(std::size_t n = 1);
  void NatsDropped(std::size_t n = 1);
  void HistoryWritten(std::size_t n = 1);
  void HistoryWriteFailed(std::size_t n = 1);

  // Everything, with the process figures read now, in the text exposition format 0.0.4.
  std::string Text() const;

 private:
  std::unique_ptr<prometheus::Registry> registry_;
  std::array<prometheus::Gauge*, 2> connections_{};
  prometheus::Gauge* rooms_ = nullptr;
  prometheus::Gauge* members_ = nullptr;
  prometheus::Counter* messages_received_ = nullptr;
  prometheus::Counter* messages_delivered_ = nullptr;
  prometheus::Counter* bytes_received_ = nullptr;
  prometheus::Counter* bytes_sent_ = nullptr;
  std::array<prometheus::Counter*, kRefusalStatuses.size() + 1> refused_{};
  prometheus::Counter* dropped_slow_ = nullptr;
  std::array<prometheus::Counter*, kCloseCodes.size() + 1> closes_{};
  prometheus::Gauge* nats_connected_ = nullptr;
  prometheus::Counter* nats_published_ = nullptr;
  prometheus::Counter* nats_received_ = nullptr;
  prometheus::Counter* nats_dropped_ = nullptr;
  prometheus::Counter* history_writes_ = nullptr;
  prometheus::Counter* history_failures_ = nullptr;
};

}  // namespace server::ops
