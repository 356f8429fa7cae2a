#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/tls_config.hpp"

namespace net {

struct DialOptions {
  // TLS settings for a wss URL; none means the platform's ordinary verification.
  std::optional<common::TlsConfig> tls;
  // Covers the whole dial: TCP connect, proxy, TLS handshake, upgrade.
  std::chrono::milliseconds timeout = std::chrono::seconds(45);
  // Value of the User-Agent header.
  std::string user_agent;
  // For tests: runs on the name lookup's own thread just before the lookup, given the host; a
  // slow one stands for a resolver that hangs.
  std::function<void(const std::string& host)> before_lookup;
};

// The HTTP answer to an upgrade that did not succeed.
struct HttpResponse {
  int status = 0;
  std::string body;  // at most the first 1024 bytes
};

struct DialFailure {
  common::Error error;
  std::optional<HttpResponse> response;
};

// A write on its way. The bytes it sends belong to the write, not to its caller: a caller that
// fails elsewhere or drops the handle leaves no buffer behind that the I/O thread still reads.
class PendingWrite {
 public:
  // How a write went, and its bytes handed back so that their buffer can be used again.
  struct Outcome {
    common::Result<void> result;
    std::string bytes;
  };

  PendingWrite() = default;
  explicit PendingWrite(std::future<Outcome> done) : done_(std::move(done)) {}
  // Waits until the write is done and says how it went; nothing to wait for is success.
  common::Result<void> Wait();
  // After Wait: the bytes that were sent (empty when the connection ended first).
  std::string TakeBytes() { return std::move(bytes_); }

 private:
  std::future<Outcome> done_;
  std::string bytes_;
};

// One WebSocket connection (ws or wss) with its own I/O thread. The public calls block until
// their operation is done, StartWriteText excepted, and may be used from different threads: one
// reader, one writer of data messages, and CloseSocket from anywhere. Automatic pong and close
// replies are written by the I/O thread without interleaving frames.
class Connection {
 public:
  static std::expected<std::unique_ptr<Connection>, DialFailure> Dial(std::string_view url,
                                                                      const DialOptions& options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The next data message, text or binary alike, with its bytes unvalidated. A close from the
  // server fails with a close error (see common::Error::CloseFrame).
  common::Result<std::string> Read();
  // One text message, sent as a single frame.
  common::Result<void> WriteText(std::string_view text);
  // The same without waiting. Messages started while another is on its way follow it in order,
  // each starting as soon as the one before it is done; no WriteText or WriteClose may start
  // before they are all done. The text moves into the write, and PendingWrite::TakeBytes gives
  // it back.
  PendingWrite StartWriteText(std::string text);
  // A close frame with exactly this payload (for 1000 and no reason: "\x03\xE8").
  common::Result<void> WriteClose(std::string_view payload);
  // Ends the network connection at once: over TLS a close-notify first, never a WebSocket close
  // frame. Safe while another thread is blocked in Read.
  void CloseSocket();

  bool IsTls() const;
  // "TLS 1.3" and the like; empty without TLS.
  std::string TlsVersionName() const;
  // The server's certificates as DER, in the order it sent them.
  std::vector<std::string> PeerCertificates() const;

 private:
  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The text of a close error: "websocket: close 1000 (normal): bye".
std::string CloseText(int code, std::string_view reason);

}  // namespace net
