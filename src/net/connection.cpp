// The only translation unit with Beast in it: each one costs ~40 s and ~1 GB to build.
#include "net/connection.hpp"

#include <fmt/format.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <thread>
#include <tuple>

#include "common/host_port.hpp"
#include "common/worker_thread.hpp"
#include "net/frame_tracker.hpp"
#include "net/http_connect.hpp"
#include "net/proxy.hpp"
#include "net/socks5.hpp"
#include "net/tls_setup.hpp"
#include "net/visible.hpp"
#include "net/ws_url.hpp"

namespace net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using TlsStream = asio::ssl::stream<tcp::socket&>;

// The layers under the WebSocket stream: the socket, TLS when on, and the frame trackers.
struct Link {
  using Sent = std::move_only_function<void(error_code)>;

  explicit Link(asio::io_context& ioc) : socket(ioc) {}

  tcp::socket socket;
  std::unique_ptr<TlsStream> tls;
  FrameTracker rx{FrameTracker::Start::kHttpHead, /*text_as_binary=*/true};
  FrameTracker tx{FrameTracker::Start::kFrames, /*text_as_binary=*/false};
  bool upgraded = false;
  bool closed = false;
  // Called once a close frame has left completely.
  std::function<void()> on_close_sent;

  // After the TLS handshake the stream's own output path, which hands the socket one record at
  // a time (a send, a trip through the I/O loop and a wake of the receiver each), is replaced:
  // records collect here and leave together, a whole message's in one send. Reading stays with
  // the stream.
  bool own_records = false;
  std::string records;  // written by the TLS library, not yet handed to the socket
  std::string sending;  // being sent
  bool send_busy = false;
  error_code send_error;
  Sent records_sent;  // learns when `records` have left
  Sent sending_sent;  // learns when `sending` has left

  void OwnRecords() {
    WriteRecordsInto(tls->native_handle(), &records);
    own_records = true;
  }

  // Encrypts the bytes as records of the largest size; a short first buffer (a frame header)
  // fills its record from the next ones rather than going out as a record of its own.
  template <class Buffers>
  error_code Encrypt(const Buffers& buffers, std::size_t& n) {
    constexpr std::size_t kRecord = 16384;
    std::array<char, kRecord> stage;
    std::size_t staged = 0;
    error_code ec;
    const auto end = asio::buffer_sequence_end(buffers);
    for (auto it = asio::buffer_sequence_begin(buffers); it != end && !ec; ++it) {
      const asio::const_buffer b = *it;
      const char* p = static_cast<const char*>(b.data());
      std::size_t left = b.size();
      while (left > 0 && !ec) {
        if (staged == 0 && (left >= kRecord || std::next(it) == end)) {
          ec = write(p, left);
          n += left;
          break;
        }
        const std::size_t k = std::min(left, kRecord - staged);
        std::memcpy(stage.data() + staged, p, k);
        staged += k;
        p += k;
        left -= k;
        if (staged == kRecord) {
          ec = write(stage.data(), staged);
          n += staged;
          staged = 0;
        }
      }
    }
    if (staged > 0 && !ec) {
      ec = write(stage.data(), staged);
      n += staged;
    }
    return ec;
  }

  // Hands the records written so far to the socket, after those being sent if a send is under
  // way; `sent` learns when they have left.
  void SendRecords(Sent sent) {
    if (send_error) {
      asio::post(socket.get_executor(),
                 [sent = std::move(sent), ec = send_error]() mutable { sent(ec); });
      return;
    }
    records_sent = std::move(sent);
    if (!send_busy) startSend();
  }

  // Sends what the TLS library wrote while reading (an alert, a key update), if anything.
  void FlushRecords() {
    if (own_records && !send_busy && !send_error && !records.empty()) startSend();
  }

