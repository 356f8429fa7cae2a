#include "cli/address.hpp"

namespace cli {
namespace {

bool hasPort(std::string_view s) {
  const auto last_colon = s.rfind(':');
  if (last_colon == std::string_view::npos) return false;
  if (s.front() == '[') {
    const auto close = s.find(']');
    return close != std::string_view::npos && close + 1 == last_colon &&
           s.find('[', 1) == std::string_view::npos &&
           s.find(']', close + 1) == std::string_view::npos;
  }
  return s.find_first_of("[]") == std::string_view::npos &&
         s.substr(0, last_colon).find(':') == std::string_view::npos;
}

}  // namespace

std::string NormalizeAddress(std::string_view server) {
  if (hasPort(server)) return std::string(server);
  while (!server.empty() && (server.front() == '[' || server.front() == ']'))
    server.remove_prefix(1);
  while (!server.empty() && (server.back() == '[' || server.back() == ']')) server.remove_suffix(1);
  const bool ipv6 = server.find(':') != std::string_view::npos;
  std::string address;
  address.reserve(server.size() + kDefaultPort.size() + 3);
  if (ipv6) address += '[';
  address += server;
  if (ipv6) address += ']';
  address += ':';
  address += kDefaultPort;
  return address;
}

}  // namespace cli
