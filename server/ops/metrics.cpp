/*
 * Registers the server's gauges and counters in a Prometheus registry and renders them as text for
 * a scrape. The constructor creates the series and keeps a raw pointer to each; the update methods
 * then only follow a pointer and change a number, without looking anything up by name. Text()
 * takes a snapshot of the registry and appends process figures read at that moment, which are not
 * kept in the registry.
 */
#include "server/ops/metrics.hpp"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <vector>

#include "server/ops/process_stats.hpp"

namespace server::ops {
namespace {

// Creates a family with a single series in it and returns that series. The registry owns it, so
// the reference holds for as long as the registry lives.
prometheus::Counter& counter(prometheus::Registry& r, const char* name, const char* help,
                             const prometheus::Labels& labels = {}) {
  return prometheus::BuildCounter().Name(name).Help(help).Register(r).Add(labels);
}

prometheus::Gauge& gauge(prometheus::Registry& r, const char* name, const char* help,
                         const prometheus::Labels& labels = {}) {
  return prometheus::BuildGauge().Name(name).Help(help).Register(r).Add(labels);
}

// The slot of `value` in `known`, or the last one ("other") when it is not there.
template <std::size_t N>
std::size_t slotOf(const std::array<int, N>& known, int value) {
  // A failed search yields end(), hence N, which is the extra last element of the caller's array.
  // With the refusal statuses, 429 gives slot 2 and 500 gives slot 4, "other".
  return static_cast<std::size_t>(std::find(known.begin(), known.end(), value) - known.begin());
}

// Builds a family by hand, outside the registry, holding one unlabelled sample. The value has to
// go into the member that matches `type`, because the serializer picks the member to print by the
// family's type.
prometheus::MetricFamily processFamily(const char* name, const char* help,
                                       prometheus::MetricType type, double value) {
  prometheus::ClientMetric m;
  if (type == prometheus::MetricType::Counter)
    m.counter.value = value;
  else
    m.gauge.value = value;
  return {name, help, type, {m}};
}

// The CPU time arrives as a finished total, while a registry counter can only be incremented, so
// these families are made afresh for each scrape.
void addProcessFamilies(std::vector<prometheus::MetricFamily>& out) {
  const auto st = ReadProcessStats();
  // Without the figures the scrape just lacks the process_ families; the server's own are still
  // returned.
  if (!st) return;
  using prometheus::MetricType;
  out.push_back(processFamily("process_cpu_seconds_total",
                              "Total user and system CPU time spent in seconds.",
                              MetricType::Counter, st->cpu_seconds));
  out.push_back(processFamily("process_resident_memory_bytes", "Resident memory size in bytes.",
                              MetricType::Gauge, st->resident_bytes));
  out.push_back(processFamily("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                              MetricType::Gauge, st->virtual_bytes));
  out.push_back(processFamily("process_start_time_seconds",
                              "Start time of the process since unix epoch in seconds.",
                              MetricType::Gauge, st->start_time_seconds));
  out.push_back(processFamily("process_open_fds", "Number of open file descriptors.",
                              MetricType::Gauge, st->open_fds));
  out.push_back(processFamily("process_max_fds", "Maximum number of open file descriptors.",
                              MetricType::Gauge, st->max_fds));
}

}  // namespace

// Everything is registered up front, so a series shows as 0 from the first scrape instead of
// appearing with its first event. The pointers set here are not changed afterwards, which lets
// other threads follow them without a lock.
Metrics::Metrics() : registry_(std::make_unique<prometheus::Registry>()) {
  auto& r = *registry_;
  // Built without the gauge() helper because two series share this one family, told apart by their
  // label.
  auto& conns = prometheus::BuildGauge()
                    .Name("murmurino_connections")
                    .Help("Open client connections, by mode.")
                    .Register(r);
  // The enum's value is the index, here and in ConnectionOpened and ConnectionClosed. A further
  // mode needs a larger array and its own series here, or those methods would reach past the end
  // or through a null pointer.
  connections_[static_cast<std::size_t>(ConnMode::kChat)] = &conns.Add({{"mode", "chat"}});
  connections_[static_cast<std::size_t>(ConnMode::kPipe)] = &conns.Add({{"mode", "pipe"}});
  rooms_ = &gauge(r, "murmurino_rooms", "Rooms with at least one member.");
  members_ = &gauge(r, "murmurino_members", "Members of all rooms on this server.");

  messages_received_ =
      &counter(r, "murmurino_messages_received_total", "Chat messages received from clients.");
  messages_delivered_ = &counter(r, "murmurino_messages_delivered_total",
                                 "Chat messages queued for a recipient, one per recipient.");
  bytes_received_ =
      &counter(r, "murmurino_bytes_received_total", "Bytes read from client connections.");
  bytes_sent_ = &counter(r, "murmurino_bytes_sent_total", "Bytes written to client connections.");

  auto& refused = prometheus::BuildCounter()
                      .Name("murmurino_upgrades_refused_total")
                      .Help("WebSocket upgrades refused, by HTTP status.")
                      .Register(r);
  // Fills the slots in the order of kRefusalStatuses, which is the order slotOf() counts in. A
  // status added to that list gets its series and its slot without a change here.
  for (std::size_t i = 0; i < kRefusalStatuses.size(); ++i)
    refused_[i] = &refused.Add({{"status", std::to_string(kRefusalStatuses[i])}});
  // The last slot, index 4 for four statuses, is the one slotOf() returns for a status not listed.
  refused_.back() = &refused.Add({{"status", "other"}});

  dropped_slow_ = &counter(r, "murmurino_clients_dropped_slow_total",
                           "Clients dropped because they did not read what was sent to them.");

  auto& closes = prometheus::BuildCounter()
                     .Name("murmurino_protocol_closes_total")
                     .Help("Connections the server closed for a client's fault, by close code.")
                     .Register(r);
  // Same layout as for the refusals: 1007 sits in slot 2, and a code not listed, such as 1000,
  // lands in slot 6.
  for (std::size_t i = 0; i < kCloseCodes.size(); ++i)
    closes_[i] = &closes.Add({{"code", std::to_string(kCloseCodes[i])}});
  closes_.back() = &closes.Add({{"code", "other"}});

  nats_connected_ = &gauge(r, "murmurino_nats_connected", "1 while connected to NATS, else 0.");
  nats_published_ =
      &counter(r, "murmurino_nats_messages_published_total", "Messages published to NATS.");
  nats_received_ =
      &counter(r, "murmurino_nats_messages_received_total", "Messages received from NATS.");
  nats_dropped_ = &counter(r, "murmurino_nats_messages_dropped_total",
                           "NATS messages dropped: malformed, or over a queue's bound.");
  history_writes_ =
      &counter(r, "murmurino_history_writes_total", "Messages written to the history store.");
  history_failures_ = &counter(r, "murmurino_history_write_failures_total",
                               "Messages the history store failed to write.");
}

// Defined here because the header only forward-declares Registry, and unique_ptr needs the
// complete type to delete it.
Metrics::~Metrics() = default;

void Metrics::ConnectionOpened(ConnMode mode) {
  connections_[static_cast<std::size_t>(mode)]->Increment();
}
// Must be called once for each ConnectionOpened, with the same mode; nothing here checks the
// pairing, and a mismatch would leave both gauges off for good.
void Metrics::ConnectionClosed(ConnMode mode) {
  connections_[static_cast<std::size_t>(mode)]->Decrement();
}
// Takes the current total, not a change, and replaces the previous value; SetMembers works the
// same way.
void Metrics::SetRooms(std::size_t rooms) {
  rooms_->Set(static_cast<double>(rooms));
}
void Metrics::SetMembers(std::size_t members) {
  members_->Set(static_cast<double>(members));
}

// Prometheus values are doubles, hence the cast here and in the methods below; whole numbers stay
// exact up to 2^53.
void Metrics::MessagesReceived(std::size_t n) {
  messages_received_->Increment(static_cast<double>(n));
}
void Metrics::MessagesDelivered(std::size_t n) {
  messages_delivered_->Increment(static_cast<double>(n));
}
void Metrics::BytesReceived(std::size_t n) {
  bytes_received_->Increment(static_cast<double>(n));
}
void Metrics::BytesSent(std::size_t n) {
  bytes_sent_->Increment(static_cast<double>(n));
}
void Metrics::UpgradeRefused(int status) {
  refused_[slotOf(kRefusalStatuses, status)]->Increment();
}
void Metrics::ClientDroppedSlow() {
  dropped_slow_->Increment();
}
void Metrics::ProtocolClose(int code) {
  closes_[slotOf(kCloseCodes, code)]->Increment();
}

void Metrics::SetNatsConnected(bool connected) {
  nats_connected_->Set(connected ? 1 : 0);
}
void Metrics::NatsPublished(std::size_t n) {
  nats_published_->Increment(static_cast<double>(n));
}
void Metrics::NatsReceived(std::size_t n) {
  nats_received_->Increment(static_cast<double>(n));
}
void Metrics::NatsDropped(std::size_t n) {
  nats_dropped_->Increment(static_cast<double>(n));
}
void Metrics::HistoryWritten(std::size_t n) {
  history_writes_->Increment(static_cast<double>(n));
}
void Metrics::HistoryWriteFailed(std::size_t n) {
  history_failures_->Increment(static_cast<double>(n));
}

std::string Metrics::Text() const {
  // Collect() returns its own copy of the samples, so adding the process families leaves the
  // registry as it was.
  auto families = registry_->Collect();
  addProcessFamilies(families);
  return prometheus::TextSerializer().Serialize(families);
}

}  // namespace server::ops