  // Ends the connection at once. Over TLS the close-notify goes first when the socket can take
  // it; waiting for the server's would delay.
  void CloseNow() {
    if (closed) return;
    closed = true;
    if (tls && own_records) {
      ::SSL_shutdown(tls->native_handle());
      if (!send_busy && !records.empty())
        (void)::send(socket.native_handle(), records.data(), records.size(),
                     MSG_DONTWAIT | MSG_NOSIGNAL);
    } else if (tls) {
      tls->async_shutdown([](error_code) {});
    }
    error_code ignored;
    socket.close(ignored);
  }

 private:
  error_code write(const char* p, std::size_t size) {
    SSL* ssl = tls->native_handle();
    while (size > 0) {
      const int piece = static_cast<int>(std::min<std::size_t>(size, 1 << 20));
      ::ERR_clear_error();
      const int done = ::SSL_write(ssl, p, piece);
      if (done <= 0) {
        const unsigned long err = ::ERR_get_error();
        if (err != 0) return error_code(static_cast<int>(err), asio::error::get_ssl_category());
        return asio::ssl::error::unexpected_result;
      }
      p += done;
      size -= static_cast<std::size_t>(done);
    }
    return {};
  }

  void startSend() {
    send_busy = true;
    sending.swap(records);
    records.clear();
    sending_sent = std::move(records_sent);
    records_sent = nullptr;
    asio::async_write(socket, asio::buffer(sending), [this](error_code ec, std::size_t) {
      send_busy = false;
      Sent sent = std::move(sending_sent);
      sending_sent = nullptr;
      if (ec) {
        send_error = ec;
        records.clear();
        if (records_sent) std::exchange(records_sent, nullptr)(ec);
      } else if (!records.empty() || records_sent) {
        startSend();
      }
      if (sent) sent(ec);
    });
  }
};

template <class Buffers, class Fn>
void forEachBuffer(const Buffers& buffers, std::size_t n, Fn fn) {
  for (auto it = asio::buffer_sequence_begin(buffers);
       n > 0 && it != asio::buffer_sequence_end(buffers); ++it) {
    const auto b = *it;
    const std::size_t k = std::min(n, b.size());
    fn(b.data(), k);
    n -= k;
  }
}

// A thin stream between Beast's WebSocket stream and the socket. Beast fails a text message
// that is not valid UTF-8 with 1007 and cannot be told otherwise; our client takes every data
// message alike, so incoming text frames reach Beast marked binary. It also tells when a close
// frame has left, so that WriteClose can return without waiting for the server's answer.
class Tap {
 public:
  using executor_type = asio::any_io_executor;

  explicit Tap(Link* link) : link_(link) {}
  executor_type get_executor() { return link_->socket.get_executor(); }
  Link& link() { return *link_; }

  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    return asio::async_initiate<Handler, void(error_code, std::size_t)>(
        [link = link_](auto h, const Buffers& b) {
          auto done = [link, b, h = std::move(h)](error_code ec, std::size_t n) mutable {
            forEachBuffer(b, n, [link](void* data, std::size_t k) {
              link->rx.Feed({static_cast<unsigned char*>(data), k});
            });
            // Servers often end a refusal's body without close-notify; until the upgrade that
            // is the body's end, as over plain TCP.
            if (!link->upgraded && ec == asio::ssl::error::stream_truncated) ec = asio::error::eof;
            link->FlushRecords();
            std::move(h)(ec, n);
          };
          if (link->tls) {
            link->tls->async_read_some(b, std::move(done));
          } else {
            link->socket.async_read_some(b, std::move(done));
          }
        },
        handler, buffers);
  }

  template <class Buffers, class Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    return asio::async_initiate<Handler, void(error_code, std::size_t)>(
        [link = link_](auto h, const Buffers& b) {
          auto done = [link, b, h = std::move(h)](error_code ec, std::size_t n) mutable {
            const bool before = link->tx.CloseEnded();
            if (link->upgraded) {  // frames only after the upgrade request
              forEachBuffer(b, n, [link](const void* data, std::size_t k) {
                link->tx.Follow({static_cast<const unsigned char*>(data), k});
              });
            }
            if (!before && link->tx.CloseEnded() && link->on_close_sent) {
              auto notify = std::move(link->on_close_sent);
              link->on_close_sent = nullptr;
              notify();
            }
            std::move(h)(ec, n);
          };
          if (link->own_records) {
            std::size_t n = 0;
            if (const error_code failed = link->Encrypt(b, n)) {
              asio::post(link->socket.get_executor(),
                         [done = std::move(done), failed]() mutable { done(failed, 0); });
              return;
            }
            link->SendRecords(
                [done = std::move(done), n](error_code ec) mutable { done(ec, ec ? 0 : n); });
          } else if (link->tls) {
            link->tls->async_write_some(b, std::move(done));
          } else {
            link->socket.async_write_some(b, std::move(done));
          }
        },
        handler, buffers);
  }

 private:
  Link* link_;
};

