/*
 * Runs a small HTTP and WebSocket server inside the test process, on loopback sockets, with or
 * without TLS. One acceptor thread takes connections and gives each its own worker, which sniffs
 * the first bytes, reads the request head, and then refuses, stays silent or upgrades as the
 * answer copied at accept time says. After an upgrade the worker stays on as the session's reader,
 * parsing client frames into queues that the test drains through WsSession. Test threads and
 * workers meet only through state guarded by mutexes or atomics. Shutdown relies on order: stop
 * flag, acceptor, open sockets, workers, and the TLS context last.
 */
#include "support/ws_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char above 0x7F may be.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Decodes form encoding: "a%20b+c" becomes "a b c". A '%' with fewer than two characters after it
// is copied as it stands.
std::string formDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      // std::stoi throws when the first of the two characters cannot start a hex number, so
      // callers see an exception rather than a wrong byte.
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string base64(const unsigned char* data, std::size_t n) {
  // EVP_EncodeBlock also writes a terminating NUL, hence the extra byte. For a 20-byte digest this
  // reserves 4 * 7 + 1 = 29 bytes, and the resize below cuts it to the 28 encoded ones.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  const int len =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(len));
  return out;
}

std::string acceptKey(const std::string& key) {
  // The suffix is the constant the WebSocket protocol fixes; a client compares the result with its
  // own computation and rejects the upgrade if they differ.
  const std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  return base64(digest, sizeof digest);
}

std::string reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

// An unmasked server frame.
std::string frame(int opcode, std::string_view payload, bool fin = true) {
  std::string out;
  // The top bit marks the final fragment and the low four bits carry the opcode, so a complete
  // text frame starts with 0x81.
  out += static_cast<char>((fin ? 0x80 : 0) | opcode);
  const std::size_t n = payload.size();
  // The length takes the shortest of three forms, big-endian. 5 bytes give one byte 5; 300 bytes
  // give 126, 1, 44; from 65536 on, 127 is followed by eight bytes.
  if (n < 126) {
    out += static_cast<char>(n);
  } else if (n < 65536) {
    out += static_cast<char>(126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xFF);
  } else {
    out += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xFF);
  }
  out += payload;
  return out;
}

// A socket, plain or TLS, read without blocking and written to completion.
class Channel {
 public:
  // Takes ownership of both the descriptor and the SSL object; callers must not close or free
  // either afterwards.
  Channel(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Channel() {
    // The SSL goes first because it still refers to the descriptor. SSL_set_fd does not make it
    // close the socket, so that is done separately.
    if (ssl_ != nullptr) SSL_free(ssl_);
    ::close(fd_);
  }
  int Fd() const { return fd_; }
  SSL* Ssl() const { return ssl_; }

  enum class Got { kData, kAgain, kEnd };
  // Reads what is there; kEnd on EOF or error (`close_notify` tells which kind over TLS).
  Got Read(std::string& out, bool& close_notify) {
    char buf[65536];
    if (ssl_ != nullptr) {
      const int n = SSL_read(ssl_, buf, sizeof buf);
      if (n > 0) {
        out.append(buf, static_cast<std::size_t>(n));
        return Got::kData;
      }
      const int err = SSL_get_error(ssl_, n);
      // Either direction may be wanted, since TLS can need to write while reading. Neither is an
      // end of stream.
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return Got::kAgain;
      close_notify = err == SSL_ERROR_ZERO_RETURN;
      // OpenSSL's error queue belongs to the thread, and leftovers would distort the next
      // SSL_get_error on it.
      ERR_clear_error();
      return Got::kEnd;
    }
    // MSG_DONTWAIT keeps this from blocking even on a descriptor that was never switched to
    // non-blocking mode, as when a TLS server answers plain HTTP.
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      return Got::kData;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return Got::kAgain;
    return Got::kEnd;
  }
  // Bytes already decrypted inside the SSL are invisible to poll() on the socket, so readers must
  // ask here before they wait.
  bool Pending() const { return ssl_ != nullptr && SSL_pending(ssl_) > 0; }

  // Returns true only once the last byte is handed over, and false when the stream fails. It keeps
  // retrying while the peer's window is full, so a caller can be held here as long as the peer
  // does not read.
  bool Write(std::string_view data) {
    while (!data.empty()) {
      if (ssl_ != nullptr) {
        const int n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
        if (n > 0) {
          data.remove_prefix(static_cast<std::size_t>(n));
          continue;
        }
        const int err = SSL_get_error(ssl_, n);
        ERR_clear_error();
        // On WANT_READ or WANT_WRITE the view is left untouched, because OpenSSL expects the retry
        // to pass the same data.
        if (err != SSL_ERROR_WANT_WRITE && err != SSL_ERROR_WANT_READ) return false;
      } else {
        const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          data.remove_prefix(static_cast<std::size_t>(n));
          continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
      }
      // The wait is capped at 100 ms, so a TLS write that really needs incoming data is retried as
      // well.
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, 100);
    }
    return true;
  }

