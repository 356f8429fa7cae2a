/*
 * Runs a small TLS or plain server on loopback that takes one WebSocket upgrade per connection and
 * keeps a record of how it went. The constructor loads the certificates, binds the port and then
 * starts an acceptor thread, which gives each connection its own thread running serve(). There the
 * handshake, the request and the wait for the close frame follow one another, and the resulting
 * Seen is appended to a list once the socket is closed. A mutex and condition variable in Impl tie
 * these threads to the callers that wait or count. The destructor joins every thread before it
 * releases the socket and the TLS context.
 */
#include "trust_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace tlstrust_e2e {
namespace {

// Registered once per process; the static's initialisation is thread-safe, which matters because
// connection threads may get here together.
int seenIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Keeps the first fatal alert the client sends.
void onInfo(const SSL* ssl, int where, int ret) {
  // For alerts, ret holds the level in its high byte and the description in the low one: 0x022A is
  // level 2 (fatal), description 42.
  if ((where & SSL_CB_READ_ALERT) == 0 || (ret >> 8) != SSL3_AL_FATAL) return;
  auto* seen = static_cast<TrustServer::Seen*>(SSL_get_ex_data(ssl, seenIndex()));
  if (seen->alert_from_client < 0) seen->alert_from_client = ret & 0xff;
}

// The digest's 20 bytes become 28 base64 characters, so the 64-byte buffer also has room for the
// terminator that EVP_EncodeBlock writes.
std::string acceptKey(const std::string& key) {
  const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char b64[64];
  const int n = EVP_EncodeBlock(b64, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n));
}

// The name must be given in lower case. The search runs on a lowered copy, but the value is cut
// from the original because a base64 key is case-sensitive.
std::string headerValue(const std::string& request, std::string name) {
  std::string lower = request;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const std::size_t at = lower.find("\r\n" + name + ":");
  if (at == std::string::npos) return {};
  // Skips the line break, the name and the colon, hence 3 more than the name's length.
  std::size_t begin = at + name.size() + 3;
  while (begin < request.size() && request[begin] == ' ') ++begin;
  return request.substr(begin, request.find("\r\n", begin) - begin);
}

// Reads and writes one connection, over TLS or not.
class Link {
 public:
  Link(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  bool ReadExact(std::size_t n, std::string& out) {
    while (buf_.size() < n) {
      if (!fill()) return false;
    }
    out = buf_.substr(0, n);
    buf_.erase(0, n);
    return true;
  }
  bool ReadUntil(std::string_view end, std::string& out) {
    std::size_t at;
    while ((at = buf_.find(end)) == std::string::npos) {
      // The limit is checked before each read, so the buffer can pass 65536 by up to one
      // 16384-byte chunk.
      if (buf_.size() > 65536 || !fill()) return false;
    }
    out = buf_.substr(0, at + end.size());
    buf_.erase(0, at + end.size());
    return true;
  }
  void Write(std::string_view data) {
    if (ssl_ != nullptr) {
      SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
    } else {
      (void)::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    }
  }

 private:
  bool fill() {
    char tmp[16384];
    const long n = ssl_ != nullptr ? SSL_read(ssl_, tmp, sizeof tmp) : ::read(fd_, tmp, sizeof tmp);
    // End of stream, an error and an expired socket time-out all count as the end of the
    // connection.
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
  int fd_;
  SSL* ssl_;
  // Bytes received beyond what was asked for stay here for the next call, such as a frame that
  // arrives together with the request.
  std::string buf_;
};

// Reads frames until a close frame arrives, and answers it with 1000.
void waitForClose(Link& link) {
  std::string head;
  while (link.ReadExact(2, head)) {
    const int opcode = head[0] & 0x0F;
    std::uint64_t len = static_cast<unsigned char>(head[1]) & 0x7F;
    const bool masked = (static_cast<unsigned char>(head[1]) & 0x80) != 0;
    std::string ext;
    // 126 and 127 mean that the real length follows in 2 or 8 big-endian bytes: 126, then 01 00,
    // gives 256.
    if (len == 126 || len == 127) {
      if (!link.ReadExact(len == 126 ? 2 : 8, ext)) return;
      len = 0;
      for (char c : ext) len = (len << 8) | static_cast<unsigned char>(c);
    }
    std::string rest;
    // The mask key and payload are read even though they go unused, so that the next read starts
    // at a frame header. Pings are dropped unanswered.
    if (!link.ReadExact((masked ? 4 : 0) + len, rest)) return;
    if (opcode == 8) {
      // A final close frame with a two-byte payload, 0x03E8 = 1000, unmasked as server frames are.
      link.Write(std::string("\x88\x02\x03\xe8", 4));
      return;
    }
  }
}

}  // namespace

struct TrustServer::Impl {
  Options options;
  SSL_CTX* ctx = nullptr;
  int listen_fd = -1;
  int port = 0;
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  std::vector<std::thread> connections;  // touched by the acceptor thread only, until joined
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::vector<Seen> finished;
  std::size_t accepted = 0;

