/*
 * Parses one HTTP request head and builds the complete answer as a string, with no sockets
 * involved. Feed gathers bytes until an empty line ends the head, then respond checks the request
 * line, the headers and the path, in that order, and calls a handler where the path needs one. The
 * first answer ends the exchange; later bytes produce nothing. Anything too long is answered 431,
 * and the size check precedes parsing.
 */
#include "server/ops/admin_http.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace server::ops {
namespace {

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
constexpr std::string_view kExposition = "text/plain; version=0.0.4; charset=utf-8";

std::string response(int status, std::string_view reason, std::string_view content_type,
                     std::string_view body, bool head_only = false,
                     std::string_view extra_headers = {}) {
  // Content-Length counts the body even when `head_only` leaves it out, so HEAD reports the size
  // GET would send. `extra_headers` must bring its own CRLF, as it goes in unchanged before the
  // Connection line.
  std::string out = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\n"
      "{}Connection: close\r\n\r\n",
      status, reason, content_type, body.size(), extra_headers);
  if (!head_only) out += body;
  return out;
}

std::string plain(int status, std::string_view reason, std::string_view body,
                  bool head_only = false, std::string_view extra_headers = {}) {
  return response(status, reason, kTextPlain, body, head_only, extra_headers);
}

std::string badRequest() {
  return plain(400, "Bad Request", "bad request\n");
}

std::string tooLarge() {
  return plain(431, "Request Header Fields Too Large", "request header fields too large\n");
}

// RFC 9110 token characters, which methods and header names are made of.
bool isToken(std::string_view s) {
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kSpecials.find(c) != std::string_view::npos;
  });
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) {
             return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
           };
           return lower(x) == lower(y);
         });
}

// Next line of the head, without its CRLF (or bare LF, which RFC 9112 lets servers accept).
std::string_view nextLine(std::string_view& rest) {
  // Without a line feed the whole rest is the line and `rest` becomes empty, so a caller looping
  // until it is empty comes to an end.
  const auto lf = rest.find('\n');
  std::string_view line = rest.substr(0, lf);
  rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::string readyz(const AdminHandlers& handlers, bool head_only) {
  // With no readiness handler the default Readiness applies, all flags false, and the answer is
  // "ready".
  const Readiness r = handlers.readiness ? handlers.readiness() : Readiness{};
  std::string why;
  const auto add = [&](bool on, std::string_view text) {
    if (!on) return;
    // The first reason brings the prefix and later ones a comma: "not ready: cut off from NATS,
    // full".
    why += why.empty() ? "not ready: " : ", ";
    why += text;
  };
  add(r.shutting_down, "shutting down");
  add(r.nats_lost, "cut off from NATS");
  add(r.full, "full");
  if (why.empty()) return plain(200, "OK", "ready\n", head_only);
  why += '\n';
  return plain(503, "Service Unavailable", why, head_only);
}

}  // namespace

// Only a reference to `handlers` is kept, so they must outlive the exchange.
AdminExchange::AdminExchange(const AdminHandlers& handlers, AdminRequestLimits limits)
    : handlers_(handlers), limits_(limits) {}

std::optional<std::string> AdminExchange::Feed(std::string_view bytes) {
  if (done_) return std::nullopt;
  // Empty lines before a request are allowed and skipped.
  if (head_.empty()) {
    while (!bytes.empty() && (bytes.front() == '\r' || bytes.front() == '\n')) {
      bytes.remove_prefix(1);
      ++skipped_;
    }
    if (skipped_ > limits_.max_head) {
      done_ = true;
      return tooLarge();
    }
  }
  // Four bytes more than the limit are let in, enough to notice an overrun without storing all
  // that was sent. The subtraction cannot wrap, because a head that went past the limit has
  // already ended the exchange. With a limit of 8192, nothing skipped and 8000 bytes held, 196
  // more are taken.
  const std::size_t room = limits_.max_head + 4 - skipped_ - head_.size();
  head_.append(bytes.substr(0, room));
  // The head ends at an empty line; a bare LF may stand for any CRLF.
  std::size_t end = std::string::npos;
  // Scanning resumes where the last call stopped but looks back up to two bytes, so an ending
  // split between calls, "\r\n\r" and then "\n", is still found.
  for (std::size_t i = scanned_; i < head_.size(); ++i) {
    if (head_[i] != '\n') continue;
    if (i >= 1 && head_[i - 1] == '\n') {
      end = i + 1;
      break;
    }
    if (i >= 2 && head_[i - 1] == '\r' && head_[i - 2] == '\n') {
      end = i + 1;
      break;
    }
  }
  if (end == std::string::npos) {
    scanned_ = head_.size();
    if (skipped_ + head_.size() > limits_.max_head) {
      done_ = true;
      return tooLarge();
    }
    return std::nullopt;
  }
  done_ = true;
  // The end may lie within the four extra bytes: with a limit of 8192, a head ending at 8194 is
  // complete and still refused.
  if (skipped_ + end > limits_.max_head) return tooLarge();
  return respond(std::string_view(head_).substr(0, end));
}

