/*
 * An address that SplitHostPort rejects loses its outer brackets before JoinHostPort adds the
 * default port, so brackets already typed are not doubled.
 */
#include "cli/address.hpp"

#include "common/host_port.hpp"

namespace cli {

std::string NormalizeAddress(std::string_view server) {
  if (common::SplitHostPort(server)) return std::string(server);
  while (!server.empty() && (server.front() == '[' || server.front() == ']'))
    server.remove_prefix(1);
  while (!server.empty() && (server.back() == '[' || server.back() == ']')) server.remove_suffix(1);
  return common::JoinHostPort(server, kDefaultPort);
}

}  // namespace cli
