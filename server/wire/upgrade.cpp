/*
 * Decides from an HTTP request head whether a connection becomes a WebSocket, and writes the HTTP
 * answer. HeadEnd and PlausibleHead work on bytes still arriving, while ParseUpgrade needs the
 * complete head and gives an Admit or a Refuse. It checks the syntax of the request line and
 * headers first, and only then the query, path, method and upgrade fields. RefusalResponse renders
 * a Refuse; SwitchingResponse takes the client's key, which Admit carries. Admit owns copies of
 * its strings, so the head may be dropped after parsing.
 */
#include "server/wire/upgrade.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "server/wire/frame.hpp"

namespace server::wire {
namespace {

// Folds ASCII letters only, whatever the locale; other bytes must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The characters HTTP allows in a method or field name. Blanks and colons are not among them, so
// "Host :" is refused as a field name.
bool tokenChar(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// True when the comma-separated list holds `token`, in any case.
bool listHas(std::string_view list, std::string_view token) {
  // For "keep-alive, Upgrade" the first round compares "keep-alive", the second "Upgrade" without
  // its leading blank. An empty list holds nothing.
  while (!list.empty()) {
    const auto comma = list.find(',');
    if (iequals(trim(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

std::string statusLine(int status) {
  switch (status) {
    case 400:
      return "400 Bad Request";
    case 403:
      return "403 Forbidden";
    case 404:
      return "404 Not Found";
    case 405:
      return "405 Method Not Allowed";
    case 426:
      return "426 Upgrade Required";
    case 429:
      return "429 Too Many Requests";
    case 503:
      return "503 Service Unavailable";
    default:
      return std::to_string(status) + " Error";
  }
}

Refuse bad() {
  return {400, "bad request", {}};
}

}  // namespace

std::optional<std::size_t> HeadEnd(std::string_view bytes) {
  const auto end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  // The four bytes of the two line ends belong to the head: "GET / HTTP/1.1" is 14 bytes long, so
  // its head ends at 18.
  return end + 4;
}

// Judges only as much of the first line as has come. A part that is still missing passes, so empty
// input is plausible too.
bool PlausibleHead(std::string_view bytes) {
  const std::string_view line = bytes.substr(0, bytes.find("\r\n"));
  const auto sp1 = line.find(' ');
  const std::string_view method = line.substr(0, sp1);
  if (sp1 == 0) return false;
  for (const char c : method)
    if (!tokenChar(c)) return false;
  if (sp1 == std::string_view::npos) return true;
  const std::string_view rest = line.substr(sp1 + 1);
  const auto sp2 = rest.find(' ');
  for (const char c : rest.substr(0, sp2))
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return false;
  if (sp2 == std::string_view::npos) return true;
  const std::string_view version = rest.substr(sp2 + 1);
  constexpr std::string_view kHttp = "HTTP/1.";
  // Compares over the shorter length: "HT" may still grow into "HTTP/1.", while "HTTP/2" already
  // differs. The exact version is left to ParseUpgrade.
  return version.substr(0, kHttp.size()) == kHttp.substr(0, std::min(version.size(), kHttp.size()));
}

Upgrade ParseUpgrade(std::string_view head) {
  const auto line_end = head.find("\r\n");
  if (line_end == std::string_view::npos) return bad();
  const std::string_view line = head.substr(0, line_end);
  const auto sp1 = line.find(' ');
  const auto sp2 = line.rfind(' ');
  // The first and last space enclose the target. If they are the same one, a part is missing; any
  // further space falls inside the target and is refused below.
  if (sp1 == std::string_view::npos || sp2 == sp1) return bad();
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (method.empty() || target.empty() || target.find(' ') != std::string_view::npos) return bad();
  for (const char c : method)
    if (!tokenChar(c)) return bad();
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return bad();
  for (const char c : target)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return bad();

  // These are views into head; nothing is copied until the request is admitted.
  std::string_view connection, upgrade, ws_version, key;
  std::vector<std::string> forwarded_for;
  bool seen_connection = false, seen_upgrade = false, seen_version = false, seen_key = false;
  std::string_view rest = head.substr(line_end + 2);
  for (;;) {
    const auto eol = rest.find("\r\n");
    // Every line needs its CRLF, and only the empty line leaves the loop, so a head without one is
    // refused.
    if (eol == std::string_view::npos) return bad();
    const std::string_view field = rest.substr(0, eol);
    rest.remove_prefix(eol + 2);
    if (field.empty()) break;
    const auto colon = field.find(':');
    if (colon == std::string_view::npos || colon == 0) return bad();
    const std::string_view name = field.substr(0, colon);
    // This also refuses folded header lines, since they begin with a blank or tab.
    for (const char c : name)
      if (!tokenChar(c)) return bad();
    const std::string_view value = trim(field.substr(colon + 1));
    // The cast keeps bytes from 0x80 up out of the control range where char is signed; they are
    // accepted.
    for (const char c : value)
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) return bad();
    // The first of a repeated field counts.
    auto take = [&](std::string_view want, std::string_view& into, bool& seen) {
      if (!seen && iequals(name, want)) {
        into = value;
        seen = true;
      }
    };
    take("Connection", connection, seen_connection);
    take("Upgrade", upgrade, seen_upgrade);
    take("Sec-WebSocket-Version", ws_version, seen_version);
    take("Sec-WebSocket-Key", key, seen_key);
    if (iequals(name, "X-Forwarded-For")) forwarded_for.emplace_back(value);
  }

  auto query = ParseTarget(target);
  if (!query) return Refuse{400, "bad query string", {}};
  // The path is judged before the method, so a POST to another path gets 404, not 405.
  if (query->path != "/ws") return Refuse{404, "not found; the chat is at /ws", {}};
  if (method != "GET") return Refuse{405, "use GET", {}};
  // Connection is a list that may name other options as well; Upgrade must be this one word alone.
  if (!listHas(connection, "upgrade") || !iequals(upgrade, "websocket"))
    return Refuse{426, "this is a WebSocket endpoint: connect with a WebSocket client",
                  "Upgrade: websocket\r\n"};
  if (ws_version != "13")
    return Refuse{426, "unsupported WebSocket version", "Sec-WebSocket-Version: 13\r\n"};
  if (key.empty()) return Refuse{400, "missing Sec-WebSocket-Key", {}};
  return Admit{std::move(*query), std::string(key), std::move(forwarded_for)};
}

std::string RefusalResponse(const Refuse& r) {
  // Content-Length counts the added line feed: "use GET" gives 8. As extra_headers ends its own
  // lines, the CRLF after it in the format is the blank line before the body.
  const std::string body = r.text + "\n";
  return fmt::format(
      "HTTP/1.1 {}\r\nServer: murmurino-server\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: {}\r\nConnection: close\r\n{}\r\n{}",
      statusLine(r.status), body.size(), r.extra_headers, body);
}

std::string SwitchingResponse(std::string_view client_key) {
  return fmt::format(
      "HTTP/1.1 101 Switching Protocols\r\nServer: murmurino-server\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\nSec-WebSocket-Accept: {}\r\n\r\n",
      AcceptKey(client_key));
}

}  // namespace server::wire