// Found by Beast through argument-dependent lookup.
void beast_close_socket(Tap& tap) {
  tap.link().CloseNow();
}

// After a close handshake the client ends the connection at once instead of waiting for the
// server to close TCP first: a server that never does must not keep us waiting.
template <class Handler>
void async_teardown(beast::role_type, Tap& tap, Handler&& handler) {
  tap.link().CloseNow();
  asio::post(tap.get_executor(),
             beast::bind_front_handler(std::forward<Handler>(handler), error_code{}));
}

// The libraries' own text for an error. Their texts may quote what a peer sent, and they reach
// the user's terminal.
std::string describe(const error_code& ec) {
  return Visible(ec.message());
}

const boost::system::error_category& websocketCategory() {
  return websocket::make_error_code(websocket::error::closed).category();
}
const boost::system::error_category& httpCategory() {
  return http::make_error_code(http::error::end_of_stream).category();
}

struct DialOutcome {
  std::optional<common::Error> error;
  std::optional<HttpResponse> response;
};

// What the read buffer may keep between messages.
constexpr std::size_t kKeptReadBuffer = 1 << 20;

// A text message handed to the connection. Owned by the I/O thread's queue and handlers alone:
// if they never run, the promise breaks and the waiter learns that the connection is closed.
struct TextWrite {
  std::string bytes;
  std::promise<PendingWrite::Outcome> done;
};

}  // namespace

struct Connection::Impl {
  asio::io_context ioc{1};
  std::unique_ptr<asio::ssl::context> ssl_ctx;
  std::unique_ptr<TlsWatch> watch;
  Link link{ioc};
  std::optional<websocket::stream<Tap>> ws;
  beast::flat_buffer read_buf;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread io_thread;
  std::string tls_version;
  std::vector<std::string> peer_certs;
  // Text messages waiting for the one being written (I/O thread only).
  std::deque<std::shared_ptr<TextWrite>> queued_writes;
  bool writing = false;

  ~Impl() {
    work.reset();
    ioc.stop();
    if (io_thread.joinable()) io_thread.join();
  }