  void SendCloseNotify() {
    // Sends the server's close-notify without waiting for the client's.
    if (ssl_ != nullptr) SSL_shutdown(ssl_);
  }
  // Ends the stream but keeps the descriptor number valid, so a thread polling or reading it wakes
  // up with an end of stream instead of hitting a closed or reused number.
  void Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_;
  SSL* ssl_;
};

// Reads until the end of an HTTP head; none when the stream ends first or the wait runs out.
std::optional<std::string> readHead(Channel& ch, const std::atomic<bool>& stop) {
  std::string data;
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (!stop && Clock::now() < deadline) {
    // Only the head is returned, blank line included. A WebSocket client sends no frames before it
    // has the 101 reply, so nothing is expected to follow.
    if (const auto end = data.find("\r\n\r\n"); end != std::string::npos)
      return data.substr(0, end + 4);
    // 0x16 opens a TLS handshake record. It would not contain a blank line to wait for, so the raw
    // bytes go back at once and serve() recognises them by the same first byte.
    if (!data.empty() && static_cast<unsigned char>(data[0]) == 0x16) return data;  // TLS
    if (!ch.Pending()) {
      pollfd p{ch.Fd(), POLLIN, 0};
      // Short waits let the loop notice the stop flag and the 20-second deadline.
      if (::poll(&p, 1, 50) == 0) continue;
    }
    bool notify = false;
    if (ch.Read(data, notify) == Channel::Got::kEnd) return std::nullopt;
  }
  return std::nullopt;
}

// Splits "GET /ws?x=1 HTTP/1.1" at its spaces, 3 and 11, into method "GET" and the 7-character
// target "/ws?x=1". The headers keep their order, spelling and duplicates.
HttpRequest parseRequest(const std::string& head) {
  HttpRequest req;
  std::size_t pos = head.find("\r\n");
  const std::string line = head.substr(0, pos);
  const auto sp1 = line.find(' ');
  const auto sp2 = line.find(' ', sp1 + 1);
  req.method = line.substr(0, sp1);
  if (sp1 != std::string::npos) req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  // pos rests on the line break before the next header, so each round starts two characters later.
  // The empty line ends the list, and a line without a colon is skipped.
  while (pos != std::string::npos && pos + 2 < head.size()) {
    const auto next = head.find("\r\n", pos + 2);
    const std::string h = head.substr(pos + 2, next - pos - 2);
    pos = next;
    if (h.empty()) break;
    const auto colon = h.find(':');
    if (colon == std::string::npos) continue;
    std::string value = h.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    req.headers.emplace_back(h.substr(0, colon), value);
  }
  return req;
}

// A numeric loopback address with a port, as bind() takes it. Anything else is refused: no test
// server may be reachable from another machine.
struct LoopbackAddress {
  // Large enough for either family, so one object serves bind() and then getsockname().
  sockaddr_storage storage{};
  socklen_t len = 0;

  LoopbackAddress(const std::string& text, int port) {
    const auto p = htons(static_cast<std::uint16_t>(port));
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127) {
      auto* a = reinterpret_cast<sockaddr_in*>(&storage);
      *a = sockaddr_in{.sin_family = AF_INET, .sin_port = p, .sin_addr = v4, .sin_zero = {}};
      len = sizeof *a;
    } else if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6)) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
      *a = sockaddr_in6{.sin6_family = AF_INET6,
                        .sin6_port = p,
                        .sin6_flowinfo = 0,
                        .sin6_addr = v6,
                        .sin6_scope_id = 0};
      len = sizeof *a;
    } else {
      throw std::runtime_error("test server: not a loopback address: " + text);
    }
  }

  int Family() const { return storage.ss_family; }
  sockaddr* Get() { return reinterpret_cast<sockaddr*>(&storage); }
  // Before getsockname() has filled the storage this is the requested port, possibly 0; afterwards
  // it is the one actually bound.
  int Port() const {
    return ntohs(Family() == AF_INET ? reinterpret_cast<const sockaddr_in*>(&storage)->sin_port
                                     : reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  }
};

