// All Asio and Beast code of the server lives here: each such translation unit costs ~40 s.
#include "server/server.hpp"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "server/admission.hpp"
#include "server/chat/token_bucket.hpp"
#include "server/cluster/cluster.hpp"
#include "server/cluster/nats_bus.hpp"
#include "server/config/limits.hpp"
#include "server/conn/send_queue.hpp"
#include "server/hub.hpp"
#include "server/wire/frame.hpp"
#include "server/wire/query.hpp"
#include "version/version.hpp"

namespace server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

constexpr auto kHandshakeTimeout = limits::kHandshake;
constexpr auto kCloseTimeout = limits::kCloseReply;
constexpr auto kTeardownTimeout = limits::kTeardown;
constexpr auto kShutdownTimeout = limits::kShutdown;
constexpr std::size_t kReadChunk = limits::kReadChunk;

class SessionBase;

// What every connection shares. One thread runs everything, so nothing here is locked.
struct Shared {
  // Refers to Run's own copy, whose max_message may still be lowered for NATS before the first
  // session is created.
  const Options& options;
  // Null when serving plain TCP; Listener chooses the Session type by it.
  ssl::context* tls;
  Hub hub;
  AddressBook book;
  // Not owning: a session adds itself when constructed and removes itself when destroyed. After a
  // signal, Run waits for this set to become empty.
  std::unordered_set<SessionBase*> sessions;
  // Once set, new upgrades get a 503 and departures are no longer announced to the rooms.
  bool stopping = false;
  cluster::Cluster* cluster = nullptr;  // with --nats

  // Takes `m` out of its room, here and on the other instances.
  void Depart(Member* m, bool announce) {
    const auto gone = hub.Leave(m, announce);
    if (gone && cluster != nullptr) cluster->Left(*gone);
  }
};

// Gives the TLS and the plain Session one type, so that both fit in Shared::sessions and Run can
// shut them down alike.
class SessionBase : public Member {
 public:
  // The server is stopping: close with 1001, or drop a connection still in its handshake.
  virtual void Shutdown() = 0;
};

std::string statusLine(int status) {
  switch (status) {
    case 400:
      return "400 Bad Request";
    case 403:
      return "403 Forbidden";
    case 404:
      return "404 Not Found";
    case 405:
      return "405 Method Not Allowed";
    case 426:
      return "426 Upgrade Required";
    case 429:
      return "429 Too Many Requests";
    case 503:
      return "503 Service Unavailable";
    default:
      return std::to_string(status) + " Error";
  }
}

// A complete plain-text HTTP answer that ends the connection.
std::string httpError(int status, std::string_view reason, std::string_view extra_headers = {}) {
  const std::string body = std::string(reason) + "\n";
  // `extra_headers` must end each header with its own CRLF, since the format adds only the blank
  // line after it. Content-Length includes the newline appended to the body.
  return fmt::format(
      "HTTP/1.1 {}\r\nServer: murmurino-server\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: {}\r\nConnection: close\r\n{}\r\n{}",
      statusLine(status), body.size(), extra_headers, body);
}

std::string remoteAddress(const tcp::socket& socket) {
  error_code ec;
  const auto ep = socket.remote_endpoint(ec);
  if (ec) return "?";
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  return addr.to_string();
}

