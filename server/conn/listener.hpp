#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "server/config/identity.hpp"
#include "server/config/options.hpp"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace server::conn {

struct Services;

// Accepts clients on one address and starts a Session for each, over TLS when there is an
// identity.
class Listener {
 public:
  // Binds `where` (`listen` as the operator wrote it, for errors).
  static common::Result<std::unique_ptr<Listener>> Open(
      boost::asio::io_context& io, Services& services, const std::string& listen,
      const config::ListenAddress& where, const std::optional<config::Identity>& identity);
  virtual ~Listener() = default;

  // The address bound, "host:port" with an IPv6 host in brackets.
  virtual std::string Where() const = 0;
  virtual void Start() = 0;
  // No more clients are accepted.
  virtual void Stop() = 0;
  // New connections present `identity`; open ones keep what they began with. On an error the
  // identity in use stays.
  virtual common::Result<void> Reload(const config::Identity& identity) = 0;
};

// Every open connection closes with 1001; one still in its handshake is dropped.
void ShutdownAll(Services& services);

}  // namespace server::conn