// Builds the server context from PEM text; the caller owns the result. Throws when there is no
// certificate, no readable key, or a key that does not match the certificate.
SSL_CTX* newContext(const TlsIdentity& tls) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  BIO* chain = BIO_new_mem_buf(tls.chain_pem.data(), static_cast<int>(tls.chain_pem.size()));
  bool first = true;
  // The first certificate becomes the server's own and the rest go along as its chain, so the
  // order in the PEM matters.
  while (X509* cert = PEM_read_bio_X509(chain, nullptr, nullptr, nullptr)) {
    if (first) {
      SSL_CTX_use_certificate(ctx, cert);
      // The context took its own reference, so this one must be released; the extra chain
      // certificates below are handed over instead.
      X509_free(cert);
      first = false;
    } else {
      SSL_CTX_add_extra_chain_cert(ctx, cert);  // takes ownership
    }
  }
  BIO_free(chain);
  // The loop ends when no further certificate can be read, which leaves an error in OpenSSL's
  // queue.
  ERR_clear_error();
  BIO* key = BIO_new_mem_buf(tls.key_pem.data(), static_cast<int>(tls.key_pem.size()));
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(key, nullptr, nullptr, nullptr);
  BIO_free(key);
  if (first || pkey == nullptr || SSL_CTX_use_PrivateKey(ctx, pkey) != 1)
    throw std::runtime_error("test server: bad certificate or key");
  EVP_PKEY_free(pkey);
  return ctx;
}

}  // namespace

std::optional<std::string> HttpRequest::Header(std::string_view name) const {
  const std::string want = lower(name);
  for (const auto& [k, v] : headers)
    if (lower(k) == want) return v;
  return std::nullopt;
}

