#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace net {

// A ws:// or wss:// URL taken apart for dialing.
struct WsUrl {
  bool tls = false;
  std::string host;         // without brackets, percent-decoded
  std::string port;         // digits; the scheme's default when the URL names none
  std::string host_header;  // host[:port] as the URL gives it, for the Host header
  std::string target;       // path and query; "/" when the URL has no path
};

// Parses `url`. Errors read like "parse \"<url>\": invalid port \":abc\" after host".
common::Result<WsUrl> ParseWsUrl(std::string_view url);

}  // namespace net
