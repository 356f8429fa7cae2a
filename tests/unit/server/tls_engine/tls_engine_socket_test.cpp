// The engine behind real sockets on 127.0.0.1, driven the way a server's shell drives it:
// readiness waits, then one read buffer and one plaintext buffer shared by every connection.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <list>
#include <random>
#include <thread>

#include "tls_pair.hpp"

namespace server::conn {
namespace {

using namespace std::chrono_literals;

// An echo server: what a client sends comes back; close_notify is answered, a plain-HTTP
// client gets a 400 in plain text.
class EchoServer {
 public:
  // Port 0 lets the kernel pick a free port, which getsockname reads back. The socket is already
  // listening when the thread starts, so a client may connect as soon as the constructor returns.
  explicit EchoServer(SSL_CTX* ctx) : ctx_(ctx) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("listen failed");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  // The thread has to be joined before the descriptors are closed, as it polls them and changes
  // conns_ until it ends. It sees stop_ after at most one 20 ms poll when nothing is happening.
  ~EchoServer() {
    stop_ = true;
    thread_.join();
    for (Conn& c : conns_) ::close(c.fd);
    ::close(listener_);
  }
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

  std::uint16_t Port() const { return port_; }
  int Open() const { return open_; }
  int Failed() const { return failed_; }

 private:
  struct Conn {
    int fd;
    std::unique_ptr<TlsEngine> engine;
  };

  // Each round builds the poll set anew: the listener at index 0, then the connections in list
  // order. POLLOUT is asked for only while output is waiting, since a writable socket would
  // otherwise wake poll at once every time.
  void run() {
    std::vector<pollfd> fds;
    while (!stop_) {
      fds.assign(1, pollfd{listener_, POLLIN, 0});
      for (const Conn& c : conns_)
        fds.push_back(
            {c.fd, static_cast<short>(POLLIN | (c.engine->Output().empty() ? 0 : POLLOUT)), 0});
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      std::size_t i = 1;
      // The index advances even when a connection is erased, because fds still holds the entry of
      // the erased one. That keeps fds[i] and *it on the same connection.
      for (auto it = conns_.begin(); it != conns_.end(); ++i) {
        const bool keep = fds[i].revents == 0 || serve(*it);
        if (keep) {
          ++it;
        } else {
          ::close(it->fd);
          it = conns_.erase(it);
          --open_;
        }
      }
      if (fds[0].revents != 0) accept();  // after the others: fds holds no entry for newcomers
    }
  }

  // Takes every waiting connection until accept4 fails, normally because none is left. The new
  // sockets must be non-blocking, as serve() reads until the socket would block.
  void accept() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      conns_.push_back({fd, std::make_unique<TlsEngine>(ctx_)});
      ++open_;
    }
  }

  // Reads what the socket has and answers it; false when the connection ends.
  bool serve(Conn& c) {
    for (;;) {
      const ssize_t n = ::recv(c.fd, read_buf_.data(), read_buf_.size(), 0);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      // An end of stream without close_notify, or a socket error, drops the connection without
      // counting it in failed_.
      if (n <= 0) return false;
      std::string_view in(read_buf_.data(), static_cast<std::size_t>(n));
      // One read may hold several records, or more plaintext than plain_buf_ takes, so the engine
      // is fed the rest until it has no more to give.
      for (;;) {
        const TlsFeed r = c.engine->Feed(in, plain_buf_);
        in.remove_prefix(r.consumed);
        // The echo is queued before the status is looked at, so data that arrives together with a
        // close_notify is still answered.
        if (r.produced > 0) c.engine->Write(std::string_view(plain_buf_.data(), r.produced));
        switch (r.status) {
          case TlsStatus::kOk:
            break;
          // There is no TLS session to write through, so the answer goes straight to the socket.
          // Its body, "use TLS" and a line end, is the 9 bytes announced.
          case TlsStatus::kNotTls: {
            const std::string_view answer =
                "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 9\r\n\r\nuse "
                "TLS\r\n";
            (void)::send(c.fd, answer.data(), answer.size(), MSG_NOSIGNAL);
            return false;
          }
          case TlsStatus::kClosed:
            // Queues the server's close_notify behind any echo still waiting; it has to be flushed
            // here, as the caller closes the descriptor next.
            c.engine->Close();
            flush(c);
            return false;
          case TlsStatus::kFailed:
            ++failed_;
            flush(c);  // the alert
            return false;
        }
        if (!r.more) break;
      }
    }
    return flush(c);
  }

  // Sends until the output is empty or the socket is full. A full socket is no error: the rest
  // stays in the engine, and run() then waits for POLLOUT. If 70000 bytes wait and send takes
  // 65536, Consume leaves 4464 for the next turn.
  bool flush(Conn& c) {
    while (!c.engine->Output().empty()) {
      const std::string_view out = c.engine->Output();
      const ssize_t n = ::send(c.fd, out.data(), out.size(), MSG_NOSIGNAL);
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
      c.engine->Consume(static_cast<std::size_t>(n));
    }
    return true;
  }

