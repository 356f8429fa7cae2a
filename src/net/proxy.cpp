/*
 * Decides from environment variables whether a dial goes through a proxy, and parses the proxy URL
 * into host, port and credentials. ProxyFor is the way in: it rules out local hosts, picks the
 * variable, asks NoProxyMatches about exclusions and only then parses the URL. Host names are
 * lowercased before they are compared, and IP addresses are compared as 16 bytes, so different
 * spellings of one address match. Nothing is cached, so each call reads the environment anew
 * through the getter it is given.
 */
#include "net/proxy.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "common/host_port.hpp"

namespace net {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())) != 0) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())) != 0) s.remove_suffix(1);
  return s;
}

// An IP address, bracketed or not, as 16 bytes (IPv4 as IPv4-mapped IPv6), so that ranges
// compare alike.
std::optional<std::array<unsigned char, 16>> parseIp(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
    text = text.substr(1, text.size() - 2);
  const auto ip = common::ParseIp(text);
  if (!ip) return std::nullopt;
  return ip->bytes;
}

bool isV4(const std::array<unsigned char, 16>& ip) {
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::memcmp(ip.data(), kMapped, 12) == 0;
}

bool isLoopback(const std::array<unsigned char, 16>& ip) {
  if (isV4(ip)) return ip[12] == 127;
  static constexpr std::array<unsigned char, 16> kOne = {0, 0, 0, 0, 0, 0, 0, 0,
                                                         0, 0, 0, 0, 0, 0, 0, 1};
  return ip == kOne;
}

bool inRange(const std::array<unsigned char, 16>& ip, const std::array<unsigned char, 16>& net,
             int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    const int mask = bits >= 8 ? 0xFF : (0xFF << (8 - bits)) & 0xFF;
    if ((ip[static_cast<std::size_t>(i)] & mask) != (net[static_cast<std::size_t>(i)] & mask))
      return false;
  }
  return true;
}

// Expects `entry` and `host` in lower case already; `ip` is the host parsed as an address, or none
// for a name.
bool entryMatches(std::string_view entry, const std::string& host,
                  const std::optional<std::array<unsigned char, 16>>& ip, std::string_view port) {
  if (const auto slash = entry.find('/'); slash != std::string_view::npos) {
    const auto net = parseIp(entry.substr(0, slash));
    const std::string bits_text(entry.substr(slash + 1));
    if (!net || !ip || bits_text.empty() ||
        !std::all_of(bits_text.begin(), bits_text.end(), ::isdigit))
      return false;
    int bits = std::atoi(bits_text.c_str());
    // An IPv4 prefix counts from the start of the mapped form, after its 96 fixed bits; /33 thus
    // becomes 129 and fails the limit below.
    if (isV4(*net)) bits += 96;
    // Both sides must be of one family, or ::/0 would also take in every IPv4 host.
    return bits <= 128 && isV4(*net) == isV4(*ip) && inRange(*ip, *net, bits);
  }
  std::string name(entry);
  std::string entry_port;
  if (const auto hp = common::SplitHostPort(entry)) {
    name = std::string(hp->host);
    entry_port = std::string(hp->port);
  }
  if (!entry_port.empty() && entry_port != port) return false;
  // An address entry is decided here and never falls through to the suffix match for names.
  if (const auto entry_ip = parseIp(name)) return ip && *entry_ip == *ip;
  if (name.empty()) return false;
  // "*.example.com" becomes ".example.com", which matches subdomains but not the domain itself.
  if (name.starts_with("*.")) name.erase(0, 1);
  if (name.front() == '.') return host.ends_with(name);
  // The added dot keeps the match on a label boundary: example.com covers api.example.com but not
  // badexample.com.
  return host == name || host.ends_with("." + name);
}

std::optional<std::string> firstSet(const Getenv& getenv, const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    // An empty value counts as unset, so an empty upper-case variable lets the lower-case one
    // decide.
    if (auto v = getenv(name); v && !v->empty()) return v;
  }
  return std::nullopt;
}

std::string percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An escape needs two hex digits after the percent sign, so std::stoi cannot throw; anything
    // else, such as a trailing "%4", is kept as it stands.
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Parses a proxy URL; a value without a scheme is taken as an http proxy. Messages name the
// proxy by host and port only: the value may hold a password.
common::Result<Proxy> parseProxy(std::string_view value) {
  std::string scheme = "http";
  std::string_view rest = value;
  if (const auto sep = value.find("://"); sep != std::string_view::npos) {
    scheme = lower(value.substr(0, sep));
    rest = value.substr(sep + 3);
  }
  Proxy p;
  if (scheme == "http") {
    p.kind = Proxy::Kind::kHttp;
    p.port = "80";
  } else if (scheme == "socks5") {
    p.kind = Proxy::Kind::kSocks5;
    p.port = "1080";
  } else {
    return common::Fail("proxy: unknown scheme: " + scheme);
  }
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // The last '@' ends the credentials and the first colon splits them, so "u:a:b@c@h:1" gives user
  // "u", password "a:b@c" and host "h".
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
    const std::string_view info = rest.substr(0, at);
    const auto colon = info.find(':');
    p.user = percentDecode(info.substr(0, colon));
    if (colon != std::string_view::npos) p.password = percentDecode(info.substr(colon + 1));
    rest = rest.substr(at + 1);
  }
  if (const auto hp = common::SplitHostPort(rest)) {
    p.host = std::string(hp->host);
    p.port = std::string(hp->port);
  } else if (rest.starts_with("[") && rest.ends_with("]")) {
    p.host = std::string(rest.substr(1, rest.size() - 2));
  } else {
    p.host = std::string(rest);
  }
  if (p.host.empty()) return common::Fail("proxy: the proxy URL names no host");
  return p;
}

}  // namespace

std::optional<std::string> ProcessEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

bool NoProxyMatches(std::string_view no_proxy, std::string_view host, std::string_view port) {
  const std::string h = lower(host);
  const auto ip = parseIp(h);
  std::size_t start = 0;
  while (start <= no_proxy.size()) {
    const auto comma = no_proxy.find(',', start);
    // Without a further comma, `comma - start` is a huge count that substr cuts to the rest of the
    // list. After a trailing comma `start` equals the size, which substr still accepts, and the
    // empty entry is skipped.
    const std::string entry = lower(trim(no_proxy.substr(start, comma - start)));
    if (entry == "*") return true;
    if (!entry.empty() && entryMatches(entry, h, ip, port)) return true;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return false;
}

common::Result<std::optional<Proxy>> ProxyFor(bool tls, std::string_view host,
                                              std::string_view port, const Getenv& getenv) {
  const std::string h = lower(host);
  if (h == "localhost") return std::nullopt;
  if (const auto ip = parseIp(h); ip && isLoopback(*ip)) return std::nullopt;
  const auto value = tls ? firstSet(getenv, "HTTPS_PROXY", "https_proxy")
                         : firstSet(getenv, "HTTP_PROXY", "http_proxy");
  if (!value) return std::nullopt;
  if (const auto no_proxy = firstSet(getenv, "NO_PROXY", "no_proxy");
      no_proxy && NoProxyMatches(*no_proxy, h, port))
    return std::nullopt;
  // Parsed only once the proxy is really wanted: a malformed URL is no error for a host that
  // NO_PROXY excludes.
  auto proxy = parseProxy(*value);
  if (!proxy) return std::unexpected(proxy.error());
  return std::optional<Proxy>(std::move(*proxy));
}

}  // namespace net