// "/ws?name=a+b&flag" gives ("name", "a b") and ("flag", ""). Repeated names stay separate, and an
// empty part between two '&' yields a pair of empty strings.
std::vector<std::pair<std::string, std::string>> HttpRequest::Query() const {
  std::vector<std::pair<std::string, std::string>> out;
  const auto q = target.find('?');
  if (q == std::string::npos) return out;
  std::string_view rest = std::string_view(target).substr(q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view part = rest.substr(0, amp);
    const auto eq = part.find('=');
    out.emplace_back(formDecode(part.substr(0, eq)),
                     eq == std::string_view::npos ? "" : formDecode(part.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

// Shared by the worker in run() and the test threads that call WsSession. io guards the channel
// and dropped; mu guards the messages, the close frame and the other plain flags. No code holds
// both at once, so there is no lock order to respect.
struct WsSession::State {
  State(std::unique_ptr<Channel> channel, HttpRequest request)
      : ch(std::move(channel)), req(std::move(request)) {}

  std::unique_ptr<Channel> ch;
  HttpRequest req;
  std::mutex io;  // one writer at a time, and no read while writing (an SSL is not shared)
  std::mutex mu;
  std::condition_variable changed;
  std::deque<WsMessage> messages;
  std::optional<WsClose> close;
  bool ended = false;
  bool close_notify = false;
  bool ignore_close = false;
  bool dropped = false;
  // Atomic because run() checks it on each round without taking a lock.
  std::atomic<bool> paused{false};
  // Points at the server's flag and must be set before run(). The server joins its workers before
  // it goes away, so the pointer is not used after that.
  std::atomic<bool>* stop = nullptr;

  // Takes io itself, so the caller must not hold it. After Drop() the bytes are silently
  // discarded.
  void send(std::string_view bytes) {
    std::lock_guard lock(io);
    if (!dropped) ch->Write(bytes);
  }

  // Reads and parses client frames until the stream ends.
  void run() {
    // Received bytes not yet parsed; it may end in the middle of a frame, which the next read
    // completes.
    std::string buf;
    WsMessage partial;
    bool in_message = false;
    for (;;) {
      if (*stop) break;
      // While paused nothing leaves the socket, so its receive buffer fills and the client's
      // writes eventually stall.
      if (paused) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      if (!ch->Pending()) {
        // Waiting happens outside the io lock, so writers can get in while the client is quiet.
        pollfd p{ch->Fd(), POLLIN, 0};
        if (::poll(&p, 1, 50) == 0) continue;
      }
      Channel::Got got;
      bool notify = false;
      {
        std::lock_guard lock(io);
        if (dropped) break;
        got = ch->Read(buf, notify);
      }
      if (got == Channel::Got::kAgain) continue;
      if (got == Channel::Got::kEnd) {
        std::lock_guard lock(mu);
        close_notify = notify;
        break;
      }
      // Whole frames only.
      for (;;) {
        // Each check for missing bytes leaves buf untouched and goes back to reading; a frame is
        // removed only once it is complete.
        if (buf.size() < 2) break;
        const auto* b = reinterpret_cast<const unsigned char*>(buf.data());
        std::size_t len = b[1] & 0x7F;
        std::size_t pos = 2;
        if (len == 126) {
          if (buf.size() < 4) break;
          // The bytes 0x01 0x2C give 300. With the four mask bytes the header is then 8 bytes
          // long, and the frame is complete at 308.
          len = (std::size_t{b[2]} << 8) | b[3];
          pos = 4;
        } else if (len == 127) {
          if (buf.size() < 10) break;
          len = 0;
          for (int i = 2; i < 10; ++i) len = (len << 8) | b[i];
          pos = 10;
        }
        const bool masked = (b[1] & 0x80) != 0;
        unsigned char key[4] = {0, 0, 0, 0};
        if (masked) {
          if (buf.size() < pos + 4) break;
          std::copy(b + pos, b + pos + 4, key);
          pos += 4;
        }
        if (buf.size() < pos + len) break;
        std::string payload = buf.substr(pos, len);
        for (std::size_t i = 0; i < payload.size(); ++i)
          payload[i] = static_cast<char>(payload[i] ^ static_cast<char>(key[i % 4]));
        // b points into buf, so the flag and opcode have to be read before the erase below shifts
        // the bytes.
        const bool fin = (b[0] & 0x80) != 0;
        const int opcode = b[0] & 0x0F;
        buf.erase(0, pos + len);
        if (opcode == 0x9) {
          send(frame(0xA, payload));
        } else if (opcode == 0x8) {
          WsClose c;
          if (payload.size() >= 2) {
            // The code is big-endian: 0x03 0xE8 is 1000. A payload shorter than two bytes leaves
            // it unset.
            c.code = (static_cast<unsigned char>(payload[0]) << 8) |
                     static_cast<unsigned char>(payload[1]);
            c.reason = payload.substr(2);
          }
          bool ignore;
          {
            std::lock_guard lock(mu);
            close = c;
            // Copied under the lock so that the reply can be written after mu is released.
            ignore = ignore_close;
            changed.notify_all();
          }
          if (!ignore) {
            // Echoes the code without the reason. The loop then carries on until a read reports
            // the end of the stream.
            send(frame(0x8, payload.substr(0, 2)));
            std::lock_guard lock(io);
            ch->SendCloseNotify();
            ch->Shutdown();
          }
        } else if (opcode == 0x1 || opcode == 0x2 || opcode == 0x0) {
          // A text or binary opcode starts a message and opcode 0 continues it. Control frames
          // take other branches, so a ping between fragments does not disturb the partial message.
          if (opcode != 0x0) {
            partial = WsMessage{opcode == 0x1, "", 0};
            in_message = true;
          }
          // A continuation with no message begun is ignored.
          if (!in_message) continue;
          partial.data += payload;
          // Counts fragments: a text frame followed by two continuations gives 3.
          ++partial.frames;
          if (fin) {
            std::lock_guard lock(mu);
            messages.push_back(std::move(partial));
            partial = {};
            in_message = false;
            changed.notify_all();
          }
        }
      }
    }
    // Every way out of the loop passes here, so waiters wake up whether the client left, the test
    // dropped the stream or the server stopped.
    std::lock_guard lock(mu);
    ended = true;
    changed.notify_all();
  }
};

WsSession::WsSession(std::shared_ptr<State> state) : state_(std::move(state)) {}
WsSession::~WsSession() = default;

// Needs no lock: the request is set when the state is built and not changed afterwards.
const HttpRequest& WsSession::Request() const {
  return state_->req;
}
void WsSession::SendText(std::string_view data) {
  state_->send(frame(0x1, data));
}
void WsSession::SendBinary(std::string_view data) {
  state_->send(frame(0x2, data));
}
// The client's pong is not recorded; run() discards its opcode.
void WsSession::SendPing(std::string_view data) {
  state_->send(frame(0x9, data));
}

void WsSession::Close(int code, std::string_view reason) {
  std::string payload;
  // The code goes first, high byte before low: 1000 becomes 0x03 0xE8.
  payload += static_cast<char>((code >> 8) & 0xFF);
  payload += static_cast<char>(code & 0xFF);
  payload += reason;
  CloseWithPayload(payload);
}

void WsSession::CloseWithPayload(std::string_view payload) {
  {
    std::lock_guard lock(state_->mu);
    // Set before the frame goes out; a quick answer could otherwise be handled by run() while the
    // flag is still false.
    state_->ignore_close = true;  // the client's answer ends it; no echo of an echo
  }
  state_->send(frame(0x8, payload));
}

// Waits for a write in progress. The flag set under io then keeps run() and send() off the
// channel, while the descriptor stays open until the last holder of the state releases it.
void WsSession::Drop() {
  std::lock_guard lock(state_->io);
  state_->dropped = true;
  state_->ch->Shutdown();
}

void WsSession::RequestKeyUpdate() {
  std::lock_guard lock(state_->io);
  SSL* ssl = state_->ch->Ssl();
  // Does nothing on a plain connection or after Drop().
  if (ssl == nullptr || state_->dropped) return;
  if (SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED) != 1)
    throw std::runtime_error("ws_server: SSL_key_update failed");
  // Sends the update now rather than with the next message.
  SSL_do_handshake(ssl);
}

void WsSession::PauseReading(bool paused) {
  state_->paused = paused;
}

void WsSession::IgnoreClose(bool ignore) {
  std::lock_guard lock(state_->mu);
  state_->ignore_close = ignore;
}

// Messages queued before the stream ended are still handed out after it; only an empty queue gives
// none.
std::optional<WsMessage> WsSession::NextMessage(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mu);
  state_->changed.wait_for(lock, timeout,
                           [&] { return !state_->messages.empty() || state_->ended; });
  if (state_->messages.empty()) return std::nullopt;
  WsMessage m = std::move(state_->messages.front());
  state_->messages.pop_front();
  return m;
}

// Returns early without a value when the stream ends and no close frame came. The frame is not
// consumed, so later calls see it again.
std::optional<WsClose> WsSession::WaitClose(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mu);
  state_->changed.wait_for(lock, timeout, [&] { return state_->close || state_->ended; });
  return state_->close;
}

bool WsSession::WaitEnded(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mu);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->ended; });
}

