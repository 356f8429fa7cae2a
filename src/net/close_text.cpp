/*
 * Words a WebSocket close for the user from its code and the optional reason, leaving out the
 * parts that are absent.
 */
#include <fmt/format.h>

#include "net/connection.hpp"
#include "net/visible.hpp"

namespace net {
namespace {

std::string_view codeName(int code) {
  switch (code) {
    case 1000:
      return "normal";
    case 1001:
      return "going away";
    case 1002:
      return "protocol error";
    case 1003:
      return "unsupported data";
    // readError in connection.cpp supplies 1005 for a close without a code and 1006 for a
    // connection that ended without a close.
    case 1005:
      return "no status";
    case 1006:
      return "abnormal closure";
    case 1007:
      return "invalid payload data";
    case 1008:
      return "policy violation";
    case 1009:
      return "message too big";
    case 1010:
      return "mandatory extension missing";
    case 1011:
      return "internal server error";
    case 1015:
      return "TLS handshake error";
    default:
      return {};
  }
}

}  // namespace

std::string CloseText(int code, std::string_view reason) {
  std::string text = fmt::format("websocket: close {}", code);
  // An unlisted code shows its number alone: 4000 gives "websocket: close 4000".
  if (const auto name = codeName(code); !name.empty()) text += fmt::format(" ({})", name);
  // The reason can be the peer's own text, so it goes through Visible.
  if (!reason.empty()) text += ": " + Visible(reason);
  return text;
}

}  // namespace net