  // Runs `start` on the I/O thread, which completes the promise it is given, and waits.
  template <class T, class Start>
  T onIoThread(Start start) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    asio::post(ioc, [promise, start = std::move(start)]() mutable { start(promise); });
    try {
      return future.get();
    } catch (const std::future_error&) {  // the I/O thread stopped first
      return T(std::unexpected(common::Error("websocket: the connection is closed")));
    }
  }

  // A message queued behind another starts from the other's completion, on this thread: the
  // socket never waits for the caller's thread to wake up and hand it over.
  void startNextWrite() {
    writing = !queued_writes.empty();
    if (!writing) return;
    std::shared_ptr<TextWrite> write = std::move(queued_writes.front());
    queued_writes.pop_front();
    ws->text(true);
    ws->async_write(asio::buffer(write->bytes), [this, write](error_code ec, std::size_t) {
      common::Result<void> result;
      if (ec) result = common::Fail("websocket: write: " + describe(ec));
      write->done.set_value({std::move(result), std::move(write->bytes)});
      startNextWrite();
    });
  }

  common::Error readError(error_code ec) {
    if (ec == websocket::error::closed || (link.rx.CloseStarted() && ec != asio::error::eof &&
                                           ec != asio::ssl::error::stream_truncated)) {
      const websocket::close_reason& cr = ws->reason();
      // An empty close payload has no code: the standard reports that as 1005.
      const int code = cr.code == websocket::close_code::none ? 1005 : static_cast<int>(cr.code);
      std::string reason(cr.reason.data(), cr.reason.size());
      std::string text = CloseText(code, reason);
      return common::Error::Close(code, std::move(reason), std::move(text));
    }
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
        ec == websocket::error::closed) {
      const std::string reason = "unexpected EOF";
      return common::Error::Close(1006, reason, CloseText(1006, reason));
    }
    if (ec.category() == websocketCategory()) return common::Error("websocket: " + describe(ec));
    return common::Error("websocket: read: " + describe(ec));
  }

  // Sends what the negotiation has to say, then reads what it needs, until it is done.
  template <class Negotiation, class ReadSize>
  asio::awaitable<std::optional<std::string>> negotiate(Negotiation& n, std::string first,
                                                        ReadSize read_size) {
    error_code ec;
    auto tok = asio::redirect_error(asio::use_awaitable, ec);
    std::array<char, 4096> buf;
    std::string out = std::move(first);
    for (;;) {
      if (!out.empty()) {
        co_await asio::async_write(link.socket, asio::buffer(out), tok);
        if (ec) co_return describe(ec);
      }
      const std::size_t want = std::min(buf.size(), read_size(n));
      const std::size_t got = co_await link.socket.async_read_some(asio::buffer(buf, want), tok);
      if (ec) co_return describe(ec);
      const auto status = n.Feed({buf.data(), got});
      if (status == Negotiation::Status::kOpen) co_return std::nullopt;
      if (status == Negotiation::Status::kFailed) co_return n.Error();
      out = takeOutput(n);
    }
  }

  static std::string takeOutput(HttpConnectReply&) { return {}; }
  static std::string takeOutput(Socks5Negotiation& n) { return n.TakeOutput(); }

  asio::awaitable<std::optional<common::Error>> httpConnect(const Proxy& proxy, const WsUrl& url) {
    const std::string target = common::JoinHostPort(url.host, url.port);
    HttpConnectReply reply(target);
    const auto failed =
        co_await negotiate(reply, HttpConnectRequest(target, proxy.user, proxy.password),
                           [](const HttpConnectReply&) { return std::size_t{4096}; });
    if (!failed) co_return std::nullopt;
    co_return common::Error(
        fmt::format("proxy {}: {}", common::JoinHostPort(proxy.host, proxy.port), *failed));
  }

  asio::awaitable<std::optional<common::Error>> socks5Connect(const Proxy& proxy,
                                                              const WsUrl& url) {
    Socks5Negotiation socks(url.host, static_cast<std::uint16_t>(std::stoul(url.port)), proxy.user,
                            proxy.password);
    std::string greeting = socks.TakeOutput();
    const auto failed = co_await negotiate(socks, std::move(greeting),
                                           [](const Socks5Negotiation& n) { return n.Need(); });
    if (!failed) co_return std::nullopt;
    co_return common::Error(
        fmt::format("socks5 proxy {}: {}", common::JoinHostPort(proxy.host, proxy.port), *failed));
  }

  // The system's name lookup blocks and cannot be cancelled, so it runs on a thread of its own
  // that the dial does not wait for once its deadline has passed (`wait` is cancelled then). A
  // late answer is dropped.
  asio::awaitable<std::pair<error_code, tcp::resolver::results_type>> lookUp(
      const std::string& host, const std::string& port,
      const std::function<void(const std::string&)>& before, asio::steady_timer& wait) {
    struct Answer {
      std::mutex mutex;
      bool abandoned = false;  // the dial has stopped waiting: nothing may be posted to it
      bool done = false;
      error_code ec;
      tcp::resolver::results_type results;
    };
    auto answer = std::make_shared<Answer>();
    std::thread([answer, host, port, before, ex = wait.get_executor(), timer = &wait] {
      if (before) before(host);
      asio::io_context own;
      tcp::resolver resolver(own);
      error_code ec;
      auto results = resolver.resolve(host, port, ec);
      const std::lock_guard lock(answer->mutex);
      if (answer->abandoned) return;
      answer->done = true;
      answer->ec = ec;
      answer->results = std::move(results);
      // Runs on the dial's thread, which also sets `abandoned` before `timer` goes away.
      asio::post(ex, [answer, timer] {
        if (!answer->abandoned) timer->cancel();
      });
    }).detach();
    error_code ignored;
    co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    const std::lock_guard lock(answer->mutex);
    answer->abandoned = true;
    if (!answer->done)
      co_return std::pair{asio::error::operation_aborted, tcp::resolver::results_type{}};
    co_return std::pair{answer->ec, std::move(answer->results)};
  }

  // Resolve, connect, proxy, TLS, upgrade: each step with its own error exit.
  asio::awaitable<void> dial(const WsUrl& url, const std::optional<Proxy>& proxy,
                             const DialOptions& options, asio::steady_timer& lookup_wait,
                             DialOutcome& out) {
    error_code ec;
    auto tok = asio::redirect_error(asio::use_awaitable, ec);
    const std::string& host = proxy ? proxy->host : url.host;
    const std::string& port = proxy ? proxy->port : url.port;
    tcp::resolver::results_type endpoints;
    std::tie(ec, endpoints) = co_await lookUp(host, port, options.before_lookup, lookup_wait);
    if (ec) {
      out.error =
          common::Error(fmt::format("dial tcp: lookup {}: {}", Visible(host), describe(ec)));
      co_return;
    }
    co_await asio::async_connect(link.socket, endpoints, tok);
    if (ec) {
      out.error =
          common::Error(fmt::format("{} {}: connect: {}", proxy ? "proxyconnect tcp" : "dial tcp",
                                    common::JoinHostPort(host, port), describe(ec)));
      co_return;
    }
    // Every frame leaves in one write, so Nagle's algorithm only holds back a short frame behind
    // unacknowledged data, until the peer's delayed acknowledgement: 40 ms for a typed line
    // after another or for the close frame after the last batch.
    link.socket.set_option(tcp::no_delay(true), ec);
    ec = {};
    if (proxy) {
      // No co_await inside a conditional expression: g++ 12 mishandles its temporaries.
      std::optional<common::Error> failed;
      if (proxy->kind == Proxy::Kind::kHttp) {
        failed = co_await httpConnect(*proxy, url);
      } else {
        failed = co_await socks5Connect(*proxy, url);
      }
      if (failed) {
        out.error = std::move(failed);
        co_return;
      }
    }
    if (url.tls) {
      const common::TlsConfig config = options.tls.value_or(common::TlsConfig{});
      ssl_ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
      watch = std::make_unique<TlsWatch>();
      SetUpTlsContext(ssl_ctx->native_handle(), config, watch.get());
      link.tls = std::make_unique<TlsStream>(link.socket, *ssl_ctx);
      const std::string server_name = config.server_name.empty() ? url.host : config.server_name;
      SetUpTlsConnection(link.tls->native_handle(), server_name, !config.verify, watch.get());
      co_await link.tls->async_handshake(asio::ssl::stream_base::client, tok);
      if (ec) {
        out.error = TlsHandshakeError(link.tls->native_handle(), *watch, describe(ec));
        co_return;
      }
      link.OwnRecords();
      tls_version = NegotiatedVersion(link.tls->native_handle());
      peer_certs = PeerChain(link.tls->native_handle());
    }

    ws.emplace(&link);
    // One message, one frame, whatever its size; and no limit on what we read.
    ws->auto_fragment(false);
    ws->read_message_max(0);
    // Outgoing data is masked through this buffer: at the default 4 KiB a 64 KiB batch costs
    // 16 sends, at 128 KiB one.
    ws->write_buffer_bytes(128 * 1024);
    websocket::permessage_deflate no_compression;
    no_compression.client_enable = false;
    ws->set_option(no_compression);
    if (!options.user_agent.empty()) {
      ws->set_option(websocket::stream_base::decorator(
          [agent = options.user_agent](websocket::request_type& req) {
            req.set(http::field::user_agent, agent);
          }));
    }
    websocket::response_type res;
    co_await ws->async_handshake(res, url.host_header, url.target, tok);
    if (ec) {
      if (ec.category() == websocketCategory()) {
        out.error = common::Error("websocket: bad handshake");
        std::string body = std::move(res.body());
        if (body.size() > 1024) body.resize(1024);
        out.response = HttpResponse{static_cast<int>(res.result_int()), std::move(body)};
      } else if (ec.category() == httpCategory()) {
        out.error = common::Error("websocket: bad handshake");  // the answer is not HTTP
      } else if (ec == asio::error::eof) {
        out.error = common::Error("websocket: handshake: unexpected EOF");
      } else {
        out.error = common::Error("websocket: handshake: " + describe(ec));
      }
      co_return;
    }
    link.upgraded = true;
  }
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::~Connection() = default;