// run() records this before it sets ended, so the value is settled once WaitEnded() has returned
// true.
bool WsSession::CloseNotifyReceived() const {
  std::lock_guard lock(state_->mu);
  return state_->close_notify;
}

// mu guards the answer, both queues, the open descriptors, the counter and, while the acceptor
// runs, the worker list. The listeners, port and context are set up before the acceptor starts.
struct WsServer::Impl {
  std::vector<int> listen_fds;
  std::string host;
  int port = 0;
  SSL_CTX* ctx = nullptr;
  std::atomic<bool> stop{false};
  std::thread acceptor;
  mutable std::mutex mu;
  std::condition_variable changed;
  Answer answer;
  std::deque<std::shared_ptr<WsSession>> sessions;
  std::deque<HttpRequest> requests;
  // Connections the destructor has to shut down. Each worker removes its descriptor before the
  // owner closes it, since the number could be reused for something unrelated.
  std::vector<int> open_fds;
  std::vector<std::thread> workers;
  int accepted = 0;

  // Listens on every address at one port, the one the system gives the first. Another program
  // may hold that port on a later address; then all start again at a new port.
  void start(const std::vector<std::string>& addresses) {
    if (addresses.empty()) throw std::runtime_error("test server: no address to listen on");
    host = addresses.front();
    for (int attempt = 0; attempt < 20; ++attempt) {
      // Port 0 asks the system to choose. The first address gets that port, and the later ones are
      // bound to the same number.
      port = 0;
      bool taken = false;
      for (const std::string& a : addresses) {
        LoopbackAddress addr(a, port);
        const int fd = ::socket(addr.Family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) fail("cannot listen on " + a);
        // Recorded before bind(), so that fail() and a restart close this socket too.
        listen_fds.push_back(fd);
        if (::bind(fd, addr.Get(), addr.len) != 0) {
          // Only a later address can clash with the chosen port. Any other failure would not be
          // cured by a new port, so it throws.
          if (errno == EADDRINUSE && port != 0) {
            taken = true;
            break;
          }
          fail("cannot listen on " + a);
        }
        if (::listen(fd, 64) != 0 || ::getsockname(fd, addr.Get(), &addr.len) != 0)
          fail("cannot listen on " + a);
        port = addr.Port();
      }
      if (!taken) {
        acceptor = std::thread([this] { acceptLoop(); });
        return;
      }
      closeListeners();
    }
    throw std::runtime_error("test server: no port is free on every address");
  }

