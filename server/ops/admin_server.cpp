// The only file of the admin endpoints that includes Asio.
#include "server/ops/admin_server.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <unordered_set>

#include "common/host_port.hpp"

namespace server::ops {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

class Conn;

// After the response: how long, and how much, the peer's unread bytes are read and dropped, so
// that closing does not reset the connection under a response it has not read yet.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = 64 * 1024;
// Time to write the 408 of a request that took too long, past the deadline.
constexpr auto kTimeoutWrite = std::chrono::seconds(1);

}  // namespace

// Shared by the accept loop and the connections through shared_ptr, so it lasts until the last
// pending handler is gone, even after the AdminServer itself. `conns` does not own: a Conn enters
// itself on construction and removes itself on destruction.
struct AdminServer::State {
  State(asio::io_context& ctx, AdminHandlers h, AdminServerLimits l)
      : io(ctx), acceptor(ctx), retry(ctx), handlers(std::move(h)), limits(l) {}

  asio::io_context& io;
  tcp::acceptor acceptor;
  asio::steady_timer retry;
  AdminHandlers handlers;
  AdminServerLimits limits;
  std::unordered_set<Conn*> conns;
  // One thread runs every connection, so they take turns with one read buffer: an idle
  // connection holds none.
  std::array<char, 4096> buffer{};
  std::string address;
  std::uint16_t port = 0;
  bool stopped = false;
};

namespace {

// One connection, moving from reading to writing to lingering to closed. Nothing owns it but its
// pending handlers, each holding a shared_ptr to it; when the last one is released, the destructor
// frees its place in `conns`.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(std::shared_ptr<AdminServer::State> s, tcp::socket socket)
      : s_(std::move(s)),
        socket_(std::move(socket)),
        timer_(s_->io),
        exchange_(s_->handlers, s_->limits.request) {
    s_->conns.insert(this);
  }
  ~Conn() { s_->conns.erase(this); }

  void Start() {
    error_code ec;
    // read_some is called directly in a handler, so on a blocking socket a false wake-up would
    // stall the whole thread. On failure no handler is started, and the connection is destroyed
    // when the caller lets go.
    socket_.non_blocking(true, ec);
    if (ec) return;
    arm(s_->limits.deadline);
    waitReadable();
  }

  void Close() {
    // Cancelled handlers still run later, and by this phase they know that nothing is left to do.
    phase_ = Phase::kClosed;
    error_code ec;
    timer_.cancel();
    socket_.close(ec);
  }

 private:
  enum class Phase { kReading, kWriting, kLingering, kClosed };

  void arm(std::chrono::steady_clock::duration after) {
    // Setting a new expiry cancels the wait in progress, whose handler then gets an error and does
    // nothing, so one deadline counts at a time.
    timer_.expires_after(after);
    timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->onDeadline();
    });
  }

  void waitReadable() {
    // Waits for readiness rather than starting a read, so the shared buffer is used only within
    // one handler call and not held while waiting.
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
      if (!ec) return self->onReadable();
      // A wait cancelled for the response to go out ends here; any other failure ends all.
      if (self->phase_ != Phase::kWriting) self->Close();
    });
  }

  void onReadable() {
    // A wait that had already succeeded when `send` cancelled it still arrives here, in the
    // writing phase, and must not read.
    if (phase_ != Phase::kReading && phase_ != Phase::kLingering) return;
    error_code ec;
    const std::size_t n = socket_.read_some(asio::buffer(s_->buffer), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return waitReadable();
    if (ec || n == 0) return Close();  // gone, or done after the response
    if (phase_ == Phase::kLingering) {
      lingered_ += n;
      if (lingered_ >= kLingerBytes) return Close();
      return waitReadable();
    }
    // Feed copies what it keeps, so the buffer is free for the next connection as soon as it
    // returns.
    if (auto response = exchange_.Feed(std::string_view(s_->buffer.data(), n)))
      return send(std::move(*response));
    waitReadable();
  }

  void onDeadline() {
    // The deadline runs from Start and arriving bytes do not extend it, so a request sent in
    // trickles is cut off too. While a response is being written or the rest drained, expiry just
    // closes.
    if (phase_ == Phase::kReading) {
      send(AdminExchange::TimedOut());
      arm(kTimeoutWrite);
      return;
    }
    Close();
  }

  void send(std::string response) {
    // The phase is set before the cancel so that the cancelled wait does not close the connection.
    // The cancel precedes the write because it would abort that as well, and `out_` is a member
    // because the buffer must outlive the asynchronous write.
    phase_ = Phase::kWriting;
    out_ = std::move(response);
    error_code ec;
    socket_.cancel(ec);
    asio::async_write(
        socket_, asio::buffer(out_),
        [self = shared_from_this()](error_code wec, std::size_t) { self->onSent(wec); });
  }

  void onSent(error_code ec) {
    if (ec || phase_ != Phase::kWriting) return Close();
    // Swapping with an empty string releases the memory during the linger, which clear() need not
    // do.
    std::string().swap(out_);
    phase_ = Phase::kLingering;
    error_code sec;
    // Tells the peer that the response is complete, while the receiving side stays open to drain
    // what it still sends.
    socket_.shutdown(tcp::socket::shutdown_send, sec);
    if (sec) return Close();
    arm(kLingerTime);
    waitReadable();
  }

  std::shared_ptr<AdminServer::State> s_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  AdminExchange exchange_;
  std::string out_;
  std::size_t lingered_ = 0;
  Phase phase_ = Phase::kReading;
};

