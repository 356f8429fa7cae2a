#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "server/wire/query.hpp"

// The HTTP side of a connection: the upgrade request a client opens with, and our answers.
namespace server::wire {

// A well-formed WebSocket upgrade for the chat: the client may join if the rooms allow it.
struct Admit {
  JoinQuery query;
  std::string key;  // Sec-WebSocket-Key
  // Every X-Forwarded-For line's value, in order; believed only from a trusted proxy.
  std::vector<std::string> forwarded_for{};
};

// The answer to a request we do not take: an HTTP status with a one-line text.
struct Refuse {
  int status = 400;
  std::string text;
  std::string extra_headers;  // complete header lines, each ending in CRLF
};

using Upgrade = std::variant<Admit, Refuse>;

// The end of the request head in `bytes` (the offset just past the blank line), none while
// it is incomplete.
std::optional<std::size_t> HeadEnd(std::string_view bytes);

// False once `bytes`, the start of a request head, cannot become a valid request line: a
// client that speaks something else (a TLS ClientHello, say) is answered at once.
bool PlausibleHead(std::string_view bytes);

// Reads one complete request head (request line and headers, through the blank line).
Upgrade ParseUpgrade(std::string_view head);

// A complete plain-text HTTP answer that ends the connection.
std::string RefusalResponse(const Refuse& r);
// The 101 that completes the upgrade.
std::string SwitchingResponse(std::string_view client_key);

}  // namespace server::wire
