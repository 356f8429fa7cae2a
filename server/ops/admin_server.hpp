#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "server/ops/admin_http.hpp"

namespace boost::asio {
class io_context;
}

namespace server::ops {

struct AdminServerLimits {
  // Admin connections open at once; past it a new one is closed as soon as it is accepted, so
  // a flood costs this many descriptors at most.
  std::size_t max_connections = 32;
  // From accept to the last byte of the response, as for a chat handshake.
  std::chrono::milliseconds deadline{10'000};
  AdminRequestLimits request;
};

// The plain-HTTP listener of the admin endpoints (AdminExchange), on the server's io_context:
// every handler runs on the thread that runs it, which must be one thread.
class AdminServer {
 public:
  // Listens on "host:port" ("[v6]:port"; port 0 picks a free one). The error is one line.
  static common::Result<std::unique_ptr<AdminServer>> Listen(boost::asio::io_context& io,
                                                             std::string_view address,
                                                             AdminHandlers handlers,
                                                             AdminServerLimits limits = {});
  // Stops first; on the I/O thread, or while it does not run.
  ~AdminServer();
  AdminServer(const AdminServer&) = delete;
  AdminServer& operator=(const AdminServer&) = delete;

  // Where it listens: "127.0.0.1:9100", "[::1]:9100".
  std::string Address() const;
  std::uint16_t Port() const;
  std::size_t OpenConnections() const;

  // Closes the listener and every admin connection at once; on the I/O thread.
  void Stop();

  struct State;

 private:
  explicit AdminServer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace server::ops