// One client connection, from accept to close. No one holds it for long: each pending handler
// carries a shared_ptr, and the session is destroyed when the last of them is gone. Input runs
// from the HTTP request through admit into processFrames; output passes through queue_ and flush,
// the HTTP answers to the request included.
template <class Stream>
class Session final : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
  static constexpr bool kTls = !std::is_same_v<Stream, tcp::socket>;

 public:
  // The timers take their executor from stream_, so stream_ has to be declared before them:
  // members are initialized in order of declaration.
  Session(Shared& shared, Stream stream, std::string addr)
      : s_(shared),
        stream_(std::move(stream)),
        addr_(std::move(addr)),
        deadline_(socket().get_executor()),
        ping_timer_(socket().get_executor()),
        throttle_timer_(socket().get_executor()),
        stall_timer_(socket().get_executor()),
        reader_(shared.options.max_message),
        bucket_(static_cast<double>(shared.options.msg_rate),
                static_cast<double>(shared.options.msg_burst), Clock::now()),
        queue_(shared.options.send_queue) {
    s_.sessions.insert(this);
  }

  ~Session() override {
    s_.sessions.erase(this);
    // Pairs with the Connected call in Listener::start, so that each connection is given back to
    // the AddressBook once.
    s_.book.Disconnected(addr_);
    // closeSocket normally has left the room already; this covers a session destroyed together
    // with the io_context while its handlers were still queued.
    if (joined_) s_.Depart(this, !s_.stopping);
  }

  // Needs the session to be owned by a shared_ptr already, as arm uses shared_from_this. This one
  // deadline spans the TLS handshake, the request and the wait for the cluster's answer; admit
  // cancels it.
  void Start() {
    arm(deadline_, kHandshakeTimeout, [](Session& self) { self.closeSocket(); });
    if constexpr (kTls) {
      peekForTls();
    } else {
      readRequest();
    }
  }

  void Deliver(const wire::SharedFrame& frame) override {
    if (phase_ != Phase::kOpen || close_sent_) return;
    if (!queue_.Push(frame)) {
      // Dropped from a posted handler: the hub is iterating over the room right now.
      if (!drop_posted_) {
        // Never reset: one overflow is enough to close the session, and later ones need not post
        // again.
        drop_posted_ = true;
        asio::post(socket().get_executor(), [self = this->shared_from_this()] {
          self->startClose(wire::kClosePolicyViolation, "too slow: messages were not read in time",
                           true);
        });
      }
      return;
    }
    // One write per turn of the loop, not per message: a burst read from one sender, or
    // messages from several, leave in one write (and one TLS record) per member.
    if (!queue_.Writing() && !flush_posted_) {
      flush_posted_ = true;
      asio::post(socket().get_executor(), [self = this->shared_from_this()] {
        // Cleared before flushing, so that a frame arriving later can post the next flush. Frames
        // that come while a write is in flight need none, since its completion calls flush again.
        self->flush_posted_ = false;
        self->flush();
      });
    }
  }

  void Shutdown() override {
    // No close frame can be sent before the upgrade. Sessions already closing are left to finish
    // by themselves.
    if (phase_ == Phase::kHandshake)
      closeSocket();
    else if (phase_ == Phase::kOpen)
      startClose(wire::kCloseGoingAway, "server shutting down", false);
  }

 private:
  // Phases only move forward, except that admit steps back to kHandshake when the hub refuses.
  // kHandshake includes waiting for the cluster, kClosing means a final answer or close frame has
  // been queued, and in kDone flush and processFrames do nothing.
  enum class Phase { kHandshake, kOpen, kClosing, kDone };

  tcp::socket& socket() { return beast::get_lowest_layer(stream_); }

  // Runs `f` on this session when `timer` expires, unless it is cancelled or re-armed.
  template <class F>
  void arm(asio::steady_timer& timer, Clock::duration after, F f) {
    // Setting a new expiry cancels the previous wait, whose handler then gets an error and does
    // nothing. A handler that was already queued as expired still runs, though, which is why
    // callbacks check the state again. The pending wait also keeps the session alive.
    timer.expires_after(after);
    timer.async_wait([self = this->shared_from_this(), f](error_code ec) {
      if (!ec) f(*self);
    });
  }

  // A client that speaks plain HTTP to the TLS port gets a readable answer instead of a
  // failed handshake, so it can tell the user to use TLS.
  void peekForTls() {
    socket().async_wait(tcp::socket::wait_read, [self = this->shared_from_this()](error_code ec) {
      if (ec) return self->closeSocket();
      unsigned char first = 0;
      // Peeking leaves the byte in the socket, so the TLS handshake still sees its record from the
      // start.
      const std::size_t n =
          self->socket().receive(asio::buffer(&first, 1), tcp::socket::message_peek, ec);
      if (ec || n == 0) return self->closeSocket();
      if (first != 0x16) {  // not a TLS handshake record
        self->plainReply(
            httpError(400, "this server speaks TLS: connect with wss:// (drop --no-tls)"));
        return;
      }
      if constexpr (kTls) {
        self->stream_.async_handshake(ssl::stream_base::server, [self](error_code hec) {
          if (hec) return self->closeSocket();
          self->readRequest();
        });
      }
    });
  }

  // Writes `text` on the bare socket, below any TLS, then ends the connection.
  void plainReply(std::string text) {
    // Owned by the handler too, because the buffer must stay valid until the asynchronous write
    // has completed.
    auto data = std::make_shared<std::string>(std::move(text));
    asio::async_write(socket(), asio::buffer(*data),
                      [self = this->shared_from_this(), data](error_code ec, std::size_t) {
                        if (ec) return self->closeSocket();
                        self->drainAndClose();
                      });
  }

  void readRequest() {
    // A parser serves one message, so it is made anew here and freed in admit. Input that arrived
    // behind the request stays in http_buf_.
    parser_.emplace();
    parser_->header_limit(8 * 1024);
    http::async_read(
        stream_, http_buf_, *parser_,
        [self = this->shared_from_this()](error_code ec, std::size_t) { self->onRequest(ec); });
  }

  void onRequest(error_code ec) {
    if (ec) {
      // Only errors from the HTTP parser earn a 400. At the end of the stream or on a socket error
      // there is no request to answer.
      if (ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
          ec != http::error::end_of_stream)
        return refuse(400, "bad request");
      return closeSocket();
    }
    const auto& req = parser_->get();
    const auto query = wire::ParseTarget(req.target());
    if (!query) return refuse(400, "bad query string");
    if (query->path != "/ws") return refuse(404, "not found; the chat is at /ws");
    if (req.method() != http::verb::get) return refuse(405, "use GET");
    bool upgrade = false;
    // Connection may be a list, as in "keep-alive, Upgrade", so each token is compared, without
    // regard to case.
    for (const auto& token : http::token_list(req[http::field::connection]))
      if (beast::iequals(token, "upgrade")) upgrade = true;
    if (!upgrade || !beast::iequals(req[http::field::upgrade], "websocket"))
      return refuse(426, "this is a WebSocket endpoint: connect with a WebSocket client",
                    "Upgrade: websocket\r\n");
    if (req[http::field::sec_websocket_version] != "13")
      return refuse(426, "unsupported WebSocket version", "Sec-WebSocket-Version: 13\r\n");
    // A view into the message held by parser_; the cluster path below copies it, as its answer
    // comes later.
    const auto key = req[http::field::sec_websocket_key];
    if (key.empty()) return refuse(400, "missing Sec-WebSocket-Key");
    if (s_.stopping) return refuse(503, "server shutting down");
    // Asked only once the request has passed as a proper upgrade, so a malformed one gets its own
    // status rather than a 429.
    if (auto why = s_.book.Check(addr_)) return refuse(429, *why);
    if (s_.cluster == nullptr) {
      admit(*query, key);
      return;
    }
    if (s_.cluster->CutOff())
      return refuse(503, "cut off from the other chat servers; try again shortly");
    // The local hub and the name check come first, so a join they refuse never makes a claim on
    // the shared bucket.
    if (auto why = s_.hub.Check(query->room, query->alias)) return refuse(403, *why);
    if (auto why = s_.cluster->CheckNames(query->room, query->alias)) return refuse(403, *why);
    // The alias must be free on every instance: the answer waits for the shared bucket.
    s_.cluster->Claim(query->room, query->alias, query->pipe,
                      [weak = this->weak_from_this(), q = *query,
                       k = std::string(key)](std::optional<cluster::Cluster::Refusal> refusal) {
                        // Held weakly, so a slow answer does not prolong a session that has ended.
                        // The deadline may also have closed it meanwhile, which the phase shows.
                        // The result tells the cluster whether the claimed alias was taken up
                        // here.
                        const auto self = weak.lock();
                        if (!self || self->phase_ != Phase::kHandshake) return false;
                        if (refusal) {
                          self->refuse(refusal->status, refusal->reason);
                          return false;
                        }
                        return self->admit(q, k);
                      });
  }

  // Joins the room and completes the upgrade; false when the hub refused.
  bool admit(const wire::JoinQuery& query, std::string_view key) {
    // The 101 is queued before joining, so that it leaves before the welcome notice.
    queue_.PushOwn(wire::Share(fmt::format(
        "HTTP/1.1 101 Switching Protocols\r\nServer: murmurino-server\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Accept: {}\r\n\r\n",
        wire::AcceptKey(key))));
    // Set before Join because Deliver discards frames in any other phase, and the welcome notice
    // would be lost.
    phase_ = Phase::kOpen;
    if (auto why = s_.hub.Join(this, query.room, query.alias, query.pipe)) {
      phase_ = Phase::kHandshake;
      // The 101 is still waiting, since Deliver only posts its flush; dropping it leaves the 403
      // as the sole answer.
      queue_.DropWaiting();
      refuse(403, *why);
      return false;
    }
    joined_ = true;
    room_ = query.room;
    alias_ = query.alias;
    if (s_.cluster != nullptr) s_.cluster->Joined(room_, alias_, query.pipe);
    const auto rest = http_buf_.data();
    // A client may send frames right behind its request. Those bytes were read into http_buf_ and
    // must reach the frame reader before anything newer from the socket.
    reader_.Append(std::string_view(static_cast<const char*>(rest.data()), rest.size()));
    // From here on `key` may dangle, as it can point into the parser's message; it was last used
    // for the 101.
    parser_.reset();
    http_buf_ = beast::flat_buffer();
    deadline_.cancel();
    startPing();
    flush();
    // Handles the frames handed over above, then starts the first read of the open connection.
    processFrames();
    return true;
  }

  // Valid only before the upgrade has been sent, as it answers in HTTP. The handshake deadline
  // keeps running and bounds the time this write may take.
  void refuse(int status, std::string_view reason, std::string_view extra = {}) {
    queue_.DropWaiting();
    queue_.PushOwn(wire::Share(httpError(status, reason, extra)));
    phase_ = Phase::kClosing;
    teardownAfterWrites();
  }

  void startPing() {
    // With an interval of 20 s, a client silent since joining is pinged at 20 s and dropped at 40
    // s. Any message, ping or pong in between sets alive_ again. It is dropped without a close
    // frame, as it has stopped answering.
    arm(ping_timer_, s_.options.ping_interval, [](Session& self) {
      if (self.phase_ != Phase::kOpen) return;
      if (!self.alive_) {  // silent for two intervals: gone
        self.leave();
        return self.closeSocket();
      }
      self.alive_ = false;
      std::string ping;
      wire::AppendFrame(ping, wire::Opcode::kPing, {});
      self.queue_.PushOwn(wire::Share(std::move(ping)));
      self.flush();
      self.startPing();
    });
  }

  // Handles buffered frames until more input is needed or something blocks. It goes on in
  // kClosing, because the client's close frame still has to be found among what it sent. Whoever
  // clears a blocking condition must call it again: the hold timer for paused_, the write handler
  // for read_blocked_.
  void processFrames() {
    while (!paused_ && !stop_reading_ && phase_ != Phase::kDone) {
      if (queue_.Backlogged()) {
        // Nothing more is read until the peer takes what it was sent: TCP holds it back.
        read_blocked_ = true;
        return;
      }
      wire::Event e = reader_.Next();
      switch (e.kind) {
        case wire::Event::Kind::kNeedMore:
          readMore();
          return;
        case wire::Event::Kind::kMessage:
          alive_ = true;
          if (phase_ != Phase::kOpen || close_sent_) break;  // closing: discarded
          if (!bucket_.Take(Clock::now())) {
            // The message is kept rather than lost, and the timer in hold says it later. Since
            // reading stops, one slot is enough.
            held_ = std::move(e.payload);
            hold();
            return;
          }
          say(e.payload);
          break;
        case wire::Event::Kind::kPing:
          // Pings show life but take no token from the rate limit.
          alive_ = true;
          if (!close_sent_) {
            std::string pong;
            wire::AppendFrame(pong, wire::Opcode::kPong, e.payload);
            queue_.SetPong(wire::Share(std::move(pong)));
            flush();
          }
          break;
        case wire::Event::Kind::kPong:
          alive_ = true;
          break;
        case wire::Event::Kind::kClose:
          stop_reading_ = true;
          // If our close frame went out first, this is the answer to it, and only the teardown
          // remains. Otherwise the client began the close, and it is answered before the teardown.
          if (!close_sent_) {
            leave();
            // Answered with the same code and no reason, as the client does.
            queue_.PushOwn(wire::Share(wire::CloseFrame(e.code, {})));
            close_sent_ = true;
            phase_ = Phase::kClosing;
          }
          teardownAfterWrites();
          return;
        case wire::Event::Kind::kFail:
          // Set before startClose, which calls processFrames itself and would otherwise ask the
          // failed reader for another frame.
          stop_reading_ = true;
          startClose(e.code, e.payload, false);
          teardownAfterWrites();
          return;
      }
    }
  }

  // Too fast a sender is slowed down, not dropped: its next message waits for a token, and
  // nothing more is read from it meanwhile, so TCP holds it back.
  void hold() {
    paused_ = true;
    arm(throttle_timer_, bucket_.Wait(Clock::now()), [](Session& self) {
      // startClose may have ended the pause after this handler was already queued, when cancelling
      // comes too late.
      if (!self.paused_) return;
      // Should the token still not be there, the wait is computed afresh and the message stays
      // held.
      if (!self.bucket_.Take(Clock::now())) return self.hold();
      self.paused_ = false;
      if (self.phase_ == Phase::kOpen && !self.close_sent_) self.say(self.held_);
      self.held_.clear();
      self.processFrames();
    });
  }

  void say(const std::string& body) {
    s_.hub.Say(this, body);
    if (s_.cluster != nullptr) s_.cluster->Said(room_, alias_, body);
  }

  void readMore() {
    // read_active_ keeps to one read at a time: the space from Prepare belongs to the read until
    // Commit.
    if (read_active_ || paused_ || stop_reading_ || phase_ == Phase::kDone) return;
    if (queue_.Backlogged()) {
      read_blocked_ = true;
      return;
    }
    read_active_ = true;
    const auto space = reader_.Prepare(kReadChunk);
    stream_.async_read_some(asio::buffer(space.data(), space.size()),
                            [self = this->shared_from_this()](error_code ec, std::size_t n) {
                              self->read_active_ = false;
                              if (ec) return self->onIoError();
                              self->reader_.Commit(n);
                              self->processFrames();
                            });
  }

  // Starts a write if none is in flight; its completion calls back here until the queue is empty.
  // An empty queue is also the moment for a requested teardown, so the last frame has been written
  // by then.
  void flush() {
    if (queue_.Writing() || phase_ == Phase::kDone) return;
    if (!queue_.Waiting()) {
      if (teardown_after_write_) teardown();
      return;
    }
    // Keeps the shared frames alive while the socket reads from them; the plain TCP buffers point
    // straight into them.
    writing_ = queue_.Take();
    std::vector<asio::const_buffer> buffers;
    if constexpr (kTls) {
      // One TLS record for many small frames, not one each.
      for (const auto& f : writing_) coalesced_ += *f;
      buffers.push_back(asio::buffer(coalesced_));
    } else {
      buffers.reserve(writing_.size());
      for (const auto& f : writing_) buffers.push_back(asio::buffer(*f));
    }
    // Only for open sessions: startClose arms a deadline of its own, and a refusal is still under
    // the handshake deadline.
    if (phase_ == Phase::kOpen && !close_sent_) {
      // A write that does not complete in time: the peer does not read.
      arm(stall_timer_, limits::kStallIntervals * s_.options.ping_interval, [](Session& self) {
        if (!self.queue_.Writing()) return;
        self.startClose(wire::kClosePolicyViolation, "too slow: messages were not read in time",
                        true);
      });
    }
    asio::async_write(stream_, buffers,
                      [self = this->shared_from_this()](error_code ec, std::size_t) {
                        self->stall_timer_.cancel();
                        self->queue_.Written();
                        self->writing_.clear();
                        // clear() would keep the capacity, so after a large burst the string is
                        // swapped away to free its memory. A buffer within the limit is kept for
                        // the next write.
                        if (self->coalesced_.capacity() > limits::kKeptWriteBuffer)
                          std::string().swap(self->coalesced_);
                        else
                          self->coalesced_.clear();
                        if (ec) return self->onIoError();
                        self->flush();
                        // Picks up reading where processFrames or readMore stopped for the
                        // backlog.
                        if (self->read_blocked_ && !self->queue_.Backlogged()) {
                          self->read_blocked_ = false;
                          self->processFrames();
                        }
                      });
  }

  // Sends a close frame and waits for the client's answer, reading and discarding meanwhile.
  void startClose(int code, std::string_view reason, bool discard_queue) {
    // Sent at most once, so that several causes, such as a stall and a shutdown, cannot queue two
    // close frames.
    if (close_sent_ || phase_ == Phase::kDone) return;
    leave();
    // Drops what waits for a slow peer, so the close frame comes next after the write in flight.
    // If that write never ends, the deadline below closes the socket.
    if (discard_queue) queue_.DropWaiting();
    queue_.PushOwn(wire::Share(wire::CloseFrame(code, reason)));
    close_sent_ = true;
    phase_ = Phase::kClosing;
    ping_timer_.cancel();
    // The client's close frame can only be found by reading on, so the pause ends here. The held
    // message is dropped, as the session has left its room.
    if (paused_) {
      paused_ = false;
      throttle_timer_.cancel();
      held_.clear();
    }
    arm(deadline_, kCloseTimeout, [](Session& self) { self.closeSocket(); });
    flush();
    processFrames();
  }

  void teardownAfterWrites() {
    // If a write is in flight, flush returns and its completion comes back for the teardown; if
    // nothing is queued, the teardown happens at once.
    teardown_after_write_ = true;
    flush();
  }

  // The end of an orderly close: TLS close_notify, or a half-close and draining for plain
  // TCP, so that the last frame is not lost to a reset.
  void teardown() {
    if (phase_ == Phase::kDone) return;
    // Both ways of shutting down read from the connection themselves and must not run beside a
    // read already pending.
    if (read_active_) return closeSocket();
    phase_ = Phase::kDone;
    ping_timer_.cancel();
    throttle_timer_.cancel();
    stall_timer_.cancel();
    arm(deadline_, kTeardownTimeout, [](Session& self) { self.closeSocket(); });
    if constexpr (kTls) {
      stream_.async_shutdown(
          [self = this->shared_from_this()](error_code) { self->closeSocket(); });
    } else {
      drainAndClose();
    }
  }

  // After the half-close the client sees the end of the stream once it has taken the last bytes.
  // Also used by plainReply on the TLS port, where the answer was written below the TLS layer.
  void drainAndClose() {
    phase_ = Phase::kDone;
    error_code ec;
    socket().shutdown(tcp::socket::shutdown_send, ec);
    arm(deadline_, kTeardownTimeout, [](Session& self) { self.closeSocket(); });
    drain();
  }

  // Discards input until the client closes, an error occurs or the deadline closes the socket.
  // Closing with unread input could make TCP send a reset.
  void drain() {
    auto sink = std::make_shared<std::array<char, 4096>>();
    socket().async_read_some(asio::buffer(*sink),
                             [self = this->shared_from_this(), sink](error_code ec, std::size_t) {
                               if (ec) return self->closeSocket();
                               self->drain();
                             });
  }

  void onIoError() {
    leave();
    closeSocket();
  }

  void leave() {
    if (!joined_) return;
    // Cleared first, so that the later calls from closeSocket and the destructor do not make the
    // session depart twice.
    joined_ = false;
    s_.Depart(this, !s_.stopping);
  }

  // May run more than once: closing the socket makes pending operations fail, and their handlers
  // come here again. Cancelling the timers lets go of the references their handlers hold, so that
  // the session can be destroyed.
  void closeSocket() {
    leave();
    phase_ = Phase::kDone;
    error_code ec;
    socket().close(ec);
    deadline_.cancel();
    ping_timer_.cancel();
    throttle_timer_.cancel();
    stall_timer_.cancel();
  }

  Shared& s_;
  Stream stream_;
  std::string addr_;
  // Serves in turn as the limit for the handshake, for the client's answer to a close frame and
  // for the teardown; each new arm replaces the one before.
  asio::steady_timer deadline_;
  asio::steady_timer ping_timer_;
  asio::steady_timer throttle_timer_;
  asio::steady_timer stall_timer_;
  beast::flat_buffer http_buf_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  wire::FrameReader reader_;
  chat::TokenBucket bucket_;
  std::string room_;  // where it joined, and as whom
  std::string alias_;
  std::string held_;  // a message waiting for the rate limit
  conn::SendQueue queue_;
  std::vector<wire::SharedFrame> writing_;  // the write in flight
  std::string coalesced_;                   // its bytes in one piece, for TLS
  Phase phase_ = Phase::kHandshake;
  bool joined_ = false;
  // Once set, no chat message is delivered to or accepted from this client.
  bool close_sent_ = false;
  bool teardown_after_write_ = false;
  bool read_active_ = false;
  bool stop_reading_ = false;
  bool paused_ = false;
  bool read_blocked_ = false;  // by a backlog of frames to send
  bool alive_ = true;
  bool drop_posted_ = false;
  bool flush_posted_ = false;
};

