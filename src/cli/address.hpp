#pragma once

#include <string>
#include <string_view>

namespace cli {

inline constexpr std::string_view kDefaultPort = "7347";

// Turns a --server value into the Server address, host:port. A value that already splits into
// host and port at its last colon is kept as it is (the port is not checked); any other value
// gets the default port, an IPv6 literal in brackets.
std::string NormalizeAddress(std::string_view server);

}  // namespace cli