  [[noreturn]] void fail(const std::string& what) {
    // Read first, because closing the listeners may change errno.
    const std::string reason = std::strerror(errno);
    closeListeners();
    throw std::runtime_error("test server: " + what + ": " + reason);
  }

  void closeListeners() {
    for (int fd : listen_fds) ::close(fd);
    listen_fds.clear();
  }

  void acceptLoop() {
    std::vector<pollfd> polls;
    for (int fd : listen_fds) polls.push_back({fd, POLLIN, 0});
    while (!stop) {
      // The time-out bounds how long the destructor waits for this thread.
      if (::poll(polls.data(), polls.size(), 50) <= 0) continue;
      for (const pollfd& p : polls) {
        if ((p.revents & POLLIN) == 0) continue;
        // SOCK_CLOEXEC keeps a program the test starts from inheriting the connection and holding
        // it open.
        const int fd = ::accept4(p.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) admit(fd);
      }
    }
  }

  void admit(int fd) {
    std::lock_guard lock(mu);
    if (answer.receive_buffer > 0) {
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &answer.receive_buffer, sizeof answer.receive_buffer);
    }
    ++accepted;
    open_fds.push_back(fd);
    // The worker gets its own copy of the answer, so a later SetAnswer() affects only connections
    // admitted after it.
    workers.emplace_back([this, fd, a = answer] { serve(fd, a); });
  }

  void serve(int fd, const Answer& a) {
    if (a.kind == Answer::Kind::kSilent) {
      while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      forget(fd);
      ::close(fd);
      return;
    }
    SSL* ssl = nullptr;
    if (ctx != nullptr) {
      unsigned char first = 0;
      pollfd p{fd, POLLIN, 0};
      while (!stop && ::poll(&p, 1, 50) == 0) {
      }
      // MSG_PEEK leaves the byte in the socket, so SSL_accept() still sees the whole ClientHello.
      // If the client has already gone, the handshake fails below.
      if (::recv(fd, &first, 1, MSG_PEEK) == 1 && first != 0x16) {
        // A plain HTTP request to a TLS server: answer as HTTP servers commonly do.
        forget(fd);
        Channel plain(fd, nullptr);
        if (readHead(plain, stop))
          plain.Write(
              "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n");
        plain.Shutdown();
        return;
      }
      ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      // The socket still blocks here. It is listed in open_fds, so the destructor's shutdown()
      // ends a stalled handshake.
      if (SSL_accept(ssl) != 1) {
        ERR_clear_error();
        forget(fd);
        // Exists for its destructor, which frees the SSL and closes the socket.
        Channel failed(fd, ssl);
        return;
      }
    }
    // From here on nothing blocks while holding the channel: a writer may be waiting for it.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    auto ch = std::make_unique<Channel>(fd, ssl);
    const auto head = readHead(*ch, stop);
    if (!head) {
      forget(fd);
      return;
    }
    if (static_cast<unsigned char>((*head)[0]) == 0x16) {
      // A TLS ClientHello to a plain server.
      ch->Write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      ch->Shutdown();
      forget(fd);
      return;
    }
    HttpRequest req = parseRequest(*head);
    {
      std::lock_guard lock(mu);
      // Recorded before the answer is chosen, so refused requests reach NextRequest() too; failed
      // handshakes and incomplete heads do not.
      requests.push_back(req);
      changed.notify_all();
    }
    if (a.kind == Answer::Kind::kHttp) {
      std::string res = "HTTP/1.1 " + std::to_string(a.status) + " " + reasonPhrase(a.status) +
                        "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n";
      if (a.content_length) res += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
      res += "\r\n" + a.body;
      ch->Write(res);
      // Must precede Shutdown(), after which nothing more can be sent.
      if (a.close_notify) ch->SendCloseNotify();
      ch->Shutdown();
      forget(fd);
      return;
    }
    // This header alone decides the upgrade; the target and the other headers are not looked at.
    const auto key = req.Header("Sec-WebSocket-Key");
    if (!key) {
      ch->Write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      ch->Shutdown();
      forget(fd);
      return;
    }
    // Written before the session is published, so no frame sent by the test can overtake the 101
    // reply.
    ch->Write(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        acceptKey(*key) + "\r\n\r\n");
    auto state = std::make_shared<WsSession::State>(std::move(ch), std::move(req));
    // Both fields are set before the session becomes visible and run() starts; with paused set,
    // not even the first frame is read.
    state->stop = &stop;
    state->paused = a.paused;
    {
      std::lock_guard lock(mu);
      sessions.push_back(std::make_shared<WsSession>(state));
      changed.notify_all();
    }
    state->run();
    forget(fd);
  }

  // The descriptor is closed by its owner; the server no longer shuts it down on exit.
  void forget(int fd) {
    std::lock_guard lock(mu);
    open_fds.erase(std::remove(open_fds.begin(), open_fds.end(), fd), open_fds.end());
  }
};