// Accepts connections one after another and hands each to a Session. Its handlers capture a bare
// `this`, so it must outlive any run of the io_context; Run keeps it on its stack for that.
class Listener {
 public:
  Listener(asio::io_context& io, Shared& shared, tcp::acceptor acceptor)
      : s_(shared), acceptor_(std::move(acceptor)), retry_(io), sweep_(io) {}

  void Start() {
    accept();
    sweep();
  }

  // Ends the pending accept and both waits, so they no longer keep the event loop busy.
  void Stop() {
    error_code ec;
    acceptor_.close(ec);
    retry_.cancel();
    sweep_.cancel();
  }

 private:
  void accept() {
    acceptor_.async_accept([this](error_code ec, tcp::socket socket) {
      // An accept that succeeded just before Stop is still delivered with no error; the closed
      // acceptor shows it, and the socket is dropped instead of starting a session that Shutdown
      // would miss.
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
      if (ec) {
        // Out of descriptors, most likely: try again shortly rather than spin.
        retry_.expires_after(std::chrono::milliseconds(100));
        retry_.async_wait([this](error_code wec) {
          if (!wec) accept();
        });
        return;
      }
      start(std::move(socket));
      accept();
    });
  }

  void start(tcp::socket socket) {
    const std::string addr = remoteAddress(socket);
    // Connected counts the connection even when it answers no, so it has to be taken back here.
    // For an accepted one the Session destructor does that.
    if (!s_.book.Connected(addr, Clock::now())) {
      s_.book.Disconnected(addr);
      return;  // far over the limit: not worth a handshake
    }
    error_code ec;
    // Frames are already gathered per turn of the loop, so Nagle's algorithm would only add delay.
    // A failure to set this is ignored.
    socket.set_option(tcp::no_delay(true), ec);
    if (s_.tls != nullptr) {
      // The pointer made here is temporary; the handlers begun by Start keep the session alive
      // from then on.
      std::make_shared<Session<ssl::stream<tcp::socket>>>(
          s_, ssl::stream<tcp::socket>(std::move(socket), *s_.tls), addr)
          ->Start();
    } else {
      std::make_shared<Session<tcp::socket>>(s_, std::move(socket), addr)->Start();
    }
  }

