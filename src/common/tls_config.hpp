#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace common {

// Decides inside the TLS handshake whether the server's certificates are accepted. It receives
// them as DER, in the order the server sent them, its own certificate first; an error refuses
// the handshake and becomes the dial's error text unchanged.
using VerifyHook = std::function<std::optional<Error>(const std::vector<std::string>& der_chain)>;

// TLS client settings handed from the trust layer to the connection. The connection copies
// them for its handshake.
struct TlsConfig {
  // Lowest protocol version offered, as on the wire (0x0304 is TLS 1.3); 0 leaves the
  // library's default.
  std::uint16_t min_version = 0;
  // Replaces the library's own chain and host-name verification when set.
  VerifyHook verify;
  // Server name for SNI and ordinary verification; empty means the URL's host.
  std::string server_name;
  // Off: every handshake is a full one, so the hook runs every time.
  bool session_cache = false;
};

}  // namespace common
