#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace net {

// A proxy to dial through, from HTTPS_PROXY/HTTP_PROXY.
struct Proxy {
  enum class Kind { kHttp, kSocks5 } kind = Kind::kHttp;
  std::string host;  // without brackets
  std::string port;
  // Percent-decoded credentials; never put into a message.
  std::optional<std::string> user;
  std::string password;
};

// Reads an environment variable; none when it is unset.
using Getenv = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> ProcessEnv(const char* name);

// The proxy for a dial to host:port (host without brackets): HTTPS_PROXY for wss and
// HTTP_PROXY for ws, upper case first, unless NO_PROXY (or no_proxy) excludes the host. The host
// localhost and loopback addresses are never proxied. A proxy URL of a scheme other than http
// and socks5 is an error: "proxy: unknown scheme: " and the scheme.
common::Result<std::optional<Proxy>> ProxyFor(bool tls, std::string_view host,
                                              std::string_view port, const Getenv& getenv);

// Whether a NO_PROXY list excludes host:port: comma-separated entries, each "*", an IP address,
// a CIDR range, or a domain that also covers its subdomains (".example.com" only them), any of
// them optionally with ":port".
bool NoProxyMatches(std::string_view no_proxy, std::string_view host, std::string_view port);

}  // namespace net
