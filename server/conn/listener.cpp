#include "server/conn/listener.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <cstdio>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <optional>
#include <vector>

#include "server/config/limits.hpp"
#include "server/conn/session.hpp"
#include "server/conn/transport.hpp"
#include "server/ops/log.hpp"

namespace server::conn {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// Handshakes leave the heap full of holes between the sessions they made (record buffers,
// the handshake's own state), which the allocator keeps resident: 0.3 to 1 KiB per idle TLS
// connection. They go back to the system once the server is quiet after many connections
// came, or many went; a trim walks the free lists: 3 ms with 5,000 TLS sessions open.
constexpr std::size_t kTrimChurn = 256;
constexpr auto kTrimQuiet = std::chrono::seconds(1);
constexpr auto kTrimLongest = std::chrono::seconds(30);  // under a steady stream of arrivals

void trimHeap() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

std::string remoteAddress(const Socket& socket) {
  error_code ec;
  const auto ep = socket.remote_endpoint(ec);
  if (ec) return "?";
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  return addr.to_string();
}

common::Result<tcp::endpoint> resolve(asio::io_context& io, const config::ListenAddress& where) {
  error_code ec;
  auto addr = asio::ip::make_address(where.host, ec);
  if (!ec) return tcp::endpoint(addr, where.port);
  tcp::resolver resolver(io);
  const auto results = resolver.resolve(where.host, std::to_string(where.port), ec);
  if (ec || results.empty())
    return common::Fail(fmt::format("cannot resolve {}: {}", where.host, ec.message()));
  return results.begin()->endpoint();
}

class TcpListener final : public Listener {
 public:
  TcpListener(asio::io_context& io, Services& services, tcp::acceptor acceptor,
              std::optional<TlsContext> tls)
      : services_(services),
        executor_(io.get_executor()),
        acceptor_(std::move(acceptor)),
        tls_(std::move(tls)),
        retry_(io),
        sweep_(io),
        trim_(io) {}

  std::string Where() const override {
    error_code ec;
    const auto local = acceptor_.local_endpoint(ec);
    const std::string host = local.address().to_string();
    return (local.address().is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(local.port());
  }

  void Start() override {
    accept();
    sweep();
  }

  void Stop() override {
    error_code ec;
    acceptor_.close(ec);
    retry_.cancel();
    sweep_.cancel();
    trim_.cancel();
  }

  common::Result<void> Reload(const config::Identity& identity) override {
    if (!tls_) return common::Fail("the server does not speak TLS");
    auto made = TlsContext::FromPem(identity.chain_pem, identity.key_pem);
    if (!made) return std::unexpected(made.error());
    tls_ = std::move(*made);
    return {};
  }

 private:
  void accept() {
    // Past --max-conns, newcomers are still taken and told the server is full, this many at
    // once; more wait in the backlog, so that the answers never use up the descriptors.
    const std::size_t open = services_.open.size();
    if (open >= limits::kFullAnswers &&
        open - limits::kFullAnswers >= services_.admission.MaxConns())
      return retry();
    acceptor_.async_accept(executor_, [this](error_code ec, Socket socket) {
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
      if (ec) {
        if (ec == asio::error::no_descriptors || ec.value() == ENFILE) outOfDescriptors(ec);
        // The connection stays in the backlog: try again shortly rather than spin.
        return retry();
      }
      start(std::move(socket));
      accept();
    });
  }

  void retry() {
    retry_.expires_after(limits::kAcceptRetry);
    retry_.async_wait([this](error_code wec) {
      if (!wec) accept();
    });
  }

  void outOfDescriptors(const error_code& ec) {
    const auto now = Clock::now();
    if (said_ && now - *said_ < limits::kDescriptorReport) return;
    said_ = now;
    const std::string why = ec.message();
    const std::size_t open = services_.open.size();
    if (services_.log == nullptr) {
      std::fprintf(stderr, "murmurino-server: cannot accept a connection: %s; %zu open\n",
                   why.c_str(), open);
      return;
    }
    services_.log->Warn("cannot accept a connection",
                        {{"error", why},
                         {"open", open},
                         {"hint",
                          "newcomers wait until some end; raise LimitNOFILE or ulimit -n, "
                          "or lower --max-conns"}});
  }

  void start(Socket socket) {
    const chat::Guest guest{remoteAddress(socket)};
    // A trusted proxy's connections are counted under their clients, named in the request.
    const bool proxied = services_.proxies != nullptr && services_.proxies->Trusted(guest.addr);
    if (!proxied && !services_.admission.Arrived(guest, Clock::now())) return;
    error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    auto transport =
        tls_ ? TlsTransport(std::move(socket), *tls_) : PlainTransport(std::move(socket));
    std::make_shared<Session>(services_, std::move(transport), guest.addr, !proxied)->Start();
    arrived();
  }

  void arrived() {
    ++arrivals_;
    peak_open_ = std::max(peak_open_, services_.open.size());
    if (trimming_ || arrivals_ < kTrimChurn) return;
    trimming_ = true;
    busy_since_ = Clock::now();
    waitQuiet();
  }

  // Trims once a second has passed without arrivals.
  void waitQuiet() {
    const std::size_t seen = arrivals_;
    trim_.expires_after(kTrimQuiet);
    trim_.async_wait([this, seen](error_code ec) {
      if (ec) return;
      if (arrivals_ != seen && Clock::now() - busy_since_ < kTrimLongest) return waitQuiet();
      trim();
    });
  }

  void trim() {
    trimHeap();
    trimming_ = false;
    arrivals_ = 0;
    peak_open_ = services_.open.size();
  }

  void sweep() {
    sweep_.expires_after(limits::kAdmissionWindow);
    sweep_.async_wait([this](error_code ec) {
      if (ec) return;
      services_.admission.Sweep(Clock::now());
      if (!trimming_ && services_.open.size() + kTrimChurn <= peak_open_) trim();
      sweep();
    });
  }

  Services& services_;
  IoExecutor executor_;  // of the sockets accepted
  tcp::acceptor acceptor_;
  std::optional<TlsContext> tls_;  // for new connections
  asio::steady_timer retry_;
  asio::steady_timer sweep_;
  std::optional<Clock::time_point> said_;  // the last line about descriptors
  asio::steady_timer trim_;
  bool trimming_ = false;     // a trim waits for quiet
  std::size_t arrivals_ = 0;  // since the last trim
  Clock::time_point busy_since_;
  std::size_t peak_open_ = 0;  // the most connections open since the last trim
};

}  // namespace

common::Result<std::unique_ptr<Listener>> Listener::Open(
    asio::io_context& io, Services& services, const std::string& listen,
    const config::ListenAddress& where, const std::optional<config::Identity>& identity) {
  std::optional<TlsContext> tls;
  if (identity) {
    auto ctx = TlsContext::FromPem(identity->chain_pem, identity->key_pem);
    if (!ctx) return std::unexpected(ctx.error());
    tls = std::move(*ctx);
  }
  const auto endpoint = resolve(io, where);
  if (!endpoint) return std::unexpected(endpoint.error());
  tcp::acceptor acceptor(io);
  error_code ec;
  acceptor.open(endpoint->protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(*endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return common::Fail(fmt::format("cannot listen on {}: {}", listen, ec.message()));
  return std::make_unique<TcpListener>(io, services, std::move(acceptor), std::move(tls));
}

void ShutdownAll(Services& services) {
  const std::vector<Session*> all(services.open.begin(), services.open.end());
  for (Session* s : all) s->Shutdown();
}

}  // namespace server::conn