namespace {

std::string durationText(std::chrono::milliseconds d) {
  if (d.count() == 1000) return "1 second";
  if (d.count() % 1000 == 0) return fmt::format("{} seconds", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

}  // namespace

std::expected<std::unique_ptr<Connection>, DialFailure> Connection::Dial(
    std::string_view url_text, const DialOptions& options) {
  auto url = ParseWsUrl(url_text);
  if (!url) return std::unexpected(DialFailure{url.error(), {}});
  if (url->host.size() > 255) {
    // Both DNS and SOCKS5 stop at 255 bytes; say so plainly rather than in their words.
    return std::unexpected(
        DialFailure{common::Error(fmt::format(
                        "dial tcp: host name too long ({} bytes, at most 255)", url->host.size())),
                    {}});
  }
  auto proxy = ProxyFor(url->tls, url->host, url->port, ProcessEnv);
  if (!proxy) return std::unexpected(DialFailure{proxy.error(), {}});

  auto impl = std::make_unique<Impl>();
  DialOutcome out;
  {
    // The dial runs on the calling thread: the verification hook runs here, as callers expect.
    bool timed_out = false;
    bool finished = false;
    asio::steady_timer lookup_wait(impl->ioc, asio::steady_timer::time_point::max());
    asio::steady_timer deadline(impl->ioc, options.timeout);
    deadline.async_wait([&](error_code ec) {
      if (ec || finished) return;
      timed_out = true;
      lookup_wait.cancel();
      error_code ignored;
      impl->link.socket.close(ignored);
    });
    asio::co_spawn(impl->ioc, impl->dial(*url, *proxy, options, lookup_wait, out),
                   [&](std::exception_ptr e) {
                     finished = true;
                     deadline.cancel();
                     if (e && !out.error) {
                       try {
                         std::rethrow_exception(e);
                       } catch (const std::exception& ex) {
                         out.error = common::Error(std::string("websocket: dial: ") + ex.what());
                       }
                     }
                   });
    impl->ioc.run();
    if (timed_out) {
      out.error = common::Error("websocket: dial timed out after " + durationText(options.timeout));
      out.response.reset();
    }
  }
  if (out.error)
    return std::unexpected(DialFailure{std::move(*out.error), std::move(out.response)});

  impl->ioc.restart();
  impl->work.emplace(impl->ioc.get_executor());
  impl->io_thread = common::WorkerThread([io = &impl->ioc] { io->run(); });
  return std::unique_ptr<Connection>(new Connection(std::move(impl)));
}

common::Result<std::string> Connection::Read() {
  using R = common::Result<std::string>;
  Impl* impl = impl_.get();
  return impl->onIoThread<R>([impl](std::shared_ptr<std::promise<R>> promise) {
    impl->read_buf.clear();
    impl->ws->async_read(impl->read_buf, [impl, promise](error_code ec, std::size_t) {
      if (ec) {
        promise->set_value(std::unexpected(impl->readError(ec)));
        return;
      }
      std::string message = beast::buffers_to_string(impl->read_buf.data());
      impl->read_buf.clear();
      // The buffer grows to fit the largest message; one of many megabytes is not kept for
      // the rest of the connection.
      if (impl->read_buf.capacity() > kKeptReadBuffer) impl->read_buf.shrink_to_fit();
      promise->set_value(std::move(message));
    });
  });
}

common::Result<void> PendingWrite::Wait() {
  if (!done_.valid()) return {};
  try {
    Outcome outcome = done_.get();
    bytes_ = std::move(outcome.bytes);
    return std::move(outcome.result);
  } catch (const std::future_error&) {  // the I/O thread stopped first
    return common::Fail("websocket: the connection is closed");
  }
}

common::Result<void> Connection::WriteText(std::string_view text) {
  return StartWriteText(std::string(text)).Wait();
}

PendingWrite Connection::StartWriteText(std::string text) {
  auto write = std::make_shared<TextWrite>(TextWrite{std::move(text), {}});
  auto future = write->done.get_future();
  Impl* impl = impl_.get();
  asio::post(impl->ioc, [impl, write = std::move(write)]() mutable {
    impl->queued_writes.push_back(std::move(write));
    if (!impl->writing) impl->startNextWrite();
  });
  return PendingWrite(std::move(future));
}

common::Result<void> Connection::WriteClose(std::string_view payload) {
  using R = common::Result<void>;
  Impl* impl = impl_.get();
  return impl->onIoThread<R>([impl, payload](std::shared_ptr<std::promise<R>> promise) {
    websocket::close_reason reason;
    if (payload.size() >= 2) {
      reason.code = static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                               static_cast<unsigned char>(payload[1]));
      const std::string_view text = payload.substr(2);
      reason.reason.assign(text.data(),
                           std::min<std::size_t>(text.size(), reason.reason.max_size()));
    }
    // Done once the frame has left: the server's answer is the reader's business.
    auto settled = std::make_shared<bool>(false);
    impl->link.on_close_sent = [promise, settled] {
      if (std::exchange(*settled, true)) return;
      promise->set_value({});
    };
    impl->ws->async_close(reason, [impl, promise, settled](error_code ec) {
      if (std::exchange(*settled, true)) return;
      impl->link.on_close_sent = nullptr;
      if (ec) {
        promise->set_value(common::Fail("websocket: close: " + describe(ec)));
      } else {
        promise->set_value({});
      }
    });
  });
}

void Connection::CloseSocket() {
  using R = common::Result<void>;
  Impl* impl = impl_.get();
  (void)impl->onIoThread<R>([impl](std::shared_ptr<std::promise<R>> promise) {
    impl->link.CloseNow();
    promise->set_value({});
  });
}

bool Connection::IsTls() const {
  return impl_->link.tls != nullptr;
}
std::string Connection::TlsVersionName() const {
  return impl_->tls_version;
}
std::vector<std::string> Connection::PeerCertificates() const {
  return impl_->peer_certs;
}

}  // namespace net