WsServer::WsServer() : WsServer(std::nullopt, {"127.0.0.1"}) {}

WsServer::WsServer(TlsIdentity tls) : WsServer(std::move(tls), {"127.0.0.1"}) {}

WsServer::WsServer(std::optional<TlsIdentity> tls, std::vector<std::string> addresses)
    : impl_(std::make_unique<Impl>()) {
  // Duplicates are removed because a second bind of one address at the same port would fail on
  // every attempt.
  std::vector<std::string> unique;
  for (auto& a : addresses)
    if (std::find(unique.begin(), unique.end(), a) == unique.end()) unique.push_back(std::move(a));
  // The context must exist before start(), since workers look at it from the first connection on.
  if (tls) impl_->ctx = newContext(*tls);
  impl_->start(unique);
}

WsServer::~WsServer() {
  impl_->stop = true;
  // Once the acceptor has ended, no worker or descriptor can be added, so the lists below only
  // shrink.
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  {
    std::lock_guard lock(impl_->mu);
    // Wakes workers blocked on their sockets. Closing is left to the channels that own them.
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  // mu must be free here: workers take it in forget() before they finish.
  for (auto& t : impl_->workers) t.join();
  // Sessions still held by the test keep their state; their channels close with them.
  impl_->closeListeners();
  // Sessions the test still holds are unaffected, as each SSL keeps its own reference to the
  // context.
  if (impl_->ctx != nullptr) SSL_CTX_free(impl_->ctx);
}

int WsServer::Port() const {
  return impl_->port;
}
std::string WsServer::Address() const {
  const std::string& h = impl_->host;
  // A colon marks an IPv6 address, which needs brackets to set it apart from the port.
  return (h.find(':') == std::string::npos ? h : "[" + h + "]") + ":" + std::to_string(impl_->port);
}

void WsServer::SetAnswer(Answer answer) {
  std::lock_guard lock(impl_->mu);
  // Set on the listening socket too: a connection's window is chosen as it is accepted.
  if (answer.receive_buffer > 0) {
    for (int fd : impl_->listen_fds)
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &answer.receive_buffer, sizeof answer.receive_buffer);
  }
  impl_->answer = std::move(answer);
}

// Hands out sessions in the order their upgrades finished, which may differ from the order of
// connecting. The server gives up its own reference.
std::shared_ptr<WsSession> WsServer::NextSession(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  if (!impl_->changed.wait_for(lock, timeout, [&] { return !impl_->sessions.empty(); }))
    return nullptr;
  auto s = impl_->sessions.front();
  impl_->sessions.pop_front();
  return s;
}

// This queue is separate from the sessions, so an upgraded connection shows up in both.
std::optional<HttpRequest> WsServer::NextRequest(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  if (!impl_->changed.wait_for(lock, timeout, [&] { return !impl_->requests.empty(); }))
    return std::nullopt;
  HttpRequest r = impl_->requests.front();
  impl_->requests.pop_front();
  return r;
}

// Counts connections as they are admitted, including silent ones and those whose handshake or
// request later fails.
int WsServer::Accepted() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

}  // namespace testsupport