  void sweep() {
    sweep_.expires_after(std::chrono::minutes(1));
    sweep_.async_wait([this](error_code ec) {
      if (ec) return;
      s_.book.Sweep(Clock::now());
      sweep();
    });
  }

  Shared& s_;
  tcp::acceptor acceptor_;
  asio::steady_timer retry_;
  asio::steady_timer sweep_;
};

// A literal address is used without a lookup. Otherwise the first result is taken; the lookup
// blocks, which holds up no one because Run calls this before its event loop.
common::Result<tcp::endpoint> resolve(asio::io_context& io, const ListenAddress& where) {
  error_code ec;
  auto addr = asio::ip::make_address(where.host, ec);
  if (!ec) return tcp::endpoint(addr, where.port);
  tcp::resolver resolver(io);
  const auto results = resolver.resolve(where.host, std::to_string(where.port), ec);
  if (ec || results.empty())
    return common::Fail(fmt::format("cannot resolve {}: {}", where.host, ec.message()));
  return results.begin()->endpoint();
}

common::Result<void> setUpTls(ssl::context& ctx, const Identity& id) {
  ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                  ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  error_code ec;
  // The chain goes in before the key because OpenSSL checks a private key against a certificate
  // already loaded, so a mismatched pair fails at start-up.
  ctx.use_certificate_chain(asio::buffer(id.chain_pem), ec);
  if (!ec) ctx.use_private_key(asio::buffer(id.key_pem), ssl::context::pem, ec);
  if (ec) return common::Fail("TLS set-up: " + ec.message());
  return {};
}

}  // namespace