// Keeps one accept pending and starts the next from its handler. The loop ends when the server has
// stopped or the acceptor is closed.
void accept(const std::shared_ptr<AdminServer::State>& s) {
  s->acceptor.async_accept([s](error_code ec, tcp::socket socket) {
    if (s->stopped || ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors, most likely: try again shortly rather than spin.
      s->retry.expires_after(std::chrono::milliseconds(100));
      s->retry.async_wait([s](error_code wec) {
        if (!wec && !s->stopped) accept(s);
      });
      return;
    }
    if (s->conns.size() >= s->limits.max_connections) {
      // At the limit a newcomer is accepted and closed at once instead of waiting unanswered in
      // the listen backlog.
      error_code cec;
      socket.close(cec);
    } else {
      std::make_shared<Conn>(s, std::move(socket))->Start();
    }
    accept(s);
  });
}

// A literal IP address is used directly; other names go through a resolver call that blocks the
// calling thread, and the first result is taken. "80x" fails because the number must fill the
// whole port, and 70000 because it is out of range.
common::Result<tcp::endpoint> endpointOf(asio::io_context& io, std::string_view address) {
  const auto hp = common::SplitHostPort(address);
  unsigned port = 0;
  if (!hp || hp->host.empty() || hp->port.empty() ||
      std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port).ptr !=
          hp->port.data() + hp->port.size() ||
      port > 65535)
    return common::Fail(fmt::format("admin address \"{}\" is not HOST:PORT", address));
  const auto port16 = static_cast<std::uint16_t>(port);
  error_code ec;
  const auto ip = asio::ip::make_address(std::string(hp->host), ec);
  if (!ec) return tcp::endpoint(ip, port16);
  tcp::resolver resolver(io);
  const auto results = resolver.resolve(std::string(hp->host), std::to_string(port), ec);
  if (ec || results.empty())
    return common::Fail(fmt::format("cannot resolve {}: {}", hp->host, ec.message()));
  return results.begin()->endpoint();
}

}  // namespace

common::Result<std::unique_ptr<AdminServer>> AdminServer::Listen(asio::io_context& io,
                                                                 std::string_view address,
                                                                 AdminHandlers handlers,
                                                                 AdminServerLimits limits) {
  const auto endpoint = endpointOf(io, address);
  if (!endpoint) return std::unexpected(endpoint.error());
  auto s = std::make_shared<State>(io, std::move(handlers), limits);
  error_code ec;
  s->acceptor.open(endpoint->protocol(), ec);
  // Each step runs only if the one before succeeded, so `ec` keeps the first failure for the
  // message.
  if (!ec) s->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) s->acceptor.bind(*endpoint, ec);
  if (!ec) s->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return common::Fail(fmt::format("cannot listen on {}: {}", address, ec.message()));
  // Asked back from the socket, because with port 0 the system picks the number.
  const auto local = s->acceptor.local_endpoint(ec);
  if (ec) return common::Fail(fmt::format("cannot listen on {}: {}", address, ec.message()));
  s->port = local.port();
  s->address = common::JoinHostPort(local.address().to_string(), std::to_string(local.port()));
  accept(s);
  return std::unique_ptr<AdminServer>(new AdminServer(std::move(s)));
}

AdminServer::~AdminServer() {
  Stop();
}

std::string AdminServer::Address() const {
  return state_->address;
}

std::uint16_t AdminServer::Port() const {
  return state_->port;
}

std::size_t AdminServer::OpenConnections() const {
  return state_->conns.size();
}

void AdminServer::Stop() {
  if (state_->stopped) return;
  state_->stopped = true;
  error_code ec;
  // The pending accept completes with an error and is not renewed, which also releases its hold on
  // the state.
  state_->acceptor.close(ec);
  state_->retry.cancel();
  // Works on a copy, since `conns` changes whenever a Conn is destroyed. Closed connections stay
  // counted until their cancelled handlers have run on the io_context.
  const std::vector<Conn*> open(state_->conns.begin(), state_->conns.end());
  for (Conn* c : open) c->Close();
}

}  // namespace server::ops
