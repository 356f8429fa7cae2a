/*
 * Takes a WebSocket URL apart into what a dialer needs: TLS or not, host, port, Host header and
 * request target. ParseWsUrl strips the scheme, cuts the rest at the first "/", "?" or "#", splits
 * the authority into host and port while both are still views of the input, and only then decodes
 * the escapes, so an escaped byte never acts as a delimiter. The first problem found ends the
 * parse with an error; an empty or out-of-range port is noticed last and reported as a dial error.
 */
#include "net/ws_url.hpp"

#include <algorithm>
#include <cctype>

#include "common/percent.hpp"

namespace net {
namespace {

// Characters a host may hold unescaped; the rest must come percent-encoded.
bool hostChar(unsigned char c) {
  // Bytes from 0x80 up pass, so a host written in raw UTF-8 needs no escaping.
  if (std::isalnum(c) != 0 || c >= 0x80) return true;
  return std::string_view("-._~!$&'()*+,;=:[]<>\"").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

// True for an empty string too, so "host:" gets past the digit check and is refused later as a
// missing port.
bool allDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Percent-escapes in a host stand only for bytes outside ASCII ("%25" excepted), as browsers
// and most URL parsers insist.
common::Result<std::string> unescapeHost(std::string_view s, const std::string& prefix) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      const std::string_view esc = s.substr(i, 3);
      const auto byte = common::PercentByte(esc);
      // "%C3" gives the byte 0xC3 and "%25" gives "%", while "%41" fails because 0x41 is below
      // 0x80.
      if (!byte || (*byte < 0x80 && esc != "%25"))
        return common::Fail(prefix + "invalid URL escape \"" + std::string(esc) + "\"");
      out += static_cast<char>(*byte);
      i += 2;
      continue;
    }
    if (!hostChar(c))
      return common::Fail(prefix + "invalid character \"" + std::string(1, s[i]) +
                          "\" in host name");
    out += static_cast<char>(c);
  }
  return out;
}

}  // namespace

common::Result<WsUrl> ParseWsUrl(std::string_view url) {
  const std::string prefix = "parse \"" + std::string(url) + "\": ";
  WsUrl out;
  std::string_view rest;
  if (url.starts_with("wss://")) {
    out.tls = true;
    rest = url.substr(6);
  } else if (url.starts_with("ws://")) {
    rest = url.substr(5);
  } else {
    return common::Fail("malformed ws or wss URL");
  }
  const std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  // The fragment is dropped: "/chat?a=1#top" becomes "/chat?a=1".
  if (const auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  if (authority.find('@') != std::string_view::npos)
    return common::Fail(prefix + "user information is not allowed");

  std::string_view host = authority;
  std::string_view port;
  bool has_port = false;
  if (authority.starts_with("[")) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return common::Fail(prefix + "missing ']' in host");
    // For "[::1]:8080", close is 4, so host is "::1" and after is ":8080".
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':' || !allDigits(after.substr(1)))
        return common::Fail(prefix + "invalid port \"" + std::string(after) + "\" after host");
      has_port = true;
      port = after.substr(1);
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    has_port = true;
    if (!allDigits(port))
      return common::Fail(prefix + "invalid port \"" + std::string(authority.substr(colon)) +
                          "\" after host");
  }
  auto decoded = unescapeHost(host, prefix);
  if (!decoded) return std::unexpected(decoded.error());
  out.host = std::move(*decoded);
  if (out.host.empty()) return common::Fail(prefix + "missing host");
  // Decoded again from the whole authority, so that the header keeps brackets and an explicit
  // port.
  auto decoded_authority = unescapeHost(authority, prefix);
  if (!decoded_authority) return std::unexpected(decoded_authority.error());
  out.host_header = std::move(*decoded_authority);

  const std::string dial_addr = out.host_header;
  if (has_port) {
    if (port.empty()) return common::Fail("dial tcp " + dial_addr + ": missing port in address");
    // The length test runs first, so std::stoul sees at most five digits and cannot go out of
    // range.
    if (port.size() > 5 || std::stoul(std::string(port)) > 65535)
      return common::Fail("dial tcp " + dial_addr + ": invalid port");
    out.port = std::string(port);
  } else {
    out.port = out.tls ? "443" : "80";
  }
  // "?a=1" becomes "/?a=1", and an empty tail becomes "/".
  out.target = tail.empty() || tail[0] != '/' ? "/" + std::string(tail) : std::string(tail);
  return out;
}

}  // namespace net