  void serve(int fd) {
    // These limits end a read from a silent client, which would otherwise hold up the join in the
    // destructor.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    {
      std::unique_lock lock(mu);
      // With gather at 0 this passes at once. After 20 seconds the handshake goes ahead even if
      // fewer connections came.
      changed.wait_for(lock, std::chrono::seconds(20), [&] { return accepted >= options.gather; });
    }
    Seen seen;
    SSL* ssl = nullptr;
    bool go_on = true;
    if (options.tls) {
      ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      // Must be set before SSL_accept, since a client that rejects the certificate sends its alert
      // during the handshake. The pointer is to a local, so ssl is freed before serve() returns.
      SSL_set_ex_data(ssl, seenIndex(), &seen);
      SSL_set_info_callback(ssl, onInfo);
      seen.handshake_done = SSL_accept(ssl) == 1;
      go_on = seen.handshake_done;
    }
    if (go_on) {
      Link link(fd, ssl);
      std::string request;
      if (link.ReadUntil("\r\n\r\n", request)) {
        if (options.refuse) {
          link.Write("HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: " +
                     std::to_string(options.refusal.size()) + "\r\nConnection: close\r\n\r\n" +
                     options.refusal);
        } else {
          link.Write(
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
              "Upgrade\r\nSec-WebSocket-Accept: " +
              acceptKey(headerValue(request, "sec-websocket-key")) + "\r\n\r\n");
          seen.upgraded = true;
          waitForClose(link);
        }
      }
      if (ssl != nullptr) SSL_shutdown(ssl);
    }
    if (ssl != nullptr) SSL_free(ssl);
    ::close(fd);
    // Recorded last, so entries are in the order connections ended, not the order they were
    // accepted.
    std::lock_guard lock(mu);
    finished.push_back(seen);
    changed.notify_all();
  }

  void acceptLoop() {
    while (!stopping) {
      const int fd = ::accept(listen_fd, nullptr, nullptr);
      if (fd < 0) {
        // A signal only restarts the wait; any other error ends the loop, including the one caused
        // by the destructor's shutdown of the socket.
        if (errno == EINTR) continue;
        return;
      }
      {
        std::lock_guard lock(mu);
        ++accepted;
        changed.notify_all();
      }
      connections.emplace_back([this, fd] { serve(fd); });
    }
  }
};

TrustServer::TrustServer(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  if (impl_->options.tls) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    impl_->ctx = ctx;
    // Old signatures (SHA-1, MD5) must still load: the client is what is under test.
    SSL_CTX_set_security_level(ctx, 0);
    // Without a session cache or TLS 1.3 tickets, a TLS 1.3 client has nothing to resume and is
    // shown the certificate every time.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(ctx, 0);
    if (impl_->options.max_version != 0) {
      SSL_CTX_set_max_proto_version(ctx, impl_->options.max_version);
    }
    const auto& chain = impl_->options.chain;
    // The certificate goes in first so that loading the key also checks that the two match.
    if (chain.empty() || SSL_CTX_use_certificate(ctx, chain.front().get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, impl_->options.key.get()) != 1) {
      throw std::runtime_error("trust server: certificate or key not usable");
    }
    for (std::size_t i = 1; i < chain.size(); ++i) SSL_CTX_add1_chain_cert(ctx, chain[i].get());
  }
  impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(impl_->options.port));
  // Lets a new server take over a port whose earlier connections are still in TIME_WAIT.
  const int one = 1;
  ::setsockopt(impl_->listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  socklen_t len = sizeof addr;
  if (::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl_->listen_fd, 64) != 0 ||
      ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("trust server: cannot listen on 127.0.0.1");
  }
  // bind may have been given port 0; getsockname has since filled in the port actually chosen.
  impl_->port = ntohs(addr.sin_port);
  // Started last, so the thread sees a complete Impl. The raw pointer stays valid because the
  // destructor joins first.
  impl_->acceptor = std::thread([impl = impl_.get()] { impl->acceptLoop(); });
}

TrustServer::~TrustServer() {
  impl_->stopping = true;
  ::shutdown(impl_->listen_fd, SHUT_RDWR);
  // Once the acceptor has ended, nothing adds to connections, so the list can be walked without a
  // lock.
  impl_->acceptor.join();
  for (auto& t : impl_->connections) t.join();
  ::close(impl_->listen_fd);
  if (impl_->ctx != nullptr) SSL_CTX_free(impl_->ctx);
}

int TrustServer::Port() const {
  return impl_->port;
}

std::string TrustServer::Address() const {
  return "127.0.0.1:" + std::to_string(impl_->port);
}

std::vector<TrustServer::Seen> TrustServer::Finished() const {
  std::lock_guard lock(impl_->mu);
  return impl_->finished;
}

bool TrustServer::WaitFinished(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->finished.size() >= n; });
}

std::size_t TrustServer::Accepted() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

}  // namespace tlstrust_e2e
