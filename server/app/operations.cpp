/*
 * Turns what rooms, connections and the history store report into metrics and log lines, and
 * answers which peers are trusted proxies. Make() checks the options first, so a bad one gives an
 * error and no object. Refusals, slow clients and protocol errors are counted each time, but their
 * log lines pass a rate limiter first.
 */
#include "server/app/operations.hpp"

#include <vector>

#include "common/host_port.hpp"

namespace server::app {
namespace {

// Lines a client can cause, and the history store's errors, at most once per key this often.
constexpr auto kLineInterval = std::chrono::seconds(10);

}  // namespace

common::Result<std::unique_ptr<Operations>> Operations::Make(const config::Options& options,
                                                             const chat::Hub& hub) {
  const auto level = ops::ParseLevel(options.log_level);
  if (!level) return common::Fail("--log-level takes debug, info, warn or error");
  ops::TrustedProxies proxies;
  if (!options.trusted_proxy.empty())
    if (auto r = proxies.Add(options.trusted_proxy); !r)
      return common::Fail("--trusted-proxy: " + r.error().Message());
  return std::unique_ptr<Operations>(new Operations(*level, std::move(proxies), hub));
}

Operations::Operations(ops::Level level, ops::TrustedProxies proxies, const chat::Hub& hub)
    : hub_(hub),
      log_(ops::Logger::ToStderr(level)),
      notifier_(ops::Notifier::FromEnvironment()),
      proxies_(std::move(proxies)),
      peer_lines_(kLineInterval),
      history_lines_(kLineInterval, 1) {}

void Operations::HistoryWrites(std::size_t written, std::size_t failed) {
  if (written > 0) metrics_.HistoryWritten(written);
  if (failed > 0) metrics_.HistoryWriteFailed(failed);
}

void Operations::HistoryError(std::string_view what) {
  std::optional<std::uint64_t> held;
  {
    // Reports may come from any thread, so the limiter is used under the lock. The line is written
    // after the lock is released, so slow logging does not hold up other threads here.
    const std::lock_guard lock(history_mutex_);
    held = history_lines_.Admit("history", ops::RateLimiter::Clock::now());
  }
  if (held) log_.Error("history store failed", {{"error", what}, {"suppressed", *held}});
}

void Operations::Joined(const chat::Seated&) {
  metrics_.SetMembers(++members_);
  metrics_.SetRooms(hub_.Rooms());
}

void Operations::Left(const chat::Seated&) {
  // The count is unsigned, so going below zero would wrap to a huge number.
  if (members_ > 0) --members_;
  metrics_.SetMembers(members_);
  metrics_.SetRooms(hub_.Rooms());
}

void Operations::Said(const chat::Seated& seat, std::string_view) {
  metrics_.MessagesReceived();
  // Called after the room had it: everyone there but the sender got it.
  const std::size_t here = hub_.Size(seat.room);
  // Three in the room count as 2 deliveries. The test also keeps a room of size 0 from wrapping in
  // the subtraction.
  if (here > 1) metrics_.MessagesDelivered(here - 1);
}

void Operations::Relayed(const std::string&, std::size_t recipients) {
  metrics_.MessagesDelivered(recipients);
}

void Operations::Opened(bool pipe) {
  metrics_.ConnectionOpened(pipe ? ops::ConnMode::kPipe : ops::ConnMode::kChat);
}

void Operations::Closed(bool pipe) {
  metrics_.ConnectionClosed(pipe ? ops::ConnMode::kPipe : ops::ConnMode::kChat);
}

void Operations::Refused(const std::string& addr, int status) {
  metrics_.UpgradeRefused(status);
  // The metric has counted the refusal by now; returning here saves building the key and asking
  // the limiter for a line that would not be shown.
  if (!log_.Enabled(ops::Level::kDebug)) return;
  if (auto held = peer_lines_.Admit("refused " + addr, ops::RateLimiter::Clock::now()))
    log_.Debug("upgrade refused", {{"peer", addr}, {"status", status}, {"suppressed", *held}});
}

void Operations::DroppedSlow(const std::string& addr) {
  metrics_.ClientDroppedSlow();
  // The prefix in the key gives each kind of line its own allowance, so refusals from an address
  // do not hold back this warning.
  if (auto held = peer_lines_.Admit("slow " + addr, ops::RateLimiter::Clock::now()))
    log_.Warn("client dropped as too slow", {{"peer", addr}, {"suppressed", *held}});
}

void Operations::ProtocolClose(const std::string& addr, int code) {
  metrics_.ProtocolClose(code);
  if (!log_.Enabled(ops::Level::kDebug)) return;
  if (auto held = peer_lines_.Admit("protocol " + addr, ops::RateLimiter::Clock::now()))
    log_.Debug("connection closed for a protocol error",
               {{"peer", addr}, {"code", code}, {"suppressed", *held}});
}

bool Operations::Trusted(const std::string& peer) const {
  const auto ip = common::ParseIp(peer);
  // Text that does not parse as an IP address is never trusted.
  return ip && proxies_.Contains(*ip);
}

std::string Operations::Client(const std::string& peer,
                               std::span<const std::string> forwarded_for) const {
  const auto ip = common::ParseIp(peer);
  // A peer that does not parse is returned as it came, and its forwarded addresses are ignored.
  if (!ip) return peer;
  std::vector<std::string_view> hops(forwarded_for.begin(), forwarded_for.end());
  return ops::IpText(ops::ClientAddress(proxies_, *ip, hops));
}

}  // namespace server::app