// Sets everything up in order, then runs the event loop on the calling thread until a signal ends
// it. An error is returned only from the set-up; after a shutdown, forced or not, the result is
// success.
common::Result<void> Run(const Options& given, const std::optional<Identity>& identity) {
  const auto where = ParseListen(given.listen);
  if (!where) return std::unexpected(where.error());
  Options options = given;

  std::optional<ssl::context> tls;
  if (identity) {
    tls.emplace(ssl::context::tls_server);
    if (auto r = setUpTls(*tls, *identity); !r) return r;
  }

  Shared shared{options,
                tls ? &*tls : nullptr,
                Hub(options.max_alias),
                AddressBook(options.max_conns_per_addr, options.max_joins_per_minute),
                {},
                false};
  // Declared after everything the connections use: after a forced stop their handlers are
  // still queued, and destroying the io_context destroys the connections, which then leave
  // their rooms and the shared state.
  asio::io_context io(1);

  const auto endpoint = resolve(io, *where);
  if (!endpoint) return std::unexpected(endpoint.error());
  tcp::acceptor acceptor(io);
  error_code ec;
  acceptor.open(endpoint->protocol(), ec);
  // Allows binding again soon after a restart, while old connections on the port are still in
  // TIME_WAIT.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(*endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return common::Fail(fmt::format("cannot listen on {}: {}", options.listen, ec.message()));
  // Read back from the socket because a port of 0 lets the system choose one, and the announcement
  // must show the real port.
  const auto local = acceptor.local_endpoint(ec);
  const std::string host = local.address().is_v6() ? "[" + local.address().to_string() + "]"
                                                   : local.address().to_string();

  // Joined before the port is announced: a server that cannot reach the others does not start.
  std::unique_ptr<cluster::Cluster> cluster;
  asio::steady_timer tick(io);
  // A std::function so that the lambda can name itself to start the next wait. It captures locals
  // by reference, which stay in place while the loop runs.
  std::function<void()> ticking = [&] {
    tick.expires_after(std::chrono::seconds(1));
    tick.async_wait([&](error_code tec) {
      if (tec) return;
      cluster->Tick(Clock::now());
      ticking();
    });
  };
  if (!options.nats.empty()) {
    // The callback given here posts the bus's work to the io_context, so that it runs on the one
    // thread that owns the shared state.
    auto bus = cluster::NatsBus::Connect(
        {options.nats, options.nats_creds, options.nats_prefix, limits::kAliasTtl},
        [&io](std::function<void()> f) { asio::post(io, std::move(f)); });
    if (!bus) return std::unexpected(bus.error());
    cluster = std::make_unique<cluster::Cluster>(options, shared.hub, std::move(*bus));
    shared.cluster = cluster.get();
    // Settled before the listener starts, because each session copies the limit into its frame
    // reader when it is constructed.
    const std::size_t fits = cluster->MaxMessage(options.max_message);
    if (fits < options.max_message) {
      std::printf("murmurino-server: messages limited to %zu bytes, as NATS carries no more\n",
                  fits);
      options.max_message = fits;
    }
    ticking();
  }

  Listener listener(io, shared, std::move(acceptor));
  listener.Start();

  std::printf("murmurino-server %s listening on %s://%s:%u/ws\n", version::String().c_str(),
              identity ? "wss" : "ws", host.c_str(), static_cast<unsigned>(local.port()));
  if (identity)
    std::printf("key fingerprint %s (key in %s)\n", identity->fingerprint.c_str(),
                identity->key_path.c_str());
  if (cluster)
    std::printf("sharing rooms through NATS at %s, subjects under %s.\n",
                cluster->Address().c_str(), options.nats_prefix.c_str());
  // Standard output is usually fully buffered when it is not a terminal, and whoever waits for the
  // announcement would not see it.
  std::fflush(stdout);

  asio::signal_set signals(io, SIGINT, SIGTERM);
  asio::steady_timer give_up(io);
  std::function<void(error_code, int)> on_signal = [&](error_code sec, int) {
    if (sec) return;
    if (shared.stopping) return io.stop();  // a second signal: leave at once
    shared.stopping = true;
    std::printf("murmurino-server: shutting down, closing %zu connections\n",
                shared.sessions.size());
    std::fflush(stdout);
    listener.Stop();
    // A copy, since a session that ends erases itself from the set and would upset a loop over it.
    const std::vector<SessionBase*> all(shared.sessions.begin(), shared.sessions.end());
    for (SessionBase* s : all) s->Shutdown();
    give_up.expires_after(kShutdownTimeout);
    give_up.async_wait([&](error_code gec) {
      if (!gec) io.stop();
    });
    // A signal_set wait reports one signal only; without waiting again, the second one could not
    // force the stop.
    signals.async_wait(on_signal);
  };
  signals.async_wait(on_signal);

  // Runs until the last connection has ended after a signal (the signal wait above is
  // cancelled once nothing else is left).
  for (;;) {
    // One handler at a time, so that the test for remaining sessions is made after each.
    io.run_one();
    if (io.stopped()) break;
    if (shared.stopping && shared.sessions.empty()) {
      signals.cancel();
      give_up.cancel();
      tick.cancel();
      // Lets the cancelled waits deliver their errors while the objects they refer to still exist.
      io.run();
      break;
    }
  }
  // Connections still open after a forced stop end with the io_context, after the cluster.
  shared.cluster = nullptr;
  return {};
}

}  // namespace server