  SSL_CTX* ctx_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::list<Conn> conns_;
  // Used by the server thread alone and refilled for each read, so nothing of one connection has
  // to survive here while another is served.
  std::array<char, 65536> read_buf_{};
  std::array<char, 65536> plain_buf_{};
  // Written by the server thread and read by the test's thread, hence atomic.
  std::atomic<int> open_{0};
  std::atomic<int> failed_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Returns a blocking socket that the caller must close, or -1 when the connection fails.
int connectTo(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const timeval timeout{10, 0};  // a stuck exchange fails the test instead of hanging it
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// An error or the receive timeout ends the reading just as the peer's close does, so callers judge
// the result by its text.
std::string readToEnd(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// The server notices a closed client on its own thread, some time after the client is done, so its
// counters are polled rather than read once.
bool waitFor(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// What one client thread saw; empty when all went well.
std::string echoClient(std::uint16_t port, const std::shared_ptr<SSL_CTX>& ctx, std::size_t bytes,
                       unsigned seed) {
  const int fd = connectTo(port);
  if (fd < 0) return "connect failed";
  SSL* ssl = SSL_new(ctx.get());
  SSL_set_fd(ssl, fd);
  SSL_set1_host(ssl, "localhost");
  std::string problem;
  std::string data(bytes, '\0');
  std::mt19937 rng(seed);
  // Each client has its own seed, so bytes echoed to the wrong connection would show as a
  // difference.
  for (char& c : data) c = static_cast<char>(rng());
  if (SSL_connect(ssl) != 1) {
    problem = "handshake failed";
  } else if (SSL_write(ssl, data.data(), static_cast<int>(data.size())) !=
             static_cast<int>(data.size())) {
    problem = "write failed";
  } else {
    std::string echo(bytes, '\0');
    std::size_t got = 0;
    // SSL_read returns at most one record at a time, so a long echo takes many calls. All data was
    // written before the first read; that works because the server goes on reading while its own
    // output is stuck. After a short echo the remaining zeros make the comparison fail.
    while (got < bytes) {
      const int n = SSL_read(ssl, echo.data() + got, static_cast<int>(bytes - got));
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (echo != data) problem = "echo differs after " + std::to_string(got) + " bytes";
    // Our close_notify, then the server's answer.
    if (problem.empty() && (SSL_shutdown(ssl) != 0 || SSL_shutdown(ssl) != 1))
      problem = "no close_notify from the server";
  }
  // SSL_set_fd leaves the descriptor to the caller, so it is closed separately.
  SSL_free(ssl);
  ::close(fd);
  return problem;
}

TEST(TlsEngineSockets, ClientsEchoMegabytesAndCloseCleanly) {
  TestPki pki;
  EchoServer server(pki.server.get());
  const auto tls13 = pki.ClientContext(TLS1_3_VERSION);
  const auto tls12 = pki.ClientContext(TLS1_2_VERSION);
  constexpr int kClients = 8;
  // Each thread writes only its own slot, and the slots are read after the joins, so no lock is
  // needed.
  std::array<std::string, kClients> problems;
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&, i] {
      // Even clients speak TLS 1.3 and odd ones TLS 1.2. Client 0 sends a single byte, the others
      // 1 MiB each.
      problems[static_cast<std::size_t>(i)] =
          echoClient(server.Port(), i % 2 == 0 ? tls13 : tls12, i == 0 ? 1 : std::size_t{1} << 20,
                     static_cast<unsigned>(i));
    });
  for (std::thread& t : clients) t.join();
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(problems[static_cast<std::size_t>(i)], "") << i;
  EXPECT_TRUE(waitFor([&] { return server.Open() == 0; })) << server.Open() << " still open";
  EXPECT_EQ(server.Failed(), 0);
}

TEST(TlsEngineSockets, PlainHttpGetsAPlainAnswer) {
  TestPki pki;
  EchoServer server(pki.server.get());
  const int fd = connectTo(server.Port());
  ASSERT_GE(fd, 0);
  const std::string_view request = "GET /ws HTTP/1.1\r\nHost: localhost\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  // readToEnd returns promptly only if the server closes the connection after its answer.
  EXPECT_EQ(readToEnd(fd).substr(0, 12), "HTTP/1.1 400");
  ::close(fd);
}

// Broken clients cost their own connection only: an alert for nonsense, nothing for a client
// that leaves mid-record, and the server goes on serving.
TEST(TlsEngineSockets, BrokenClientsEndAlone) {
  TestPki pki;
  EchoServer server(pki.server.get());

  const int garbage = connectTo(server.Port());
  // The explicit length keeps the zero byte from ending the string. The record header is well
  // formed and announces 5 bytes, but "hello" is no handshake message.
  const std::string_view nonsense("\x16\x03\x01\x00\x05hello", 10);
  ::send(garbage, nonsense.data(), nonsense.size(), MSG_NOSIGNAL);
  EXPECT_EQ(readToEnd(garbage).substr(0, 1), "\x15") << "a TLS alert, then the end";
  ::close(garbage);

  const int half = connectTo(server.Port());
  // The header announces 512 bytes and only 3 follow, so the engine can do nothing but wait for
  // more.
  const std::string_view part("\x16\x03\x01\x02\x00\x01\x00\x01", 8);  // half a ClientHello
  ::send(half, part.data(), part.size(), MSG_NOSIGNAL);
  // Without this wait, the check for 0 below could pass before the server had even accepted the
  // connection.
  EXPECT_TRUE(waitFor([&] { return server.Open() == 1; }));
  ::close(half);
  EXPECT_TRUE(waitFor([&] { return server.Open() == 0; })) << "the half hello is dropped";

  EXPECT_EQ(echoClient(server.Port(), pki.ClientContext(), 5000, 9), "");
  // Only the nonsense counts as a failure; the half hello ended as a plain end of stream.
  EXPECT_EQ(server.Failed(), 1);
}

}  // namespace
}  // namespace server::conn
