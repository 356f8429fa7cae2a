#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

// A scriptable WebSocket server for tests, on 127.0.0.1 (or other loopback addresses) at a port
// the system chooses, plain or TLS 1.3. It records every request and every frame it receives, bytes
// unchanged, and does what the test tells it: answer the upgrade or refuse it with any status, send
// messages (also text that is not UTF-8), close with any code, drop the stream, ignore a close, or
// stay silent.
//
//   WsServer server;                            // plain; WsServer(TlsIdentity{...}) for TLS
//   ... start the client on server.Address() ...
//   auto session = server.NextSession();       // the next upgraded connection
//   session->SendText("bob: hi");
//   auto msg = session->NextMessage();         // what the client sent
//   session->Close(1000, "bye");
//
// Without being told otherwise it upgrades every request to path /ws, answers pings and echoes
// a close frame's code. A plain server answers a TLS ClientHello with an HTTP 400 page, and a TLS
// server answers a plain HTTP request with one, as common HTTP servers do.

// The certificate chain (the server's own first) and key the TLS server presents, as PEM.
struct TlsIdentity {
  std::string chain_pem;
  std::string key_pem;
};

// The request line and headers of an HTTP request the server received.
struct HttpRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  // The first header of this name, compared without case; none when absent.
  std::optional<std::string> Header(std::string_view name) const;
  // The query parameters of the target, percent- and plus-decoded, in order.
  std::vector<std::pair<std::string, std::string>> Query() const;
};

// How the server answers the next connections.
struct Answer {
  enum class Kind {
    kUpgrade,  // 101 and a WebSocket session
    kHttp,     // an HTTP answer with `status` and `body`, then the connection ends
    kSilent,   // accept the connection and never answer (nor read)
  } kind = Kind::kUpgrade;
  int status = 0;
  std::string body;
  // kHttp: send Content-Length (else the body ends with the connection).
  bool content_length = true;
  // kHttp over TLS: end with close-notify (else the TCP connection just ends).
  bool close_notify = true;
  // kUpgrade: read nothing after the upgrade until WsSession::ResumeReading, as a stalled
  // server does, so that the client's writes fill the connection and then block.
  bool paused = false;
  // The connection's receive buffer (SO_RCVBUF) in bytes; 0 leaves the system's.
  int receive_buffer = 0;

  static Answer Upgrade() { return {}; }
  static Answer Http(int status, std::string body) {
    Answer a;
    a.kind = Kind::kHttp;
    a.status = status;
    a.body = std::move(body);
    return a;
  }
  static Answer Silent() {
    Answer a;
    a.kind = Kind::kSilent;
    return a;
  }
};

// A data message the server received, its bytes unchanged.
struct WsMessage {
  bool text = false;
  std::string data;
  int frames = 0;  // how many frames carried it
};

// A close frame the server received.
struct WsClose {
  std::optional<int> code;  // none for an empty payload
  std::string reason;
};

// One upgraded connection. The calls may come from any thread.
class WsSession {
 public:
  struct State;
  explicit WsSession(std::shared_ptr<State> state);
  ~WsSession();

  const HttpRequest& Request() const;

  void SendText(std::string_view data);  // sent unvalidated: may be invalid UTF-8
  void SendBinary(std::string_view data);
  void SendPing(std::string_view data = {});
  // A close frame with `code` and `reason`; the session then waits for the client's answer.
  void Close(int code, std::string_view reason);
  // A close frame with exactly this payload (empty: no code at all).
  void CloseWithPayload(std::string_view payload);
  // Ends the connection without a close frame (and over TLS without close-notify).
  void Drop();
  // Stops reading from the client, or starts again; what the client sends meanwhile waits in
  // the network buffers (and then in the client).
  void PauseReading(bool paused = true);
  void ResumeReading() { PauseReading(false); }
  // Leaves a close frame from the client unanswered (by default it is echoed, then the
  // connection ends).
  void IgnoreClose(bool ignore = true);

  // The next data message from the client; none on time-out or when the stream has ended.
  std::optional<WsMessage> NextMessage(
      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The client's close frame; none on time-out.
  std::optional<WsClose> WaitClose(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True once the client's side of the connection has ended (EOF or error).
  bool WaitEnded(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Over TLS: updates the server's sending keys at once and asks the client to update its own.
  void RequestKeyUpdate();
  // Over TLS: whether the client ended with close-notify.
  bool CloseNotifyReceived() const;

 private:
  std::shared_ptr<State> state_;
};

class WsServer {
 public:
  WsServer();
  explicit WsServer(TlsIdentity tls);
  // Listening on each of `addresses`, all at one port: numeric loopback addresses (127.0.0.0/8,
  // ::1), e.g. every address a name of this machine resolves to. TLS when `tls` is given.
  WsServer(std::optional<TlsIdentity> tls, std::vector<std::string> addresses);
  ~WsServer();
  WsServer(const WsServer&) = delete;
  WsServer& operator=(const WsServer&) = delete;

  int Port() const;
  // The first address and the port ("127.0.0.1:port", "[::1]:port"), as the client's --server
  // value.
  std::string Address() const;

  // How the following connections are answered.
  void SetAnswer(Answer answer);

  // The next upgraded connection; null on time-out.
  std::shared_ptr<WsSession> NextSession(
      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The next HTTP request received, whatever the answer; none on time-out.
  std::optional<HttpRequest> NextRequest(
      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // How many TCP connections were accepted so far.
  int Accepted() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
