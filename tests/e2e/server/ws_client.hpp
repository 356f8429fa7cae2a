#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// A small blocking WebSocket client for testing the server: plain or TLS, over 127.0.0.1,
// with raw control over every frame it sends.
namespace servertest {

struct HttpAnswer {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
};

struct Frame {
  int opcode = -1;  // -1: the connection ended (or failed) instead
  std::string payload;
  // For close frames: the code (0 when the payload is empty) and the reason.
  int CloseCode() const;
  std::string CloseReason() const;
};

class WsClient {
 public:
  // Connects to 127.0.0.1:port, with a TLS 1.3 handshake when `tls` (certificate not
  // verified: the tests compare fingerprints instead). None when that fails.
  // A small receive buffer makes a client that stops reading look slow to the server sooner.
  // `source`: the local address to connect from (another 127.x address), or the default.
  static std::unique_ptr<WsClient> Connect(int port, bool tls, bool small_receive_buffer = false,
                                           const std::string& source = {});
  ~WsClient();

  // Sends the upgrade request for `target` and reads the answer.
  HttpAnswer Upgrade(const std::string& target);
  // The two halves of Upgrade, for requests sent at once from several clients.
  bool SendUpgrade(const std::string& target);
  HttpAnswer ReadAnswer(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Sends bytes as they are (a raw HTTP request, for example).
  bool SendRaw(std::string_view bytes);
  // Reads whatever arrives until the peer ends the connection or the time is up.
  std::string ReadRaw(std::chrono::milliseconds timeout);

  bool SendFrame(int opcode, std::string_view payload, bool fin = true, bool mask = true);
  bool SendText(std::string_view text) { return SendFrame(0x1, text); }
  bool SendClose(int code, std::string_view reason = {});

  // The next frame of any kind; none on time-out.
  std::optional<Frame> ReadFrame(std::chrono::milliseconds timeout);
  // The next data message or close (or end), answering pings on the way; none on time-out.
  std::optional<Frame> Next(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // "SHA256:..." of the server certificate's key (TLS only).
  std::string PeerFingerprint() const;
  std::string TlsVersion() const;
  // The server's certificate as DER (TLS only).
  std::string PeerCertificateDer() const;

 private:
  WsClient() = default;
  bool readMore(std::chrono::milliseconds timeout);
  bool writeAll(std::string_view bytes);

  int fd_ = -1;
  void* ctx_ = nullptr;  // SSL_CTX*
  void* ssl_ = nullptr;  // SSL*
  std::string in_;
  std::size_t pos_ = 0;  // start of the unread part of in_
  bool eof_ = false;
};

// "/ws?alias=..&room=..[&mode=pipe]", form-encoded.
std::string Target(std::string_view alias, std::string_view room, bool pipe = false);

}  // namespace servertest