std::string AdminExchange::TimedOut() {
  return plain(408, "Request Timeout", "request timeout\n");
}

std::string AdminExchange::respond(std::string_view head) const {
  std::string_view rest = head;
  const std::string_view request_line = nextLine(rest);
  // method SP request-target SP HTTP-version, nothing else.
  const auto sp1 = request_line.find(' ');
  // When there is no first space, `npos` is passed on as it is; adding one would wrap to 0 and
  // search from the start.
  const auto sp2 = request_line.find(' ', sp1 == std::string_view::npos ? sp1 : sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos ||
      request_line.find(' ', sp2 + 1) != std::string_view::npos)
    return badRequest();
  const std::string_view method = request_line.substr(0, sp1);
  const std::string_view target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = request_line.substr(sp2 + 1);
  if (!isToken(method) || target.empty()) return badRequest();
  // The explicit length is needed because the set begins with a NUL, which would otherwise end the
  // literal at once.
  if (target.find_first_of(std::string_view("\0\t\r\x7f", 4)) != std::string_view::npos)
    return badRequest();
  // Shape is judged before support: "HTTP/2" is malformed and gets 400, while "HTTP/2.0" is well
  // formed and gets 505 below.
  if (version.size() != 8 || !version.starts_with("HTTP/") || version[6] != '.' ||
      version[5] < '0' || version[5] > '9' || version[7] < '0' || version[7] > '9')
    return badRequest();
  if (version != "HTTP/1.1" && version != "HTTP/1.0")
    return plain(505, "HTTP Version Not Supported", "HTTP version not supported\n");

  std::size_t headers = 0;
  std::size_t hosts = 0;
  while (!rest.empty()) {
    const std::string_view line = nextLine(rest);
    if (line.empty()) break;
    if (++headers > limits_.max_headers) return tooLarge();
    const auto colon = line.find(':');
    // No folded lines, no space before the colon (RFC 9112 says to reject both).
    if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) return badRequest();
    // nextLine has already removed the carriage return that belongs to the line end, so one found
    // here is stray.
    if (line.find_first_of(std::string_view("\0\r", 2)) != std::string_view::npos)
      return badRequest();
    if (equalsIgnoreCase(line.substr(0, colon), "host")) ++hosts;
  }
  // HTTP/1.1 requires exactly one Host.
  if (hosts > 1 || (hosts == 0 && version == "HTTP/1.1")) return badRequest();

  const std::string_view path = target.substr(0, target.find('?'));
  const bool get = method == "GET";
  const bool head_only = method == "HEAD";
  constexpr std::array<std::string_view, 3> kPaths = {"/metrics", "/healthz", "/readyz"};
  // The path is checked before the method, so POST to an unknown path gets 404 and POST to
  // /metrics gets 405.
  if (std::find(kPaths.begin(), kPaths.end(), path) == kPaths.end())
    return plain(404, "Not Found", "not found\n", head_only);
  if (!get && !head_only)
    return plain(405, "Method Not Allowed", "method not allowed\n", false, "Allow: GET, HEAD\r\n");
  // The handler runs for HEAD too, since Content-Length needs the real text.
  if (path == "/metrics")
    return response(200, "OK", kExposition, handlers_.metrics ? handlers_.metrics() : "",
                    head_only);
  if (path == "/healthz") return plain(200, "OK", "ok\n", head_only);
  return readyz(handlers_, head_only);
}

}  // namespace server::ops
