#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace server::ops {

// Why the server would turn newcomers away now; all false: ready.
struct Readiness {
  bool nats_lost = false;      // cut off from the other instances
  bool full = false;           // at its connection limit
  bool shutting_down = false;  // closing down after a signal
};

// What the admin endpoints answer from; both are called on the thread that serves them.
struct AdminHandlers {
  std::function<std::string()> metrics;  // the exposition text
  std::function<Readiness()> readiness;
};

struct AdminRequestLimits {
  std::size_t max_head = 8 * 1024;  // request line and headers, in bytes
  std::size_t max_headers = 64;     // header lines
};

// One request on one admin connection, without I/O: fed the bytes as they arrive, it says
// what to send back, after which the connection is closed (one request per connection keeps
// it small; scrapers open a new one each time).
//
//   GET /metrics   200, the exposition text (version 0.0.4)
//   GET /healthz   200 "ok" while the process serves
//   GET /readyz    200 "ready", or 503 with the reason while newcomers are turned away
//   HEAD as GET without the body; another method on those 405; any other path 404;
//   a malformed request 400, a head past the limits 431.
class AdminExchange {
 public:
  explicit AdminExchange(const AdminHandlers& handlers, AdminRequestLimits limits = {});

  // Takes what the peer sent next. The response once the request head is complete (or is
  // known to be bad); none while more is needed. Bytes past the head are ignored.
  std::optional<std::string> Feed(std::string_view bytes);

  // The response when the peer took too long to send its request.
  static std::string TimedOut();

 private:
  std::string respond(std::string_view head) const;

  const AdminHandlers& handlers_;
  AdminRequestLimits limits_;
  std::string head_;
  std::size_t scanned_ = 0;  // of head_, known to hold no end of head
  std::size_t skipped_ = 0;  // empty lines before the request, which count toward the limit
  bool done_ = false;
};

}  // namespace server::ops
