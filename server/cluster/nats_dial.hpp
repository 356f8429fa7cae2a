#pragma once

#include <nats/nats.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace server::cluster {

// How an instance's NATS connections (the bus's, the history's) reach the servers: any of the
// URLs, reconnecting for ever, a server that vanished without closing noticed within ~10 s.
struct NatsDial {
  std::string urls;   // one or more, comma-separated
  std::string creds;  // a .creds file, or empty
  std::string name;   // the connection's name in the servers' monitoring
  // What one connection needs beyond that (callbacks, buffers, delivery).
  std::function<natsStatus(natsOptions*)> more;
};

// Connects and opens a JetStream context waiting `request_wait_ms` per request. What it made
// is in `conn` and `js` even on failure, for the caller to destroy. The error starts with
// `failing` ("cannot connect to NATS at host:port") and never names a URL: no password.
common::Result<void> DialNats(const NatsDial& dial, std::int64_t request_wait_ms,
                              std::string_view failing, natsConnection*& conn, jsCtx*& js);

// The library's text for a status; never the URL, so never a password.
std::string NatsStatusText(natsStatus s);

}  // namespace server::cluster
