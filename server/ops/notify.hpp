#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace server::ops {

// Tells the service manager how the server is doing, by the datagram protocol that systemd's
// Type=notify units use: one datagram of "KEY=value" lines to the Unix socket named in
// $NOTIFY_SOCKET (a path, or "@name" in the abstract namespace). Without that socket every
// call does nothing.
class Notifier {
 public:
  // The socket named by $NOTIFY_SOCKET, read once.
  static Notifier FromEnvironment();
  explicit Notifier(std::string socket) : socket_(std::move(socket)) {}

  bool Enabled() const { return !socket_.empty(); }

  // Sends `state` (newline-separated assignments) as one datagram.
  common::Result<void> Send(std::string_view state) const;

  // Listening, and what it depends on is up.
  common::Result<void> Ready() const { return Send("READY=1"); }
  // Shutting down: the manager stops waiting for READY and expects the end.
  common::Result<void> Stopping() const { return Send("STOPPING=1"); }
  // Reloading its configuration; Ready() again once done. The time stamp is what newer
  // managers ask for, older ones ignore it.
  common::Result<void> Reloading() const;

 private:
  std::string socket_;
};

}  // namespace server::ops
