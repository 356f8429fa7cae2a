/*
 * Drives one blocking client connection, plain TCP or TLS, through a WebSocket upgrade and then
 * frame by frame. Outgoing bytes pass through writeAll; incoming ones are appended by readMore to
 * in_, where pos_ marks how far ReadFrame has consumed. Once eof_ is set nothing more is read, but
 * what is already buffered can still be taken. A caller connects, upgrades, then exchanges frames;
 * ReadAnswer searches in_ from its start, not from pos_, so the answer has to be read before the
 * first frame.
 */
#include "ws_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace servertest {
namespace {

SSL* asSsl(void* p) {
  return static_cast<SSL*>(p);
}

}  // namespace

int Frame::CloseCode() const {
  // A close frame may carry no code, which gives 0 here. The casts matter where char is signed: in
  // 1008, sent as 03 F0, the second byte would otherwise extend to a negative number and overwrite
  // the first.
  if (payload.size() < 2) return 0;
  return (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
}

std::string Frame::CloseReason() const {
  return payload.size() < 2 ? "" : payload.substr(2);
}

// Gives null on any failed step. The socket and TLS objects are stored in the client as soon as
// they exist, so the destructor releases them on every early return.
std::unique_ptr<WsClient> WsClient::Connect(int port, bool tls, bool small_receive_buffer,
                                            const std::string& source) {
  std::unique_ptr<WsClient> c(new WsClient());
  c->fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (c->fd_ < 0) return nullptr;
  // Set before connecting, because TCP settles its window scaling during the connection handshake.
  if (small_receive_buffer) {
    int size = 4096;
    ::setsockopt(c->fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  if (!source.empty()) {
    // The port stays 0, so the system picks a free one and only the source address is fixed.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source.c_str(), &local.sin_addr) != 1 ||
        ::bind(c->fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
      return nullptr;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(c->fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return nullptr;
  int one = 1;
  ::setsockopt(c->fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{20, 0};  // nothing in a test may hang for ever
  ::setsockopt(c->fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(c->fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (tls) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    c->ctx_ = ctx;
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    // The handshake accepts any certificate; callers that care which key answered can compare
    // PeerFingerprint.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    SSL* ssl = SSL_new(ctx);
    c->ssl_ = ssl;
    SSL_set_fd(ssl, c->fd_);
    if (SSL_connect(ssl) != 1) return nullptr;
  }
  return c;
}

WsClient::~WsClient() {
  if (ssl_ != nullptr) SSL_free(asSsl(ssl_));
  if (ctx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
  // SSL_set_fd leaves ownership of the descriptor here, so SSL_free does not close it. No TLS
  // close alert is sent first.
  if (fd_ >= 0) ::close(fd_);
}

// False can come after part of the bytes has gone out, so the stream is not usable for a retry.
// Empty input succeeds without a call.
bool WsClient::writeAll(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n;
    if (ssl_ != nullptr) {
      n = SSL_write(asSsl(ssl_), bytes.data(), static_cast<int>(bytes.size()));
    } else {
      n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
    }
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool WsClient::readMore(std::chrono::milliseconds timeout) {
  if (eof_) return false;
  // Bytes that OpenSSL has already decrypted no longer make the socket readable, so polling with
  // some pending could time out beside data that is ready.
  if (ssl_ == nullptr || SSL_pending(asSsl(ssl_)) == 0) {
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (r <= 0) return false;
  }
  char buf[65536];
  ssize_t n;
  if (ssl_ != nullptr)
    n = SSL_read(asSsl(ssl_), buf, sizeof buf);
  else
    n = ::recv(fd_, buf, sizeof buf, 0);
  // A close, an error and an expired socket receive timeout all count as the end for good. A poll
  // that times out above does not, so the caller may try again.
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  in_.append(buf, static_cast<std::size_t>(n));
  return true;
}

bool WsClient::SendRaw(std::string_view bytes) {
  return writeAll(bytes);
}

// Collects until the peer closes or the time is up, so it waits the whole timeout on a connection
// that stays open. Whatever was buffered and unconsumed comes first.
std::string WsClient::ReadRaw(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!eof_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !readMore(left)) break;
  }
  std::string out = in_.substr(pos_);
  in_.clear();
  pos_ = 0;
  return out;
}

HttpAnswer WsClient::Upgrade(const std::string& target) {
  if (!SendUpgrade(target)) return {};
  return ReadAnswer();
}

bool WsClient::SendUpgrade(const std::string& target) {
  unsigned char nonce[16];
  RAND_bytes(nonce, sizeof nonce);
  // 16 bytes encode to 24 characters and a terminating zero, which fits.
  unsigned char key[32];
  EVP_EncodeBlock(key, nonce, sizeof nonce);
  std::string request = "GET " + target +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                        "Connection: Upgrade\r\nSec-WebSocket-Key: " +
                        reinterpret_cast<char*>(key) + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  return writeAll(request);
}

// The timeout applies to each read, not to the whole answer. With no complete head the default
// answer is returned and the bytes stay buffered.
HttpAnswer WsClient::ReadAnswer(std::chrono::milliseconds timeout) {
  HttpAnswer a;
  std::size_t end;
  while ((end = in_.find("\r\n\r\n")) == std::string::npos)
    if (!readMore(timeout)) return a;
  // Keeps the line break of the last header, so every header line in head ends the same way.
  a.head = in_.substr(0, end + 2);
  in_.erase(0, end + 4);
  // In "HTTP/1.1 101" the status starts after nine characters.
  if (a.head.size() > 12) a.status = std::stoi(a.head.substr(9, 3));
  // Bytes after a 101 are already frames and stay in in_ for ReadFrame.
  if (a.status == 101) return a;
  const auto cl = a.head.find("Content-Length: ");
  const std::size_t len = cl == std::string::npos ? 0 : std::stoul(a.head.substr(cl + 16));
  while (in_.size() < len && readMore(std::chrono::seconds(10))) {
  }
  a.body = in_.substr(0, len);
  in_.erase(0, std::min(len, in_.size()));
  return a;
}

// Opcode, fin and mask go out as given, unchecked, so a test can send frames that break the
// protocol.
bool WsClient::SendFrame(int opcode, std::string_view payload, bool fin, bool mask) {
  std::string f;
  f += static_cast<char>((fin ? 0x80 : 0) | opcode);
  const std::size_t n = payload.size();
  const char m = mask ? '\x80' : 0;
  // The shortest length form is used: 125 fits the second byte, 300 becomes 126 then 01 2C, and
  // 65536 becomes 127 then eight bytes, highest first.
  if (n < 126) {
    f += static_cast<char>(m | static_cast<char>(n));
  } else if (n <= 0xFFFF) {
    f += static_cast<char>(m | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xFF);
  } else {
    f += static_cast<char>(m | 127);
    for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>((n >> shift) & 0xFF);
  }
  unsigned char key[4] = {0x12, 0x34, 0x56, 0x78};
  if (mask) {
    RAND_bytes(key, 4);
    f.append(reinterpret_cast<char*>(key), 4);
  }
  const std::size_t start = f.size();
  f.append(payload);
  if (mask)
    for (std::size_t i = 0; i < n; ++i) f[start + i] = static_cast<char>(f[start + i] ^ key[i & 3]);
  return writeAll(f);
}

bool WsClient::SendClose(int code, std::string_view reason) {
  std::string p;
  p += static_cast<char>(code >> 8);
  p += static_cast<char>(code & 0xFF);
  p.append(reason);
  return SendFrame(0x8, p);
}

// Gives nullopt on timeout and a default Frame once the connection has ended. Buffered data is
// parsed before either check, so a complete frame is returned even with a zero timeout or after
// the end. A partial frame stays for the next call. The FIN bit is dropped, so fragments come back
// one by one.
std::optional<Frame> WsClient::ReadFrame(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const std::size_t avail = in_.size() - pos_;
    if (avail >= 2) {
      const auto* p = reinterpret_cast<const unsigned char*>(in_.data() + pos_);
      std::uint64_t len = p[1] & 0x7F;
      std::size_t header = 2;
      if (len == 126) {
        header = 4;
        if (avail >= header) len = (std::uint64_t{p[2]} << 8) | p[3];
      } else if (len == 127) {
        header = 10;
        if (avail >= header) {
          len = 0;
          for (int i = 2; i < 10; ++i) len = (len << 8) | p[i];
        }
      }
      // Subtracting, rather than adding header to len, keeps a huge announced length from wrapping
      // round.
      if (avail >= header && avail - header >= len) {
        Frame f{p[0] & 0x0F, in_.substr(pos_ + header, static_cast<std::size_t>(len))};
        pos_ += header + static_cast<std::size_t>(len);
        // Consumed bytes are dropped now and then, not per frame: many small frames per read.
        if (pos_ == in_.size() || pos_ > 1024 * 1024) {
          in_.erase(0, pos_);
          pos_ = 0;
        }
        return f;
      }
    }
    if (eof_) return Frame{};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    if (!readMore(left) && !eof_) return std::nullopt;
  }
}

// Answers pings with their own payload and skips pongs, all under one deadline, so steady pings
// cannot prolong the wait.
std::optional<Frame> WsClient::Next(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    auto f = ReadFrame(std::max(left, std::chrono::milliseconds(0)));
    if (!f) return f;
    if (f->opcode == 0x9) {
      SendFrame(0xA, f->payload);
      continue;
    }
    if (f->opcode == 0xA) continue;
    return f;
  }
}

// Hashes the encoded public key, not the certificate, so a new certificate for the same key keeps
// its fingerprint. The 32-byte digest encodes to 44 characters, 43 once the padding is removed.
std::string WsClient::PeerFingerprint() const {
  if (ssl_ == nullptr) return {};
  X509* cert = SSL_get1_peer_certificate(asSsl(ssl_));
  if (cert == nullptr) return {};
  unsigned char* der = nullptr;
  const int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  unsigned char digest[32];
  SHA256(der, static_cast<std::size_t>(len), digest);
  OPENSSL_free(der);
  X509_free(cert);
  unsigned char b64[64];
  const int n = EVP_EncodeBlock(b64, digest, 32);
  std::string text(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n));
  while (!text.empty() && text.back() == '=') text.pop_back();
  return "SHA256:" + text;
}

std::string WsClient::PeerCertificateDer() const {
  if (ssl_ == nullptr) return {};
  X509* cert = SSL_get1_peer_certificate(asSsl(ssl_));
  if (cert == nullptr) return {};
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  // A failed encoding returns a negative length, which becomes an empty string.
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(std::max(len, 0)));
  OPENSSL_free(der);
  X509_free(cert);
  return out;
}

std::string WsClient::TlsVersion() const {
  return ssl_ == nullptr ? "" : SSL_get_version(asSsl(ssl_));
}

std::string Target(std::string_view alias, std::string_view room, bool pipe) {
  auto encode = [](std::string_view s) {
    std::string out;
    for (const char ch : s) {
      // A negative char would be invalid for isalnum and would index before the hex table. As an
      // example, "a b/" becomes "a+b%2F".
      const auto c = static_cast<unsigned char>(ch);
      if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        static const char* hex = "0123456789ABCDEF";
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
      }
    }
    return out;
  };
  std::string t = "/ws?alias=" + encode(alias);
  if (pipe) t += "&mode=pipe";
  return t + "&room=" + encode(room);
}

}  // namespace servertest
